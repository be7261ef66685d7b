#pragma once
// What the engine needs of the operating system: its folders, the server
// address the user typed, the computer name, a monotonic clock, and the tests
// that gate names coming from the server.

#include <cstdint>
#include <string>

#include "voveri/uri.h"

namespace Sync {

/// The three engine folders below are the engine's own: made 0700, and
/// tightened to it when found with looser modes.
///
/// "$XDG_CACHE_HOME/Lumora Fennix" (or "~/.cache/Lumora Fennix"), created when
/// missing; throws boost::filesystem::filesystem_error when it cannot be.
std::string GetApplicationCachePath();
/// "$XDG_DATA_HOME/Lumora Fennix" (or "~/.local/share/Lumora Fennix"), created
/// when missing: the snapshot and the user's rule file live there.
std::string GetApplicationDataPath();
/// "$XDG_STATE_HOME/Lumora Fennix" (or "~/.local/state/Lumora Fennix"), created
/// when missing: the log files.
std::string GetApplicationLogPath();
/// The download cache (the engine cache folder); throws std::runtime_error
/// "Failed to create download cache directory" when it cannot be made.
std::string GetDownloadCachePath();
/// The prefix of download temporaries: the download cache, "/", "Tarvik".
std::string GetTempDownloadPath();
/// Removes the engine cache folder with everything in it (logs on failure).
void ClearDownloadCache();

/// Keeps an item of the engine's own from other users: takes away its group
/// and other permission bits (a folder made 0777 less the umask becomes
/// 0700, a file 0600). A missing item or a symbolic link is left alone.
/// False, with an ERROR line, when the mode cannot be set.
bool MakePrivate(const std::string& path);
/// Creates `path` as an empty file of mode 0600 whatever the umask when
/// nothing is there, else as MakePrivate. SQLite gives a database's log and
/// index the database file's mode.
bool CreatePrivateFile(const std::string& path);
/// The permission bits a new file of the user's gets: 0666 less the
/// process's umask (read without changing it).
unsigned UserFileMode();

/// The server address as typed: trimmed, its scheme lower-cased, and
/// "https://" put in front when it has none.
Voveri::URI ParseServerUri(const std::string& text);

/// The pretty host name when one is set, else the host name.
std::string GetComputerName();
/// The same, reading the pretty name from `machineInfoFile`.
std::string GetComputerName(const std::string& machineInfoFile);

/// Microseconds since an arbitrary start; never goes back.
uint64_t GetMonotonicMicroseconds();

/// False for a path this computer cannot hold as a name: an empty component,
/// ".", "..", a NUL byte, or a name that is not valid UTF-8. One leading "/"
/// is allowed (relative paths of the snapshot start with it).
bool IsPathRepresentable(const std::string& path);
/// True for a component over 255 bytes or a path of 4096 bytes or more.
bool IsPathTooLong(const std::string& path);

/// Case-insensitive order of path texts, folding ASCII letters only.
struct fs_less {
    bool operator()(const std::string& a, const std::string& b) const;
};

/// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text);

} // namespace Sync
