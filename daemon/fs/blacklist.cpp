/*
 * Decides whether a path is left out of sync by searching it with a set of regular expressions.
 * Rules come in through load, line by line, or straight through addRule; isBlacklisted tries them
 * until one matches, and the folder check at the end asks it about a folder's entries. The rule
 * set has no lock, while the root path is swapped atomically and may change during checks.
 */
#include "daemon/fs/blacklist.h"

#include <atomic>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs.h"
#include "daemon/fs/pathhelp.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:blacklist");
    return g_log;
}

} // namespace

Blacklist::Blacklist() {}

void Blacklist::load(Sync::fs::File& file)
{
    static const boost::regex comment("^#");
    VOVERI_LOG_DEBUG(logger()) << "Loading rules from file " << file.getPath() << ".";
    std::string line;
    while (file.readLine(line)) {
        // Trimming comes before the comment test, so an indented "#" line is a comment too.
        boost::algorithm::trim(line);
        VOVERI_LOG_DEBUG(logger()) << "Got line " << line << ".";
        if (boost::regex_search(line, comment)) {
            VOVERI_LOG_DEBUG(logger()) << "Line is a comment, ignored.";
        } else {
            VOVERI_LOG_DEBUG(logger()) << "Adding rule.";
            addRule(line);
        }
    }
    VOVERI_LOG_DEBUG(logger()) << "Finished parsing file " << file.getPath() << ".";
}

void Blacklist::addRule(const std::string& expression)
{
    // An empty expression would be found in every path and so blacklist everything.
    if (expression.empty())
        return;
    try {
        m_rules.insert(boost::regex(expression));
    } catch (const std::exception&) {
        VOVERI_LOG_WARN(logger()) << "Ignored invalid regular expression: " << expression << ".";
    }
}

void Blacklist::setRootPath(const Sync::fs::Path& root)
{
    std::string text = root.str();
    // "/srv/sync//" becomes "/srv/sync"; a lone "/" is kept, and isBlacklisted then tests paths
    // whole.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    // The string is replaced, not edited, so a check running on another thread keeps the one it
    // loaded.
    boost::atomic_store(&m_root, boost::shared_ptr<const std::string>(new std::string(text)));
}

bool Blacklist::isBlacklisted(const Sync::fs::Path& path) const
{
    VOVERI_LOG_DEBUG(logger()) << "Checking path " << path << ".";
    std::string text = path.str();
    boost::shared_ptr<const std::string> root = boost::atomic_load(&m_root);
    std::string relative;
    if (root && !root->empty() && *root != "/" && PathHelp::tryRelativePath(text, *root, relative))
        text = relative;
    for (const boost::regex& rule : m_rules) {
        bool matched = false;
        try {
            // A search, not a full match: the rule "tmp" also hits "/Docs/tmpfile", so a rule that
            // means a whole name needs its own anchors.
            matched = boost::regex_search(text, rule);
        } catch (const std::runtime_error& e) {
            // A rule whose search grows too complex for this path (nested
            // repeats) counts as not matching it, so the path stays in sync.
            VOVERI_LOG_WARN(logger()) << "Rule " << rule.str() << " could not be tested on " << path
                                      << ": " << e.what() << ".";
        }
        if (matched) {
            VOVERI_LOG_DEBUG(logger()) << "Path " << path << " matched rule " << rule.str() << ".";
            return true;
        }
    }
    VOVERI_LOG_DEBUG(logger()) << "No rules matched path.";
    return false;
}

namespace fs {

bool Folder::hasOnlyBlacklistedItems(const Sync::Blacklist& blacklist) const
{
    bool onlyBlacklisted = true;
    bool listed = forEachEntry([&](const Item::ptr& item) {
        // Each entry overwrites the result, so the listing has to end at the first entry that is
        // not blacklisted; a later blacklisted one would hide it. For an empty folder this never
        // runs and the answer stays true.
        onlyBlacklisted = blacklist.isBlacklisted(item->getPath());
        return onlyBlacklisted;
    });
    if (!listed) {
        // A folder that is not there counts as empty; one that is there but
        // cannot be listed does not, so that nothing is discarded on its account.
        boost::system::error_code ec;
        boost::filesystem::file_status st = boost::filesystem::status(m_path.str(), ec);
        return st.type() == boost::filesystem::file_not_found;
    }
    return onlyBlacklisted;
}

} // namespace fs
} // namespace Sync
