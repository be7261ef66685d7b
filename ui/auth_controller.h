#pragma once
// The sign-in window: decides at each start whether sign-in goes on
// silently (a linked device whose server answers; retried every 30 s while
// it does not) or needs the server-address panel; shows the service's
// device-registration page in a web view with its own off-the-record
// profile, catches the page's redirect to the "lumoraapi" scheme and hands
// it to the authenticator; and shows this stage's alerts.
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QMessageBox;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace Platform {
class Settings;
}

namespace Ui {

class LumoraAuthenticator;
class SignInPage;
struct SignInAlert;

/// What the sign-in window needs of the application controller.
class SignInHost {
public:
    virtual ~SignInHost() = default;
    /// The status item shows its menu again (after a first sign-in).
    virtual void restoreStatusMenu() = 0;
    /// The status item opens the server-address panel.
    virtual void switchToMenuController() = 0;
    virtual void quit() = 0;
};

class LumoraAuthController : public QObject {
    Q_OBJECT
public:
    /// The redirect scheme; registered with the web engine in main, before
    /// the application object exists.
    static const char* redirectScheme();
    static void registerRedirectScheme();

    explicit LumoraAuthController(SignInHost& host, QObject* parent = nullptr);
    ~LumoraAuthController() override;

    void setAuthenticator(LumoraAuthenticator* authenticator) { m_authenticator = authenticator; }
    LumoraAuthenticator* authenticator() const { return m_authenticator; }
    /// The retry-or-quit alert shown before the next attempt (none: no alert).
    void setAlert(const SignInAlert* alert);

    /// Starts an attempt when `byController` or a retry is pending (any
    /// thread; blocks while the attempt decides).
    void startAuthentication(bool byController);
    /// startAuthentication(false) on a new thread.
    void startAuthenticationAsync();
    /// The address the user typed: normalised ("https://" when it has no
    /// scheme), stored and verified; on success the registration road
    /// starts. Background thread.
    bool verifyLmrServer(const QString& typed);

    bool shouldPollLumoraServer() const { return m_shouldPoll.load(); }
    QString completeUri() const;
    QWidget* browserWindow() const;
    QWebEngineView* browserView() const { return m_view; }
    QWebEngineProfile* profile() const { return m_profile; }

    /// Tests: the delay of a silent retry (30 s).
    void setRetryDelayForTesting(int milliseconds) { m_retryDelayMs = milliseconds; }

signals:
    /// A redirect to the scheme was caught (main thread).
    void redirectCaught(const QUrl& url);
    /// The registration page was loaded (or failed to) (main thread).
    void pageLoaded(const QUrl& url, bool ok);
    /// An alert of this stage is shown (title).
    void alertShown(const QString& title);

private:
    friend class SignInPage;
    void startAuthenticationLocked(const QString& serverUri);
    void authenticateWithServerUri(const QString& serverUri);
    void loadWebFrame();
    void loadOnMainThread(const QNetworkProxy& proxy);
    void bringBrowserWindowToFront();
    void showAlert();
    bool webLoadErrorAlert();
    /// Shows the box with Retry (the default) and Quit; Quit quits.
    /// True when the user chose to retry.
    bool askRetryOrQuit(QMessageBox& box, const char* method);
    void scheduleAuthenticationRetry();
    /// True when the navigation is the redirect (the first catch of the
    /// attempt hands it on).
    bool catchRedirect(const QUrl& url);
    void ensureWindow();
    void runOnMainThread(const std::function<void()>& work, bool wait);

    SignInHost& m_host;
    Platform::Settings& m_preferences;
    LumoraAuthenticator* m_authenticator = nullptr;
    std::unique_ptr<SignInAlert> m_alert;
    mutable std::mutex m_mutex;  // the members below and the alert
    std::mutex m_startLock;      // one start decides at a time
    QString m_completeUri;
    std::atomic<bool> m_shouldPoll{false};
    std::atomic<bool> m_caught{false};
    int m_retryDelayMs = 30000;
    QPointer<QWidget> m_window;
    QWebEngineView* m_view = nullptr;
    QWebEngineProfile* m_profile = nullptr;
    SignInPage* m_page = nullptr;
};

}  // namespace Ui
