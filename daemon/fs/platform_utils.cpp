/*
 * Gives the engine its private folders, file modes, server address, computer name and clock, and
 * tests path text. The folder getters all go through engineFolder, which creates the folder and
 * tightens its mode on every call, so merely asking for a path can change the disk. The download
 * cache is the cache folder itself, so clearing it removes whatever else is kept there. The path
 * tests look at the text alone and never at the disk.
 */
#include "daemon/fs/platform_utils.h"

#include <cctype>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include "daemon/fs/fs.h"
#include "daemon/fs/icu_util.h"
#include "daemon/fs/pathhelp.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");
    return g_log;
}

const char* const kFolderName = "/Lumora Fennix";

std::string homeFolder()
{
    const char* home = ::getenv("HOME");
    // An empty HOME counts as unset, and the password database is asked instead.
    if (home && *home)
        return home;
    struct passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

/// An XDG base folder: the variable when it holds an absolute path, else the
/// home folder followed by `fallback`.
std::string xdgFolder(const char* variable, const char* fallback)
{
    const char* value = ::getenv(variable);
    if (value && value[0] == '/')
        return value;
    return homeFolder() + fallback;
}

std::string engineFolder(const char* variable, const char* fallback)
{
    // With the variable unset and the home "/home/a", "/.cache" leads to "/home/a/.cache/Lumora
    // Fennix". Missing parent folders are created too, and an existing folder is no error.
    std::string path = xdgFolder(variable, fallback) + kFolderName;
    boost::filesystem::create_directories(path);
    // It holds every synced path, the server address, cached content and
    // the log: no other local user may look in.
    MakePrivate(path);
    return path;
}

/// The value of a shell-style assignment: quotes removed, escapes undone.
std::string unquote(const std::string& value)
{
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Tested before the escape branch because a backslash is literal inside single quotes:
        // 'a\b' keeps its backslash, while "a\"b" becomes a"b.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

bool MakePrivate(const std::string& path)
{
    struct stat st;
    // lstat looks at a link itself, so the test below can leave it alone; chmod would follow it
    // and change the target's mode.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0)
        return true;
    // The mask keeps the owner's bits and the set-id and sticky bits: 02755 becomes 02700.
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        VOVERI_LOG_ERROR(logger()) << "Failed to make " << path << " private: " << std::strerror(errno);
        return false;
    }
    return true;
}

bool CreatePrivateFile(const std::string& path)
{
    // O_EXCL makes the existence test and the creation one step, and the mode given here means the
    // file never exists with wider permissions. Anything already there, a link included, gives
    // EEXIST and goes to MakePrivate.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == EEXIST ? MakePrivate(path) : errno == ENOENT;
    // The umask may have taken more than the group and other bits.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (!ok)
        VOVERI_LOG_ERROR(logger()) << "Failed to make " << path << " private: " << std::strerror(errno);
    ::close(fd);
    return ok;
}

unsigned UserFileMode()
{
    // The umask cannot be read without setting it, which would race with
    // other threads creating files; the kernel shows it here instead.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            unsigned mask = 0;
            try {
                // The value is octal, and stoul skips the blank before it: "0022" gives 022, so
                // the result is 0666 & ~022 = 0644.
                mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
            return 0666u & ~mask;
        }
    }
    // Used when the line is absent or unreadable; it equals the result for a umask of 022.
    return 0644u;
}

std::string GetApplicationCachePath()
{
    return engineFolder("XDG_CACHE_HOME", "/.cache");
}

std::string GetApplicationDataPath()
{
    return engineFolder("XDG_DATA_HOME", "/.local/share");
}

std::string GetApplicationLogPath()
{
    return engineFolder("XDG_STATE_HOME", "/.local/state");
}

std::string GetDownloadCachePath()
{
    std::string path = GetApplicationCachePath();
    if (!Sync::fs::createFolder(Sync::fs::Path(path), true))
        VOVERI_THROW(std::runtime_error("Failed to create download cache directory"));
    return path;
}

std::string GetTempDownloadPath()
{
    return GetDownloadCachePath() + PathHelp::separator() + "Tarvik";
}

void ClearDownloadCache()
{
    // The getter creates the folder if it is missing, so there is normally something to remove;
    // the next getter call creates it again.
    Sync::fs::Item::ptr item = Sync::fs::getItem(Sync::fs::Path(GetDownloadCachePath()));
    if (item && !item->removeAll()) {
        VOVERI_LOG_ERROR(logger()) << "failed to clear download cache.";
    }
}

Voveri::URI ParseServerUri(const std::string& text)
{
    std::string address = boost::algorithm::trim_copy(text);
    // The session token travels with every request, so an address typed
    // without a scheme is reached over HTTPS, never in the clear. A scheme in
    // capitals is still that scheme.
    size_t colon = address.find("://");
    if (colon == std::string::npos) {
        address = "https://" + address;
    } else {
        for (size_t i = 0; i < colon; ++i)
            address[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
    }
    return Voveri::URI(address);
}

std::string GetComputerName(const std::string& machineInfoFile)
{
    // A file that cannot be opened yields no lines, so the host name below is used.
    std::ifstream in(machineInfoFile.c_str());
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        if (boost::algorithm::starts_with(line, "PRETTY_HOSTNAME=")) {
            // 16 is the length of "PRETTY_HOSTNAME=". A name that is blank after unquoting is
            // passed over and the search goes on.
            std::string name = boost::algorithm::trim_copy(unquote(line.substr(16)));
            if (!name.empty())
                return name;
        }
    }
    char host[256] = {0};
    // One byte is held back so that a name cut to fit still ends in a NUL.
    if (::gethostname(host, sizeof(host) - 1) == 0 && host[0])
        return host;
    return "Unnamed Mac";
}

std::string GetComputerName()
{
    return GetComputerName("/etc/machine-info");
}

uint64_t GetMonotonicMicroseconds()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are widened to 64 bits before the arithmetic; 2 s and 3500 ns give 2000003.
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

bool IsValidUtf8(const std::string& text)
{
    return Sync::fs::isValidUtf8(text);
}

bool IsPathRepresentable(const std::string& path)
{
    if (path.empty())
        return true;
    if (path.find('\0') != std::string::npos || !IsValidUtf8(path))
        return false;
    // Skips one leading slash only, so "//a" and "/a/" each produce an empty component in the loop
    // and are refused.
    size_t start = path[0] == '/' ? 1 : 0;
    if (start == path.size())
        return true;  // "/" alone: the root
    for (;;) {
        size_t end = path.find('/', start);
        std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

bool IsPathTooLong(const std::string& path)
{
    // The Linux path limit of 4096 counts the ending NUL, so 4095 bytes is the longest text
    // accepted.
    if (path.size() >= 4096)
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        // Counts bytes, not characters: 128 two-byte letters make 256 and are too long.
        size_t len = (end == std::string::npos ? path.size() : end) - start;
        if (len > 255)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

bool fs_less::operator()(const std::string& a, const std::string& b) const
{
    // Names differing only in ASCII case are equivalent here, so a set or map ordered by this
    // keeps just one of them.
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

} // namespace Sync
