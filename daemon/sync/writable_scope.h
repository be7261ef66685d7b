#pragma once
// Lifts the read-only state of one local folder or file for the length of a
// block and puts the earlier state back at its end. Used wherever the engine
// changes something inside a read-only share.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "daemon/fs/item.h"
#include "daemon/fs/path.h"

namespace Sync {

class MakeWritable : boost::noncopyable {
public:
    explicit MakeWritable(const fs::Path& path);
    virtual ~MakeWritable();

    fs::Path m_path;
    boost::shared_ptr<fs::Item> m_item;  // null when nothing existed at the path
    bool m_wasReadOnly;
    /// Set by the owner to leave the item as it is at the end (it was
    /// removed or replaced and its state is already settled).
    bool m_keep;
};

/// The permission bits of the regular file at `path`, or 0 when there is none
/// (missing, a folder, a link).
unsigned localFileMode(const std::string& path);

/// Gives a file that the engine has just put in place from its private cache
/// (a download, a delete-cache restore, an emptied file) its permission bits:
/// `kept`, those of the local file it replaced, or when 0 those of a new file
/// of the user's. A read-only server item then makes it read-only; one that
/// is not leaves the bits as they are, so a file the user made read-only
/// stays so across a new version.
void settleFileMode(const fs::Path& path, unsigned kept, bool serverReadOnly);

} // namespace Sync
