/*
 * Runs the browser part of sign-in, from deciding how to start to handing the redirect to the
 * authenticator. A start for a linked server checks it and goes straight to the page, or retries
 * later; any other start shows a waiting alert, if there is one, and switches to the menu
 * controller, and verifyLmrServer takes a typed address from there. Both ways meet in
 * authenticateWithServerUri. The check before a page load runs off the main thread and the widgets
 * live on it, with runOnMainThread as the bridge, so m_mutex guards the page address and the
 * waiting alert.
 */
#include "ui/auth_controller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <thread>

#include "platform/log.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/cert_trust.h"
#include "ui/lumora_authenticator.h"

namespace Ui {

namespace {

// Shared by the registration, the handler and the navigation check, which must agree. Keep it
// lower case: QUrl::scheme() returns lower case, and the comparison is exact.
const char kScheme[] = "lumoraapi";

std::string text(const QString& s)
{
    return s.toStdString();
}

CertificateProblem problemOf(QWebEngineCertificateError::Type type)
{
    switch (type) {
    case QWebEngineCertificateError::CertificateAuthorityInvalid:
        return CertificateProblem::UntrustedIssuer;
    case QWebEngineCertificateError::CertificateCommonNameInvalid:
        return CertificateProblem::WrongHost;
    case QWebEngineCertificateError::CertificateDateInvalid:
        return CertificateProblem::OutOfDate;
    default:
        return CertificateProblem::Other;
    }
}

// The window: closing it asks before quitting.
class BrowserWindow : public QWidget {
public:
    explicit BrowserWindow(SignInHost& host) : m_host(host) {}

protected:
    // The event is ignored whatever the answer, so the window never closes by itself: No leaves it
    // open and Yes asks the host to quit. Code that wants it out of the way must hide or delete
    // it.
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        QMessageBox box(this);
        box.setObjectName(QStringLiteral("quitConfirmation"));
        box.setWindowTitle(QCoreApplication::translate("LumoraAuthController", "Quit Lumora Fennix"));
        box.setText(QCoreApplication::translate("LumoraAuthController", "Are you sure you want to quit?"));
        QPushButton* yes = box.addButton(QCoreApplication::translate("LumoraAuthController", "&Yes"),
                                         QMessageBox::AcceptRole);
        QPushButton* no =
            box.addButton(QCoreApplication::translate("LumoraAuthController", "&No"), QMessageBox::RejectRole);
        box.setDefaultButton(no);
        UiLog(3) << "-[LumoraAuthController windowShouldClose:] - asking whether to quit";
        box.exec();
        if (box.clickedButton() == static_cast<QAbstractButton*>(yes))
            m_host.quit();
    }

private:
    SignInHost& m_host;
};

// Requests of the redirect scheme that get past the navigation check
// (a subresource, a form target): the first one of the attempt is the
// redirect.
class RedirectSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit RedirectSchemeHandler(std::function<void(const QUrl&)> caught, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), m_caught(std::move(caught))
    {
    }
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        // The address is copied before the job is failed, as the job may not be used after that.
        // Nothing is ever served for this scheme; the request matters only for its address.
        const QUrl url = job->requestUrl();
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        m_caught(url);
    }

private:
    std::function<void(const QUrl&)> m_caught;
};

}  // namespace

class SignInPage : public QWebEnginePage {
public:
    SignInPage(LumoraAuthController& controller, QWebEngineProfile* profile)
        : QWebEnginePage(profile, nullptr), m_controller(controller)
    {
    }

protected:
    // Returning false keeps the engine from loading the redirect address, which has no page behind
    // it. Other addresses get the base class's decision.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (url.scheme() == QLatin1String(kScheme)) {
            m_controller.catchRedirect(url);
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

private:
    LumoraAuthController& m_controller;
};

const char* LumoraAuthController::redirectScheme()
{
    return kScheme;
}

// Qt requires custom schemes to be registered before the application object is created, so this is
// static and needs no controller.
void LumoraAuthController::registerRedirectScheme()
{
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

LumoraAuthController::LumoraAuthController(SignInHost& host, QObject* parent)
    : QObject(parent), m_host(host), m_preferences(Platform::Settings::standard())
{
}

LumoraAuthController::~LumoraAuthController()
{
    // The window goes first, since its view shows the page, and the page goes before its profile,
    // as Qt requires. The profile is a child of this object and is deleted after this body. Both
    // pointers may be null if no page was ever opened.
    delete m_window;
    delete m_page;
}

// Keeps a copy for the next start to show; null drops a waiting alert.
void LumoraAuthController::setAlert(const SignInAlert* alert)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alert.reset(alert ? new SignInAlert(*alert) : nullptr);
}

QString LumoraAuthController::completeUri() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completeUri;
}

QWidget* LumoraAuthController::browserWindow() const
{
    return m_window;
}

// On the main thread the work runs at once whatever `wait` says, because a blocking call queued to
// the own thread would deadlock. From another thread, `wait` holds the caller until the work is
// done. Work that is not waited for must not capture the caller's locals by reference.
void LumoraAuthController::runOnMainThread(const std::function<void()>& work, bool wait)
{
    if (QThread::currentThread() == qApp->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(qApp, work, wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// --- Starts and the decision ---

void LumoraAuthController::startAuthentication(bool byController)
{
    if (!m_authenticator)
        return;
    const QString serverUri = m_authenticator->getServerUri();
    // Held for the whole start, so starts run one after another and the flag is tested and cleared
    // in one step.
    std::lock_guard<std::mutex> lock(m_startLock);
    // A retry timer that fires after a start by hand finds the flag cleared.
    if (!byController && !m_shouldPoll.load())
        return;
    m_shouldPoll = false;
    startAuthenticationLocked(serverUri);
}

void LumoraAuthController::startAuthenticationAsync()
{
    // A start from here counts as a retry, so it goes ahead only while m_shouldPoll is set.
    std::thread([this] { startAuthentication(false); }).detach();
}

void LumoraAuthController::scheduleAuthenticationRetry()
{
    // The timer only launches a thread, so the server check does not hold up the event loop.
    QTimer::singleShot(m_retryDelayMs, this, [this] { startAuthenticationAsync(); });
}

void LumoraAuthController::startAuthenticationLocked(const QString& serverUri)
{
    bool hasAlert;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hasAlert = m_alert != nullptr;
    }
    // The silent way needs all three: a linked device, a known address and no waiting alert. With
    // an alert waiting, even a linked device ends at the menu controller.
    if (m_preferences.boolValue(QStringLiteral("alreadyLinked")) && !serverUri.isEmpty() && !hasAlert) {
        if (m_authenticator->verifyLmrServer(serverUri)) {
            authenticateWithServerUri(QString());
        } else {
            // The linked server does not answer: a silent retry, no limit.
            m_shouldPoll = true;
            runOnMainThread([this] { scheduleAuthenticationRetry(); }, false);
        }
        return;
    }
    // Waited for, so the user has answered the alert before the menu is switched.
    if (hasAlert)
        runOnMainThread([this] { showAlert(); }, true);
    runOnMainThread([this] { m_host.switchToMenuController(); }, false);
}

bool LumoraAuthController::verifyLmrServer(const QString& typed)
{
    static const char method[] = "-[LumoraAuthController verifyLmrServer:]";
    QString uri = typed;
    if (!uri.contains(QStringLiteral("://")))
        uri = QStringLiteral("https://") + uri;
    UiLog(3) << method << " - User provided Lumora URI: " << text(uri);
    m_preferences.setValue(QStringLiteral("serverUri"), uri);
    m_preferences.sync();
    if (!m_authenticator || !m_authenticator->verifyLmrServer(uri)) {
        m_preferences.remove(QStringLiteral("serverUri"));
        m_preferences.sync();
        return false;
    }
    runOnMainThread([this] { m_host.restoreStatusMenu(); }, false);
    authenticateWithServerUri(uri);
    return true;
}

void LumoraAuthController::authenticateWithServerUri(const QString& serverUri)
{
    static const char method[] = "-[LumoraAuthController authenticateWithServerUri:]";
    const QString page = m_authenticator->startAuthenticationUsingUri(serverUri);
    // Only a null string stops here, and then no window opens; an empty but non-null one would go
    // on.
    if (page.isNull())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completeUri = page;
    }
    m_caught = false;
    UiLog(3) << method << " - Opening browser window for: " << text(page);
    loadWebFrame();
}

// --- The page ---

void LumoraAuthController::ensureWindow()
{
    // Built once on the main thread and reused by later attempts; a redirect only hides the
    // window.
    if (m_window)
        return;
    m_profile = new QWebEngineProfile(this);  // off the record: nothing kept on disk
    m_profile->setHttpUserAgent(QStringLiteral("lumora-mac"));
    m_profile->installUrlSchemeHandler(
        kScheme, new RedirectSchemeHandler([this](const QUrl& url) { catchRedirect(url); }, m_profile));
    m_page = new SignInPage(*this, m_profile);
    connect(m_page, &QWebEnginePage::certificateError, this, [this](QWebEngineCertificateError error) {
        // Deferring keeps the error open while the decision is made, which may take a question to
        // the user. A deferred error must then be accepted or rejected, so both branches answer
        // it.
        error.defer();
        const QString host = error.url().host();
        const bool ok = decideAboutChain(host, error.certificateChain(), {problemOf(error.type())},
                                         {error.description()}, true, m_preferences);
        if (ok)
            error.acceptCertificate();
        else
            error.rejectCertificate();
    });
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        const QUrl url = m_page->url();
        emit pageLoaded(url, ok);
        if (ok) {
            UiLog(3) << "-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded "
                     << text(url.toString(QUrl::RemoveQuery));
            return;
        }
        // The redirect's own interruption is no failure.
        if (m_caught.load())
            return;
        UiLog(1) << "-[LumoraAuthController webView:didFailProvisionalLoadWithError:forFrame:] - Error loading "
                    "login page: "
                 << text(url.toString());
        // Retry goes through the whole of loadWebFrame, so the certificate check and the proxy
        // lookup are done again.
        if (webLoadErrorAlert())
            loadWebFrame();
    });
    auto* window = new BrowserWindow(m_host);
    window->setObjectName(QStringLiteral("browserWindow"));
    m_view = new QWebEngineView(window);
    m_view->setObjectName(QStringLiteral("browserView"));
    // The view does not take ownership of the page, which is why the destructor deletes it
    // separately.
    m_view->setPage(m_page);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    window->resize(900, 680);
    m_window = window;
}

void LumoraAuthController::loadWebFrame()
{
    // The platform check (with adding to the accepted list) may block on
    // the network: never on the main thread.
    if (QThread::currentThread() == qApp->thread()) {
        // Called on the main thread, the method starts itself again on a worker and returns; the
        // second run passes this test.
        std::thread([this] { loadWebFrame(); }).detach();
        return;
    }
    const QString uri = completeUri();
    VerifyServerCerts(uri, true);
    // The page takes the proxy the service API library and the check take
    // (the web engine alone reads the proxy settings its own way, which may
    // give another answer than the library's lookup).
    const QNetworkProxy proxy = platformProxyFor(uri);
    // The proxy is captured by value because the worker may have ended before the main thread runs
    // this.
    runOnMainThread([this, proxy] { loadOnMainThread(proxy); }, false);
}

void LumoraAuthController::loadOnMainThread(const QNetworkProxy& proxy)
{
    ensureWindow();
    const QUrl url(completeUri());
    // Process-wide: the web engine takes its proxy from the application's.
    if (!(QNetworkProxy::applicationProxy() == proxy)) {
        UiLog(3) << "-[LumoraAuthController loadWebFrame] - the page's proxy: "
                 << (proxy.type() == QNetworkProxy::NoProxy
                         ? std::string("none")
                         : (proxy.hostName() + QStringLiteral(":%1").arg(proxy.port())).toStdString());
        QNetworkProxy::setApplicationProxy(proxy);
    }
    m_window->setWindowTitle(url.host());
    // The profile outlives a single attempt, so cookies from an earlier sign-in would otherwise
    // still be there for this page.
    m_profile->cookieStore()->deleteAllCookies();
    // Cleared again for every load, so a Retry can catch a redirect and report a failure too.
    m_caught = false;
    m_page->load(url);
    bringBrowserWindowToFront();
}

void LumoraAuthController::bringBrowserWindowToFront()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

// Returns true for the one call that takes the redirect. The exchange sets the flag and reads its
// old value in one step: the first caller gets false and goes on, a second gets true and leaves.
bool LumoraAuthController::catchRedirect(const QUrl& url)
{
    // The first catch of the attempt wins; the navigation check and the
    // scheme handler may both see it.
    if (m_caught.exchange(true))
        return false;
    UiLog(3) << "-[LumoraAuthController webView:decidePolicyForNavigationAction:] - caught the redirect";
    // Hidden rather than closed, since closing would ask the user whether to quit.
    if (m_window)
        m_window->hide();
    emit redirectCaught(url);
    LumoraAuthenticator* authenticator = m_authenticator;
    // Parsing gets its own thread so that the web engine's callback returns at once. The lambda
    // copies the pointer and the address, so it does not need this controller, but the
    // authenticator must outlive the thread.
    std::thread([authenticator, url] {
        if (authenticator)
            authenticator->parseRedirectUri(url);
    }).detach();
    return true;
}

// --- Alerts ---

bool LumoraAuthController::webLoadErrorAlert()
{
    static const char method[] = "-[LumoraAuthController webLoadErrorAlert]";
    const QString title = tr("Error connecting to Server");
    emit alertShown(title);
    QMessageBox box(m_window);
    box.setObjectName(QStringLiteral("webLoadErrorAlert"));
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(tr("Unable to reach the Lumora Server"));
    return askRetryOrQuit(box, method);
}

// Adds the two buttons to a box the caller has filled, and returns true only for a click on Retry.
// Closing the box is no such click, so it quits as well.
bool LumoraAuthController::askRetryOrQuit(QMessageBox& box, const char* method)
{
    QPushButton* retry = box.addButton(tr("Retry"), QMessageBox::AcceptRole);
    box.addButton(tr("Quit"), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    box.exec();
    if (box.clickedButton() == static_cast<QAbstractButton*>(retry)) {
        UiLog(5) << method << " - User opted to retry";
        return true;
    }
    UiLog(5) << method << " - User opted to quit";
    m_host.quit();
    return false;
}

void LumoraAuthController::showAlert()
{
    static const char method[] = "-[LumoraAuthController showAlert]";
    std::unique_ptr<SignInAlert> alert;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moving the alert out shows it only once, and the lock is released before the box opens,
        // so setAlert is not blocked while the user reads.
        alert = std::move(m_alert);
    }
    if (!alert)
        return;
    emit alertShown(alert->title);
    QMessageBox box;
    box.setObjectName(QStringLiteral("signInAlert"));
    box.setWindowTitle(QStringLiteral("Lumora Fennix"));
    box.setIcon(QMessageBox::Warning);
    box.setText(alert->title);
    box.setInformativeText(alert->text);
    // The answer needs no handling here: Quit has already reached the host, and after Retry the
    // start simply goes on to the menu controller.
    askRetryOrQuit(box, method);
}

}  // namespace Ui
