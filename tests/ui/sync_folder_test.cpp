// The sync-folder check and the folder's files: the classifier's table in
// its Linux form (mount facts from a fake and, as root, real tmpfs and vfat
// mounts under /mnt), the account marker (written whole, links never
// followed), moving aside without replacing anything, and moving the folder
// on one file system and across to a tmpfs, also one that fills mid-copy.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <string>

#include "tests/ui/ui_test_util.h"
#include "ui/plist.h"
#include "ui/sync_folder.h"

using namespace Ui;

namespace {

// The id that counts as ours throughout these tests; markers are compared with it.
const QString kDevice = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// Answers from two sets, so paths under /media can be classified without existing. The lookup is
// by exact string: "/media/u/Fat/Lumora" is found to be on FAT only if the classifier asks about
// the volume's root, "/media/u/Fat". Paths not in `fat` get a type that is not FAT.
class FakeMounts : public MountFacts {
public:
    QSet<QString> mounted;
    QSet<QString> fat;
    bool isMountPoint(const QString& path) const override { return mounted.contains(path); }
    long fileSystemType(const QString& path) const override { return fat.contains(path) ? kFatFileSystemType : 0xEF53; }
};

// A failed ASSERT returns from this helper only; the calling test is marked as failed but carries
// on. The file is closed on return, so its content can be read at once.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// An invalid QVariant gives a well-formed plist without the identity key, which is not the same
// case as a broken marker or none at all.
QByteArray marker(const QVariant& identity)
{
    QVariantMap map;
    if (identity.isValid())
        map.insert(QStringLiteral("tarvik.accountIdentity"), identity);
    return Plist::toXml(map);
}

// Each row pairs a path and a device id with the expected state. The folders under the temporary
// home are real; the volumes exist only in the fake.
TEST(SyncFolderCheck, Table)
{
    QTemporaryDir home;
    const QString h = home.path();
    QDir().mkpath(h + "/Documents");
    for (const char* name : {"Ours", "Suffix", "Other", "NoId", "Broken", "NoFile", "Link"})
        QDir().mkpath(h + "/" + name + "/Lumora");
    writeFile(h + "/Ours/Lumora/.accountinfo.plist", marker(kDevice));
    // The identity is the device id with more text after it; it still counts as ours because only
    // the beginning is compared.
    writeFile(h + "/Suffix/Lumora/.accountinfo.plist", marker(kDevice + "-2"));
    writeFile(h + "/Other/Lumora/.accountinfo.plist", marker(QStringLiteral("11111111-2222-3333-4444-555555555555")));
    writeFile(h + "/NoId/Lumora/.accountinfo.plist", marker(QVariant()));
    // Cut off in the middle of the plist, so it cannot be parsed; this must end as "no marker" and
    // not as another account's folder.
    writeFile(h + "/Broken/Lumora/.accountinfo.plist", "<plist><dict><key>");
    // The link's target is a valid marker with our id. If the link were followed, the folder would
    // be ours, so the "no marker" row shows that it is not.
    writeFile(h + "/Ours/marker-elsewhere", marker(kDevice));
    QFile::link(h + "/Ours/marker-elsewhere", h + "/Link/Lumora/.accountinfo.plist");
    QDir().mkpath(h + "/File");
    writeFile(h + "/File/Lumora", "x");

    FakeMounts mounts;
    // A volume named Stick is mounted under /run/media/u but not under /media/u. So
    // "/media/u/Stick/Lumora" is on a volume that is not mounted, while
    // "/run/media/u/Stick/Lumora" is on a mounted one and merely empty.
    mounts.mounted = {QStringLiteral("/media/u/Fat"), QStringLiteral("/run/media/u/Stick")};
    mounts.fat = {QStringLiteral("/media/u/Fat")};
    struct Case {
        QString path;
        QString device;
        SyncFolderPathState state;
    } cases[] = {
        {h + "/Lumora", kDevice, SYNC_FOLDER_PATH_EMPTY},
        {h + "/Documents", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},
        {"/media/u/Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},        // a volume's root
        {"/run/media/u/Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},
        {"/mnt/Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},
        {h + "/Ours/Lumora/Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},  // inside a sync folder
        {"/media/u/Stick/Lumora", kDevice, SYNC_FOLDER_VOLUME_NOT_MOUNTED},
        {"/mnt/Stick/Lumora", kDevice, SYNC_FOLDER_VOLUME_NOT_MOUNTED},
        {"/run/media/u/Stick/Lumora", kDevice, SYNC_FOLDER_PATH_EMPTY},     // mounted, nothing there
        {"/media/u/Fat/Lumora", kDevice, SYNC_FOLDER_ON_FAT},              // even when empty
        {h + "/Ours/Lumora", kDevice, SYNC_FOLDER_OURS},
        {h + "/Ours/Lumora/", kDevice, SYNC_FOLDER_OURS},
        {h + "/Suffix/Lumora", kDevice, SYNC_FOLDER_OURS},                 // "begins with"
        {h + "/Other/Lumora", kDevice, SYNC_FOLDER_OTHER_ACCOUNT},
        {h + "/NoId/Lumora", kDevice, SYNC_FOLDER_OTHER_ACCOUNT},
        {h + "/Ours/Lumora", QString(), SYNC_FOLDER_OTHER_ACCOUNT},        // no device id: never ours
        {h + "/Broken/Lumora", kDevice, SYNC_FOLDER_NO_MARKER},
        {h + "/NoFile/Lumora", kDevice, SYNC_FOLDER_NO_MARKER},
        {h + "/Link/Lumora", kDevice, SYNC_FOLDER_NO_MARKER},              // a link is not read
        {h + "/File/Lumora", kDevice, SYNC_FOLDER_PATH_IS_FILE},
        {"Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},                 // relative
        {"home/u/Lumora", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},
        {"", kDevice, NOT_A_VALID_SYNC_FOLDER_PATH},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the others; path and device id are
    // printed because several rows share a path or a state.
    for (const Case& c : cases)
        EXPECT_EQ(syncFolderPathStateForPath(c.path, c.device, mounts), c.state)
            << c.path.toStdString() << " device '" << c.device.toStdString() << "'";
}

// Under /media and /run/media the volume is the second name down, after the user; under /mnt it is
// the first. So "/mnt/x/a/b" gives "/mnt/x". The flag is true only when the path is the volume's
// root itself, and a path outside these places gives an empty string.
TEST(SyncFolderCheck, VolumeRoots)
{
    bool root = false;
    EXPECT_EQ(volumeRootOf("/media/u/Stick/Lumora", &root).toStdString(), "/media/u/Stick");
    EXPECT_FALSE(root);
    EXPECT_EQ(volumeRootOf("/run/media/u/Stick", &root).toStdString(), "/run/media/u/Stick");
    EXPECT_TRUE(root);
    EXPECT_EQ(volumeRootOf("/mnt/x/a/b", &root).toStdString(), "/mnt/x");
    EXPECT_TRUE(volumeRootOf("/home/u/Lumora", &root).isEmpty());
    EXPECT_FALSE(root);
}

// A real mount under /mnt (root only): listed in the mount table while
// mounted, "not mounted" once it is gone although its folder stays.
struct MntMount {
    // The process id and the file system type are part of the name, so parallel runs and the two
    // mounts of one run do not share a folder.
    QString point;
    // Stays false when the folder could not be made or the mount failed. The constructor reports
    // failure in no other way, so callers must look here before using `point`.
    bool mounted = false;
    MntMount(const char* type, const QString& source, const char* options)
    {
        point = QStringLiteral("/mnt/lmr-check-%1-%2").arg(getpid()).arg(QLatin1String(type));
        if (!QDir().mkpath(point))
            return;
        mounted = ::mount(QFile::encodeName(source).constData(), QFile::encodeName(point).constData(), type, 0,
                          options) == 0;
    }
    // May be called before the destructor, which calls it again; the flag turns the second call
    // into a no-op, so nothing else mounted at that point is detached.
    void unmount()
    {
        if (mounted)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
        mounted = false;
    }
    // The unmount must come first, since a mount point cannot be removed. rmdir() deletes only an
    // empty folder, so contents are never removed by it.
    ~MntMount()
    {
        unmount();
        QDir().rmdir(point);
    }
};

TEST(SyncFolderCheck, RealMounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    {
        // The checks below pass no MountFacts, so they use the system's real mounts. On one volume
        // they walk through the states in turn: empty, a folder without a marker, ours, and not
        // mounted.
        MntMount tmpfs("tmpfs", QStringLiteral("tmpfs"), "size=1m");
        if (!tmpfs.mounted)
            GTEST_SKIP() << "tmpfs cannot be mounted here";
        EXPECT_EQ(syncFolderPathStateForPath(tmpfs.point + "/Lumora", kDevice), SYNC_FOLDER_PATH_EMPTY);
        QDir().mkpath(tmpfs.point + "/Lumora");
        EXPECT_EQ(syncFolderPathStateForPath(tmpfs.point + "/Lumora", kDevice), SYNC_FOLDER_NO_MARKER);
        ASSERT_TRUE(writeAccountInfo(tmpfs.point + "/Lumora", kDevice));
        EXPECT_EQ(syncFolderPathStateForPath(tmpfs.point + "/Lumora", kDevice), SYNC_FOLDER_OURS);
        tmpfs.unmount();
        // Makes sure that the next result comes from the missing mount and not from a missing
        // mount point.
        ASSERT_TRUE(QFileInfo(tmpfs.point).isDir());  // the folder stays, the volume is gone
        EXPECT_EQ(syncFolderPathStateForPath(tmpfs.point + "/Lumora", kDevice), SYNC_FOLDER_VOLUME_NOT_MOUNTED);
    }
    QTemporaryDir images;
    // The image is only given its size here, 4 MiB; the block closes the file before mkfs.vfat
    // formats it.
    const QString image = images.path() + "/fat.img";
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(4 * 1024 * 1024);
    }
    // execute() also returns a value other than 0 when the program cannot be started, so a system
    // without the tool skips the rest.
    if (QProcess::execute(QStringLiteral("mkfs.vfat"), {image}) != 0)
        GTEST_SKIP() << "no mkfs.vfat";
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image});
    losetup.waitForFinished(20000);
    // With --show, losetup prints the device it picked; trimmed() takes off the line end, which
    // would otherwise become part of the mount source.
    const QString device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
    if (losetup.exitCode() != 0 || device.isEmpty())
        GTEST_SKIP() << "no loop device";
    {
        // The block ends the mount before the loop device is detached below. Only EXPECTs are used
        // inside, so a failed check still reaches the detaching.
        MntMount vfat("vfat", device, "");
        if (vfat.mounted) {
            EXPECT_EQ(syncFolderPathStateForPath(vfat.point + "/Lumora", kDevice), SYNC_FOLDER_ON_FAT);
            QDir().mkpath(vfat.point + "/Lumora");
            // Making the folder changes nothing: FAT is reported before the folder's content is
            // looked at.
            EXPECT_EQ(syncFolderPathStateForPath(vfat.point + "/Lumora", kDevice), SYNC_FOLDER_ON_FAT);
        } else {
            std::cout << "[ NOTE     ] the kernel mounts no vfat here; FAT checked through the fake only\n";
        }
    }
    QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
}

TEST(SyncFolderMarker, WrittenWholeAndLinksNeverFollowed)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Lumora";
    QDir().mkpath(folder);
    ASSERT_TRUE(writeAccountInfo(folder, kDevice));
    QString identity;
    ASSERT_TRUE(readAccountIdentity(accountInfoFilePath(folder), &identity));
    EXPECT_EQ(identity, kDevice);
    // `identity` still holds kDevice from the read above, so finding it empty afterwards also
    // shows that reading a marker without the key clears the caller's string.
    ASSERT_TRUE(writeAccountInfo(folder, QString()));  // no identity: no key
    ASSERT_TRUE(readAccountIdentity(accountInfoFilePath(folder), &identity));
    EXPECT_TRUE(identity.isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{".accountinfo.plist"});  // no temporary file left

    // A marker that is a link: written over, the link's target untouched.
    const QString target = dir.path() + "/precious";
    writeFile(target, "keep me");
    // QFile::link() does not replace an existing file, so the marker has to go before the link can
    // take its place.
    QFile::remove(accountInfoFilePath(folder));
    QFile::link(target, accountInfoFilePath(folder));
    ASSERT_TRUE(writeAccountInfo(folder, kDevice));
    // The link must have been replaced by a real file. Had the write gone through it, the marker
    // would still be a link and the target would hold the plist.
    EXPECT_FALSE(QFileInfo(accountInfoFilePath(folder)).isSymLink());
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray("keep me"));
    EXPECT_TRUE(removeAccountInfo(folder));
    EXPECT_FALSE(QFileInfo::exists(accountInfoFilePath(folder)));
    // A link in the marker's place: only the link goes.
    QFile::link(target, accountInfoFilePath(folder));
    EXPECT_TRUE(removeAccountInfo(folder));
    // isSymLink() looks at the link itself. exists() follows it and would also be false for a link
    // that stayed behind while its target was deleted.
    EXPECT_FALSE(QFileInfo(accountInfoFilePath(folder)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target));
    // Something that is neither a file nor a link in the marker's place makes the removal fail.
    QDir().mkpath(accountInfoFilePath(folder));  // a folder there stays
    EXPECT_FALSE(removeAccountInfo(folder));
    QDir().rmdir(accountInfoFilePath(folder));
    // A relative path would depend on the current directory, so it is refused.
    EXPECT_FALSE(removeAccountInfo(QStringLiteral("relative/Lumora")));
}

// A taken name gets the first free number: with "Lumora (Old)" there, the folder goes to "Lumora
// (Old) 1", and the next one to "Lumora (Old) 2". A free name, as for the file, is used without a
// number.
TEST(SyncFolderMoves, AsideNeverReplaces)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    QDir().mkpath(d + "/Lumora");
    QDir().mkpath(d + "/Lumora (Old)");
    writeFile(d + "/Lumora (Old)/kept", "1");
    int error = 0;
    EXPECT_EQ(moveAside(d + "/Lumora", "Lumora (Old)", &error).toStdString(), (d + "/Lumora (Old) 1").toStdString());
    QDir().mkpath(d + "/Lumora");
    EXPECT_EQ(moveAside(d + "/Lumora", "Lumora (Old)", &error).toStdString(), (d + "/Lumora (Old) 2").toStdString());
    EXPECT_TRUE(QFileInfo::exists(d + "/Lumora (Old)/kept"));
    writeFile(d + "/Lumora", "a file");
    EXPECT_EQ(moveAside(d + "/Lumora", "Lumora (file)", &error).toStdString(), (d + "/Lumora (file)").toStdString());
    // Failure is an empty path, with the errno value in `error`.
    EXPECT_TRUE(moveAside(d + "/missing", "Lumora (Old)", &error).isEmpty());
    EXPECT_EQ(error, ENOENT);
}

TEST(SyncFolderMoves, OneFileSystemAndAcrossToTmpfs)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    QDir().mkpath(d + "/a/Lumora/sub");
    writeFile(d + "/a/Lumora/sub/f", "data");
    QDir().mkpath(d + "/b");
    QString message;
    ASSERT_TRUE(moveFolder(d + "/a/Lumora", d + "/b/Lumora", &message)) << message.toStdString();
    EXPECT_TRUE(QFileInfo::exists(d + "/b/Lumora/sub/f"));
    EXPECT_FALSE(QFileInfo::exists(d + "/a/Lumora"));
    // An empty folder at the target is the case to guard against: a plain rename() would silently
    // replace it. The move must be refused and the source left as it is.
    QDir().mkpath(d + "/a/Lumora");
    EXPECT_FALSE(moveFolder(d + "/b/Lumora", d + "/a/Lumora", &message));  // taken: nothing moves
    EXPECT_TRUE(QFileInfo::exists(d + "/b/Lumora/sub/f"));

    if (geteuid() != 0)
        GTEST_SKIP() << "the tmpfs needs root";
    const QString mnt = d + "/tmpfs";
    QDir().mkpath(mnt);
    if (::mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // Declared after `dir` and so destroyed before it: the tmpfs is gone by the time QTemporaryDir
    // removes the tree that holds its mount point.
    struct Unmount {
        QString p;
        ~Unmount() { ::umount2(QFile::encodeName(p).constData(), MNT_DETACH); }
    } unmount{mnt};
    writeFile(d + "/b/Lumora/link-target", "t");
    // The link names its target relative to itself, so it also works in the new place. It must
    // arrive as a link and not as a copy of the file.
    QFile::link(QStringLiteral("link-target"), d + "/b/Lumora/link");
    // The tmpfs is another file system, where a rename cannot reach, so the folder has to be
    // copied and the source then removed.
    ASSERT_TRUE(moveFolder(d + "/b/Lumora", mnt + "/Lumora", &message)) << message.toStdString();
    EXPECT_TRUE(QFileInfo::exists(mnt + "/Lumora/sub/f"));
    EXPECT_TRUE(QFileInfo(mnt + "/Lumora/link").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(d + "/b/Lumora"));

    // A folder larger than the tmpfs: the copy fails mid-way, the source
    // stays whole and nothing is left on the tmpfs.
    QDir().mkpath(d + "/big/Lumora");
    // Six files of 64 KiB make 384 KiB, more than the 256 KiB the tmpfs holds even when empty.
    for (int i = 0; i < 6; ++i)
        writeFile(d + "/big/Lumora/part" + QString::number(i), QByteArray(64 * 1024, 'x'));
    // The target's parent is not created by the move, so this fails before space matters. Only
    // with "/Big" made does the next call get as far as running out of room.
    EXPECT_FALSE(moveFolder(d + "/big/Lumora", mnt + "/Big/Lumora", &message));  // no parent there
    QDir().mkpath(mnt + "/Big");
    EXPECT_FALSE(moveFolder(d + "/big/Lumora", mnt + "/Big/Lumora", &message));
    EXPECT_FALSE(message.isEmpty());
    EXPECT_EQ(QDir(d + "/big/Lumora").entryList(QDir::Files).size(), 6);
    // Hidden entries are listed too, so a partial copy under a dotted name would also be noticed.
    EXPECT_EQ(QDir(mnt + "/Big").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

}  // namespace

// No windows are opened here, so a QCoreApplication is enough and no display is needed.
LMR_UI_TEST_MAIN(QCoreApplication, nullptr)
