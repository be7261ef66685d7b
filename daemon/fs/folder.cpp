/*
 * Lists a directory and builds on that walk: recursive copies, recursive permission changes and
 * the search for names the engine takes as one. Copying and permission changes go through
 * forEachEntry, which gets items from the iterator of getIterator; the name searches read the
 * directory themselves, since they need names and not items. Recursion in a copy runs through
 * Item::copy, which leads back to copyTo for a subfolder, while setReadOnlyBelow calls itself and
 * carries the set of folders already entered.
 */
#include "daemon/fs/folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>

#include <map>
#include <set>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "daemon/fs/folder_iterator.h"
#include "daemon/fs/fs_detail.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/root_volume.h"
#include "voveri/log.h"

namespace bfs = boost::filesystem;

namespace Sync {
namespace fs {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:fs:folder");
    return g_log;
}

typedef std::set<std::pair<dev_t, ino_t> > VisitedFolders;

/// False when the folder was seen before (a cycle of symbolic links).
bool firstVisit(const Path& path, VisitedFolders& visited)
{
    // stat follows symbolic links, so a link and the folder it points to give the same device and
    // inode pair. That is what makes a cycle visible although its paths keep growing.
    struct stat st;
    // A folder that cannot be queried counts as new, so the walk still tries it and the failed
    // listing gets logged.
    if (::stat(path.str().c_str(), &st) != 0)
        return true;
    return visited.insert(std::make_pair(st.st_dev, st.st_ino)).second;
}

// Works from the bottom up: the entries first, then the folder itself. The result speaks for this
// folder alone; a nested call logs its own failure and its result is dropped.
bool setReadOnlyBelow(Folder& folder, bool readOnly, VisitedFolders& visited)
{
    bool listed = folder.forEachEntry([&](const Item::ptr& item) {
        if (item->isFolder()) {
            if (firstVisit(item->getPath(), visited))
                setReadOnlyBelow(static_cast<Folder&>(*item), readOnly, visited);
        } else if (!item->setReadOnly(readOnly)) {
            VOVERI_LOG_ERROR(logger()) << "Failed to make file" << item->getPath() << "read-only!";
        }
        // Going on whatever happened keeps one stubborn entry from ending the walk.
        return true;
    });
    if (!listed) {
        VOVERI_LOG_ERROR(logger()) << "Failed to open iterator for folder " << folder.getPath() << ".";
        return false;
    }
    if (!folder.setReadOnly(readOnly)) {
        VOVERI_LOG_ERROR(logger()) << "Failed to make folder " << folder.getPath() << "read-only!";
        return false;
    }
    return true;
}

} // namespace

Folder::Folder(const Path& path) : Item(path) {}

boost::shared_ptr<FolderIterator> Folder::getIterator() const
{
    return boost::shared_ptr<FolderIterator>(new FolderIteratorImpl(m_path));
}

bool Folder::copyTo(const Path& destination)
{
    // A destination below the source would add entries to the very tree being listed, and the
    // recursion could go on copying its own output.
    if (m_path.containsExactly(destination)) {
        VOVERI_LOG_ERROR(logger()) << "copy directory failed from " << m_path << " to " << destination
                                   << " ec: the destination lies inside the source.";
        return false;
    }
    if (!detail::occupied(detail::native(destination))) {
        boost::system::error_code ec;
        // The second path is a pattern: the new directory takes over the attributes of the source
        // folder. An occupied destination skips this step and keeps its own.
        bfs::create_directory(detail::native(destination), detail::native(m_path), ec);
        if (ec) {
            VOVERI_LOG_ERROR(logger()) << "copy directory failed from " << m_path << " to " << destination
                                       << " ec: " << ec.message() << ".";
            RootVolumeMonitor::checkErrorCode(ec.value());
            return false;
        }
    }
    // Carries a failed entry out of the lambda. It is needed beside `listed` because forEachEntry
    // gives true also when the visitor stopped it early.
    bool copied = true;
    bool listed = forEachEntry([&](const Item::ptr& item) {
        Path target = destination / item->getPath().getFilename();
        if (!item->copy(target)) {
            VOVERI_LOG_ERROR(logger()) << "copy failed from " << m_path << " to " << target << ".";
            copied = false;
        }
        // The first failure ends the copy; entries copied before it stay at the destination.
        return copied;
    });
    if (!listed) {
        VOVERI_LOG_ERROR(logger()) << "Failed to open iterator for folder " << m_path << ".";
        return false;
    }
    return copied;
}

bool Folder::forEachEntry(const boost::function<bool(const Item::ptr&)>& visit) const
{
    FolderIterator::ptr it = getIterator();
    if (!it->open())
        return false;
    while (!it->isDone()) {
        Item::ptr item = it->getItem();
        // The iterator moves on before the visitor runs, so the visitor may rename or remove the
        // entry it was given. Entries without an item are passed over.
        it->next();
        if (item && !visit(item))
            break;
    }
    return true;
}

bool Folder::setReadOnlyRecursive(bool readOnly)
{
    VOVERI_LOG_INFO(logger()) << "Setting read-only state of " << m_path << " to " << (readOnly ? 1 : 0) << ".";
    VisitedFolders visited;
    // The starting folder is recorded too, or a link below that leads back to it would be entered
    // once more.
    firstVisit(m_path, visited);
    return setReadOnlyBelow(*this, readOnly, visited);
}

std::vector<std::vector<std::string> > Folder::listFoldingNames() const
{
    std::vector<std::vector<std::string> > groups;
    std::map<std::string, size_t> byForm;
    boost::system::error_code ec;
    for (bfs::directory_iterator it(detail::native(m_path), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        // groups.size() is the index a new group would get, and insert keeps it only for a form
        // not seen yet. With "A.txt", "b", "a.txt" the forms get 0, 1 and again 0, so group 0
        // holds both spellings and group 1, with one name, is left out below.
        std::pair<std::map<std::string, size_t>::iterator, bool> slot =
            byForm.insert(std::make_pair(Sync::fs::foldedForm(name), groups.size()));
        if (slot.second)
            groups.push_back(std::vector<std::string>());
        groups[slot.first->second].push_back(name);
    }
    std::vector<std::vector<std::string> > collisions;
    for (std::vector<std::string>& group : groups)
        if (group.size() > 1)
            collisions.push_back(group);
    return collisions;
}

bool Folder::findFoldingName(const std::string& name, std::string& existing) const
{
    return findOtherSpelling(detail::native(m_path).native(), name, existing);
}

namespace {

bool isAscii(const std::string& text)
{
    // The bytes are read as unsigned char because a signed char from 0x80 up is negative and would
    // pass the test.
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    // ASCII case mapping turns one byte into one byte, so different lengths settle the answer, and
    // b[i] below stays in range.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = a[i], y = b[i];
        if (x != y && std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

}  // namespace

// Stops at the first match in directory order. `other` is written only on a match, and a folder
// that cannot be opened gives the same false as one without a match.
bool findOtherSpelling(const std::string& folder, const std::string& name, std::string& other)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    const bool asciiName = isAscii(name);
    std::string folded;
    bool found = false;
    while (struct dirent* d = ::readdir(dir)) {
        const std::string entry(d->d_name);
        if (entry == name || entry == "." || entry == "..")
            continue;
        bool same;
        // Both names must be ASCII for the cheap comparison. The Kelvin sign U+212A, for one,
        // normalises to "K" and folds to "k", so such an entry does match the ASCII name "k" and
        // has to take the other branch.
        if (asciiName && isAscii(entry)) {
            same = equalIgnoringAsciiCase(entry, name);
        } else {
            // The name is folded when the first entry needs it and then kept, so a purely ASCII
            // folder costs no folding for an ASCII name.
            if (folded.empty())
                folded = Sync::fs::foldedForm(name);
            same = Sync::fs::foldedForm(entry) == folded;
        }
        if (same) {
            other = entry;
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Matches as findOtherSpelling does but reads to the end, since a case-sensitive folder can hold
// several: for "readme" both "README" and "Readme" are returned. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> findOtherSpellings(const std::string& folder, const std::string& name)
{
    std::vector<std::string> others;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return others;
    const bool asciiName = isAscii(name);
    std::string folded;
    while (struct dirent* d = ::readdir(dir)) {
        const std::string entry(d->d_name);
        if (entry == name || entry == "." || entry == "..")
            continue;
        bool same;
        if (asciiName && isAscii(entry)) {
            same = equalIgnoringAsciiCase(entry, name);
        } else {
            if (folded.empty())
                folded = Sync::fs::foldedForm(name);
            same = Sync::fs::foldedForm(entry) == folded;
        }
        if (same)
            others.push_back(entry);
    }
    ::closedir(dir);
    return others;
}

} // namespace fs
} // namespace Sync
