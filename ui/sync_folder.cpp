/*
 * Classifies candidate sync-folder paths, keeps the marker that ties a folder to a device, and
 * moves items on disk, refusing targets that are taken. The classifier checks the path's text
 * first, then asks MountFacts about the volume, and reads the marker through readAccountIdentity.
 * The moves build on renameNoReplace: moveAside tries further names when one is taken, and
 * moveFolder falls back to copying when the rename reports EXDEV. Failures come back as return
 * values, with an errno code or a message beside them in the move functions.
 */
#include "ui/sync_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

// GIO names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "platform/log.h"
#include "ui/plist.h"

namespace Ui {

const char* const kSyncFolderName = "Lumora";
const char* const kAccountInfoFileName = ".accountinfo.plist";
const char* const kAccountIdentityKey = "tarvik.accountIdentity";

namespace {

// A marker is one short dictionary; anything much larger is not one.
const qint64 kMaxMarkerSize = 64 * 1024;

QStringList components(const QString& path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// The mount table's escapes (\040 for a space, \011, \012, \134).
QString unescapeMountField(const QByteArray& field)
{
    // Bytes are gathered first and decoded once at the end, because one non-ASCII character can
    // span several bytes.
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // Three octal digits must follow the backslash. In "My\040Disk" the digits 040 give 32, a
        // space; the skip of 3 plus the loop's own step passes all four characters. Anything not
        // octal is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

}  // namespace

bool MountFacts::isMountPoint(const QString& path) const
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return QFileInfo::exists(path);  // no table: the folder's presence is the best we know
    const QString wanted = QDir::cleanPath(path);
    // Read whole: a file under /proc reports no size, so atEnd() is true at once.
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // The mount point is the fifth field: in "36 35 8:1 / /media/u/USB rw" that is index 4.
        // The size check skips short lines such as the empty one after the last line end.
        if (fields.size() > 4 && unescapeMountField(fields[4]) == wanted)
            return true;
    }
    return false;
}

long MountFacts::fileSystemType(const QString& path) const
{
    struct statfs fs;
    if (statfs(QFile::encodeName(path).constData(), &fs) != 0)
        return -1;
    return static_cast<long>(fs.f_type);
}

const MountFacts& MountFacts::system()
{
    static const MountFacts facts;
    return facts;
}

QString volumeRootOf(const QString& path, bool* isRoot)
{
    // Works on the path's text alone. "/media/u/stick/Lumora" has a root length of 3 and gives
    // "/media/u/stick" with isRoot false; "/media/u/stick" gives isRoot true; "/media/u" is too
    // short to name a volume and gives an empty string.
    const QStringList parts = components(path);
    int rootLength = 0;
    if (parts.size() >= 3 && parts[0] == QLatin1String("media"))
        rootLength = 3;
    else if (parts.size() >= 4 && parts[0] == QLatin1String("run") && parts[1] == QLatin1String("media"))
        rootLength = 4;
    else if (parts.size() >= 2 && parts[0] == QLatin1String("mnt"))
        rootLength = 2;
    if (isRoot)
        *isRoot = rootLength > 0 && parts.size() == rootLength;
    if (rootLength == 0)
        return QString();
    return QLatin1Char('/') + QStringList(parts.mid(0, rootLength)).join(QLatin1Char('/'));
}

SyncFolderPathState syncFolderPathStateForPath(const QString& path, const QString& deviceId, const MountFacts& facts)
{
    // A relative path would be taken against whatever the working folder is.
    if (path.isEmpty() || QDir::isRelativePath(path))
        return NOT_A_VALID_SYNC_FOLDER_PATH;
    const QStringList parts = components(QDir::cleanPath(path));
    if (parts.isEmpty() || parts.last() != QLatin1String(kSyncFolderName))
        return NOT_A_VALID_SYNC_FOLDER_PATH;
    bool isVolumeRoot = false;
    const QString volume = volumeRootOf(path, &isVolumeRoot);
    if (isVolumeRoot)
        return NOT_A_VALID_SYNC_FOLDER_PATH;  // a volume's own root
    for (int i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == QLatin1String(kSyncFolderName))
            return NOT_A_VALID_SYNC_FOLDER_PATH;  // inside a sync folder

    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link test makes that count as
    // present too. A link to a folder is not taken as a folder and ends up as
    // SYNC_FOLDER_PATH_IS_FILE.
    const bool exists = info.exists() || info.isSymLink();
    const bool isFolder = info.isDir() && !info.isSymLink();
    bool mountPointMissing = false;
    if (!volume.isEmpty()) {
        mountPointMissing = !facts.isMountPoint(volume);
        if (!mountPointMissing && facts.fileSystemType(volume) == kFatFileSystemType)
            return SYNC_FOLDER_ON_FAT;
    }
    QString identity;
    const bool markerReadable = isFolder && readAccountIdentity(accountInfoFilePath(path), &identity);
    // This goes before the existence test: with the volume absent, a missing folder says nothing
    // about the folder on that volume.
    if (mountPointMissing)
        return SYNC_FOLDER_VOLUME_NOT_MOUNTED;
    if (!exists)
        return SYNC_FOLDER_PATH_EMPTY;
    if (!isFolder)
        return SYNC_FOLDER_PATH_IS_FILE;
    if (!markerReadable)
        return SYNC_FOLDER_NO_MARKER;
    // Every text starts with the empty one, so an empty device identity has to be excluded first.
    // The match is on the beginning: a marker "abc-1" belongs to device "abc".
    if (!deviceId.isEmpty() && identity.startsWith(deviceId))
        return SYNC_FOLDER_OURS;
    return SYNC_FOLDER_OTHER_ACCOUNT;
}

QString accountInfoFilePath(const QString& folder)
{
    return folder + QLatin1Char('/') + QLatin1String(kAccountInfoFileName);
}

bool readAccountIdentity(const QString& markerPath, QString* identity)
{
    identity->clear();
    // Not through a link, and only a regular file of a sensible size.
    const int fd = ::open(QFile::encodeName(markerPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, not the path, so the file tested is the one read. O_NONBLOCK
    // in the open keeps a FIFO in the marker's place from hanging the call before this test
    // rejects it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxMarkerSize) {
        ::close(fd);
        return false;
    }
    QFile file;
    // After a successful open the QFile closes the descriptor; until then the failing exits close
    // it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    // The read is bounded as well, since the file can grow after its size was checked.
    const QByteArray text = file.read(kMaxMarkerSize + 1);
    QString error;
    const QVariant value = Plist::fromXml(text, &error);
    if (!value.isValid() || value.typeId() != QMetaType::QVariantMap) {
        UiLog(2) << "The account marker " << markerPath.toStdString() << " cannot be read: " << error.toStdString();
        return false;
    }
    const QVariant named = value.toMap().value(QLatin1String(kAccountIdentityKey));
    if (named.typeId() == QMetaType::QString)
        *identity = named.toString();
    return true;
}

bool writeAccountInfo(const QString& folder, const QString& deviceId)
{
    // QSaveFile writes through a link to its target: a link planted in the
    // marker's place goes first (only the link), so nothing outside the
    // folder is ever written.
    const QByteArray path = QFile::encodeName(accountInfoFilePath(folder));
    struct stat st;
    if (lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.constData()) != 0)
        return false;
    // With no device identity the marker is an empty dictionary, which reads back as true with an
    // empty identity, so the folder is classified as SYNC_FOLDER_OTHER_ACCOUNT rather than
    // SYNC_FOLDER_NO_MARKER.
    QVariantMap marker;
    if (!deviceId.isEmpty())
        marker.insert(QLatin1String(kAccountIdentityKey), deviceId);
    QSaveFile file(accountInfoFilePath(folder));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result of write() needs no test here: QSaveFile remembers a write error and commit()
    // then returns false, leaving the old marker in place.
    file.write(Plist::toXml(marker));
    return file.commit();
}

bool removeAccountInfo(const QString& folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return false;
    const QByteArray marker = QFile::encodeName(accountInfoFilePath(folder));
    struct stat st;
    // A marker that is already gone counts as removed, so the call can be repeated.
    if (lstat(marker.constData(), &st) != 0)
        return errno == ENOENT;
    // A regular file, or a link planted in its place: unlink removes the
    // link itself, never what it points to. Anything else stays.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return false;
    return ::unlink(marker.constData()) == 0;
}

void setFolderIcon(const QString& folder, const QString& iconFile)
{
    UiLog(3) << "Setting folder icon...";
    GFile* file = g_file_new_for_path(QFile::encodeName(folder).constData());
    const QByteArray uri = QUrl::fromLocalFile(iconFile).toEncoded();
    GError* error = nullptr;
    if (!g_file_set_attribute_string(file, "metadata::custom-icon", uri.constData(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS,
                                     nullptr, &error)) {
        UiLog(5) << "The folder icon was not set: " << (error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    g_object_unref(file);
}

bool renameNoReplace(const QString& from, const QString& to, int* error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The kernel checks and renames in one step here, so nothing can appear at the target in
    // between.
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // A file system without the flag: a hard link cannot replace
        // anything, but folders cannot be linked; check, then rename.
        struct stat st;
        // lstat also finds a dangling link, which therefore counts as taken. EEXIST is set by hand
        // so callers such as moveAside see the same code on either route.
        if (lstat(target.constData(), &st) == 0) {
            e = EEXIST;
        } else if (::rename(source.constData(), target.constData()) == 0) {
            return true;
        } else {
            e = errno;
        }
    }
    if (error)
        *error = e;
    return false;
}

QString moveAside(const QString& path, const QString& base, int* error)
{
    const QString parent = QFileInfo(path).absolutePath();
    for (int n = 0; n < 100000; ++n) {
        const QString candidate =
            n == 0 ? parent + QLatin1Char('/') + base : QStringLiteral("%1/%2 %3").arg(parent, base).arg(n);
        int e = 0;
        if (renameNoReplace(path, candidate, &e))
            return candidate;
        // A taken name moves on to the next number. ENOTEMPTY stands beside EEXIST because the
        // plain rename in the fallback can report it for a filled folder at the target. Other
        // errors end the search at once.
        if (e != EEXIST && e != ENOTEMPTY) {
            if (error)
                *error = e;
            return QString();
        }
    }
    if (error)
        *error = EEXIST;
    return QString();
}

bool moveFolder(const QString& from, const QString& to, QString* message)
{
    int e = 0;
    if (renameNoReplace(from, to, &e))
        return true;
    if (e != EXDEV) {
        *message = QString::fromLocal8Bit(strerror(e));
        return false;
    }
    // Another file system: copy beside the target, put the copy in place
    // whole, and only then remove the source.
    namespace fs = std::filesystem;
    const QString parent = QFileInfo(to).absolutePath();
    QString temporary;
    for (int n = 0;; ++n) {
        // For a target "/mnt/d/Lumora" the first name tried is "/mnt/d/.Lumora.moving-0". Being in
        // the target's own parent keeps the last rename on one file system.
        temporary = QStringLiteral("%1/.%2.moving-%3").arg(parent, QFileInfo(to).fileName()).arg(n);
        if (!QFileInfo::exists(temporary) && !QFileInfo(temporary).isSymLink())
            break;
    }
    const fs::path source(QFile::encodeName(from).toStdString());
    const fs::path copy(QFile::encodeName(temporary).toStdString());
    std::error_code ec;
    // Links are copied as links, so data they point to outside the folder is not pulled in.
    // File-system errors arrive in ec rather than as exceptions.
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // Something may have appeared at the target during the copy; the rename then gives EEXIST and
    // the copy is dropped.
    if (!ec && !renameNoReplace(temporary, to, &e))
        ec = std::error_code(e, std::generic_category());
    if (ec) {
        // A separate code keeps the cleanup from overwriting the error that is reported.
        std::error_code ignored;
        fs::remove_all(copy, ignored);
        *message = QString::fromStdString(ec.message());
        UiLog(1) << "Moving " << from.toStdString() << " to " << to.toStdString() << " failed: " << ec.message();
        return false;
    }
    // The target is whole by now, so a source that cannot be removed fully is logged and the move
    // still counts as done.
    fs::remove_all(source, ec);
    if (ec)
        UiLog(2) << "The moved folder's old copy " << from.toStdString() << " was not removed whole: " << ec.message();
    return true;
}

}  // namespace Ui
