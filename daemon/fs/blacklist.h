#pragma once
// The ignore rules: regular expressions (Perl syntax, case-sensitive) searched
// for in an item's path. Rules are added while the engine is set up and only
// read afterwards, from any thread, without a lock.
//
// Once the sync folder is known (setRootPath), rules see a path inside it
// relative to it ("/Docs/a.txt"), so the names of the folders above the sync
// folder never match; other paths are tested whole.
//
// Rule files ("blacklist.txt"): one expression per line; white space at both
// ends is dropped (a CR before the line feed too); "#" starts a comment line;
// empty lines are skipped; an expression that does not compile is skipped with
// a warning.

#include <set>
#include <string>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"

namespace Sync {

namespace fs {
class File;
}

class Blacklist {
public:
    typedef boost::shared_ptr<Blacklist> ptr;

    Blacklist();

    /// Adds the rules of a file already opened for reading.
    void load(Sync::fs::File& file);
    void addRule(const std::string& expression);
    bool isBlacklisted(const Sync::fs::Path& path) const;

    /// The sync folder; rules then match paths below it relative to it.
    void setRootPath(const Sync::fs::Path& root);
    size_t ruleCount() const { return m_rules.size(); }

private:
    struct ByText {
        bool operator()(const boost::regex& a, const boost::regex& b) const { return a.str() < b.str(); }
    };
    std::set<boost::regex, ByText> m_rules;
    boost::shared_ptr<const std::string> m_root;
};

} // namespace Sync
