#pragma once
// The sync folder on disk: the check that classifies a candidate path, the
// account marker ".accountinfo.plist", the folder icon, moving an item
// aside without replacing anything, and moving the folder itself (a rename,
// or across file systems a copy that is put in place whole before the
// source goes).
#include <QString>

#include <memory>

namespace Ui {

enum SyncFolderPathState {
    SYNC_FOLDER_VOLUME_NOT_MOUNTED = 0,
    SYNC_FOLDER_PATH_EMPTY = 1,
    SYNC_FOLDER_OURS = 2,
    SYNC_FOLDER_OTHER_ACCOUNT = 3,
    SYNC_FOLDER_NO_MARKER = 4,
    SYNC_FOLDER_PATH_IS_FILE = 5,
    NOT_A_VALID_SYNC_FOLDER_PATH = 6,
    SYNC_FOLDER_ON_FAT = 7,
    SYNC_FOLDER_STATE_ERROR = 8,
};

/// The sync folder's fixed name and the marker's file name and key.
extern const char* const kSyncFolderName;         // "Lumora"
extern const char* const kAccountInfoFileName;    // ".accountinfo.plist"
extern const char* const kAccountIdentityKey;     // "tarvik.accountIdentity"

/// What the check asks of the system about removable volumes (a seam for
/// tests).
class MountFacts {
public:
    virtual ~MountFacts() = default;
    /// Whether the mount table lists `path` as a mount point.
    virtual bool isMountPoint(const QString& path) const;
    /// The file-system type of the volume holding `path` (statfs's f_type),
    /// or -1 when it cannot be asked.
    virtual long fileSystemType(const QString& path) const;
    /// The system's facts (/proc/self/mountinfo and statfs).
    static const MountFacts& system();
};

/// statfs's type of FAT volumes.
const long kFatFileSystemType = 0x4d44;

/// The volume root that `path` lies below or is: "/media/<user>/<vol>",
/// "/run/media/<user>/<vol>" or "/mnt/<vol>"; empty when none. `isRoot` is
/// set when the path is that root itself.
QString volumeRootOf(const QString& path, bool* isRoot = nullptr);

/// Classifies a candidate sync-folder path for the device `deviceId`. The
/// marker read is the one in `path` itself; an empty device identity is
/// never this device's.
SyncFolderPathState syncFolderPathStateForPath(const QString& path, const QString& deviceId,
                                               const MountFacts& facts = MountFacts::system());

/// "<folder>/.accountinfo.plist".
QString accountInfoFilePath(const QString& folder);
/// The identity a marker names. False when the marker cannot be read (none,
/// not a regular file, too large, not a property-list dictionary); true
/// with an empty `identity` when it names none.
bool readAccountIdentity(const QString& markerPath, QString* identity);
/// Writes the marker whole (a temporary file renamed over it); no key when
/// `deviceId` is empty. False when it could not be written.
bool writeAccountInfo(const QString& folder, const QString& deviceId);
/// Removes "<folder>/.accountinfo.plist" only when `folder` is absolute and
/// the marker is a regular file or a link (the link itself, never followed).
bool removeAccountInfo(const QString& folder);

/// Sets the folder's icon for the file manager (GIO's metadata::custom-icon);
/// not checked.
void setFolderIcon(const QString& folder, const QString& iconFile);

/// Renames `from` to `to` unless something is at `to`; false with `error`
/// (errno; EEXIST when the place is taken).
bool renameNoReplace(const QString& from, const QString& to, int* error);
/// Moves the item at `path` beside itself under the first free name of
/// "<parent>/<base>", "<parent>/<base> 1", "<parent>/<base> 2", ... (a name
/// taken meanwhile is skipped, never replaced). The new path, or empty with
/// `error` set.
QString moveAside(const QString& path, const QString& base, int* error);

/// Moves the folder `from` to `to` (which must not exist): a rename on one
/// file system; across file systems a copy to a temporary name beside `to`,
/// renamed into place, then the source removed. On failure nothing is at
/// `to`, no partial copy is left and the source is whole; `message` says why.
bool moveFolder(const QString& from, const QString& to, QString* message);

}  // namespace Ui
