// Screenshots of the status item, its menu and the agreement window, saved
// under the build folder's "ui-screenshots" and checked: the tray region of
// a grab of the screen against the expected icon of each state, the menu by
// its items' texts and enabled states, the agreement by its text.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QWindow>

#include <cmath>
#include <string>
#include <vector>

#include "platform/system.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/small_views.h"

using Ui::AppController;

namespace {

// The colour an icon file is drawn in: the average of its opaque pixels.
QColor iconColour(AppController::StatusIcon icon)
{
    QImage image(Platform::resourcePath(AppController::iconFileName(icon)));
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // Half-transparent edge pixels are left out, since their colour is not the one seen
            // once the icon is blended with the tray's background.
            if (c.alpha() < 250)
                continue;
            r += c.red(), g += c.green(), b += c.blue(), ++n;
        }
    // An image that failed to load has no rows, so n stays 0 and the result is an invalid colour,
    // which the tray test asserts against before using it.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

// Counts the pixels whose red, green and blue differences from the colour add up to less than 40.
// Against black, (10, 10, 10) gives 30 and counts, while (20, 20, 20) gives 60 and does not. Alpha
// is ignored.
int pixelsNear(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                40)
                ++count;
        }
    return count;
}

QImage grabScreenRegion(const QRect& region)
{
    // Window 0 means the whole screen, so the region is taken in screen coordinates and includes
    // whatever other programs draw there, such as the tray host.
    return QGuiApplication::primaryScreen()->grabWindow(0, region.x(), region.y(), region.width(), region.height())
        .toImage();
}

struct VisibleItem {
    std::string text;
    bool enabled;
};

std::vector<VisibleItem> visibleItems(QMenu* menu)
{
    std::vector<VisibleItem> items;
    for (QAction* a : menu->actions())
        if (a->isVisible() && !a->isSeparator())
            items.push_back({a->text().toStdString(), a->isEnabled()});
    return items;
}

// Joins the items into one string so that a single comparison checks texts, order and enabled
// states. Each item ends in a space, as in "[Sync Now (disabled)] ", so the expected strings must
// end in one too.
std::string describe(const std::vector<VisibleItem>& items)
{
    std::string out;
    for (const auto& i : items)
        out += "[" + i.text + (i.enabled ? "" : " (disabled)") + "] ";
    return out;
}

// Brings up the status item before each test. The tests share one controller, so what one leaves
// behind reaches the next; they clear errors and update status for that reason.
class StatusItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppController& c = AppController::theController();
        c.setUpDaemonWrapper();
        c.setUpStatusItem();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // a tray.
        ASSERT_TRUE(UiTest::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20,
                                      [] { return std::string("no system tray"); }));
        // The icon has no size until the tray host has placed it. The tests need the real
        // rectangle, both to grab the icon and to place the menu.
        ASSERT_TRUE(UiTest::waitUntil([&c] { return c.statusItem()->geometry().width() > 0; }, 20, [&c] {
            QRect g = c.statusItem()->geometry();
            return "tray icon geometry " + std::to_string(g.width()) + "x" + std::to_string(g.height());
        }));
    }
};

TEST_F(StatusItem, TrayIconOfEachState)
{
    AppController& c = AppController::theController();
    // The cases run in order on one controller and build on each other: "error" relies on the
    // connection made by "running", and "update" removes the error added just before it.
    // Reordering them changes what they test.
    struct Case {
        const char* name;
        std::function<void()> enter;
        AppController::StatusIcon icon;
        const char* line;
    } cases[] = {
        {"disconnected", [&c] { c.setConnected(false); c.updateStatus(); }, AppController::kIconDisconnected,
         "No Connection to Lumora"},
        {"running", [&c] { c.setConnected(true); c.updateStatus(); }, AppController::kIconRunning,
         "All files are up to date."},
        {"syncing",
         [&c] {
             // Feeds the notification straight to the controller's handler, without calling
             // updateStatus as the other cases do, so the handler itself has to bring about the
             // new icon and line.
             Ui::DaemonNotification n;
             n.type = QStringLiteral("APP_STATE");
             n.code = 3;
             c.daemonCallbackOnMainThreadWithInfo(n);
         },
         AppController::kIconSyncing, "Indexing..."},
        {"error",
         [&c] {
             c.transferErrors().addError(QStringLiteral("Symbolic links are not supported."), QStringLiteral("link"));
             c.updateStatus();
         },
         AppController::kIconError, "1 file did not sync..."},
        {"update",
         [&c] {
             // With the error gone, the line returns to the up-to-date text while the icon shows
             // the update, so this case checks that the two can differ.
             c.transferErrors() = Ui::TransferErrors();
             c.setUpdateStatus(1, 0);
         },
         AppController::kIconUpdate, "All files are up to date."},
    };
    const QString dir = UiTest::screenshotDir();
    for (const Case& k : cases) {
        k.enter();
        // Icon and line are read without waiting, so the controller must have changed them by the
        // time enter returns. Only the drawing on screen is waited for.
        EXPECT_EQ(c.currentIcon(), k.icon) << k.name;
        EXPECT_EQ(c.currentStatusItem()->text().toStdString(), k.line) << k.name;
        const QColor expected = iconColour(k.icon);
        ASSERT_TRUE(expected.isValid()) << k.name;
        // Kept outside the wait so that the last grab is still there afterwards. A time-out
        // records a failure but does not stop the loop, so the picture is saved even then.
        QImage region;
        // The tray host repaints on its own time: grab until the icon shows.
        UiTest::waitUntil(
            [&] {
                region = grabScreenRegion(c.statusItem()->geometry());
                return pixelsNear(region, expected) > 40;
            },
            10, [&] { return std::string(k.name) + ": " + std::to_string(pixelsNear(region, expected)) + " pixels of the icon's colour"; });
        region.save(dir + QStringLiteral("/tray-%1.png").arg(QLatin1String(k.name)));
        // This needs icons with clearly different average colours: averages of (200, 0, 0) and
        // (210, 10, 0) are only 20 apart, so pixels of one icon would count for the other as well.
        for (int other = 0; other < AppController::kIcons; ++other)
            if (other != k.icon)
                EXPECT_LT(pixelsNear(region, iconColour(AppController::StatusIcon(other))), 10)
                    << k.name << " shows the colour of icon " << other;
    }
    // The whole screen with the tray, for the record.
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QStringLiteral("/screen-tray.png"));
    c.setUpdateStatus(0, 0);
}

TEST_F(StatusItem, MenuItemsAndTheirStates)
{
    AppController& c = AppController::theController();
    c.transferErrors() = Ui::TransferErrors();
    c.setConnected(false);
    c.updateStatus();
    QMenu* menu = c.statusMenu();
    const QRect tray = c.statusItem()->geometry();
    // popup returns at once, unlike exec, so the test can go on to wait for the menu and inspect
    // it.
    menu->popup(QPoint(tray.left() - 260, tray.bottom() + 2));
    // The native window may not exist until the menu is first shown, so the handle is tested
    // before it is used.
    ASSERT_TRUE(UiTest::waitUntil([menu] { return menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed(); },
                                  10, [] { return std::string("menu not shown"); }));
    UiTest::spin(200);
    std::vector<VisibleItem> items = visibleItems(menu);
    const std::string expected =
        "[No Connection to Lumora (disabled)] [Open Lumora Fennix Folder] [Sync Now (disabled)] "
        "[Transfer Errors... (disabled)] [Check for Updates...] [About Lumora Fennix] [Preferences...] [Quit Lumora Fennix] ";
    EXPECT_EQ(describe(items), expected);
    // Renders the menu widget itself, so other windows on the screen can't cover it.
    menu->grab().save(UiTest::screenshotDir() + QStringLiteral("/menu-not-connected.png"));
    menu->hide();

    // Connected with a failed file: the line opens the list, sync-now and
    // the transfer-errors item are enabled.
    c.setConnected(true);
    // Two different files with the same message must count as two, giving the plural line; the
    // tray test covers the singular.
    c.transferErrors().addError(QStringLiteral("Unable to read local file."), QStringLiteral("a.txt"));
    c.transferErrors().addError(QStringLiteral("Unable to read local file."), QStringLiteral("b.txt"));
    c.updateStatus();
    menu->popup(QPoint(tray.left() - 260, tray.bottom() + 2));
    ASSERT_TRUE(UiTest::waitUntil([menu] { return menu->isVisible() && menu->windowHandle()->isExposed(); }, 10,
                                  [] { return std::string("menu not shown"); }));
    UiTest::spin(200);
    EXPECT_EQ(describe(visibleItems(menu)),
              "[2 files did not sync...] [Open Lumora Fennix Folder] [Sync Now] [Transfer Errors...] "
              "[Check for Updates...] [About Lumora Fennix] [Preferences...] [Quit Lumora Fennix] ");
    const QImage shot = menu->grab().toImage();
    shot.save(UiTest::screenshotDir() + QStringLiteral("/menu-errors.png"));
    // A low bound of 96 pixels, which the eight items exceed at anything over 12 pixels each.
    EXPECT_GT(shot.height(), 6 * 16) << "the menu's grab is too small for its items";
    QGuiApplication::primaryScreen()->grabWindow(0).save(UiTest::screenshotDir() + QStringLiteral("/screen-menu.png"));
    menu->hide();
    c.transferErrors() = Ui::TransferErrors();
    c.updateStatus();
}

TEST(Agreement, WindowShowsTheAgreement)
{
    Ui::EULAController eula;
    eula.show();
    ASSERT_TRUE(UiTest::waitUntil([&eula] { return eula.windowHandle() && eula.windowHandle()->isExposed(); }, 10,
                                  [] { return std::string("agreement window not shown"); }));
    UiTest::spin(200);
    EXPECT_EQ(eula.windowTitle().toStdString(), "Lumora Fennix License Agreement");
    EXPECT_TRUE(eula.text().startsWith(QStringLiteral("Lumora Fennix End-User License Agreement")))
        << eula.text().left(80).toStdString();
    EXPECT_TRUE(eula.text().contains(QStringLiteral("choose \u201cDecline\u201d and Lumora Fennix will quit")));
    // The ampersand marks the keyboard shortcut letter and is part of the text the button returns.
    EXPECT_EQ(eula.agreeButton()->text().toStdString(), "&Agree");
    EXPECT_EQ(eula.declineButton()->text().toStdString(), "&Decline");
    const QImage shot = eula.grab().toImage();
    shot.save(UiTest::screenshotDir() + QStringLiteral("/agreement.png"));
    // Text was drawn: many dark pixels on the light page.
    EXPECT_GT(pixelsNear(shot, QColor(0, 0, 0)), 500);
    eula.hide();
}

TEST(About, VersionAndTheTwoSheets)
{
    AppController& c = AppController::theController();
    c.openAbout();
    QDialog* about = c.aboutWindow();
    ASSERT_TRUE(UiTest::waitUntil([about] { return about->windowHandle() && about->windowHandle()->isExposed(); }, 10,
                                  [] { return std::string("about window not shown"); }));
    auto* version = about->findChild<QLabel*>(QStringLiteral("versionField"));
    ASSERT_NE(version, nullptr);
    // The label and versionText are both held to the same literal, so a new version number has to
    // be changed in both lines.
    EXPECT_EQ(version->text().toStdString(), "1.0.0 (1)");
    EXPECT_EQ(AppController::versionText().toStdString(), "1.0.0 (1)");
    c.openPrivacyPolicy();
    QDialog* privacy = c.privacyPolicySheet();
    ASSERT_TRUE(UiTest::waitUntil([privacy] { return privacy->isVisible(); }, 10, [] { return std::string("no sheet"); }));
    // Window modality makes the policy block its parent window rather than the whole application.
    EXPECT_EQ(privacy->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(privacy->findChild<QTextBrowser*>(QStringLiteral("text"))->toPlainText().startsWith(
        QStringLiteral("Lumora Fennix Privacy Policy")));
    UiTest::spin(200);
    QGuiApplication::primaryScreen()->grabWindow(0).save(UiTest::screenshotDir() + QStringLiteral("/about-privacy.png"));
    privacy->accept();
    c.openEula();
    // The text is read right after openEula with no wait, so that call must return with the sheet
    // already created and filled.
    EXPECT_TRUE(c.eulaSheet()->findChild<QTextBrowser*>(QStringLiteral("text"))->toPlainText().startsWith(
        QStringLiteral("Lumora Fennix End-User License Agreement")));
    c.eulaSheet()->accept();
    about->hide();
}

}  // namespace

// The null child entry means this program runs its tests even when the environment names a child
// case.
LMR_UI_TEST_MAIN(QApplication, nullptr)
