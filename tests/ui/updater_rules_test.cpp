// The self-updater's decisions: the running build's text, newer or not
// (version, build, ignored build, forcing), the check period, which timer
// ticks check, what "Ignore Update" forgets, library log levels.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <unistd.h>

#include "platform/build_info.h"
#include "platform/settings.h"
#include "ui/bundle.h"
#include "ui/zelt_rules.h"

using namespace Ui::Zelt;

namespace {

// Gives a test its own empty settings file. The folder must be declared before the settings, whose
// initializer asks it for its path.
struct UpdaterSettings : ::testing::Test {
    QTemporaryDir dir;
    Platform::Settings settings{dir.path() + QStringLiteral("/settings.conf")};
};

// The last field is taken as the build, and the fields before it fill major, minor and patch from
// the left, with zero for those left out: "2.1751014" is version 2.0.0, build 1751014. One bad
// field makes the whole result zero, so no half-read version comes out.
TEST(UpdaterRules, StringToBuild)
{
    struct Case {
        const char* text;
        uint64_t major, minor, patch, build;
    } cases[] = {
        {"1.8.1.1751014", 1, 8, 1, 1751014},
        {"1.8.1751014", 1, 8, 0, 1751014},  // the last field is the build
        {"2.1751014", 2, 0, 0, 1751014},
        {"7", 0, 0, 0, 7},
        {"1.0.0.1", 1, 0, 0, 1},
        {"18446744073709551615.0.0.18446744073709551615", UINT64_MAX, 0, 0, UINT64_MAX},
        {"", 0, 0, 0, 0},
        {"1.2.3.4.5", 0, 0, 0, 0},  // more than four fields
        {"1.8.x.2", 0, 0, 0, 0},
        {"1..2", 0, 0, 0, 0},
        {"-1.2", 0, 0, 0, 0},
        {"1.2 ", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const Build b = stringToBuild(QString::fromUtf8(c.text));
        EXPECT_EQ(b.version.major, c.major) << c.text;
        EXPECT_EQ(b.version.minor, c.minor) << c.text;
        EXPECT_EQ(b.version.patch, c.patch) << c.text;
        EXPECT_EQ(b.build, c.build) << c.text;
    }
    // Two text forms exist. The one with four dotted fields is what stringToBuild reads; the one
    // with a hyphen before the build is the key under which a downloaded package waits in the
    // settings.
    EXPECT_EQ(versionAndBuild(QStringLiteral("1.8.1"), QStringLiteral("1751014")), QStringLiteral("1.8.1.1751014"));
    EXPECT_EQ(downloadedVersionText(stringToBuild(QStringLiteral("1.8.1.1751014"))), QStringLiteral("1.8.1-1751014"));
}

// The first field that differs decides, so 2.0.0 stands above 1.99.99. The rows with UINT64_MAX
// rule out comparing by subtraction: 0 minus UINT64_MAX wraps round to 1 and would make the
// smaller version look greater.
TEST(UpdaterRules, CompareVersionOrdersEveryField)
{
    struct Case {
        ZeltVersion a, b;
        int sign;
    } cases[] = {
        {{1, 8, 1}, {1, 8, 1}, 0},
        {{1, 8, 2}, {1, 8, 1}, 1},
        {{1, 9, 0}, {1, 8, 9}, 1},
        {{2, 0, 0}, {1, 99, 99}, 1},
        {{1, 8, 0}, {1, 8, 1}, -1},
        {{0, 0, 0}, {UINT64_MAX, 0, 0}, -1},  // no overflow in the comparison
        {{UINT64_MAX, 0, 0}, {0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        const int got = Zelt_CompareVersion(&c.a, &c.b, 255);
        // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1
        // before the comparison.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a.major << "." << c.a.minor << "." << c.a.patch;
    }
}

TEST(UpdaterRules, NewerByVersionBuildIgnoredAndForced)
{
    const Build running = stringToBuild(QStringLiteral("1.8.1.1751014"));
    const Offer none;
    Offer ignored;
    ignored.hasIgnoredBuild = true;
    ignored.ignoredBuild = 1751020;
    // Copied from the ignoring offer, so build 1751020 is both ignored and forced here, and the
    // row using it shows which of the two wins.
    Offer forced = ignored;
    forced.forced = true;
    // Ignoring build 0 is different from ignoring nothing, which is why the offer carries a flag
    // beside the number. Build 5 is still offered under it.
    Offer ignoredZero;
    ignoredZero.hasIgnoredBuild = true;
    ignoredZero.ignoredBuild = 0;

    struct Case {
        const char* bulletin;
        const Offer* offer;
        bool newer;
    } cases[] = {
        {"1.8.1.1751015", &none, true},     // same version, higher build
        {"1.8.1.1751014", &none, false},    // equal
        {"1.8.1.1751013", &none, false},    // same version, lower build
        {"1.8.0.9999999", &none, false},    // older version, any build
        {"1.8.0.1", &none, false},
        {"1.8.2.1", &none, true},           // newer version, lower build
        {"2.0.0.0", &none, true},
        {"1.8.1.1751020", &ignored, false}, // newer, but the ignored build
        {"1.8.2.1751020", &ignored, false},
        {"1.8.1.1751021", &ignored, true},  // another build is offered
        {"1.8.1.1751020", &forced, true},   // forcing does not consult the ignored build
        {"1.8.1.1751014", &forced, true},   // forcing: even an equal one
        {"1.0.0.1", &forced, true},         // and an older one
        {"1.8.2.5", &ignoredZero, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isNewer(stringToBuild(QString::fromUtf8(c.bulletin)), running, *c.offer), c.newer) << c.bulletin;
    }
    // The build is compared unsigned: a running build above 2^63 stays above.
    const Build high = stringToBuild(QStringLiteral("1.0.0.18446744073709551615"));
    // Read as a signed number, 18446744073709551615 would be -1, and build 1 would wrongly count
    // as newer.
    EXPECT_FALSE(isNewer(stringToBuild(QStringLiteral("1.0.0.1")), high, none));
    EXPECT_TRUE(isNewer(high, stringToBuild(QStringLiteral("1.0.0.1")), none));
}

// Covers how the stored values become an offer: a missing key, good values, unreadable numbers,
// and a launch argument over a stored value.
TEST_F(UpdaterSettings, OfferSettingsAreRead)
{
    Offer o = offerSettings(settings);
    EXPECT_FALSE(o.forced);
    EXPECT_FALSE(o.hasIgnoredBuild);  // no key: nothing ignored, not build 0

    settings.setValue(QStringLiteral("zeltIgnoreUpdateNumber"), 1751020);
    settings.setValue(QStringLiteral("zeltForceUpdate"), true);
    // The offer is a copy of what the settings held at the time of the call, so it has to be read
    // again after a change.
    o = offerSettings(settings);
    EXPECT_TRUE(o.forced);
    EXPECT_TRUE(o.hasIgnoredBuild);
    EXPECT_EQ(o.ignoredBuild, 1751020u);

    // A number that cannot be read as a whole, non-negative build counts as no ignored build.
    // "1.5" is not cut down to 1, and "abc" does not become build 0.
    for (const char* bad : {"-3", "abc", "", "1.5"}) {
        settings.setValue(QStringLiteral("zeltIgnoreUpdateNumber"), QString::fromUtf8(bad));
        EXPECT_FALSE(offerSettings(settings).hasIgnoredBuild) << bad;
    }
    settings.setValue(QStringLiteral("zeltForceUpdate"), QStringLiteral("no"));
    EXPECT_FALSE(offerSettings(settings).forced);

    // A launch argument is read as well (the layer every read looks at first).
    settings.setLaunchArguments({QStringLiteral("LumoraFennix"), QStringLiteral("-zeltForceUpdate"),
                                 QStringLiteral("YES")});
    // The stored value is still "no" at this point, so a true result can only come from the launch
    // argument.
    EXPECT_TRUE(offerSettings(settings).forced);
}

TEST_F(UpdaterSettings, CheckInterval)
{
    // The setting is in seconds and the result in milliseconds, so the default of 7200 seconds
    // comes back as 7200000.
    EXPECT_EQ(checkIntervalMilliseconds(settings), 7200 * 1000);  // no value
    // Zero, negative and unreadable values fall back to the default, since a timer with no period
    // would fire without pause. "nan" needs its own row because every ordering comparison with it
    // is false, so a test for "not above zero" written as value <= 0 would let it through.
    // Fractions are kept: "0.5" gives 500. At the other end 1e12 seconds is 1e15 milliseconds,
    // which does not fit an int and is held at INT_MAX, about 24.8 days.
    struct Case {
        QVariant value;
        int ms;
    } cases[] = {
        {0, 7200 * 1000},
        {-1, 7200 * 1000},
        {-3600, 7200 * 1000},
        {QStringLiteral("nonsense"), 7200 * 1000},
        {QStringLiteral("nan"), 7200 * 1000},
        {QStringLiteral(""), 7200 * 1000},
        {3600, 3600 * 1000},
        {1, 1000},
        {QStringLiteral("0.5"), 500},
        {QStringLiteral("1e12"), INT_MAX},  // longer than a timer can wait
        {QStringLiteral("inf"), INT_MAX},
    };
    for (const Case& c : cases) {
        settings.setValue(QStringLiteral("zeltUpdateCheckInterval"), c.value);
        EXPECT_EQ(checkIntervalMilliseconds(settings), c.ms) << c.value.toString().toStdString();
    }
}

TEST(UpdaterRules, TicksCheckOnlyWhileRunningAndIdle)
{
    // Both conditions must hold. While the updater runs, a tick checks in the three idle statuses,
    // but not during a download, a verification or an installation, where a second check would cut
    // across work under way. When it is stopped, an idle status does not help.
    struct Case {
        int state, status;
        bool checks;
    } cases[] = {
        {kStateRunning, kStatusNoUpdate, true},    {kStateRunning, kStatusAvailable, true},
        {kStateRunning, kStatusIgnored, true},     {kStateRunning, kStatusDownloading, false},
        {kStateRunning, kStatusVerifying, false},  {kStateRunning, kStatusInstalling, false},
        {kStateStopped, kStatusNoUpdate, false},   {kStateStopped, kStatusAvailable, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tickChecks(c.state, c.status), c.checks) << c.state << "/" << c.status;
}

TEST_F(UpdaterSettings, IgnoreUpdateForgetsOnlyTheSameWaitingPackage)
{
    const QString version = QStringLiteral("zeltDownloadedUpdateVersion");
    const QString path = QStringLiteral("zeltDownloadedUpdatePath");
    // The waiting package is recognised by its whole key, version and build together. For the
    // ignored 1.8.2.1751020 that key is "1.8.2-1751020". The key "1.8.2-175102" is only its
    // beginning and must not match, or another package would be forgotten.
    struct Case {
        const char* waiting;  // the waiting package's key, or null for none
        const char* ignored;  // the bulletin the user ignores
        bool removed;
    } cases[] = {
        {"1.8.2-1751020", "1.8.2.1751020", true},
        {"1.8.2-1751021", "1.8.2.1751020", false},  // another build waits
        {"1.8.3-1751020", "1.8.2.1751020", false},  // same build, another version
        {"1.8.2-175102", "1.8.2.1751020", false},   // no prefix match
        {nullptr, "1.8.2.1751020", false},
    };
    for (const Case& c : cases) {
        // Both keys are cleared before each row, so a package kept by the row before does not
        // count as waiting in this one.
        settings.remove(version);
        settings.remove(path);
        if (c.waiting) {
            settings.setValue(version, QString::fromUtf8(c.waiting));
            settings.setValue(path, QStringLiteral("/cache/zelt-downloads/pkg.zip"));
        }
        const Build ignored = stringToBuild(QString::fromUtf8(c.ignored));
        EXPECT_EQ(ignoreUpdate(settings, ignored), c.removed) << c.ignored;
        // The two keys belong together: after the call both are there or both are gone. For the
        // row with no package the expected value is false as well, so the call must not create
        // them.
        EXPECT_EQ(settings.contains(version), c.waiting && !c.removed) << c.ignored;
        EXPECT_EQ(settings.contains(path), c.waiting && !c.removed) << c.ignored;
        // The number is stored whether or not a package was waiting. The default of -1 is no
        // build, so a missing key cannot pass for a stored one.
        EXPECT_EQ(settings.intValue(QStringLiteral("zeltIgnoreUpdateNumber"), -1),
                  static_cast<long long>(ignored.build));
        // The stored build is the one the next check does not offer.
        const Offer offer = offerSettings(settings);
        // Against a running 1.0.0 build 1 the offered 1.8.2 would be newer, so the stored number
        // alone holds it back.
        EXPECT_FALSE(isNewer(ignored, stringToBuild(QStringLiteral("1.0.0.1")), offer));
    }
    // Kept on disk: a second reader of the same file sees the ignored build.
    settings.sync();
    Platform::Settings again(settings.fileName());
    EXPECT_EQ(offerSettings(again).ignoredBuild, 1751020u);
}

TEST(UpdaterRules, LibraryLogLevels)
{
    // Library levels 1, 2 and 3 map to 3, 2 and 1. Level 0 gives 5, and so does a value outside
    // the known range, such as 4, -1 or INT_MAX, so no input is left without a level.
    const struct {
        int library, ui;
    } cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 1}, {4, 5}, {-1, 5}, {INT_MAX, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(interfaceLogLevel(c.library), c.ui) << c.library;
}

// A text is accepted only when its bundle section gives all three keys, once each and with usable
// values. The version may have one to three numeric fields. The build must fit an unsigned 64-bit
// number: 18446744073709551615 passes and one more is refused. Unknown keys, comments and other
// sections are skipped, which leaves room for additions to the file.
TEST(Bundle, InfoText)
{
    // The expected fields default to null, so a row for a refused text needs just the text and
    // false.
    struct Case {
        const char* text;
        bool ok;
        const char* identifier = nullptr;
        const char* version = nullptr;
        const char* build = nullptr;
    } cases[] = {
        {"[bundle]\nidentifier=com.corvane.LumoraFennix\nshortVersion=1.0.0\nbuild=1\n", true,
         "com.corvane.LumoraFennix", "1.0.0", "1"},
        // Comments, blank lines, CRLF, spaces, other sections and unknown keys.
        {"# made by the release\r\n\r\n[other]\nidentifier=x\n[ bundle ]\r\n  identifier = a.b.LumoraFennix \r\n"
         "; note\nshortVersion=1.8\nbuild = 1751014\nsigned=no\n", true, "a.b.LumoraFennix", "1.8", "1751014"},
        {"[bundle]\nidentifier=i\nshortVersion=2\nbuild=18446744073709551615\n", true, "i", "2",
         "18446744073709551615"},
        {"", false},
        {"identifier=i\nshortVersion=1.0.0\nbuild=1\n", false},  // outside the section
        {"[bundle]\nshortVersion=1.0.0\nbuild=1\n", false},
        {"[bundle]\nidentifier=\nshortVersion=1.0.0\nbuild=1\n", false},
        {"[bundle]\nidentifier=i\nbuild=1\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0\n", false},
        {"[bundle]\nidentifier=i\nidentifier=j\nshortVersion=1.0.0\nbuild=1\n", false},  // twice
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0.4\nbuild=1\n", false},  // four fields
        {"[bundle]\nidentifier=i\nshortVersion=1.x\nbuild=1\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=1..0\nbuild=1\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=\nbuild=1\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0\nbuild=-1\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0\nbuild=1.5\n", false},
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0\nbuild=18446744073709551616\n", false},  // 2^64
        {"[bundle]\nidentifier=i\nshortVersion=1.0.0\nbuild\n", false},  // no "="
        {"[bundle\nidentifier=i\nshortVersion=1.0.0\nbuild=1\n", false},
        {"[bundle]\nidentifier=\xff\nshortVersion=1.0.0\nbuild=1\n", false},  // not UTF-8
    };
    for (const Case& c : cases) {
        Ui::Bundle::Info info;
        QString error;
        const bool ok = Ui::Bundle::parseInfo(QByteArray(c.text), &info, &error);
        EXPECT_EQ(ok, c.ok) << c.text << " -> " << error.toStdString();
        // A text that parses against expectation has no expected fields to compare; the check
        // above has already reported it.
        if (ok && c.ok) {
            EXPECT_EQ(info.identifier, QString::fromUtf8(c.identifier));
            EXPECT_EQ(info.shortVersion, QString::fromUtf8(c.version));
            EXPECT_EQ(info.build, QString::fromUtf8(c.build));
        }
        // A refusal must come with a reason, because callers pass that text on.
        if (!ok) {
            EXPECT_FALSE(error.isEmpty()) << c.text;
        }
    }
    static const char nulText[] = "[bundle]\nidentifier=i\0x\nshortVersion=1.0.0\nbuild=1\n";
    // The length is given explicitly because a QByteArray made from the bare pointer would stop at
    // the NUL. The text would then be refused for its missing keys, and the NUL itself would go
    // untested. The final -1 leaves out the terminator of the literal.
    const QByteArray withNul(nulText, sizeof nulText - 1);
    Ui::Bundle::Info info;
    EXPECT_FALSE(Ui::Bundle::parseInfo(withNul, &info));

    // What the release writes reads back, and gives the updater its running build.
    const Ui::Bundle::Info written{QStringLiteral("com.corvane.LumoraFennix"), QStringLiteral("1.8.1"),
                                   QStringLiteral("1751014")};
    // The writer and the parser must agree, since the bundle's file is the source of the running
    // build the updater compares with. Going on through stringToBuild checks the whole chain:
    // 1.8.1 and 1751014 become "1.8.1.1751014", then patch 1 and build 1751014.
    ASSERT_TRUE(Ui::Bundle::parseInfo(Ui::Bundle::infoText(written), &info));
    EXPECT_EQ(info.identifier, written.identifier);
    EXPECT_EQ(Ui::Bundle::versionAndBuild(info), QStringLiteral("1.8.1.1751014"));
    const Build running = stringToBuild(Ui::Bundle::versionAndBuild(info));
    EXPECT_EQ(running.version.patch, 1u);
    EXPECT_EQ(running.build, 1751014u);
}

// Works on the path's text alone; these programs need not exist. The path must be absolute, is
// tidied first, so "bin/../bin" counts as "bin", and must have "bin" as its last folder. The
// folder above that is the bundle. "/bin/LumoraFennix" gives nothing, because the bundle would be
// the root folder.
TEST(Bundle, ProgramFolder)
{
    struct Case {
        const char* program;
        const char* bundle;
    } cases[] = {
        {"/home/u/.local/opt/Lumora Fennix/bin/LumoraFennix", "/home/u/.local/opt/Lumora Fennix"},
        {"/home/u/.local/opt/Lumora Fennix/bin/../bin/LumoraFennix", "/home/u/.local/opt/Lumora Fennix"},
        {"/usr/bin/LumoraFennix", "/usr"},  // a bundle only if /usr held our bundle.ini
        {"/bin/LumoraFennix", ""},
        {"/work/main/build/ui/LumoraFennix", ""},  // the build tree
        {"bin/LumoraFennix", ""},                  // relative
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ui::Bundle::bundleOfProgram(QString::fromUtf8(c.program)), QString::fromUtf8(c.bundle)) << c.program;
}

// A bundle as the release makes it, in a temporary folder.
struct BundleFolder : ::testing::Test {
    QTemporaryDir dir;
    QString bundle;
    QString program;
    const QString identifier = QStringLiteral("com.corvane.LumoraFennix");

    // Builds the smallest layout the checks need: the program in bin, the resource folder and a
    // bundle.ini of ours. The bundle sits in a folder of its own, "opt", so a test can take away
    // write permission there without touching the rest.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        bundle = dir.path() + QStringLiteral("/opt/Lumora Fennix");
        program = bundle + QStringLiteral("/bin/LumoraFennix");
        ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/bin")));
        ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/share/lumora-fennix")));
        writeFile(program, "#!/bin/sh\n");
        writeInfo(identifier);
    }
    void TearDown() override
    {
        // A test may leave this folder read-only, and then the temporary folder's contents could
        // not be deleted.
        QFile::setPermissions(dir.path() + QStringLiteral("/opt"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Static, so a test outside this fixture can use it too.
    static void writeFile(const QString& path, const QByteArray& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    // Replaces bundle.ini with one for the given identifier, always at version 1.0.0 build 1. A
    // test can so turn the bundle into another application's and back again.
    void writeInfo(const QString& id)
    {
        writeFile(bundle + QStringLiteral("/bundle.ini"),
                  Ui::Bundle::infoText({id, QStringLiteral("1.0.0"), QStringLiteral("1")}));
    }
};

TEST_F(BundleFolder, OnlyAWritableBundleOfOursUpdates)
{
    QString why;
    // The untouched bundle has to pass first, or the refusals that follow would prove nothing.
    // Each later step then spoils one thing.
    EXPECT_EQ(Ui::Bundle::updatableBundle(program, identifier, &why), bundle) << why.toStdString();
    Ui::Bundle::Info info;
    ASSERT_TRUE(Ui::Bundle::readInfo(bundle, &info));
    EXPECT_EQ(Ui::Bundle::versionAndBuild(info), QStringLiteral("1.0.0.1"));

    // Another application's bundle.
    writeInfo(QStringLiteral("com.example.Other"));
    EXPECT_TRUE(Ui::Bundle::updatableBundle(program, identifier, &why).isEmpty());
    // The reason names the identifier that was found, which tells this refusal from the others.
    EXPECT_TRUE(why.contains(QStringLiteral("com.example.Other"))) << why.toStdString();

    // No bundle.ini (a program copied into some bin folder).
    ASSERT_TRUE(QFile::remove(bundle + QStringLiteral("/bundle.ini")));
    EXPECT_TRUE(Ui::Bundle::updatableBundle(program, identifier, &why).isEmpty());
    EXPECT_FALSE(why.isEmpty());

    // bundle.ini as a link to a file elsewhere is not read.
    writeFile(dir.path() + QStringLiteral("/elsewhere.ini"),
              Ui::Bundle::infoText({identifier, QStringLiteral("1.0.0"), QStringLiteral("1")}));
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/elsewhere.ini"), bundle + QStringLiteral("/bundle.ini")));
    // The file behind the link is valid and carries our identifier, so being a link is the one
    // thing left to refuse it for.
    EXPECT_FALSE(Ui::Bundle::readInfo(bundle, &info));
    EXPECT_TRUE(Ui::Bundle::updatableBundle(program, identifier, &why).isEmpty());
    // The place must be empty before the next step, because neither making a folder nor making a
    // link replaces what is there.
    ASSERT_TRUE(QFile::remove(bundle + QStringLiteral("/bundle.ini")));

    // A folder named bundle.ini; an oversized file.
    ASSERT_TRUE(QDir().mkdir(bundle + QStringLiteral("/bundle.ini")));
    EXPECT_FALSE(Ui::Bundle::readInfo(bundle, &info));
    ASSERT_TRUE(QDir().rmdir(bundle + QStringLiteral("/bundle.ini")));
    QByteArray big = Ui::Bundle::infoText({identifier, QStringLiteral("1.0.0"), QStringLiteral("1")});
    // Padding of kMaxInfoSize bytes after a text that is not empty puts the file above the limit,
    // however long the text itself is.
    big.append(QByteArray(Ui::Bundle::kMaxInfoSize, '#'));
    writeFile(bundle + QStringLiteral("/bundle.ini"), big);
    EXPECT_FALSE(Ui::Bundle::readInfo(bundle, &info));
    // A good file has to be back before the checks that follow, so that they are refused for their
    // own reasons.
    writeInfo(identifier);

    // The build tree's layout: the program's folder is not "bin".
    EXPECT_TRUE(Ui::Bundle::updatableBundle(bundle + QStringLiteral("/ui/LumoraFennix"), identifier).isEmpty());

    // The folder holding the bundle is read-only: the swap could not rename it.
    // (Root may write anywhere, so this row only holds for other users.)
    if (geteuid() != 0) {
        // The bundle itself keeps its write permission. Renaming it changes the folder that holds
        // it, so that folder's permission is the one that decides.
        ASSERT_TRUE(QFile::setPermissions(dir.path() + QStringLiteral("/opt"), QFile::ReadOwner | QFile::ExeOwner));
        EXPECT_TRUE(Ui::Bundle::updatableBundle(program, identifier, &why).isEmpty());
        EXPECT_TRUE(why.contains(QStringLiteral("not writable"))) << why.toStdString();
    }
}

// Runs a program to its end (at most 120 s); its standard output, or a
// failure naming what it printed.
QString run(const QString& program, const QStringList& arguments, const QString& folder = QString())
{
    QProcess p;
    // Standard error is merged in, so the returned text and the failure message hold both, in the
    // order they were written.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.start(program, arguments);
    // False on a timeout and also when the program could not be started, so a missing tool is
    // reported as a failure too.
    const bool ended = p.waitForFinished(120000);
    const QString output = QString::fromUtf8(p.readAll());
    // A failure is recorded, but the function still returns, because a fatal assertion cannot be
    // used where a value is returned. The caller's own checks then run on whatever was printed.
    EXPECT_TRUE(ended && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
        << output.toStdString();
    return output;
}

TEST(Bundle, TheReleaseMakesAnUpdatableBundleAndItsZip)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QTemporaryDir keys;
    const QString key = keys.path() + QStringLiteral("/index-key.pem");
    // The text is no usable key. The test only looks for a key file in the bundle and does not
    // verify anything with it.
    BundleFolder::writeFile(key, "-----BEGIN PUBLIC KEY-----\ntest\n-----END PUBLIC KEY-----\n");
    const QString version = QStringLiteral("1.0.0");
    const QString build = QStringLiteral("2");
    // CMake runs the bundle script by itself. The -D definitions have to stand before -P, or the
    // script would not see them.
    run(QStringLiteral(LMR_CMAKE_COMMAND),
        {QStringLiteral("-DPROGRAM=" LMR_PROGRAM), QStringLiteral("-DAPI_LIBRARY=" LMR_API_LIBRARY),
         QStringLiteral("-DSHARE=" LMR_SHARE), QStringLiteral("-DOUT=") + out.path(),
         QStringLiteral("-DIDENTIFIER=" LMR_BUNDLE_ID), QStringLiteral("-DVERSION=") + version,
         QStringLiteral("-DBUILD=") + build, QStringLiteral("-DPUBLIC_KEY=") + key, QStringLiteral("-P"),
         QStringLiteral(LMR_MAKE_BUNDLE_SCRIPT)});
    const QString top = QStringLiteral("Corvane-Lumora-Fennix-1.0.0-2");
    const QString bundle = out.path() + QLatin1Char('/') + top + QStringLiteral("/Lumora Fennix");
    const QString program = bundle + QStringLiteral("/bin/LumoraFennix");

    // The updater's view of it: ours, writable, the version and build given.
    QString why;
    // The same check that decides whether an installed program gets an updater is applied to the
    // fresh bundle, so the script and the updater cannot drift apart on layout or identifier.
    EXPECT_EQ(Ui::Bundle::updatableBundle(program, QStringLiteral(LMR_BUNDLE_ID), &why), bundle) << why.toStdString();
    Ui::Bundle::Info info;
    ASSERT_TRUE(Ui::Bundle::readInfo(bundle, &info, &why)) << why.toStdString();
    EXPECT_EQ(Ui::Bundle::versionAndBuild(info), QStringLiteral("1.0.0.2"));
    for (const char* name : {"share/lumora-fennix/zelt-index-key.pem", "share/lumora-fennix/EULA.html",
                             "share/lumora-fennix/evtrelayd", "lib/liblumora-api.so.1"})
        EXPECT_TRUE(QFileInfo(bundle + QLatin1Char('/') + QLatin1String(name)).isFile()) << name;

    // The program finds its library inside the bundle, not in the build tree.
    EXPECT_TRUE(run(QStringLiteral("readelf"), {QStringLiteral("-d"), program})
                    .contains(QStringLiteral("[$ORIGIN/../lib]")));
    // ldd resolves libraries as the loader would, so it shows which file is really used and not
    // just which path is recorded. The expected text keeps "/bin/../lib/" because $ORIGIN is
    // replaced by the program's folder and the result is not shortened.
    const QString libraries = run(QStringLiteral("ldd"), {program});
    EXPECT_TRUE(libraries.contains(QStringLiteral("liblumora-api.so.1 => ") + bundle + QStringLiteral("/bin/../lib/")))
        << libraries.toStdString();

    // The zip holds the one top folder and nothing beside it.
    const QStringList entries = run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), top + QStringLiteral(".zip")},
                                    out.path())
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The loop below would pass on an empty list, so the listing must first be shown to have
    // entries.
    EXPECT_GT(entries.size(), 5);
    // The folder's own entry is allowed by exact name; everything else must lie below the bundle
    // inside it. A loose file beside the bundle would fail here.
    for (const QString& e : entries)
        EXPECT_TRUE(e.startsWith(top + QStringLiteral("/Lumora Fennix/")) || e == top + QLatin1Char('/'))
            << e.toStdString();
    EXPECT_TRUE(entries.contains(top + QStringLiteral("/Lumora Fennix/bundle.ini")));

    // A build tree's program has no updater.
    EXPECT_TRUE(Ui::Bundle::updatableBundle(QStringLiteral(LMR_PROGRAM), QStringLiteral(LMR_BUNDLE_ID)).isEmpty());
}

}  // namespace

// No application object is made, because these tests wait on QProcess directly and do not run an
// event loop.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
