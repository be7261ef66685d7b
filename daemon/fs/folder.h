#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "daemon/fs/item.h"

namespace Sync {
class Blacklist;

namespace fs {

class FolderIterator;

class Folder : public Item {
public:
    typedef boost::shared_ptr<Folder> ptr;

    explicit Folder(const Path& path);

    bool isFolder() const override { return true; }
    bool isFifo() const override { return false; }
    /// Copies the folder recursively; into an existing folder it merges
    /// (files of the same name are overwritten, others stay).
    bool copyTo(const Path& destination) override;

    /// A new, not yet opened iterator over the direct entries.
    virtual boost::shared_ptr<FolderIterator> getIterator() const;

    /// Calls `visit` for each direct entry that gives an item, until it
    /// returns false. False when the folder cannot be listed (nothing logged).
    bool forEachEntry(const boost::function<bool(const Item::ptr&)>& visit) const;

    /// Sets the read-only state of everything below, then of the folder; goes
    /// on past entries it cannot change, fails when the folder itself cannot
    /// be listed or changed. Each real folder is visited once, also through
    /// symbolic links that form a cycle.
    bool setReadOnlyRecursive(bool readOnly);

    /// True when every direct entry matches a rule of the blacklist (or there
    /// is none, or the folder does not exist); false when it exists but cannot
    /// be listed, so an unreadable folder never counts as empty.
    bool hasOnlyBlacklistedItems(const Sync::Blacklist& blacklist) const;

    /// Groups of entry names that are one name to the engine (they differ
    /// only in letter case or Unicode normal form), each group in listing order.
    std::vector<std::vector<std::string> > listFoldingNames() const;
    /// Looks for an entry whose name is `name` to the engine but not byte for
    /// byte; true with that entry's name in `existing`.
    bool findFoldingName(const std::string& name, std::string& existing) const;
};

/// Like Folder::findFoldingName on the folder at `folder`, without making a
/// Folder. Runs for every changed or arriving file, so the usual case stays
/// cheap in large folders: two ASCII names are one name exactly when they are
/// equal but for ASCII case, and only names with other bytes are folded.
bool findOtherSpelling(const std::string& folder, const std::string& name, std::string& other);

/// Every entry of the folder at `folder` whose name is `name` to the engine
/// but not byte for byte, in the order the directory lists them.
std::vector<std::string> findOtherSpellings(const std::string& folder, const std::string& name);

} // namespace fs
} // namespace Sync
