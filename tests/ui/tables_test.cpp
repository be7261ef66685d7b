// The interface's tables: status-line precedence, time remaining, the update
// items, the transfer-errors item, byte counts, settings precedence, log
// levels, the quota fraction, per-file error texts, the relay's unit line,
// the Trash folders and the system version.
#include <QAction>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTextStream>

#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/log.h"
#include "poll/poll.h"
#include "ui/poll_thread.h"
#include "platform/relay_helper.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/small_views.h"
#include "voveri/config.h"
#include "voveri/log.h"

using Ui::AppController;

namespace {

// Unit and rounding are checked together: 1536 is 1.536 thousands and keeps one decimal, "1.5 KB",
// while 123456 is 123.456 thousands and loses its fraction. 999999 still counts in KB, because its
// log10 divided by 3 is just under 2 and is truncated to 1.
TEST(FileSizeFormatter, DecimalSteps)
{
    // The C locale is passed in so that the decimal point in the expected texts does not depend on
    // the machine's own locale.
    const Ui::FileSizeFormatter f(QLocale::c());
    struct Case {
        boost::optional<uint64_t> n;
        const char* text;
    } cases[] = {
        {0ull, "0 B"},
        {999ull, "999 B"},
        {1000ull, "1 KB"},
        {1024ull, "1 KB"},  // steps of 1000, not 1024
        {1500ull, "1.5 KB"},
        {1536ull, "1.5 KB"},
        {123456ull, "123 KB"},  // over 100: the fraction is cut off
        {100000ull, "100 KB"},
        {100500ull, "100 KB"},  // 100.5 is over 100
        {999999ull, "999 KB"},
        {1000000ull, "1 MB"},
        {1000000000ull, "1 GB"},
        {1000000000000ull, "1 TB"},
        {1000000000000000ull, "1 PB"},
        {1000000000000000000ull, "1 EB"},
        {UINT64_MAX, "18.4 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.stringFromNumber(c.n).toStdString(), c.text) << (c.n ? *c.n : 0);
    // An absent count gives a null string, which is not the same answer as "0 B" for a count of
    // zero. The check is isNull, so a merely empty string would fail.
    EXPECT_TRUE(f.stringFromNumber(boost::none).isNull());
}

TEST(FileSizeFormatter, LogJustUnderAPowerGivesTheUnitBelow)
{
    // k is the truncated log10(n) / 3: a value whose log10 falls just short of
    // a multiple of 3 stays in the unit below, at up to "999" of it. Whether
    // log10 of an exact power falls short is the C library's; on this one
    // every power 10^3k gives exactly 3k.
    const Ui::FileSizeFormatter f(QLocale::c());
    // The loop ends at 6 because 10^18 is the largest power of 1000 that a uint64_t can hold;
    // 10^21 would not survive the cast on the next line.
    for (int k = 1; k <= 6; ++k) {
        const uint64_t n = static_cast<uint64_t>(std::pow(10.0, 3 * k));
        // The expected text is computed here with the same truncation. For n = 1000, a log10 of
        // exactly 3 gives 1 and "1 KB"; a result a hair below 3 would give 0 and "1000 B".
        const int computed = static_cast<int>(std::log10(static_cast<double>(n)) / 3);
        const std::string expected = computed == k ? "1 " + f.units()[k].toStdString()
                                                   : "1000 " + f.units()[k - 1].toStdString();
        EXPECT_EQ(f.stringFromNumber(n).toStdString(), expected) << "10^" << 3 * k;
    }
}

TEST(FileSizeFormatter, DecimalCommaLocale)
{
    // The formatter has to take the separator from the locale it was given. A whole value shows no
    // fraction at all, so 1000 is "1 KB" and not "1,0 KB".
    const Ui::FileSizeFormatter f(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(f.stringFromNumber(1500ull).toStdString(), "1,5 KB");
    EXPECT_EQ(f.stringFromNumber(1000ull).toStdString(), "1 KB");
    EXPECT_EQ(f.stringFromNumber(2000000ull).toStdString(), "2 MB");
    EXPECT_EQ(f.stringFromNumber(123456ull).toStdString(), "123 KB");
}

TEST(StatusLine, Eta)
{
    // No estimate and an estimate of zero are different answers. Larger values are seconds cut
    // down to whole units: 3599 / 60 gives 59 minutes, and hours take over at exactly 3600. The -1
    // in the failure message stands for the row without an estimate.
    struct Case {
        boost::optional<unsigned> eta;
        const char* text;
    } cases[] = {
        {boost::none, "Calculating time remaining"},
        {0u, "Less than a minute remaining"},
        {59u, "Less than a minute remaining"},
        {60u, "About 1 minute remaining"},
        {61u, "About 1 minutes remaining"},
        {119u, "About 1 minutes remaining"},
        {120u, "About 2 minutes remaining"},
        {3599u, "About 59 minutes remaining"},
        {3600u, "About 1 hour remaining"},
        {3601u, "About 1 hours remaining"},
        {7200u, "About 2 hours remaining"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppController::etaText(c.eta).toStdString(), c.text) << (c.eta ? int(*c.eta) : -1);
}

// Rows set several competing inputs at once, so the expected text shows which one wins. With 4
// transfers, 3 errors and 1 pending item the line must speak of syncing; with 1 error and 1
// pending item it must speak of the error. The updater's status changes only the icon, and only in
// the up-to-date rows: the last row has status 1 and still expects the syncing icon.
TEST(StatusLine, Precedence)
{
    const Ui::FileSizeFormatter f(QLocale::c());
    typedef AppController::StatusInputs In;
    // The arguments go by position and convert into one another silently, so two swapped numbers
    // or flags in a row would still compile. Keep the order connected, transfers, bytes left,
    // errors, pending, initial sync, update status.
    auto in = [](bool connected, uint64_t transfers, uint64_t bytesLeft, size_t errors, uint64_t pending,
                 bool initialSync, int update) {
        In i;
        i.connected = connected;
        i.transfers = transfers;
        i.bytesLeft = bytesLeft;
        i.errors = errors;
        i.pending = pending;
        i.initialSync = initialSync;
        i.updateStatus = update;
        return i;
    };
    struct Case {
        In inputs;
        const char* text;
        AppController::StatusIcon icon;
        // The first two flags are true only in the error rows. The third is true when there are
        // errors or everything is up to date, and false while disconnected, transferring, or
        // pending without errors.
        bool lineEnabled, warning, syncNow;
    } cases[] = {
        // Not connected outranks everything.
        {in(false, 3, 100, 2, 1, true, 1), "No Connection to Lumora", AppController::kIconDisconnected, false, false,
         false},
        {in(true, 1, 1536, 0, 0, false, 0), "Syncing 1 file (1.5 KB).", AppController::kIconSyncing, false, false,
         false},
        // Transfers outrank errors.
        {in(true, 4, 2000000, 3, 1, false, 0), "Syncing 4 files (2 MB).", AppController::kIconSyncing, false, false,
         false},
        {in(true, 0, 0, 1, 1, false, 0), "1 file did not sync...", AppController::kIconError, true, true, true},
        {in(true, 0, 0, 7, 0, false, 0), "7 files did not sync...", AppController::kIconError, true, true, true},
        {in(true, 0, 0, 0, 0, false, 0), "All files are up to date.", AppController::kIconRunning, false, false, true},
        {in(true, 0, 0, 0, 0, false, 1), "All files are up to date.", AppController::kIconUpdate, false, false, true},
        // Up to date while an update downloads, verifies or installs: the syncing icon.
        {in(true, 0, 0, 0, 0, false, 2), "All files are up to date.", AppController::kIconSyncing, false, false, true},
        {in(true, 0, 0, 0, 0, false, 4), "All files are up to date.", AppController::kIconSyncing, false, false, true},
        {in(true, 0, 0, 0, 0, false, 5), "All files are up to date.", AppController::kIconRunning, false, false, true},
        {in(true, 0, 0, 0, 1, true, 0), "Indexing...", AppController::kIconSyncing, false, false, false},
        {in(true, 0, 0, 0, 1, false, 1), "Syncing...", AppController::kIconSyncing, false, false, false},
    };
    // The inputs have no printed form, so failures name the row, counted from 0 in table order.
    int row = 0;
    for (const Case& c : cases) {
        const AppController::StatusView v = AppController::statusFor(c.inputs, f);
        EXPECT_EQ(v.text.toStdString(), c.text) << "row " << row;
        EXPECT_EQ(v.icon, c.icon) << "row " << row;
        EXPECT_EQ(v.lineEnabled, c.lineEnabled) << "row " << row;
        EXPECT_EQ(v.warningIcon, c.warning) << "row " << row;
        EXPECT_EQ(v.syncNowEnabled, c.syncNow) << "row " << row;
        ++row;
    }
}

TEST(UpdateMenus, ByUpdaterStatus)
{
    // In each row exactly one of the two items is visible, the update item or the progress item.
    // The percentage appears for statuses 2 and 3 but is dropped for 4, where 99 is passed and no
    // number is expected. Status 9, which has no case of its own, must look like status 0.
    struct Case {
        int status, progress;
        const char* title;
        bool visible, checked;
        const char* progressText;
        bool progressVisible;
    } cases[] = {
        {0, 0, "Check for Updates...", true, false, "", false},
        {1, 0, "New Version Available...", true, true, "", false},
        {2, 42, "Check for Updates...", false, false, "Downloading Update (42%)", true},
        {3, 7, "Check for Updates...", false, false, "Verifying Update (7%)", true},
        {4, 99, "Check for Updates...", false, false, "Installing Update", true},
        {9, 0, "Check for Updates...", true, false, "", false},
    };
    for (const Case& c : cases) {
        const AppController::UpdateMenuView v = AppController::updateMenuFor(c.status, c.progress);
        EXPECT_EQ(v.updateTitle.toStdString(), c.title) << c.status;
        EXPECT_EQ(v.updateVisible, c.visible) << c.status;
        EXPECT_EQ(v.updateChecked, c.checked) << c.status;
        EXPECT_EQ(v.progressText.toStdString(), c.progressText) << c.status;
        EXPECT_EQ(v.progressVisible, c.progressVisible) << c.status;
    }

    // The same on the controller's own items.
    AppController& controller = AppController::theController();
    controller.setUpStatusItem();
    // The steps 2, 1, 0 run on one controller so that each has to undo the one before: status 1
    // sets the check mark and 0 must clear it, and the progress item shown by 2 must be hidden at
    // the end. Ending at 0 also leaves the shared controller without a pending update for later
    // tests.
    controller.setUpdateStatus(2, 30);
    EXPECT_FALSE(controller.updateMenuItem()->isVisible());
    EXPECT_TRUE(controller.updateProgressMenuItem()->isVisible());
    EXPECT_EQ(controller.updateProgressMenuItem()->text().toStdString(), "Downloading Update (30%)");
    controller.setUpdateStatus(1, 0);
    EXPECT_TRUE(controller.updateMenuItem()->isChecked());
    EXPECT_EQ(controller.updateMenuItem()->text().toStdString(), "New Version Available...");
    controller.setUpdateStatus(0, 0);
    EXPECT_FALSE(controller.updateMenuItem()->isChecked());
    EXPECT_FALSE(controller.updateProgressMenuItem()->isVisible());
}

TEST(TransferErrorsItem, EnabledOnlyWhenIdleWithErrors)
{
    // The item needs both conditions, no transfers and at least one error. The row with 2
    // transfers and 3 errors shows that errors alone are not enough.
    struct Case {
        uint64_t transfers;
        size_t errors;
        bool enabled;
    } cases[] = {{0, 0, false}, {0, 1, true}, {0, 5, true}, {1, 0, false}, {2, 3, false}};
    for (const Case& c : cases)
        EXPECT_EQ(AppController::transferErrorsEnabled(c.transfers, c.errors), c.enabled)
            << c.transfers << " transfers, " << c.errors << " errors";

    AppController& controller = AppController::theController();
    controller.setUpStatusItem();
    // The controller is shared by the tests in this program, so its error list is emptied first;
    // an entry left by another test would make the next check fail.
    controller.transferErrors() = Ui::TransferErrors();
    EXPECT_FALSE(controller.validateMenuItem(controller.transferErrorsMenuItem()));
    controller.transferErrors().addError(QStringLiteral("Unable to read local file."), QStringLiteral("a.txt"));
    // The same item now validates differently, so validation has to look at the current error list
    // each time it is asked.
    EXPECT_TRUE(controller.validateMenuItem(controller.transferErrorsMenuItem()));
    // Any other item is enabled.
    EXPECT_TRUE(controller.validateMenuItem(controller.syncNowMenuItem()));
    // Emptying the list shows that the sync item does not depend on errors, and it leaves nothing
    // behind for later tests.
    controller.transferErrors() = Ui::TransferErrors();
    EXPECT_TRUE(controller.validateMenuItem(controller.syncNowMenuItem()));
}

TEST(UpdateRepository, SettingFirst)
{
    AppController& controller = AppController::theController();
    // The standard settings are shared, so the key is removed before the first check as well as
    // after the last one.
    Platform::Settings::standard().remove(QStringLiteral("zeltRepoUri"));
    EXPECT_TRUE(controller.getZeltRepoUri().isNull());  // not signed in, nothing set
    Platform::Settings::standard().setValue(QStringLiteral("zeltRepoUri"), QStringLiteral("https://updates.example/zelt"));
    // The address was already asked for once, when it was null. The new value must show up now, so
    // that earlier empty answer may not be remembered.
    EXPECT_EQ(controller.getZeltRepoUri().toStdString(), "https://updates.example/zelt");
    Platform::Settings::standard().remove(QStringLiteral("zeltRepoUri"));
}

TEST(TransferErrorsList, OneRowPerPath)
{
    Ui::TransferErrors errors;
    errors.addError(QStringLiteral("A network error occurred."), QStringLiteral("a"));
    errors.addError(QStringLiteral("Unable to read local file."), QStringLiteral("b"));
    // A second error for the same path replaces the first text: three calls leave two rows, and
    // "a" reports the quota message.
    errors.addError(QStringLiteral("File would exceed your account quota."), QStringLiteral("a"));
    ASSERT_EQ(errors.count(), 2u);
    EXPECT_EQ(errors.errorForPath(QStringLiteral("a")).toStdString(), "File would exceed your account quota.");
    errors.removeErrorForPath(QStringLiteral("a"));
    // Removing a path that has no row must change nothing; the count of 1 below comes from
    // removing "a" alone.
    errors.removeErrorForPath(QStringLiteral("missing"));
    ASSERT_EQ(errors.count(), 1u);
    EXPECT_EQ(errors.errors()[0].first.toStdString(), "b");
}

TEST(Settings, LaunchArgumentsThenFileThenDefaults)
{
    QTemporaryDir dir;
    // The folder "sub" does not exist in the new temporary folder, so storing the first value has
    // to create it. Otherwise the second reader further down would not find the 30.
    Platform::Settings settings(dir.path() + QStringLiteral("/sub/settings.conf"));
    std::vector<QString> changes;
    // The lambda has no receiver object, so it runs directly inside the call that emits the
    // signal. That is why the number of changes can be checked without running an event loop.
    QObject::connect(&settings, &Platform::Settings::changed, [&changes](const QString& key) { changes.push_back(key); });

    // Defaults only.
    EXPECT_EQ(settings.intValue(QStringLiteral("lumora.connectionTimeout")), 120);
    EXPECT_EQ(settings.intValue(QStringLiteral("lumora.timeout")), 240);
    EXPECT_EQ(settings.intValue(QStringLiteral("zeltUpdateCheckInterval")), 7200);
    // contains() does not count defaults: intValue has just returned 240 for this key, and the key
    // still reports as not set.
    EXPECT_FALSE(settings.contains(QStringLiteral("lumora.timeout")));
    EXPECT_FALSE(settings.boolValue(QStringLiteral("eulaAccepted")));
    EXPECT_TRUE(settings.stringValue(QStringLiteral("folder")).isEmpty());

    // The file over the default.
    settings.setValue(QStringLiteral("lumora.timeout"), 30);
    settings.setValue(QStringLiteral("eulaAccepted"), true);
    EXPECT_EQ(settings.intValue(QStringLiteral("lumora.timeout")), 30);
    EXPECT_TRUE(settings.boolValue(QStringLiteral("eulaAccepted")));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].toStdString(), "lumora.timeout");

    // Launch arguments over both, never written to the file.
    settings.setLaunchArguments({QStringLiteral("/usr/bin/LumoraFennix"), QStringLiteral("-lumora.timeout"),
                                 QStringLiteral("9"), QStringLiteral("-zeltCopyBundleToPath"),
                                 QStringLiteral("/old/copy"), QStringLiteral("-eulaAccepted"), QStringLiteral("NO"),
                                 QStringLiteral("--not-a-key"), QStringLiteral("-dangling")});
    // The launch value 9 hides the stored 30 without replacing it. Arguments are read as pairs of
    // a key with one leading dash and its value, and the program path in front is not part of any
    // pair.
    EXPECT_EQ(settings.intValue(QStringLiteral("lumora.timeout")), 9);
    EXPECT_EQ(settings.stringValue(QStringLiteral("zeltCopyBundleToPath")).toStdString(), "/old/copy");
    // The word NO must read as false and win over the stored true, so a launch argument can also
    // switch a setting off.
    EXPECT_FALSE(settings.boolValue(QStringLiteral("eulaAccepted")));
    // This key is the last argument, with no value after it, so it must yield an invalid value and
    // not an empty one.
    EXPECT_FALSE(settings.launchValue(QStringLiteral("dangling")).isValid());
    // A second object on the same file has no launch arguments of its own and so sees just what
    // was written: 30, and no trace of the copy path.
    Platform::Settings reread(settings.fileName());
    EXPECT_EQ(reread.intValue(QStringLiteral("lumora.timeout")), 30);
    EXPECT_FALSE(reread.contains(QStringLiteral("zeltCopyBundleToPath")));

    // Removing a key falls back to the default.
    settings.setLaunchArguments({});
    // Both layers above the default have to go. The empty argument list drops the 9 and this call
    // drops the 30, which leaves 240.
    settings.remove(QStringLiteral("lumora.timeout"));
    EXPECT_EQ(settings.intValue(QStringLiteral("lumora.timeout")), 240);

    // Words that are not recognised, and the empty text, count as false and not as an error.
    struct Truth {
        const char* text;
        bool value;
    } truths[] = {{"1", true}, {"true", true}, {"YES", true}, {"0", false}, {"false", false}, {"NO", false},
                  {"", false}, {"maybe", false}};
    for (const Truth& t : truths)
        EXPECT_EQ(Platform::Settings::toBool(QString::fromLatin1(t.text)), t.value) << t.text;
}

TEST(Settings, EngineSettingsOrderDefaultEnvironmentConfigVarsEnvironment)
{
    // Each lookup registers a variable in the process-wide configuration with its default. The
    // four differ in where a value is offered: the stored settings, both stored settings and
    // environment, nowhere, and the environment alone.
    Voveri::ConfigVar<std::string>::ptr a = Voveri::Config::lookup("uitest.fromfile", "default", "test");
    Voveri::ConfigVar<std::string>::ptr b = Voveri::Config::lookup("uitest.fromenv", "default", "test");
    Voveri::ConfigVar<std::string>::ptr c = Voveri::Config::lookup("uitest.untouched", "default", "test");
    Voveri::ConfigVar<std::string>::ptr d = Voveri::Config::lookup("uitest.onlyenv", "default", "test");
    // The environment name is the variable's name in capitals with the dot turned into an
    // underscore, so this one belongs to uitest.onlyenv.
    qputenv("UITEST_ONLYENV", "environment");
    Platform::Settings& settings = Platform::Settings::standard();
    settings.setConfigVar(QStringLiteral("uitest.fromfile"), QStringLiteral("file"));
    settings.setConfigVar(QStringLiteral("uitest.fromenv"), QStringLiteral("file"));
    // No variable is registered under this name. Applying the stored values must pass over it, and
    // asking for it later gives an empty text.
    settings.setConfigVar(QStringLiteral("no.such.setting"), QStringLiteral("ignored"));
    qputenv("UITEST_FROMENV", "environment");

    // The first read of the stored ones takes the environment before them.
    Ui::VoveriConfigVarAdapter::readAndSetConfigVars();
    EXPECT_EQ(a->val(), "file");
    // Here the stored value has beaten the environment, because it was applied after it. The
    // second environment load below reverses this for the one variable that has both.
    EXPECT_EQ(b->val(), "file");
    EXPECT_EQ(c->val(), "default");
    EXPECT_EQ(d->val(), "environment");
    // The wrapper loads the environment again after the stored ones.
    Ui::VoveriConfigVarAdapter::loadFromEnvironment();
    EXPECT_EQ(a->val(), "file");
    EXPECT_EQ(b->val(), "environment");
    EXPECT_EQ(c->val(), "default");
    EXPECT_EQ(Ui::VoveriConfigVarAdapter::getVoveriConfigVarValueForKey(QStringLiteral("uitest.fromfile")).toStdString(),
              "file");
    EXPECT_TRUE(Ui::VoveriConfigVarAdapter::getVoveriConfigVarValueForKey(QStringLiteral("no.such.setting")).isEmpty());
    bool flag = true;
    // The variable holds the text "file", which is not a boolean, so the call must report failure
    // through its return value.
    EXPECT_FALSE(Ui::VoveriConfigVarAdapter::configVarIntoBool(QStringLiteral("uitest.fromfile"), &flag));
    // The environment belongs to the whole process, so both names are removed again before other
    // tests run.
    qunsetenv("UITEST_FROMENV");
    qunsetenv("UITEST_ONLYENV");
}

// Records the lines of the interface's log category.
class CaptureSink : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long, void*,
             Voveri::Log::Level level, const std::string& message, const char* file, int) override
    {
        // A sink receives the lines of other categories too. Without this filter, unrelated
        // logging during the test would upset the exact list of lines expected below.
        if (category != "qsync:daemonwrapper")
            return;
        // Log calls can come from any thread, so appending is done under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        // A null file name is turned into an empty text first, because a std::string must not be
        // built from a null pointer.
        lines.push_back({level, message, file ? file : ""});
    }
    struct Line {
        Voveri::Log::Level level;
        std::string message, file;
    };
    std::mutex mutex;
    std::vector<Line> lines;
};

TEST(Logging, InterfaceLevelsMapOntoTheKit)
{
    // Levels 0 to 6 move up by one, so 3 becomes 4. Anything outside that range, on either side,
    // becomes 0.
    struct Case {
        int level;
        int kit;
    } cases[] = {{-1, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 0}, {100, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(Platform::kitLogLevel(c.level), c.kit) << c.level;

    auto sink = boost::make_shared<CaptureSink>();
    Voveri::Log::addSink(sink);
    // The category's threshold is raised before logging; at INFO the "line at 5" would be held
    // back and the list below would be short.
    Voveri::Log::setLevel("qsync:daemonwrapper", Voveri::Log::DEBUG);
    // The loop runs one step past each end of the valid range, so that -1 and 7 are shown to write
    // nothing.
    for (int level = -1; level <= 7; ++level)
        Ui::DaemonWrapper::voveriLog(level, QStringLiteral("line at %1").arg(level));
    // The byte 0xff can never occur in UTF-8. The call must be survived, and the six lines
    // expected below include none for this message.
    Platform::uiLog(3, std::string("bad \xff utf-8"));
    Voveri::Log::removeSink(sink);
    // The level is process-wide like the sink list, so it goes back to INFO and later tests do not
    // run at DEBUG.
    Voveri::Log::setLevel("qsync:daemonwrapper", Voveri::Log::INFO);

    // DEBUG enabled: levels 0..5 written, TRACE (6) and the out-of-range ones not.
    std::vector<std::string> written;
    for (const auto& line : sink->lines) {
        written.push_back(line.message);
        EXPECT_EQ(line.file, "ui/daemon_wrapper.cpp");
    }
    EXPECT_EQ(written, (std::vector<std::string>{"line at 0", "line at 1", "line at 2", "line at 3", "line at 4",
                                                 "line at 5"}));
    // This check stops the test if the count is wrong, since the next two lines index into the
    // list. Position and level agree here: entry 0 came from level 0, entry 3 from level 3.
    ASSERT_EQ(sink->lines.size(), 6u);
    EXPECT_EQ(sink->lines[0].level, Voveri::Log::FATAL);
    EXPECT_EQ(sink->lines[3].level, Voveri::Log::INFO);
}

TEST(Quota, UsedFraction)
{
    // A missing number on either side gives no fraction at all. A quota of 0 gives 0.0 even with 7
    // used, so there is no division by zero, and 25 used of 10 is held at 1.0 instead of 2.5.
    typedef boost::optional<unsigned long long> Q;
    struct Case {
        Q available, used;
        boost::optional<double> fraction;
    } cases[] = {
        {boost::none, Q(5), boost::none},
        {Q(10), boost::none, boost::none},
        {Q(0), Q(0), 0.0},
        {Q(0), Q(7), 0.0},
        {Q(10), Q(5), 0.5},
        {Q(10), Q(0), 0.0},
        {Q(10), Q(10), 1.0},  // at the quota
        {Q(10), Q(25), 1.0},  // over it
    };
    for (const Case& c : cases) {
        auto f = Ui::DaemonWrapper::quotaUsedPercent(c.available, c.used);
        // Both sides must agree on whether there is a value; only then is the expected one
        // dereferenced below.
        ASSERT_EQ(bool(f), bool(c.fraction));
        if (f)
            EXPECT_DOUBLE_EQ(*f, *c.fraction);
    }
}

TEST(ErrorTexts, PerFileFailures)
{
    // The folder flag changes the wording: 3006 speaks of creating a folder or uploading a file,
    // and 3012 to 3014 begin with the kind of item. Codes 1000 and 2500 share one network text,
    // and codes without a text of their own, such as 3004 and 4005, give "Unknown error". The path
    // "p" appears in none of the texts.
    struct Case {
        int code;
        bool folder;
        const char* text;
    } cases[] = {
        {1000, false, "A network error occurred."},
        {2500, false, "A network error occurred."},
        {3001, false, "Unable to read local file."},
        {3002, false, "File would exceed your account quota."},
        {3006, true, "Access denied to create folder."},
        {3006, false, "Access denied to upload file."},
        {3010, false, "Symbolic links are not supported."},
        {3012, false, "The characters / \\ : | \" < > * ? cannot appear in File names."},
        {3013, true, "Folder names cannot contain tabs or newline characters."},
        {3014, false, "The File name contains an invalid character."},
        {4002, false, "Path can't be represented on this computer."},
        {4011, false, "The remote file is damaged. Please contact your Lumora administrator."},
        {3004, false, "Unknown error"},
        {4005, false, "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppController::errorMessageForSyncError(c.code, QStringLiteral("p"), c.folder).toStdString(), c.text)
            << c.code;
}

TEST(RelayHelper, ExecStartLine)
{
    // The program is taken from the path field and not from argv: the second row has argv[]=x and
    // still expects the full path. An empty ExecStart, empty output or a path under another
    // property gives an empty text.
    struct Case {
        const char* output;
        const char* program;
    } cases[] = {
        {"ExecStart={ path=/usr/sbin/evtrelayd ; argv[]=/usr/sbin/evtrelayd ; ignore_errors=no ; start_time=[n/a] }\n",
         "/usr/sbin/evtrelayd"},
        {"ExecStart={ path=/usr/local/libexec/lumora-fennix/evtrelayd ; argv[]=x --debug ; }", 
         "/usr/local/libexec/lumora-fennix/evtrelayd"},
        {"ExecStart=\n", ""},
        {"", ""},
        {"Other={ path=/bin/sh ; }\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::execStartProgram(QString::fromLatin1(c.output)).toStdString(), c.program) << c.output;
}

TEST(Trash, FreedesktopFolders)
{
    // The first three rows are built on this variable, so the test run has to provide it; with an
    // empty value they would name folders at the file system's root.
    const QString home = QString::fromUtf8(qgetenv("XDG_DATA_HOME"));
    // On other volumes only the current user's trash folder counts, either .Trash-uid or
    // .Trash/uid. The row with 99999999 computes its expectation, so it still holds if the tests
    // run under that very id. The Trashy row shows that a whole folder name must match, not just
    // its beginning.
    const QString uid = QString::number(getuid());
    struct Case {
        QString path;
        bool inTrash;
    } cases[] = {
        {home + QStringLiteral("/Trash/files/Lumora"), true},
        {home + QStringLiteral("/Trash"), true},
        {home + QStringLiteral("/Trashy/Lumora"), false},
        {QStringLiteral("/media/usb/.Trash-") + uid + QStringLiteral("/files/Lumora"), true},
        {QStringLiteral("/media/usb/.Trash/") + uid + QStringLiteral("/files/Lumora"), true},
        {QStringLiteral("/media/usb/.Trash-99999999/files/Lumora"), uid == QStringLiteral("99999999")},
        {QStringLiteral("/home/someone/Documents/Lumora"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::isInTrash(c.path), c.inTrash) << c.path.toStdString();
}

TEST(DesktopLists, AutostartEntryAndSidebarFavourites)
{
    // An existing entry is left alone by addLoginItem, so one from an earlier run would keep its
    // old path and fail the Exec check.
    QFile::remove(Platform::autostartFilePath());
    EXPECT_TRUE(Platform::addLoginItem(QStringLiteral("/opt/Lumora Fennix/LumoraFennix")));
    QFile entry(Platform::autostartFilePath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    // The path contains a space, so the Exec value must be quoted or it would be read as a program
    // and an argument.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/Lumora Fennix/LumoraFennix\"\n"))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\n")));
    // Present already: left as it is.
    EXPECT_TRUE(Platform::addLoginItem(QStringLiteral("/elsewhere/LumoraFennix")));
    // The file is closed and opened again by name, so the comparison sees what is on disk after
    // the second call.
    entry.close();
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(entry.readAll()), text);
    EXPECT_TRUE(Platform::removeLoginItem());
    EXPECT_FALSE(QFile::exists(Platform::autostartFilePath()));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(Platform::removeLoginItem());

    QFile::remove(Platform::favoritesFilePath());
    // Opening a file for writing does not create its folder, so the folder is made first.
    QDir().mkpath(QFileInfo(Platform::favoritesFilePath()).absolutePath());
    {
        // The inner block closes the file, and so writes it out, before the functions under test
        // read it.
        QFile f(Platform::favoritesFilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("file:///home/someone/Music Music\n");
    }
    EXPECT_TRUE(Platform::addFavoriteItemForPath(QStringLiteral("/home/someone/My Lumora")));
    // With a trailing slash it is still the same folder: the call succeeds but must not add a
    // second line.
    EXPECT_TRUE(Platform::addFavoriteItemForPath(QStringLiteral("/home/someone/My Lumora/")));
    auto lines = [] {
        QFile f(Platform::favoritesFilePath());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).toStdString();
    };
    // The line that was there keeps its place and its label, and the space in the new path is
    // written as %20, since a bare space separates address and label.
    EXPECT_EQ(lines(), "file:///home/someone/Music Music\nfile:///home/someone/My%20Lumora\n");
    EXPECT_TRUE(Platform::removeFavoriteItemForPath(QStringLiteral("/home/someone/My Lumora")));
    // A path that is not listed also counts as success, and the remaining line must be untouched.
    EXPECT_TRUE(Platform::removeFavoriteItemForPath(QStringLiteral("/home/someone/Not listed")));
    EXPECT_EQ(lines(), "file:///home/someone/Music Music\n");
}

TEST(RuntimeFolder, PrivateFallbackWithoutXdgRuntimeDir)
{
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(Platform::runtimeFolder(), QString::fromUtf8(saved));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString folder = Platform::runtimeFolder();
    // The variable is put back straight after the one call that needs it gone, because the rest of
    // the process uses it too.
    qputenv("XDG_RUNTIME_DIR", saved);
    QFileInfo info(folder);
    EXPECT_TRUE(info.isDir()) << folder.toStdString();
    EXPECT_EQ(info.ownerId(), getuid());
    // The mask covers every group and other permission, so 0700 leaves nothing and passes, while
    // 0750 would leave group read and execute and fail.
    EXPECT_EQ(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
              QFileDevice::Permissions());
}

TEST(OsVersion, FromOsRelease)
{
    QTemporaryDir dir;
    // VERSION_ID wins when both fields are there, and PRETTY_NAME is used only without it. Double
    // and single quotes are both taken off.
    struct Case {
        const char* content;
        const char* version;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "12"},
        {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
        {"", "unknown"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const QString file = dir.path() + QStringLiteral("/os-release-%1").arg(i++);
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.content);
        // Closing writes the text to disk before osProductVersion opens the file by name.
        out.close();
        EXPECT_EQ(Platform::osProductVersion(file).toStdString(), c.version);
    }
    // A missing file is treated like an empty one.
    EXPECT_EQ(Platform::osProductVersion(dir.path() + QStringLiteral("/missing")).toStdString(), "unknown");
}

// Atomic because the loop's thread adds to it while the test's thread reads it.
std::atomic<int> g_pollTicks{0};
void onPollTick(void*)
{
    g_pollTicks.fetch_add(1);
}

TEST(PollLoopThread, RunsTheBaseLibraryLoopUntilItsFlagIsSet)
{
    Ui::startPollLoopThread();
    // The loop runs on its own thread, so the test waits until it reports itself as running before
    // relying on it.
    UiTest::waitUntil([] { return Ui::pollLoopRunning(); }, 10, [] { return std::string("loop not running"); });
    // A timer callback on the loop, as the updater registers them.
    Poll_AddRealTimeCallback(&onPollTick, nullptr, 10000, true, nullptr);
    // Three ticks are needed, so a callback that fired once and was not repeated would not pass.
    UiTest::waitUntil([] { return g_pollTicks.load() >= 3; }, 10,
                      [] { return std::to_string(g_pollTicks.load()) + " ticks"; });
    // The callback is taken off while the loop still runs, with the same function and data pointer
    // it was added with.
    Poll_RemoveRealTimeCallback(&onPollTick, nullptr, true);
    Ui::stopPollLoopThread();
    // Stopping is also waited for, since the loop ends on its own thread some time after it was
    // asked to.
    UiTest::waitUntil([] { return !Ui::pollLoopRunning(); }, 5, [] { return std::string("loop still running"); });
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
