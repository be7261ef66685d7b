// The self-updater against the test sync service's update repository
// (keys, index and packages made by lmr-update-repo), on the real poll-loop
// thread: automatic and user checks, downloads, the install's private
// unpack and its refusals, and the bundle swap with its refusals. The
// "programs" inside the test bundles are shell scripts that write how they
// were started into a log.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/build_info.h"
#include "platform/settings.h"
#include "tests/service/test_service.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/bundle.h"
#include "ui/poll_thread.h"
#include "ui/zelt_updater.h"

using Ui::ZeltUpdater;

// QStrings in failure messages and values.
std::ostream& operator<<(std::ostream& out, const QString& text)
{
    return out << text.toStdString();
}
// GoogleTest finds these by argument-dependent lookup. The Qt types live in the global namespace,
// so the overloads must stay there and not move into the anonymous namespace below.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace {

// Set at the start of main. The start log, the Trash lookup and the controller's folder are built
// from it, so nothing may use it before then.
QString g_root;  // the test's HOME

// Runs a shell command and returns what it printed, errors included, with the exit code added when
// it failed. A quiet success is therefore the empty string, and callers compare with QString() to
// check for success and see the output when it is not.
QString run(const QString& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    p.waitForFinished(60000);
    QString out = QString::fromUtf8(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        out += QStringLiteral(" (exit %1)").arg(p.exitCode());
    return out;
}

// Quotes a path for the shell, which the space in the bundle's name makes necessary. The path
// itself must not contain a single quote.
QString q(const QString& path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

void writeFile(const QString& path, const QByteArray& data, QFile::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
    f.close();
    // Permissions are set after the data is written and the file closed; an empty set leaves the
    // defaults alone.
    if (perms)
        f.setPermissions(perms);
}

// A file that is missing or cannot be opened reads as empty. started() relies on this: before the
// first start there is no log, and the list is simply empty.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Spins the main loop until `done` or 30 s.
bool waitFor(const std::function<bool()>& done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before events are processed, so one that already holds returns
    // without running anything.
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        // Events have to be processed here rather than slept through, because the updater's
        // results reach the main thread as events and the condition would otherwise not come true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString startedLog()
{
    return g_root + QStringLiteral("/started.log");
}

// Each start appends one line, so the size of the list is the number of starts and a comparison
// with one line also rules out a second program.
QStringList started()
{
    return QString::fromUtf8(readFile(startedLog())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

/// A bundle at `bundle`: bundle.ini and a program that logs "<name> <args>".
void makeBundle(const QString& bundle, const QString& name, const QString& version, const QString& build,
                const QString& identifier = QStringLiteral(LMR_BUNDLE_ID))
{
    Ui::Bundle::Info info{identifier, version, build};
    // The description goes through the same writer the release uses, so the bundle is read back by
    // the real parser.
    writeFile(bundle + QStringLiteral("/bundle.ini"), Ui::Bundle::infoText(info));
    // $* and the log's path are left for the shell to expand when the script runs. Lines are
    // appended, so starts add up. With no arguments the line is the name and a trailing space, as
    // in "old ".
    writeFile(ZeltUpdater::programOf(bundle),
              ("#!/bin/sh\necho \"" + name + " $*\" >> \"$LMR_STARTED_LOG\"\n").toUtf8(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(bundle + QStringLiteral("/share/lumora-fennix/note.txt"), "resources");
}

// ---- a zip writer for crafted packages (stored entries) -------------------

uint32_t crc32(const QByteArray& data)
{
    // The CRC-32 that zip uses, computed bit by bit in its reflected form. It starts from all ones
    // and is inverted at the end, so empty data gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        // When the low bit is set, 0 minus 1 wraps to all ones and the polynomial is mixed in;
        // when it is clear the mask is 0 and only the shift remains.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One archive member as raw bytes. Names and modes go into the archive unchecked, so a test can
// write ones that an ordinary zip tool would not.
struct Entry {
    QByteArray name;
    QByteArray data;  // a link's target for a link
    unsigned mode;    // Unix mode with its type
};

// Zip stores numbers with the low byte first. Bits above the sixteenth are dropped, so names and
// entry counts must stay below 65536.
void put16(QByteArray& b, unsigned v)
{
    b.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}
void put32(QByteArray& b, uint32_t v)
{
    // The low half goes first as well: 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK"
    // mark of a local header.
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// Builds the archive in one pass over the entries. Each adds a local header with its data to one
// buffer and a directory record to another; the directory is then appended, followed by the end
// record that says where it begins.
QByteArray makeZip(const std::vector<Entry>& entries)
{
    QByteArray out, cd;
    for (const Entry& e : entries) {
        // Taken before the header is written, because the directory record must point at the
        // header's first byte. The first entry has offset 0.
        const uint32_t offset = out.size();
        const uint32_t crc = crc32(e.data);
        put32(out, 0x04034b50);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);  // stored
        put16(out, 0);
        // The date field packs month and day as month times 32 plus day, so 0x21 is month 1, day
        // 1, the smallest valid date. All zero would name no real day.
        put16(out, 0x21);
        put32(out, crc);
        // Compressed and plain size are written one after the other and are equal, because the
        // data is stored as it is.
        put32(out, e.data.size());
        put32(out, e.data.size());
        put16(out, e.name.size());
        put16(out, 0);
        out += e.name;
        out += e.data;
        put32(cd, 0x02014b50);
        // The high byte 3 marks the entry as made on Unix. A reader then takes the upper half of
        // the attributes below as a Unix mode; without the mark, links and device nodes could be
        // read as plain files.
        put16(cd, (3 << 8) | 30);  // made on Unix
        put16(cd, 10);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        put32(cd, e.data.size());
        put32(cd, e.data.size());
        put16(cd, e.name.size());
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        // The mode, type bits included, sits in the upper 16 bits of the external attributes. This
        // is what makes an entry a link, a folder or a fifo.
        put32(cd, e.mode << 16);
        put32(cd, offset);
        cd += e.name;
    }
    // The directory's start has to be noted before it is appended, since the end record needs this
    // offset.
    const uint32_t cdOffset = out.size();
    out += cd;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice: entries on this disk and entries in all. With one disk they are
    // the same.
    put16(out, entries.size());
    put16(out, entries.size());
    put32(out, cd.size());
    put32(out, cdOffset);
    put16(out, 0);
    return out;
}

// Octal modes with their type bits: 0100000 for a regular file, 040000 for a folder, 0120000 for a
// symbolic link.
const unsigned kFile = 0100755, kDir = 040755, kLink = 0120777;

/// The entries of a good package for `top` with the given bundle.ini text.
std::vector<Entry> goodEntries(const QByteArray& top, const QByteArray& ini)
{
    // The order of the list matters to the refusal test, which changes entries by position: index
    // 3 is the program, and the last entry is bundle.ini. The link libx.so to libx.so.1 stays
    // inside the package, so the accepted case also shows that such links are allowed.
    const QByteArray b = top + "/Lumora Fennix/";
    return {{top + "/", "", kDir},
            {b, "", kDir},
            {b + "bin/", "", kDir},
            {b + "bin/LumoraFennix", "#!/bin/sh\necho \"crafted $*\" >> \"$LMR_STARTED_LOG\"\n", kFile},
            {b + "lib/", "", kDir},
            {b + "lib/libx.so.1", "lib", 0100644},
            {b + "lib/libx.so", "libx.so.1", kLink},
            {b + "bundle.ini", ini, 0100644}};
}

// ---- the host --------------------------------------------------------------

struct Host : Ui::ZeltUpdaterHost {
    // Records what the updater tells its host, so tests can compare it afterwards. Status 1 is an
    // available update, 2 a download with its percent as the second value, and 3 the verification.
    std::vector<std::pair<int, int>> statuses;
    std::vector<std::pair<QString, QString>> alerts;
    std::vector<std::pair<QString, QString>> dialogs;
    QStringList notifications;
    // What confirmUpgrade returns without showing anything: 0 installs now, 1 leaves it for later,
    // 2 ignores the build.
    int answer = 1;  // "Install Later"
    // Requests to quit are counted and not carried out, so the test process lives on to check
    // them.
    int quits = 0;
    QString repository;
    QString certificate;

    void updaterStatusChanged(int status, int progress) override { statuses.emplace_back(status, progress); }
    void showUpdaterAlert(const QString& message, const QString& informative) override
    {
        alerts.emplace_back(message, informative);
    }
    int confirmUpgrade(const QString& message, const QString& informative) override
    {
        dialogs.emplace_back(message, informative);
        return answer;
    }
    void postUpdateNotification(const QString& text) override { notifications << text; }
    QString repositoryUri() const override { return repository; }
    QString acceptedCertificate() const override { return certificate; }
    void quitApplication() override { ++quits; }

    QString alertText() const
    {
        QString out;
        for (const auto& a : alerts)
            out += a.first + QStringLiteral(" / ") + a.second + QStringLiteral("; ");
        return out;
    }
    // Searches the whole history and not just the latest value, because a short status can come
    // and go between two polls.
    bool sawStatus(int status) const
    {
        for (const auto& s : statuses)
            if (s.first == status)
                return true;
        return false;
    }
};

// ---- the fixture -------------------------------------------------------------

class Updater : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service must be running before its state folder, address and certificate are asked
        // for below.
        service.start();
        ASSERT_TRUE(dir.isValid());
        d = dir.path();
        resources = d + QStringLiteral("/resources");
        cache = d + QStringLiteral("/cache");
        repo = QString::fromStdString(service.stateDir()) + QStringLiteral("/zelt");
        QDir().mkpath(resources);
        // The private key stays in the test's folder for publishing; the public one goes into the
        // resource folder handed to the updater, which is what makes the published index
        // verifiable.
        ASSERT_EQ(QString(), run(tool() + QStringLiteral(" keygen ") + q(d + "/key.pem") + QLatin1Char(' ') +
                                 q(resources + "/zelt-index-key.pem")));
        // The running bundle (1.0.0 build 1).
        running = d + QStringLiteral("/opt/Lumora Fennix");
        makeBundle(running, QStringLiteral("old"), QStringLiteral("1.0.0"), QStringLiteral("1"));
        // The start log and Downloads belong to the home that all tests share, so leftovers of the
        // previous test would be counted in this one.
        QFile::remove(startedLog());
        QDir(downloads()).removeRecursively();
        host.repository = QString::fromStdString(service.baseUrl()) + QStringLiteral("/zelt");
        host.certificate = QString::fromStdString(service.caPem());
    }
    void TearDown() override
    {
        // The updater goes first, so a check still under way does not meet a service that is being
        // stopped.
        updater.reset();
        service.stop();
    }

    static QString tool() { return QStringLiteral(LMR_UPDATE_REPO_PROGRAM); }
    static QString downloads() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }

    /// The release zip of a bundle "<top>/Lumora Fennix" with the given facts.
    QString makePackage(const QString& version, const QString& build, const QString& identifier = LMR_BUNDLE_ID)
    {
        // The top folder is named after version and build, as the release names it, and holds the
        // bundle one level down.
        const QString top = QStringLiteral("Corvane-Lumora-Fennix-%1-%2").arg(version, build);
        const QString work = d + QStringLiteral("/pkg-") + build;
        // A package of the same build may exist from an earlier call, and zip would add to an
        // existing archive instead of replacing it.
        QDir(work).removeRecursively();
        makeBundle(work + QLatin1Char('/') + top + QStringLiteral("/Lumora Fennix"), QStringLiteral("new"), version,
                   build, identifier);
        const QString zip = work + QLatin1Char('/') + top + QStringLiteral(".zip");
        // zip runs inside the work folder so that entry names begin with the top folder. -y keeps
        // links as links, and -q keeps the output empty, which the comparison needs.
        EXPECT_EQ(QString(), run(QStringLiteral("cd ") + q(work) + QStringLiteral(" && zip -q -r -y ") + q(zip) +
                                 QLatin1Char(' ') + q(top)));
        return zip;
    }
    // What the index offers comes from the arguments, not from the file. A test can so publish the
    // package of build 2 as build 1.
    void publish(const QString& version, int build, const QString& file)
    {
        ASSERT_EQ(QString(), run(tool() + QStringLiteral(" publish --key ") + q(d + "/key.pem") +
                                 QStringLiteral(" --repo ") + q(repo) + QStringLiteral(" --product ") +
                                 QLatin1String(ZeltUpdater::kProductId) + QStringLiteral(" --version ") + version +
                                 QStringLiteral(" --build ") + QString::number(build) + QLatin1Char(' ') + q(file)));
    }
    QString indexPath() const
    {
        return repo + QLatin1Char('/') + QLatin1String(ZeltUpdater::kProductId) + QStringLiteral("/latest.json");
    }
    // The new updater is constructed before the old one is destroyed. A reference from an earlier
    // call is dead afterwards, and a test that must not have two at once has to reset the old one
    // itself.
    ZeltUpdater& makeUpdater(const QString& versionAndBuild = QStringLiteral("1.0.0.1"))
    {
        updater.reset(new ZeltUpdater(host, settings, running, versionAndBuild, resources, cache));
        return *updater;
    }
    /// Starts the updater and waits for its first (automatic) check to end,
    /// with any download it started.
    void startAndSettle()
    {
        updater->start();
        // Both halves are needed. No callback is pending before the check has begun, and a check
        // that has begun may still have callbacks to come.
        ASSERT_TRUE(waitFor([&] { return updater->checksStarted() >= 1 && updater->pendingCallbacks() == 0; }))
            << host.alertText();
    }

    // The order of these members matters. The settings take their path from the folder, so the
    // folder comes first. The updater works with the host and the settings, so it comes last and
    // is destroyed before them.
    LmrTest::TestService service;
    QTemporaryDir dir;
    QString d, resources, cache, repo, running;
    Platform::Settings settings{dir.path() + QStringLiteral("/settings.conf")};
    Host host;
    std::unique_ptr<ZeltUpdater> updater;
};

// The automatic path: the first check of a start finds build 2, posts the
// notification once, downloads it and keeps it for the next start; the next
// start installs it from a private folder and starts the new program to
// replace the running bundle.
TEST_F(Updater, AnAutomaticDownloadIsInstalledAtTheNextStart)
{
    settings.remove(QStringLiteral("zeltDownloadedUpdateVersion"));
    settings.remove(QStringLiteral("zeltDownloadedUpdatePath"));
    publish(QStringLiteral("1.0.0"), 2, makePackage(QStringLiteral("1.0.0"), QStringLiteral("2")));
    ZeltUpdater& u = makeUpdater();
    u.start();
    // The path key is the sign that the download was verified and kept; until it appears the
    // package is still on its way.
    ASSERT_TRUE(waitFor([&] { return settings.contains(QStringLiteral("zeltDownloadedUpdatePath")); }))
        << host.alertText();
    // The host hears of it on the main thread.
    ASSERT_TRUE(waitFor([&] {
        return host.sawStatus(2) && !host.notifications.isEmpty() && host.statuses.back().first == 1;
    }));
    EXPECT_EQ(settings.stringValue(QStringLiteral("zeltDownloadedUpdateVersion")), QStringLiteral("1.0.0-2"));
    EXPECT_TRUE(host.sawStatus(2));
    EXPECT_TRUE(host.alerts.empty()) << host.alertText();
    EXPECT_EQ(host.notifications, QStringList{QStringLiteral("A Lumora Fennix update is available.")});
    // A second tick downloads again, without a second notification.
    const QString path = settings.stringValue(QStringLiteral("zeltDownloadedUpdatePath"));
    // Taking the key away makes its return visible, so the wait below really follows the second
    // download.
    settings.remove(QStringLiteral("zeltDownloadedUpdatePath"));
    u.fireTimer();
    ASSERT_TRUE(waitFor([&] { return settings.contains(QStringLiteral("zeltDownloadedUpdatePath")); }));
    EXPECT_EQ(host.notifications.size(), 1);
    u.stop();
    // stop() only asks; the poll-loop thread ends the work later. The next updater uses the same
    // settings, so the old one must have reached its stopped state, 2, before that.
    ASSERT_TRUE(waitFor([&] { return u.state() == 2; }));

    // A folder of the package's name planted in Downloads is neither
    // started nor touched.
    const QString planted = downloads() + QStringLiteral("/Corvane-Lumora-Fennix-1.0.0-2/Lumora Fennix");
    // This is where the package would land if it were unpacked straight into Downloads, so a
    // mix-up would start or overwrite this program.
    makeBundle(planted, QStringLiteral("planted"), QStringLiteral("1.0.0"), QStringLiteral("2"));
    const QByteArray plantedProgram = readFile(ZeltUpdater::programOf(planted));

    // The next start.
    ZeltUpdater& next = makeUpdater();
    next.updateDuringRestart();
    // Checked straight after the call, with no wait: the keys are forgotten before the outcome is
    // known, so a package that cannot be installed is not tried again at every start.
    EXPECT_FALSE(settings.contains(QStringLiteral("zeltDownloadedUpdateVersion")));
    EXPECT_FALSE(settings.contains(QStringLiteral("zeltDownloadedUpdatePath")));
    ASSERT_TRUE(waitFor([] { return !started().isEmpty(); })) << host.alertText();
    // One line only, so the planted program did not run. The argument is the running bundle's
    // path, which tells the new program what to replace.
    EXPECT_EQ(started(), QStringList{QStringLiteral("new -zeltCopyBundleToPath ") + running});
    EXPECT_TRUE(waitFor([&] { return host.quits == 1; }));
    EXPECT_EQ(readFile(ZeltUpdater::programOf(planted)), plantedProgram);
    // The new bundle lies in a private folder of Downloads; no package copy is left.
    QStringList privateFolders = QDir(downloads()).entryList({QStringLiteral(".lumora-fennix-update-*")},
                                                             QDir::Dirs | QDir::Hidden);
    // SetUp emptied Downloads, so this single folder is the one made by the install.
    ASSERT_EQ(privateFolders.size(), 1);
    const QString folder = downloads() + QLatin1Char('/') + privateFolders.first();
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Corvane-Lumora-Fennix-1.0.0-2")});
    EXPECT_TRUE(host.alerts.empty()) << host.alertText();
    (void)path;
}

// What a user check says, by what the repository offers.
TEST_F(Updater, AUserCheckReportsWhatItFound)
{
    // One package serves all the cases; they differ in what the index and the settings say about
    // it.
    const QString package = makePackage(QStringLiteral("1.0.0"), QStringLiteral("2"));
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString message, informative;
        int dialogs;
    } cases[] = {
        {"only the running build",
         [&] { publish(QStringLiteral("1.0.0"), 1, package); },
         QStringLiteral("Lumora Fennix is up to date."), QStringLiteral("No new updates available."), 0},
        {"no bulletin",
         [&] {
             // Written and signed by hand, because publishing would put a bulletin in. With a good
             // signature the empty list is reported for what it is and not as a failed check.
             writeFile(indexPath(), "{\"product\":\"lumora-fennix-desktop-client-mac\",\"channel\":\"latest\","
                                    "\"bulletins\":[]}");
             run(tool() + QStringLiteral(" sign --key ") + q(d + "/key.pem") + QLatin1Char(' ') + q(indexPath()));
         },
         QStringLiteral("No updates available from the Lumora server."), QString(), 0},
        {"index changed after signing",
         [&] {
             publish(QStringLiteral("1.0.0"), 2, package);
             // One added space leaves the meaning of the JSON alone, so the refusal can only come
             // from the signature over the exact bytes.
             writeFile(indexPath(), readFile(indexPath()) + " ");
         },
         QStringLiteral("Lumora Fennix update failed."), QStringLiteral("Unable to reach to the update server."), 0},
        {"signature missing",
         [&] {
             publish(QStringLiteral("1.0.0"), 2, package);
             QFile::remove(indexPath() + QStringLiteral(".sig"));
         },
         QStringLiteral("Lumora Fennix update failed."), QStringLiteral("Unable to reach to the update server."), 0},
        {"signed by another key",
         [&] {
             publish(QStringLiteral("1.0.0"), 2, package);
             run(tool() + QStringLiteral(" keygen ") + q(d + "/other.pem") + QLatin1Char(' ') + q(d + "/other.pub"));
             // The new signature is sound in itself but made with a key the updater does not hold.
             // The user sees the same text as for a missing signature or a changed index.
             run(tool() + QStringLiteral(" sign --key ") + q(d + "/other.pem") + QLatin1Char(' ') + q(indexPath()));
         },
         QStringLiteral("Lumora Fennix update failed."), QStringLiteral("Unable to reach to the update server."), 0},
        {"the ignored build",
         [&] {
             publish(QStringLiteral("1.0.0"), 2, package);
             settings.setValue(QStringLiteral("zeltIgnoreUpdateNumber"), 2);
         },
         QStringLiteral("Lumora Fennix is up to date."), QStringLiteral("No new updates available."), 0},
        {"the ignored build, forced",
         [&] {
             publish(QStringLiteral("1.0.0"), 2, package);
             settings.setValue(QStringLiteral("zeltIgnoreUpdateNumber"), 2);
             settings.setValue(QStringLiteral("zeltForceUpdate"), true);
         },
         QString(), QString(), 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty repository and without the two settings, so the index of
        // the case before cannot answer for this one.
        QDir(repo).removeRecursively();
        settings.remove(QStringLiteral("zeltIgnoreUpdateNumber"));
        settings.remove(QStringLiteral("zeltForceUpdate"));
        c.prepare();
        // The old updater refers to the host, so it has to go before the host is overwritten.
        updater.reset();
        host = Host{};
        host.repository = QString::fromStdString(service.baseUrl()) + QStringLiteral("/zelt");
        host.certificate = QString::fromStdString(service.caPem());
        host.answer = 2;  // a dialog ignores the build: nothing is downloaded
        makeUpdater();
        // Lets the automatic check of the start finish first. Its alerts are then cleared, so
        // whatever is seen afterwards belongs to the user's check.
        startAndSettle();
        host.alerts.clear();
        updater->checkForUpdate(host.repository, 2);
        if (c.dialogs) {
            ASSERT_TRUE(waitFor([&] { return !host.dialogs.empty(); })) << host.alertText();
            EXPECT_EQ(host.dialogs[0].first, QStringLiteral("New Lumora Fennix version available."));
            EXPECT_EQ(host.dialogs[0].second, QStringLiteral("Version 1.0.0 build 2 available."));
            // Answering with 2 ends in status 5, the ignored update, and the user gets no alert on
            // top of the dialog.
            ASSERT_TRUE(waitFor([&] { return updater->updateStatus() == 5; }));
            EXPECT_TRUE(host.alerts.empty()) << host.alertText();
        } else {
            ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
            EXPECT_EQ(host.alerts[0].first, c.message);
            EXPECT_EQ(host.alerts[0].second, c.informative);
            EXPECT_TRUE(host.dialogs.empty());
        }
    }
    settings.remove(QStringLiteral("zeltIgnoreUpdateNumber"));
    settings.remove(QStringLiteral("zeltForceUpdate"));

    // A repository that is not https fails at once.
    host = Host{};
    // The repository is left empty in this host, so the address to be refused comes from the
    // call's argument alone.
    host.certificate = QString::fromStdString(service.caPem());
    updater.reset();
    makeUpdater().start();
    updater->checkForUpdate(QStringLiteral("http://127.0.0.1:1/zelt"), 2);
    ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
    EXPECT_EQ(host.alerts[0].second, QStringLiteral("Unable to reach to the update server."));
}

// "Install Now": the dialog's download installs at once.
TEST_F(Updater, InstallNowInstallsAsSoonAsTheDownloadIsVerified)
{
    publish(QStringLiteral("1.0.0"), 2, makePackage(QStringLiteral("1.0.0"), QStringLiteral("2")));
    settings.setValue(QStringLiteral("zeltDisableAutoUpdate"), true);  // the first, automatic, check keeps nothing
    host.answer = 0;
    ZeltUpdater& u = makeUpdater();
    startAndSettle();
    // The first check went through a download even with automatic updates turned off. The setting
    // decides whether the package is kept for the next start.
    EXPECT_TRUE(host.sawStatus(2));
    u.checkForUpdate(host.repository, 2);
    ASSERT_TRUE(waitFor([] { return !started().isEmpty(); })) << host.alertText();
    EXPECT_EQ(started(), QStringList{QStringLiteral("new -zeltCopyBundleToPath ") + running});
    EXPECT_TRUE(waitFor([&] { return host.quits == 1; }));
    // Exactly one: the automatic check found the same build but asked nothing.
    EXPECT_EQ(host.dialogs.size(), 1u);
    EXPECT_TRUE(host.alerts.empty()) << host.alertText();
    // The package was installed at once, so none may be left waiting, or the next start would
    // install it again.
    EXPECT_FALSE(settings.contains(QStringLiteral("zeltDownloadedUpdatePath")));
    settings.remove(QStringLiteral("zeltDisableAutoUpdate"));
}

// The dialog the user sees, as the application shows it: its texts, a
// screenshot, "Install Now" pressed; the download's progress follows.
struct DialogHost : Host {
    QStringList labels;
    QString shot;
    int confirmUpgrade(const QString& message, const QString& informative) override
    {
        dialogs.emplace_back(message, informative);
        // The dialog blocks in its own event loop until it is answered, so the answer has to come
        // from a timer started beforehand.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll] {
            // There is no modal widget until the dialog is up, so the timer keeps trying until a
            // visible one is found.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Stopped before the click so that no further tick handles the same box, and deleted
            // later because this is the timer's own slot.
            poll->stop();
            poll->deleteLater();
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    labels << label->text();
            shot = UiTest::screenshotDir() + QStringLiteral("/updater-dialog.png");
            // The picture and the texts must be taken before the click, which closes the box.
            box->grab().save(shot);
            box->findChild<QPushButton*>(QStringLiteral("installNow"))->click();
        });
        poll->start(50);
        return Ui::AppController::confirmUpgradeDialog(message, informative);
    }
};

TEST_F(Updater, TheDialogOffersTheBuildAndInstallNowDownloadsIt)
{
    publish(QStringLiteral("1.0.0"), 2, makePackage(QStringLiteral("1.0.0"), QStringLiteral("2")));
    settings.setValue(QStringLiteral("zeltDisableAutoUpdate"), true);
    DialogHost dialogHost;
    dialogHost.repository = host.repository;
    dialogHost.certificate = host.certificate;
    // Built here and not by makeUpdater, which would pass the fixture's silent host.
    updater.reset(new ZeltUpdater(dialogHost, settings, running, QStringLiteral("1.0.0.1"), resources, cache));
    updater->start();
    ASSERT_TRUE(waitFor([&] { return updater->checksStarted() >= 1 && updater->pendingCallbacks() == 0; }));
    // Drops the statuses of the automatic check, which also downloaded, so the order below is that
    // of the user's check alone.
    dialogHost.statuses.clear();
    updater->checkForUpdate(dialogHost.repository, 2);
    ASSERT_TRUE(waitFor([] { return !started().isEmpty(); })) << dialogHost.alertText();
    EXPECT_TRUE(dialogHost.labels.contains(QStringLiteral("New Lumora Fennix version available.")))
        << dialogHost.labels.join(QLatin1Char('|'));
    EXPECT_TRUE(dialogHost.labels.contains(QStringLiteral("Version 1.0.0 build 2 available.")))
        << dialogHost.labels.join(QLatin1Char('|'));
    EXPECT_TRUE(QFileInfo(dialogHost.shot).size() > 0) << dialogHost.shot;
    // Downloading (with its percent, as the menu line shows it), verifying, then available.
    EXPECT_TRUE(waitFor([&] {
        return dialogHost.sawStatus(3) && !dialogHost.statuses.empty() && dialogHost.statuses.back().first == 1;
    }));
    // Runs of the same status are reduced to one, since a download reports once per progress step.
    // Two reports of status 2, at 10 and 60 percent, leave a single 2.
    std::vector<int> order;
    for (const auto& st : dialogHost.statuses)
        if (order.empty() || order.back() != st.first)
            order.push_back(st.first);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1})) << ::testing::PrintToString(dialogHost.statuses);
    // At least one download report must carry a percentage above 0; the order alone would also
    // accept a download that showed no progress.
    bool percent = false;
    for (const auto& st : dialogHost.statuses)
        percent |= st.first == 2 && st.second > 0;
    EXPECT_TRUE(percent);
    EXPECT_EQ(Ui::AppController::updateMenuFor(2, 37).progressText, QStringLiteral("Downloading Update (37%)"));
    EXPECT_TRUE(waitFor([&] { return dialogHost.quits == 1; }));
    // The updater refers to a host local to this test, so it must go before the test body ends and
    // not in TearDown.
    updater.reset();
    settings.remove(QStringLiteral("zeltDisableAutoUpdate"));
}

// The cached package changed before the next start: nothing starts.
TEST_F(Updater, AChangedCachedPackageIsNotInstalled)
{
    publish(QStringLiteral("1.0.0"), 2, makePackage(QStringLiteral("1.0.0"), QStringLiteral("2")));
    ZeltUpdater& u = makeUpdater();
    u.start();
    ASSERT_TRUE(waitFor([&] { return settings.contains(QStringLiteral("zeltDownloadedUpdatePath")); }));
    const QString path = settings.stringValue(QStringLiteral("zeltDownloadedUpdatePath"));
    QByteArray bytes = readFile(path);
    ASSERT_FALSE(bytes.isEmpty());
    // Flips one bit in the middle. The size stays the same, so only a check of the contents can
    // notice it.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    writeFile(path, bytes);
    u.stop();
    // The old updater must have stopped before its alerts are cleared and the next one takes over
    // the settings.
    ASSERT_TRUE(waitFor([&] { return u.state() == 2; }));
    host.alerts.clear();

    ZeltUpdater& next = makeUpdater();
    next.updateDuringRestart();
    ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
    EXPECT_EQ(host.alerts[0].first, QStringLiteral("Upgrade Failed."));
    // The build is still on offer after the refusal. The program that is running stays in use, so
    // no quit was asked for.
    EXPECT_EQ(next.updateStatus(), 1);
    EXPECT_EQ(host.quits, 0);
    EXPECT_TRUE(started().isEmpty());
    // The damaged package is forgotten, so the following start does not fail on it once more.
    EXPECT_FALSE(settings.contains(QStringLiteral("zeltDownloadedUpdatePath")));
    // Nothing of the refused install is left in Downloads.
    EXPECT_TRUE(QDir(downloads()).entryList({QStringLiteral(".lumora-fennix-update-*")}, QDir::Dirs | QDir::Hidden)
                    .isEmpty());
}

// The install's checks of the package's entries and its bundle.ini.
TEST(UpdaterInstall, PackagesThatCouldWriteOutsideOrAreNotTheBuildAreRefused)
{
    const QByteArray top = "Corvane-Lumora-Fennix-1.0.0-2";
    // Describes version 1.0.0 build 2, the same build as in the top folder's name and in the text
    // passed to unpackChecked. A case that changes one of them breaks the agreement.
    const QByteArray ini = "[bundle]\nidentifier=" LMR_BUNDLE_ID "\nshortVersion=1.0.0\nbuild=2\n";
    struct Case {
        const char* name;
        // Changes one thing in a good list, so a refusal can be put down to that change. The
        // second top folder begins with the right name, "-b" added, which a plain prefix
        // comparison would let through.
        std::function<void(std::vector<Entry>&)> change;
        bool accepted;
    } cases[] = {
        {"a good package", [](std::vector<Entry>&) {}, true},
        {"an entry outside the top folder", [](std::vector<Entry>& e) { e.push_back({"other/x", "x", 0100644}); },
         false},
        {"a second top folder", [&](std::vector<Entry>& e) { e.push_back({top + "-b/", "", kDir}); }, false},
        {"an absolute name", [](std::vector<Entry>& e) { e.push_back({"/tmp/lmr-evil", "x", 0100644}); }, false},
        {"a \"..\" segment",
         [&](std::vector<Entry>& e) { e.push_back({top + "/../lmr-evil", "x", 0100644}); }, false},
        {"a backslash", [&](std::vector<Entry>& e) { e.push_back({top + "\\..\\x", "x", 0100644}); }, false},
        {"a link leading up", [&](std::vector<Entry>& e) { e.push_back({top + "/up", "../..", kLink}); }, false},
        {"an absolute link", [&](std::vector<Entry>& e) { e.push_back({top + "/etc", "/etc", kLink}); }, false},
        {"an entry below a link",
         [&](std::vector<Entry>& e) {
             // The link itself points to a folder inside the package and would be harmless; it is
             // the entry to be written through it that must be refused.
             e.push_back({top + "/l", "Lumora Fennix", kLink});
             e.push_back({top + "/l/x", "x", 0100644});
         },
         false},
        {"a device node", [&](std::vector<Entry>& e) { e.push_back({top + "/fifo", "", 010644}); }, false},
        {"another identifier",
         [](std::vector<Entry>& e) { e.back().data = "[bundle]\nidentifier=org.other.App\nshortVersion=1.0.0\nbuild=2\n"; },
         false},
        {"another build",
         [](std::vector<Entry>& e) {
             e.back().data = "[bundle]\nidentifier=" LMR_BUNDLE_ID "\nshortVersion=1.0.0\nbuild=3\n";
         },
         false},
        {"no bundle.ini", [](std::vector<Entry>& e) { e.pop_back(); }, false},
        {"the program is a link",
         [&](std::vector<Entry>& e) {
             // The target is a real file of the same bundle, so the program is refused for being a
             // link and not for where it leads.
             e[3] = {top + "/Lumora Fennix/bin/LumoraFennix", "../lib/libx.so.1", kLink};
         },
         false},
    };
    QTemporaryDir dir;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> entries = goodEntries(top, ini);
        c.change(entries);
        // Each case unpacks into its own folder, so one case's files cannot decide another.
        const QString folder = dir.path() + QStringLiteral("/") + QString::fromUtf8(c.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // Readable by the owner only, like the private folder of a real install.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString zip = folder + QStringLiteral("/package.zip");
        writeFile(zip, makeZip(entries));
        QString why;
        // Called directly, without an updater or a service, so only the package's contents are
        // judged here. An empty bundle in the result is the refusal, and the reason comes back
        // beside it.
        const ZeltUpdater::Unpacked u =
            ZeltUpdater::unpackChecked(zip, folder, QStringLiteral("1.0.0-2"), &why);
        EXPECT_EQ(!u.bundle.isEmpty(), c.accepted) << why.toStdString();
        if (c.accepted) {
            EXPECT_EQ(u.bundle, folder + QStringLiteral("/Corvane-Lumora-Fennix-1.0.0-2/Lumora Fennix"));
        }
    }
    // Nothing was written outside the folders.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/lmr-evil")));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/lmr-evil")));
}

// The controller: a program that is not in a bundle of ours (the build
// tree's test program) gets no updater and no update items; one in a bundle
// of ours gets the updater, whose first check comes with the sign-in (the
// repository below the server's address, the server's accepted certificate)
// and downloads the offered build for the next start.
TEST_F(Updater, TheControllerChecksAfterSignInOnlyInABundleOfOurs)
{
    Ui::AppController& c = Ui::AppController::theController();
    const QString folder = g_root + QStringLiteral("/Lumora");
    QDir().mkpath(folder);
    Platform::Settings& standard = Platform::Settings::standard();
    standard.setValue(QStringLiteral("folder"), folder);
    standard.setValue(QStringLiteral("eulaAccepted"), true);
    c.setUpDaemonWrapper();
    c.setUpStatusItem();
    ASSERT_TRUE(c.updateMenuItem()->isVisible());
    // The test program lies in the build tree, so no bundle of ours is found around it.
    c.setUpUpdater(QCoreApplication::applicationFilePath());
    EXPECT_EQ(c.zeltUpdater(), nullptr);
    EXPECT_FALSE(c.updateMenuItem()->isVisible());
    c.setUpdateStatus(2, 10);  // whatever the status says
    EXPECT_FALSE(c.updateMenuItem()->isVisible());
    EXPECT_FALSE(c.updateProgressMenuItem()->isVisible());
    c.checkForUpdates();  // nothing to ask
    c.setUpdateStatus(0, 0);

    publish(QStringLiteral("1.0.0"), 2, makePackage(QStringLiteral("1.0.0"), QStringLiteral("2")));
    // Set just around the next call, so the updater finds the key made in SetUp and nothing later
    // in the process sees the variable.
    qputenv("LUMORA_SHARE_DIR", QFile::encodeName(resources));
    c.setUpUpdater(ZeltUpdater::programOf(running));
    qunsetenv("LUMORA_SHARE_DIR");
    ASSERT_NE(c.zeltUpdater(), nullptr);
    EXPECT_EQ(c.zeltUpdater()->versionAndBuild(), QStringLiteral("1.0.0.1"));
    EXPECT_EQ(c.zeltUpdater()->bundlePath(), running);
    EXPECT_TRUE(c.updateMenuItem()->isVisible());
    // The updater exists but is still in its stopped state: before the sign-in there is neither a
    // repository address nor an accepted certificate.
    EXPECT_EQ(c.zeltUpdater()->state(), 2);  // not before the sign-in

    c.authenticationComplete(Ui::AuthenticationInfo::withLumoraToken(
        QString::fromStdString(service.token()), QStringLiteral("tester"), QString::fromStdString(service.baseUrl()),
        QString::fromStdString(service.caPem())));
    // Waits twice as long as usual, because the sign-in has to be completed before the check and
    // the download can begin.
    EXPECT_TRUE(waitFor([&] { return standard.contains(QStringLiteral("zeltDownloadedUpdatePath")); }, 60000));
    EXPECT_EQ(standard.stringValue(QStringLiteral("zeltDownloadedUpdateVersion")), QStringLiteral("1.0.0-2"));
    // The setting is written before the status has reached the menu on the main thread, so the
    // text is awaited too.
    EXPECT_TRUE(waitFor([&] { return c.updateMenuItem()->text() == QStringLiteral("New Version Available..."); }))
        << c.updateMenuItem()->text();
    EXPECT_TRUE(c.updateMenuItem()->isChecked());
    EXPECT_EQ(c.zeltUpdater()->state(), 0);
    c.stopDaemon();
    // Stopping the daemon stops the updater as well. The controller outlives this test, so its
    // updater must be at rest before TearDown stops the service.
    EXPECT_TRUE(waitFor([&] { return c.zeltUpdater()->state() == 2; }));
}

// ---- the swap ----------------------------------------------------------------

class Swap : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = dir.path();
        target = d + QStringLiteral("/opt/Lumora Fennix");
        // The path has the shape an install leaves behind: private folder, top folder, bundle. The
        // swap cleans up the two outer ones, so both must be there.
        current = d + QStringLiteral("/Downloads/.lumora-fennix-update-abc/Corvane-Lumora-Fennix-1.0.0-2/Lumora Fennix");
        makeBundle(target, QStringLiteral("old"), QStringLiteral("1.0.0"), QStringLiteral("1"));
        makeBundle(current, QStringLiteral("new"), QStringLiteral("1.0.0"), QStringLiteral("2"));
        QFile::remove(startedLog());
        // Set so that the tests can see what becomes of it: a finished swap removes it, a refused
        // or failed one leaves it.
        settings.setValue(QStringLiteral("eulaAccepted"), true);
    }
    // Calls the swap as the new program does after being started with the target's path. The
    // argument is taken away again afterwards, so later reads see just the stored settings.
    ZeltUpdater::SwapResult swap(const QString& to)
    {
        settings.setLaunchArguments({QStringLiteral("LumoraFennix"), QStringLiteral("-zeltCopyBundleToPath"), to});
        EXPECT_TRUE(ZeltUpdater::upgradeInProgress(settings));
        const auto r = ZeltUpdater::upgradeBundle(settings, current, [this](const QString& m, const QString& i) {
            alerts << m + QStringLiteral(" / ") + i;
        });
        settings.setLaunchArguments({});
        return r;
    }
    QString buildAt(const QString& bundle)
    {
        Ui::Bundle::Info info;
        // "none" differs from every build number, so a missing or unreadable bundle cannot be
        // taken for one.
        return Ui::Bundle::readInfo(bundle, &info) ? info.build : QStringLiteral("none");
    }

    // The folder comes before the settings, which take their path from it.
    QTemporaryDir dir;
    QString d, target, current;
    Platform::Settings settings{dir.path() + QStringLiteral("/settings.conf")};
    QStringList alerts;
};

TEST_F(Swap, TheNewBundleReplacesTheOldOneWhichGoesToTheTrash)
{
    ASSERT_EQ(swap(target), ZeltUpdater::kSwapDone) << alerts.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(buildAt(target), QStringLiteral("2"));
    EXPECT_FALSE(QFileInfo::exists(current));
    // The install's emptied private folder is gone too.
    EXPECT_FALSE(QFileInfo::exists(d + QStringLiteral("/Downloads/.lumora-fennix-update-abc")));
    // Nothing is left beside the target; the old bundle is in the Trash.
    EXPECT_EQ(QDir(d + QStringLiteral("/opt")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Lumora Fennix")});
    // The Trash may give the old bundle another name, so every bundle.ini below it is collected
    // and searched for build 1.
    QStringList trashed;
    QDirIterator it(g_root + QStringLiteral("/.local/share/Trash/files"), {QStringLiteral("bundle.ini")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        trashed << QString::fromUtf8(readFile(it.next()));
    EXPECT_TRUE(trashed.join(QString()).contains(QStringLiteral("build=1"))) << trashed.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(settings.contains(QStringLiteral("eulaAccepted")));
    ASSERT_TRUE(waitFor([] { return !started().isEmpty(); }));
    // The new program is started with the same argument, now naming the place it runs from. That
    // is the same-path case, so it starts normally instead of swapping again.
    EXPECT_EQ(started(), QStringList{QStringLiteral("new -zeltCopyBundleToPath ") + target});
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(QLatin1Char(';')).toStdString();
}

TEST_F(Swap, TheSamePathStartsNormally)
{
    EXPECT_EQ(swap(current), ZeltUpdater::kSwapSamePath);
    // A trailing slash must not make the same folder look like another one, or the bundle would be
    // swapped with itself.
    EXPECT_EQ(swap(current + QStringLiteral("/")), ZeltUpdater::kSwapSamePath);
    EXPECT_EQ(buildAt(target), QStringLiteral("1"));
    EXPECT_TRUE(started().isEmpty());
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(Swap, ATargetThatIsNoBundleOfOursIsLeftAloneAndNothingStarts)
{
    const QString foreign = d + QStringLiteral("/foreign");
    makeBundle(foreign, QStringLiteral("foreign"), QStringLiteral("1.0.0"), QStringLiteral("1"),
               QStringLiteral("org.other.App"));
    const QString link = d + QStringLiteral("/link");
    // The link leads to a bundle that would be accepted under its own path, so this row is refused
    // for being a link.
    QFile::link(target, link);
    const QString plain = d + QStringLiteral("/plain");
    QDir().mkpath(plain + QStringLiteral("/bin"));
    for (const QString& to : {foreign, link, plain, QString(), QStringLiteral("/"), QStringLiteral("/usr"),
                              QDir::homePath(), d + QStringLiteral("/missing")}) {
        SCOPED_TRACE(to.toStdString());
        alerts.clear();
        // All the targets get the same result and the same alert, from an empty path to the root,
        // the home folder and a path that does not exist.
        EXPECT_EQ(swap(to), ZeltUpdater::kSwapNotABundle);
        EXPECT_EQ(alerts, QStringList{QStringLiteral("Upgrade Failed / The upgrade package could not be verified")});
    }
    EXPECT_EQ(buildAt(foreign), QStringLiteral("1"));
    EXPECT_EQ(buildAt(target), QStringLiteral("1"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    // The new bundle stays where it was unpacked too, so a refusal changes nothing on either side.
    EXPECT_EQ(buildAt(current), QStringLiteral("2"));
    EXPECT_TRUE(started().isEmpty());
    EXPECT_TRUE(settings.contains(QStringLiteral("eulaAccepted")));
}

// A target whose folder cannot be written: the old bundle stays and runs.
TEST_F(Swap, AFailedMovePutsTheOldBundleBackAndStartsIt)
{
    const QString parent = d + QStringLiteral("/opt");
    bool mounted = false;
    if (geteuid() == 0) {
        // Root writes anywhere: a read-only file system it is.
        QDir(parent).removeRecursively();
        QDir().mkpath(parent);
        // A file system of its own is mounted here because write permissions do not hold root
        // back. The old bundle has to be written before it is turned read-only, which is why the
        // mount takes two steps.
        ASSERT_EQ(0, mount("tmpfs", QFile::encodeName(parent).constData(), "tmpfs", 0, "size=4m"));
        mounted = true;
        makeBundle(target, QStringLiteral("old"), QStringLiteral("1.0.0"), QStringLiteral("1"));
        ASSERT_EQ(0, mount(nullptr, QFile::encodeName(parent).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    } else {
        QFile::setPermissions(parent, QFile::ReadOwner | QFile::ExeOwner);
    }
    const auto result = swap(target);
    // Results are collected first and checked after the clean-up below. A failed ASSERT leaves the
    // test at once and would otherwise leave the mount or the read-only folder behind.
    const QString build = buildAt(target);
    // The old program is started from where it lies.
    const bool restarted = waitFor([] { return !started().isEmpty(); });
    if (mounted)
        umount2(QFile::encodeName(parent).constData(), MNT_DETACH);
    else
        QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_EQ(result, ZeltUpdater::kSwapFailed);
    EXPECT_EQ(build, QStringLiteral("1"));
    EXPECT_EQ(buildAt(current), QStringLiteral("2"));  // the new one is where it was
    EXPECT_EQ(alerts, QStringList{QStringLiteral("Upgrade Failed / Unable to install upgrade. Move '") + current +
                                  QStringLiteral("' to the Applications folder manually.")});
    EXPECT_TRUE(restarted);
    // The old program starts without arguments, hence nothing after the space. With the swap
    // argument it would take itself for a new bundle.
    EXPECT_EQ(started(), QStringList{QStringLiteral("old ")});
    EXPECT_TRUE(settings.contains(QStringLiteral("eulaAccepted")));
}

// On another file system the new bundle is copied beside the target.
TEST_F(Swap, AcrossFileSystemsTheNewBundleIsCopied)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a mount";
    const QString parent = d + QStringLiteral("/opt");
    QDir(parent).removeRecursively();
    QDir().mkpath(parent);
    // A separate file system makes a plain rename impossible, so the new bundle has to be copied
    // over.
    ASSERT_EQ(0, mount("tmpfs", QFile::encodeName(parent).constData(), "tmpfs", 0, "size=4m"));
    makeBundle(target, QStringLiteral("old"), QStringLiteral("1.0.0"), QStringLiteral("1"));
    const auto result = swap(target);
    const QString build = buildAt(target);
    // A copy could lose the execute permission, which a rename keeps, and the program would then
    // not start.
    const bool executable = QFileInfo(ZeltUpdater::programOf(target)).isExecutable();
    waitFor([] { return !started().isEmpty(); });
    // Detached even if the script is still using it. It must follow the wait above, since the new
    // program lies on this file system.
    umount2(QFile::encodeName(parent).constData(), MNT_DETACH);
    EXPECT_EQ(result, ZeltUpdater::kSwapDone) << alerts.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(build, QStringLiteral("2"));
    EXPECT_TRUE(executable);
    EXPECT_EQ(started(), QStringList{QStringLiteral("new -zeltCopyBundleToPath ") + target});
}

}  // namespace

int main(int argc, char** argv)
{
    // A fresh home: Downloads, the Trash and the settings live there.
    QTemporaryDir home;
    home.setAutoRemove(true);
    // Must come before startedLog() is used below, which builds its path from it.
    g_root = home.path();
    // The environment has to be in place before the application object and the settings exist, or
    // paths could be taken from the real home.
    setenv("HOME", QFile::encodeName(g_root).constData(), 1);
    setenv("XDG_DATA_HOME", QFile::encodeName(g_root + QStringLiteral("/.local/share")).constData(), 1);
    setenv("XDG_CONFIG_HOME", QFile::encodeName(g_root + QStringLiteral("/.config")).constData(), 1);
    setenv("LMR_STARTED_LOG", QFile::encodeName(startedLog()).constData(), 1);
    QDir().mkpath(g_root + QStringLiteral("/.local/share"));
    QApplication app(argc, argv);
    // Checks and downloads run on this thread, so it must be up before the first updater starts.
    Ui::startPollLoopThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
