// The user's launchable resources in the status menu: remote desktops
// (opened by the remote-desktop client through its URL scheme) and remote
// applications, each opened with a one-time token so that the user is
// signed in there too. Fetched from the service after sign-in when the
// setting `showPanoptraMenu` is on.
#include <QAction>
#include <QDesktopServices>
#include <QImage>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QThread>

#include <thread>

#include "platform/log.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/cert_trust.h"
#include "ui/lumora_authenticator.h"

namespace Ui {

namespace {

// The tag ties three things together: the menu item found by menuItemWithTag, the dictionary its
// names are stored in, and the action its entries run.
const int kTagPanoptraMachines = 2;
const int kTagApplications = 3;
const char kPanoptraScheme[] = "corvane-panoptra";
// Menu icons are scaled to this width; a larger download is dropped.
const int kIconWidth = 48;
// Compared with both the bytes received and the announced total, so a reply that announces a
// larger size is aborted early. An unknown total is reported as -1 and passes, which leaves the
// received count to stop it.
const qint64 kMaxIconBytes = 1024 * 1024;
const int kIconTimeoutMs = 30000;
const int kHandlerQueryMs = 10000;

// The address for the log: no query (it may carry a one-time token), no
// user information.
std::string loggable(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString().toStdString();
}

}  // namespace

// Blocks the calling thread while the service is asked, and leaves the members and the menu to the
// queued call. Without an authenticator an empty map is delivered, which disables the item.
void AppController::getPanoptraMachines()
{
    LumoraAuthenticator* a = m_resourceAuthenticatorForTesting ? m_resourceAuthenticatorForTesting
                                                               : m_lumoraAuthenticator.get();
    const ResourceMap machines = a ? a->getPanoptraMachines() : ResourceMap();
    // The map is captured by value because this function has usually returned by the time the main
    // thread runs the lambda.
    QMetaObject::invokeMethod(
        this, [this, machines] { setLaunchableResources(kTagPanoptraMachines, machines); }, Qt::QueuedConnection);
}

void AppController::getApplications()
{
    LumoraAuthenticator* a = m_resourceAuthenticatorForTesting ? m_resourceAuthenticatorForTesting
                                                               : m_lumoraAuthenticator.get();
    const ResourceMap applications = a ? a->getApplications() : ResourceMap();
    QMetaObject::invokeMethod(
        this, [this, applications] { setLaunchableResources(kTagApplications, applications); }, Qt::QueuedConnection);
}

// The dictionary is replaced together with the menu because entries carry only their name and look
// up the launch address when clicked. It is kept even when no menu item has the tag.
void AppController::setLaunchableResources(int tag, const ResourceMap& resources)
{
    (tag == kTagPanoptraMachines ? m_panoptraMachines : m_applications) = resources;
    if (QAction* item = menuItemWithTag(tag))
        buildMenu(item, resources, tag);
}

// Refills the submenu from nothing, in the map's key order. Entries are usable at once; their
// icons arrive later, one download each, and a failed icon leaves the entry without one.
void AppController::buildMenu(QAction* item, const ResourceMap& resources, int tag)
{
    static const char method[] = "-[AppController buildMenu:fromDictionary:withAction:]";
    QMenu* submenu = item->menu();
    if (!submenu)
        return;
    // Deletes the old entries the menu owns. An icon download still running for one of them then
    // finds its guarded pointer null and drops the image.
    submenu->clear();
    if (resources.isEmpty()) {
        item->setEnabled(false);
        UiLog(3) << method << " - nothing for '" << item->text().toStdString() << "'";
        return;
    }
    for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
        // The name is kept as the item's data: a "&" in it is shown, not
        // taken as a shortcut.
        QString title = it.key();
        // For example "R&D" becomes "R&&D", which the menu draws as "R&D", while the data below
        // keeps "R&D", the key both actions look up.
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* entry = submenu->addAction(title);
        entry->setData(it.key());
        connect(entry, &QAction::triggered, this, [this, entry, tag] {
            if (tag == kTagPanoptraMachines)
                panoptraMenuItemAction(entry);
            else
                applicationMenuItemAction(entry);
        });
        // value(1) gives an empty string when the list holds only a launch address; its empty
        // scheme then fails the test below and the entry stays without an icon.
        const QUrl iconUrl(it.value().value(1));
        if (iconUrl.scheme() != QLatin1String("https") && iconUrl.scheme() != QLatin1String("http"))
            continue;
        if (!m_iconLoader)
            m_iconLoader = new QNetworkAccessManager(this);
        QNetworkRequest request(iconUrl);
        request.setTransferTimeout(kIconTimeoutMs);
        QNetworkReply* reply = m_iconLoader->get(request);
        QPointer<QAction> target(entry);
        // An abort still emits finished with an error, so the handler below does the logging and
        // cleanup for this case too.
        connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
            if (received > kMaxIconBytes || total > kMaxIconBytes)
                reply->abort();
        });
        // The service's chain was accepted at sign-in; an icon never asks.
        connect(reply, &QNetworkReply::sslErrors, reply, [this, reply](const QList<QSslError>& errors) {
            // ignoreSslErrors works only when called during this signal, so the decision has to be
            // made here without waiting. If it is not called, the request fails and ends in the
            // finished handler.
            if (chainAcceptedSilently(errors, reply->sslConfiguration().peerCertificateChain(), m_preferences))
                reply->ignoreSslErrors();
        });
        connect(reply, &QNetworkReply::finished, this, [reply, target, iconUrl] {
            // Scheduled first so that each return below releases the reply; deletion waits for the
            // event loop, so the reply stays readable here.
            reply->deleteLater();
            QImage image;
            // The width test also protects the division that computes the height.
            if (reply->error() != QNetworkReply::NoError || !image.loadFromData(reply->read(kMaxIconBytes)) ||
                image.width() <= 0) {
                UiLog(2) << "-[AppController buildMenu:fromDictionary:withAction:] - no icon from "
                         << loggable(iconUrl) << ": " << reply->errorString().toStdString();
                return;
            }
            if (!target)
                return;
            // Keeps the proportions: 96 by 64 gives 64 * 48 / 96 = 32. A very flat 1000 by 10
            // image gives 0, which is raised to 1 because a zero height would yield an empty
            // image. The product is 64-bit so that a tall image cannot overflow it.
            const int height = std::max(1, static_cast<int>(static_cast<qint64>(image.height()) * kIconWidth / image.width()));
            target->setIcon(QIcon(QPixmap::fromImage(
                image.scaled(kIconWidth, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))));
            UiLog(3) << "-[AppController buildMenu:fromDictionary:withAction:] - icon of '"
                     << target->data().toString().toStdString() << "' loaded";
        });
    }
    // Needed after an earlier empty result, which left the item disabled.
    item->setEnabled(true);
    UiLog(3) << method << " - " << resources.size() << " item(s) in '" << item->text().toStdString() << "'";
}

bool AppController::panoptraInstalled()
{
    // The handler that xdg-open, which opens the address, would use.
    QProcess query;
    query.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"),
                 QStringLiteral("x-scheme-handler/") + QLatin1String(kPanoptraScheme)});
    // A missing xdg-mime also ends here, since a process that never started makes the wait return
    // false.
    if (!query.waitForFinished(kHandlerQueryMs) || query.exitStatus() != QProcess::NormalExit ||
        query.exitCode() != 0) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    // With no handler registered the tool can succeed and print nothing, so the output decides and
    // not the exit code alone.
    return !query.readAllStandardOutput().trimmed().isEmpty();
}

// An empty launch address is let through the check on purpose: it ends in the "Unable to access"
// alert, whereas a non-empty address of another kind is refused with a log line only.
void AppController::panoptraMenuItemAction(QAction* item)
{
    const QString launchUrl = m_panoptraMachines.value(item->data().toString()).value(0);
    if (!launchUrl.isEmpty() && !isOpenableLaunchUrl(QUrl(launchUrl))) {
        UiLog(1) << "-[AppController panoptraMenuItemAction:] - refusing the launch address of '"
                 << item->data().toString().toStdString() << "'";
        return;
    }
    LumoraAuthenticator* authenticator = m_resourceAuthenticatorForTesting ? m_resourceAuthenticatorForTesting
                                                                           : m_lumoraAuthenticator.get();
    // The handler lookup and the one-time token run off the main thread.
    std::thread([this, authenticator, launchUrl] {
        if (!panoptraInstalled()) {
            // Widgets may be used only on the main thread, so the worker posts the alert instead
            // of showing it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    showModalAlert(tr("Corvane Panoptra is not installed."),
                                   tr("Corvane Panoptra is required to access computers through Lumora Fennix."),
                                   tr("OK"));
                },
                Qt::QueuedConnection);
            return;
        }
        // A missing authenticator, an empty address and a failed token request all give an empty
        // text, so one alert covers them.
        const QString url = authenticator && !launchUrl.isEmpty() ? authenticator->getOtaForUri(launchUrl) : QString();
        QMetaObject::invokeMethod(
            this,
            [this, url] {
                if (url.isEmpty())
                    showModalAlert(tr("Unable to access panoptra machine."), QString(), tr("OK"));
                else
                    openBrowserWith(url);
            },
            Qt::QueuedConnection);
    }).detach();
}

void AppController::applicationMenuItemAction(QAction* item)
{
    const QString launchUrl = m_applications.value(item->data().toString()).value(0);
    if (!launchUrl.isEmpty() && !isOpenableLaunchUrl(QUrl(launchUrl))) {
        UiLog(1) << "-[AppController applicationMenuItemAction:] - refusing the launch address of '"
                 << item->data().toString().toStdString() << "'";
        return;
    }
    LumoraAuthenticator* authenticator = m_resourceAuthenticatorForTesting ? m_resourceAuthenticatorForTesting
                                                                           : m_lumoraAuthenticator.get();
    // Unlike the remote desktops, an application that cannot be opened shows no alert, here or
    // when the token request returns nothing.
    if (!authenticator || launchUrl.isEmpty())
        return;
    std::thread([this, authenticator, launchUrl] {
        const QString url = authenticator->getOtaForUri(launchUrl);
        QMetaObject::invokeMethod(
            this,
            [this, url] {
                if (!url.isEmpty())
                    openBrowserWith(url);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Applied twice on the way to the handler: to the stored address before a token is requested for
// it, and in openBrowserWith to the address that comes back. The host requirement turns down an
// address that has a permitted scheme but names no server.
bool AppController::isOpenableLaunchUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
            scheme == QLatin1String(kPanoptraScheme));
}

void AppController::openBrowserWith(const QString& text)
{
    static const char method[] = "-[AppController openBrowserWith:]";
    // Strict parsing makes a malformed address invalid instead of repairing it, and the check
    // below then refuses it.
    const QUrl url(text, QUrl::StrictMode);
    // The address comes from the service: a local file, a program's scheme
    // or anything else but a web page or the remote-desktop client is not
    // opened.
    if (!isOpenableLaunchUrl(url)) {
        UiLog(1) << method << " - refusing to open '" << loggable(url) << "'";
        return;
    }
    UiLog(3) << method << " - opening " << loggable(url);
    // Carries the full text, query included, unlike the shortened form in the log.
    emit launchUrlOpened(text);
    QDesktopServices::openUrl(url);
}

}  // namespace Ui
