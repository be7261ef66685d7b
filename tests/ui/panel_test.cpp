// The server-address panel (offscreen): where it opens against the status
// item, a second switch, highlight and panel in step, Escape, and a typed
// address trimmed, stored with "https://" and, when the check fails,
// removed again with the invalid-address line and OK enabled again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/settings.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/auth_controller.h"
#include "ui/lumora_authenticator.h"
#include "ui/menubar_controller.h"

namespace {

using namespace Ui;

TEST(Panel, GeometryAgainstTheItem)
{
    const QRect screen(0, 0, 1280, 800);
    const QSize size(320, 160);
    struct Case {
        QRect item;
        QPoint expected;
    } cases[] = {
        {QRect(100, 0, 24, 24), QPoint(100, 24)},      // below, left edges together
        {QRect(1240, 0, 24, 24), QPoint(944, 24)},     // near the right edge: right-aligned
        {QRect(600, 776, 24, 24), QPoint(600, 616)},   // a panel at the bottom: above the item
        {QRect(1270, 790, 1, 1), QPoint(951, 630)},    // the pointer in a corner
        {QRect(-50, 0, 24, 24), QPoint(0, 24)},        // kept on the screen
    };
    for (const Case& c : cases)
        EXPECT_EQ(QRect(c.expected, size), PanelController::panelGeometry(c.item, size, screen))
            << c.item.x() << "," << c.item.y();
}

struct Host : SignInHost {
    int restores = 0, switches = 0, quits = 0;
    void restoreStatusMenu() override { ++restores; }
    void switchToMenuController() override { ++switches; }
    void quit() override { ++quits; }
};

struct NoDelegate : AuthenticationResponseDelegate {
    void authenticationComplete() override {}
    void noDataAccess() override {}
    void wipeDevice() override {}
    void authenticationFailure(int32_t) override {}
};

TEST(Panel, SwitchToggleHighlightAndABadAddress)
{
    Host host;
    NoDelegate delegate;
    LumoraAuthenticator authenticator(&delegate);
    std::mutex mutex;
    QStringList checked;
    authenticator.setProxyResolver([](const std::string&) { return std::string(); });
    authenticator.setCertificateCheck([&](const QString& uri, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        checked << uri;
        return false;  // unreachable
    });
    LumoraAuthController auth(host);
    auth.setAuthenticator(&authenticator);
    QSystemTrayIcon tray;
    QIcon icon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/standardbutton-apply-32.png"));
    MenubarController menubar(&tray, icon, MenubarController::invertedIcon(icon), &auth);

    menubar.switchToMenuController();
    PanelController* panel = menubar.panelController();
    ASSERT_NE(nullptr, panel);
    EXPECT_TRUE(panel->hasActivePanel());
    EXPECT_TRUE(menubar.hasActiveIcon());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    // A second switch: the same controller, still open.
    menubar.switchToMenuController();
    EXPECT_EQ(panel, menubar.panelController());
    EXPECT_TRUE(panel->hasActivePanel());
    // A click toggles, from any thread.
    std::atomic<bool> toggled{false};
    std::thread clicker([&] {
        menubar.togglePanel(QPoint(10, 10));
        toggled = true;
    });
    UiTest::waitUntil([&] { return toggled.load(); }, 20, [] { return std::string("no toggle"); });
    clicker.join();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(menubar.hasActiveIcon());
    menubar.togglePanel(QPoint(10, 10));
    EXPECT_TRUE(panel->isVisible());
    // Escape closes it and un-highlights the item.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(panel, &escape);
    EXPECT_FALSE(panel->hasActivePanel());
    EXPECT_FALSE(menubar.hasActiveIcon());
    menubar.togglePanel(QPoint(10, 10));

    bool finished = false, okResult = true;
    QObject::connect(panel, &PanelController::verifyServerFinished, [&](bool ok, const QString&) {
        finished = true;
        okResult = ok;
    });
    panel->serverField()->setText(QStringLiteral("  acme.lumora.example \n"));
    panel->okButton()->click();
    EXPECT_FALSE(panel->okButton()->isEnabled());
    EXPECT_FALSE(panel->serverField()->isVisible());
    UiTest::waitUntil([&] { return finished; }, 30, [] { return std::string("no end of the check"); });
    EXPECT_FALSE(okResult);
    EXPECT_EQ(QStringLiteral("Invalid Lumora server address."), panel->exampleText()->text());
    EXPECT_TRUE(panel->okButton()->isEnabled());
    EXPECT_TRUE(panel->serverField()->isVisible());
    EXPECT_FALSE(panel->progressBar()->isVisible());
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(QStringList{QStringLiteral("https://acme.lumora.example")}, checked);
    }
    EXPECT_FALSE(Platform::Settings::standard().contains(QStringLiteral("serverUri")));
    EXPECT_EQ(0, host.restores);
    // An empty field goes through the same check and fails.
    finished = false;
    panel->serverField()->clear();
    panel->okButton()->click();
    UiTest::waitUntil([&] { return finished; }, 30, [] { return std::string("no end of the check"); });
    EXPECT_FALSE(okResult);
}

TEST(SignInWindow, StartsDecideByLinkAndRetryFlag)
{
    Host host;
    NoDelegate delegate;
    LumoraAuthenticator authenticator(&delegate);
    std::atomic<int> checks{0};
    authenticator.setProxyResolver([](const std::string&) { return std::string(); });
    authenticator.setCertificateCheck([&](const QString&, bool) {
        ++checks;
        return false;
    });
    LumoraAuthController auth(host);
    auth.setAuthenticator(&authenticator);
    Platform::Settings& settings = Platform::Settings::standard();

    // Not linked: the panel.
    auth.startAuthentication(true);
    UiTest::waitUntil([&] { return host.switches == 1; }, 20, [] { return std::string("no switch"); });
    // A start without a pending retry does nothing.
    auth.startAuthentication(false);
    UiTest::spin(50);
    EXPECT_EQ(1, host.switches);

    // Linked, server down: a silent retry, again and again.
    settings.setValue(QStringLiteral("alreadyLinked"), true);
    settings.setValue(QStringLiteral("serverUri"), QStringLiteral("https://acme.localhost:1"));
    auth.setRetryDelayForTesting(10);
    auth.startAuthentication(true);
    EXPECT_TRUE(auth.shouldPollLumoraServer());
    UiTest::waitUntil([&] { return checks.load() >= 3; }, 30, [&] { return std::to_string(checks.load()); });
    EXPECT_EQ(1, host.switches);

    // After a failure the stored alert is shown first, then the panel, even linked.
    auth.setRetryDelayForTesting(600000);
    auth.startAuthentication(true);  // clears the pending retry
    QString shown;
    QObject::connect(&auth, &LumoraAuthController::alertShown, [&](const QString& title) {
        shown = title;
        // Answer Retry.
        QTimer::singleShot(0, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                if (auto* retry = box->findChild<QPushButton*>())
                    retry->click();
        });
    });
    SignInAlert alert{QStringLiteral("Authentication Failure"), QStringLiteral("text")};
    auth.setAlert(&alert);
    std::thread starter([&] { auth.startAuthentication(true); });
    UiTest::waitUntil([&] { return host.switches == 2; }, 20, [&] { return shown.toStdString(); });
    starter.join();
    EXPECT_EQ(QStringLiteral("Authentication Failure"), shown);
    settings.remove(QStringLiteral("alreadyLinked"));
    settings.remove(QStringLiteral("serverUri"));
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
