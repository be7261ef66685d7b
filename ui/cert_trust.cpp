/*
 * Checks a server's certificate chain, asks the user about its problems and remembers accepted
 * chains as SHA-1 thumbprints in the settings. VerifyServerCerts opens a TLS connection through
 * the proxy from platformProxyFor; its error handler takes the problems to the main thread, where
 * decideAboutChain consults the stored set, shows TrustDialog if needed, and then stores the set
 * or quits the application. chainAcceptedSilently makes the same comparison without a question.
 * The test hooks are shared between threads under one mutex, which is released before a hook is
 * called.
 */
#include "ui/cert_trust.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QMetaObject>
#include <QMutex>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSslSocket>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <openssl/x509_vfy.h>

#include <algorithm>

#include "daemon/http/proxy.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "ui/app_controller.h"

namespace Ui {

namespace {

// The settings key of the accepted thumbprints. Under another name, chains accepted earlier would
// be asked about again.
const char kThumbprintList[] = "tarvik.lmrthumbprintlist";

// Guards the three hooks below and is held only while they are copied or replaced.
QMutex g_hooksMutex;
std::function<bool(const TrustQuestion&)> g_asker;
std::function<void()> g_quit;
Platform::Settings* g_settings = nullptr;

// Blocks until there is an answer. Without a hook it runs a dialog, so it must be called on the
// main thread. Closing the dialog or pressing Escape counts as Quit, since only Accepted gives
// true.
bool askUser(const TrustQuestion& question)
{
    std::function<bool(const TrustQuestion&)> asker;
    {
        // The hook is copied and then called without the lock: the mutex is not recursive, so a
        // hook that calls one of the setters would otherwise deadlock, and a slow one would hold
        // up other threads.
        QMutexLocker lock(&g_hooksMutex);
        asker = g_asker;
    }
    if (asker)
        return asker(question);
    TrustDialog dialog(question);
    return dialog.exec() == QDialog::Accepted;
}

void quitApplication()
{
    std::function<void()> quit;
    {
        QMutexLocker lock(&g_hooksMutex);
        quit = g_quit;
    }
    if (quit)
        quit();
    else
        AppController::terminate();
}

// The lock covers only the choice of the object. The reference is used after it is released, so
// settings set by a test must outlive each check that uses them.
Platform::Settings& trustSettings()
{
    QMutexLocker lock(&g_hooksMutex);
    return g_settings ? *g_settings : Platform::Settings::standard();
}

// The sorting decides what can be remembered: only UntrustedIssuer can be accepted silently or
// stored. An error not listed here becomes Other, so a new kind of error leads to a question each
// time.
CertificateProblem problemOf(const QSslError& error)
{
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
        return CertificateProblem::UntrustedIssuer;
    case QSslError::HostNameMismatch:
        return CertificateProblem::WrongHost;
    case QSslError::CertificateExpired:
    case QSslError::CertificateNotYetValid:
        return CertificateProblem::OutOfDate;
    default:
        return CertificateProblem::Other;
    }
}

}  // namespace

// An empty function brings the dialog back.
void setTrustAskerForTesting(std::function<bool(const TrustQuestion&)> asker)
{
    QMutexLocker lock(&g_hooksMutex);
    g_asker = std::move(asker);
}

// An empty function brings back the real termination of the application.
void setTrustQuitForTesting(std::function<void()> quit)
{
    QMutexLocker lock(&g_hooksMutex);
    g_quit = std::move(quit);
}

// The pointer is not owned; null brings back the standard settings.
void setTrustSettingsForTesting(Platform::Settings* settings)
{
    QMutexLocker lock(&g_hooksMutex);
    g_settings = settings;
}

// Twenty digest bytes become 40 uppercase hex digits without separators, the form in which the
// accepted list is stored and compared.
QString sha1ThumbprintHex(const QByteArray& der)
{
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper());
}

// Sorting and removing duplicates turns the chain into a set, so two chains compare equal whatever
// order the server sends them in: B, A, A gives A, B.
QStringList chainThumbprints(const QList<QSslCertificate>& chain)
{
    QStringList prints;
    for (const QSslCertificate& c : chain)
        prints.append(sha1ThumbprintHex(c.toDer()));
    prints.sort();
    prints.removeDuplicates();
    return prints;
}

// The same six issuer cases as in problemOf, here as OpenSSL verify codes. The two lists have to
// change together, or a chain would be judged differently depending on which kind of code reports
// the error.
bool isChainTrustError(int code)
{
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

namespace {

// The accepted list as a set of uppercase thumbprints.
QStringList storedThumbprintSet(Platform::Settings& settings)
{
    QStringList stored = settings.stringListValue(QLatin1String(kThumbprintList));
    // Uppercased before sorting, so entries differing only in case fall together and the result
    // can be compared directly with chainThumbprints.
    for (QString& s : stored)
        s = s.toUpper();
    stored.sort();
    stored.removeDuplicates();
    return stored;
}

}  // namespace

// For callers that cannot ask. No errors means yes; one error other than an untrusted issuer means
// no, even for a stored chain; otherwise the stored set decides.
bool chainAcceptedSilently(const QList<QSslError>& errors, const QList<QSslCertificate>& chain,
                           Platform::Settings& settings)
{
    for (const QSslError& e : errors)
        if (problemOf(e) != CertificateProblem::UntrustedIssuer)
            return false;
    if (errors.isEmpty())
        return true;
    const QStringList set = chainThumbprints(chain);
    // The whole sets must be equal: a chain A, B does not match a stored A, B, C. The test for
    // empty keeps a missing chain from matching an empty list.
    return !set.isEmpty() && set == storedThumbprintSet(settings);
}

// Returns true when the connection may go on. It may show a dialog, so it belongs on the main
// thread. The user is asked unless there are no problems or the chain has only issuer problems and
// matches the stored set.
bool decideAboutChain(const QString& host, const QList<QSslCertificate>& chain,
                      const QList<CertificateProblem>& problems, const QStringList& problemTexts, bool append,
                      Platform::Settings& settings)
{
    static const char method[] = "-[SslCertVerifier askUserAboutCerts:]";
    if (problems.isEmpty())
        return true;  // the system trusts the chain
    // One problem of another kind makes this false, so a remembered chain that has since expired,
    // or that comes from the wrong host, is asked about again.
    const bool issuerOnly = std::all_of(problems.begin(), problems.end(),
                                        [](CertificateProblem p) { return p == CertificateProblem::UntrustedIssuer; });
    QStringList set = chainThumbprints(chain);
    if (issuerOnly) {
        if (!set.isEmpty() && set == storedThumbprintSet(settings)) {
            UiLog(4) << method << " - the chain of '" << host.toStdString() << "' was accepted before";
            return true;
        }
    }
    TrustQuestion question{host, chain, problemTexts};
    UiLog(3) << method << " - asking about the certificates of '" << host.toStdString() << "': "
             << problemTexts.join(QStringLiteral("; ")).toStdString();
    if (!askUser(question)) {
        UiLog(3) << method << " - the user chose to quit";
        // Refusing ends the application, not just this connection. The quit call may return, and
        // false then tells the caller to drop the connection.
        quitApplication();
        return false;
    }
    if (!issuerOnly) {
        // A wrong host or an out-of-date certificate: accepted this once.
        UiLog(3) << method << " - accepted once; not remembered";
        return true;
    }
    if (append) {
        QStringList stored = settings.stringListValue(QLatin1String(kThumbprintList));
        for (const QString& s : stored)
            set.append(s.toUpper());
        set.sort();
        set.removeDuplicates();
    }
    // Reached only after the user agreed and only when all problems concern the issuer.
    settings.setValue(QLatin1String(kThumbprintList), set);
    settings.sync();
    return true;
}

QNetworkProxy platformProxyFor(const QString& uri)
{
    const QUrl url(uri);
    const QString host = url.host();
    const QHostAddress address(host);
    if (host.isEmpty() || host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) ||
        (!address.isNull() && address.isLoopback()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QString proxy = QString::fromStdString(Sync::Connection::ResolveProxy(uri.toStdString()));
    if (proxy.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QUrl parsed(proxy.contains(QLatin1String("://")) ? proxy : QStringLiteral("http://") + proxy);
    const QString scheme = parsed.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    else if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        type = QNetworkProxy::NoProxy;  // SOCKS4: Qt has no such proxy
    // A proxy of an unsupported kind or without a host leads to a direct connection and a log
    // entry, not to a failure.
    if (type == QNetworkProxy::NoProxy || parsed.host().isEmpty()) {
        UiLog(2) << "platformProxyFor - the system's proxy for '" << host.toStdString()
                 << "' cannot be used here; connecting directly";
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    // A proxy without a port gets 1080, whether it is HTTP or SOCKS5.
    return QNetworkProxy(type, parsed.host(), static_cast<quint16>(parsed.port(1080)));
}

// Blocks the calling thread. True means that the TLS connection was made, with its problems
// accepted if there were any, and that the server answered with an HTTP status line; the status
// itself does not matter, so a 404 is also true.
bool VerifyServerCerts(const QString& uri, bool add)
{
    static const char method[] = "VerifyServerCerts";
    const QUrl url(uri);
    const QString host = url.host();
    // QUrl finds no host in a bare host name without a scheme, so such a text ends here.
    if (host.isEmpty()) {
        UiLog(1) << method << " - Unable to connect to '" << uri.toStdString() << "'";
        return false;
    }
    const quint16 port = static_cast<quint16>(url.port(443));
    const bool loopbackName = host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"));
    const int waitMs = 30000;

    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setProxy(platformProxyFor(uri));
    // Set when the user refuses, so that the failure which follows is not logged as a connection
    // error.
    bool refused = false;
    Platform::Settings& settings = trustSettings();
    // The handler runs directly inside waitForEncrypted on this thread, so it can capture the
    // locals by reference. It has to finish deciding before it returns, because ignoreSslErrors
    // only rescues the handshake when called during this signal.
    QObject::connect(&socket, &QSslSocket::sslErrors, [&](const QList<QSslError>& errors) {
        QList<CertificateProblem> problems;
        QStringList texts;
        for (const QSslError& e : errors) {
            problems.append(problemOf(e));
            texts.append(e.errorString());
        }
        texts.removeDuplicates();
        const QList<QSslCertificate> chain = socket.peerCertificateChain();
        bool goOn = false;
        auto decide = [&] { goOn = decideAboutChain(host, chain, problems, texts, add, settings); };
        // A blocking queued call to one's own thread would deadlock, so on the main thread the
        // decision runs directly. From another thread this waits for the main event loop, so the
        // caller must not hold a lock that the main thread needs.
        if (QThread::currentThread() == qApp->thread())
            decide();
        else
            QMetaObject::invokeMethod(qApp, decide, Qt::BlockingQueuedConnection);
        if (goOn)
            socket.ignoreSslErrors();
        else
            refused = true;
    });
    // glibc does not resolve ".localhost" names; they are the loopback
    // address, as in libcurl and Chromium, verified under the name.
    socket.connectToHostEncrypted(loopbackName ? QStringLiteral("127.0.0.1") : host, port, host);
    // False covers a failed connection, a timeout and a refusal.
    if (!socket.waitForEncrypted(waitMs)) {
        if (!refused)
            UiLog(1) << method << " - Unable to connect to '" << uri.toStdString()
                     << "': " << socket.errorString().toStdString();
        return false;
    }
    // The request target is path plus query in encoded form: "/a b?x=1" is sent as "/a%20b?x=1". A
    // fragment is left out, as it has no place in a request, and an empty path becomes "/".
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    // The port is named only when the address gives one; without it the connection uses 443 and
    // the header holds the host alone.
    const QByteArray hostHeader = (host + (url.port() >= 0 ? QStringLiteral(":%1").arg(port) : QString())).toUtf8();
    socket.write("GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                 "\r\nUser-Agent: lumora-mac\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    QByteArray head;
    QElapsedTimer timer;
    timer.start();
    // Reads just until the first line is complete. The timer bounds all reads together, so a
    // server sending single bytes cannot stretch the wait with each of them.
    while (!head.contains('\n') && timer.elapsed() < waitMs) {
        // waitForReadyRead waits for new data, so bytes that are already buffered are taken first.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(waitMs - timer.elapsed())))
            break;
        head += socket.read(4096);
    }
    // Only the status line is needed, so the rest of the answer is dropped without a clean
    // shutdown.
    socket.abort();
    // "HTTP/1.1 200 OK" gives three words; at least the protocol and the code must be there.
    // Silence or another protocol counts as a failed connection.
    const QList<QByteArray> words = head.left(head.indexOf('\n')).trimmed().split(' ');
    if (words.size() < 2 || !words[0].startsWith("HTTP/")) {
        UiLog(1) << method << " - Unable to connect to '" << uri.toStdString() << "'";
        return false;
    }
    UiLog(4) << "-[SslCertVerifier connection:didReceiveResponse:] - Got response code " << words[1].toInt()
             << " while verifying certs for '" << uri.toStdString() << "'";
    return true;
}

// --- The dialog ---

QString TrustDialog::messageFor(const QString& host)
{
    return tr("There are problems with the security certificate for server %1.").arg(host);
}

// Builds one group per certificate in chain order; the result of exec is the user's answer.
TrustDialog::TrustDialog(const TrustQuestion& q, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("trustDialog"));
    setWindowTitle(tr("Certificate problems: %1").arg(q.host));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(messageFor(q.host), this);
    message->setObjectName(QStringLiteral("message"));
    message->setWordWrap(true);
    layout->addWidget(message);
    auto* problems = new QLabel(QStringLiteral("• ") + q.problems.join(QStringLiteral("\n• ")), this);
    problems->setObjectName(QStringLiteral("problems"));
    problems->setWordWrap(true);
    layout->addWidget(problems);

    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    // Writes a digest for reading, with bytes 0A and FF as "0A:FF". The cast to unsigned keeps
    // bytes from 80 up from becoming negative numbers.
    auto hex = [](const QByteArray& digest) {
        QString out;
        for (int i = 0; i < digest.size(); ++i)
            out += (i ? QStringLiteral(":") : QString()) +
                   QStringLiteral("%1").arg(static_cast<unsigned char>(digest[i]), 2, 16, QLatin1Char('0')).toUpper();
        return out;
    };
    for (int i = 0; i < q.chain.size(); ++i) {
        const QSslCertificate& c = q.chain[i];
        auto* box = new QGroupBox(c.subjectDisplayName(), list);
        auto* form = new QFormLayout(box);
        // The certificate's index is appended to the object name, so the first one's SHA-1 field
        // is "sha1_0" and each field can be found by name.
        auto add = [&](const QString& label, const QString& value, const QString& name) {
            auto* field = new QLabel(value, box);
            field->setObjectName(name + QString::number(i));
            field->setTextInteractionFlags(Qt::TextSelectableByMouse);
            field->setWordWrap(true);
            form->addRow(label, field);
        };
        add(tr("Subject"), c.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", ")) +
                               QStringLiteral(" (") + c.subjectDisplayName() + QStringLiteral(")"),
            QStringLiteral("subject"));
        add(tr("Issuer"), c.issuerDisplayName(), QStringLiteral("issuer"));
        add(tr("Valid"),
            tr("%1 to %2").arg(c.effectiveDate().toUTC().toString(Qt::ISODate),
                               c.expiryDate().toUTC().toString(Qt::ISODate)),
            QStringLiteral("validity"));
        add(tr("SHA-1"), hex(c.digest(QCryptographicHash::Sha1)), QStringLiteral("sha1_"));
        add(tr("SHA-256"), hex(c.digest(QCryptographicHash::Sha256)), QStringLiteral("sha256_"));
        listLayout->addWidget(box);
        // Logged without colons, in the stored form, so a log entry can be compared with the
        // accepted list.
        UiLog(3) << "TrustDialog - certificate " << i << " of '" << q.host.toStdString()
                 << "' SHA-1 " << sha1ThumbprintHex(c.toDer()).toStdString();
    }
    auto* scroll = new QScrollArea(this);
    // The scroll area takes ownership of the list, which was created without a parent. The list
    // must have its layout by now, or it would not be visible.
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cont = buttons->addButton(tr("&Continue"), QDialogButtonBox::AcceptRole);
    cont->setObjectName(QStringLiteral("continueButton"));
    QPushButton* quit = buttons->addButton(tr("&Quit"), QDialogButtonBox::RejectRole);
    quit->setObjectName(QStringLiteral("quitButton"));
    // Enter chooses Quit unless the user moves to the other button, so accepting a problem takes a
    // deliberate step.
    quit->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(620, 520);
}

}  // namespace Ui
