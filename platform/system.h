#pragma once
// Small operating-system helpers of the desktop application: its folders and
// shipped resources, the system log, the system's version, the autostart
// entry, logged tasks and the freedesktop Trash folders.
#include <QString>
#include <QStringList>

namespace Platform {

/// The engine's folders (the same as the engine driver's): data, logs, caches.
QString applicationDataPath();
QString applicationLogPath();
QString applicationCachePath();

/// The folder of shipped resources: $LUMORA_SHARE_DIR when set, else
/// "share/lumora-fennix" beside the program's folder (installed, or the
/// build tree's for build/ui/LumoraFennix), else the build tree's; empty
/// when none is found.
QString resourceFolder();
/// A shipped resource by its name relative to resourceFolder(); empty when
/// the file is missing.
QString resourcePath(const QString& name);

/// One line to the system log (syslog(3) with LOG_PERROR, so it is also on
/// standard error), at LOG_NOTICE.
void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The system's version: VERSION_ID of /etc/os-release (or of `file`), else
/// its PRETTY_NAME, else "unknown".
QString osProductVersion(const QString& file = QStringLiteral("/etc/os-release"));

/// "$XDG_CONFIG_HOME/autostart/<bundle id>.desktop".
QString autostartFilePath();
/// Writes the autostart entry that starts `program` at login; an entry
/// already there is left alone. Returns false (logged) when it cannot be
/// written.
bool addLoginItem(const QString& program);
/// Removes the entry; true when it is gone or was never there.
bool removeLoginItem();

/// The file manager's sidebar: "$XDG_CONFIG_HOME/gtk-3.0/bookmarks", one
/// "file://" URL a line. Adding a folder that is listed already changes
/// nothing; removing one that is not listed is no error. False (logged)
/// when the file cannot be written.
QString favoritesFilePath();
bool addFavoriteItemForPath(const QString& folder);
bool removeFavoriteItemForPath(const QString& folder);

/// Runs `program` with `arguments` to its end, standard output and error in
/// one channel, and logs the command, its status and its output at DEBUG.
/// Returns the exit status, or -1 when it could not be started or crashed.
int runTaskWithLogging(const QString& program, const QStringList& arguments, QString* output = nullptr);

/// Whether `path` lies in a freedesktop Trash folder: "$XDG_DATA_HOME/Trash",
/// "<mount>/.Trash-<uid>" or "<mount>/.Trash/<uid>".
bool isInTrash(const QString& path);

/// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
QString runtimeFolder();

}  // namespace Platform
