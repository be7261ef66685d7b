// Server certificate trust against the test service's hosts: the platform
// check (QSslSocket) with the service's authority as the system's, the
// accepted thumbprints, and the service API library's certificate callback
// through the authenticator. The user's answer is given by a hook in place
// of the dialog; the dialog itself is checked by its labels.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/settings.h"
#include "tests/service/test_identity.h"
#include "tests/ui/ui_test_util.h"
#include "ui/cert_trust.h"
#include "ui/lumora_authenticator.h"

namespace {

using namespace Ui;

const QString kList = QStringLiteral("tarvik.lmrthumbprintlist");

struct NoDelegate : AuthenticationResponseDelegate {
    void authenticationComplete() override {}
    void noDataAccess() override {}
    void wipeDevice() override {}
    void authenticationFailure(int32_t) override {}
};

class Trust : public ::testing::Test {
protected:
    static LmrTest::TestIdentityService* service;
    static void SetUpTestSuite()
    {
        service = new LmrTest::TestIdentityService;
        service->start();
        // The service's authority stands for one the system trusts.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(service->caPemPath())));
        QSslConfiguration::setDefaultConfiguration(config);
    }
    static void TearDownTestSuite()
    {
        service->stop();
        delete service;
    }
    void SetUp() override
    {
        setTrustSettingsForTesting(&settings);
        setTrustAskerForTesting([this](const TrustQuestion& q) {
            ++asked;
            lastQuestion = q;
            return answer;
        });
        setTrustQuitForTesting([this] { ++quits; });
    }
    void TearDown() override
    {
        setTrustAskerForTesting(nullptr);
        setTrustQuitForTesting(nullptr);
        setTrustSettingsForTesting(nullptr);
    }
    QString url(const char* host) const
    {
        return QStringLiteral("https://%1:%2/VOZA/API/1.0/REST/system/info").arg(QLatin1String(host)).arg(service->port());
    }
    QStringList stored() { return settings.stringListValue(kList); }
    static QString print(const std::string& pem)
    {
        return sha1ThumbprintHex(QSslCertificate(QByteArray::fromStdString(pem)).toDer());
    }

    QTemporaryDir dir;
    Platform::Settings settings{dir.filePath(QStringLiteral("settings.conf"))};
    int asked = 0, quits = 0;
    bool answer = true;
    TrustQuestion lastQuestion;
};

LmrTest::TestIdentityService* Trust::service = nullptr;

TEST_F(Trust, SystemTrustedChainIsNeverAsked)
{
    EXPECT_TRUE(VerifyServerCerts(url("acme.localhost"), true));
    EXPECT_EQ(0, asked);
    EXPECT_FALSE(settings.contains(kList));
    // Unreachable: false, nothing asked.
    EXPECT_FALSE(VerifyServerCerts(QStringLiteral("https://acme.localhost:1/"), false));
    EXPECT_EQ(0, asked);
}

TEST_F(Trust, UnknownIssuerAskedOnceThenSilentEverywhere)
{
    const std::vector<std::string> pems = service->faultCertificates("unknown-ca.localhost");
    ASSERT_FALSE(pems.empty());
    // The authenticator is set up first (with no credentials it forgets
    // any accepted list), as the application does.
    NoDelegate d;
    LumoraAuthenticator auth(&d, settings);
    auth.setProxyResolver([](const std::string&) { return std::string(); });
    auth.setCertificateCheck([](const QString&, bool) { return true; });
    auth.ensureSetUp();
    // From a sign-in thread: the question hops to the main thread.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = VerifyServerCerts(url("unknown-ca.localhost"), false) ? 1 : 0; });
    UiTest::waitUntil([&] { return result.load() >= 0; }, 30, [&] { return std::to_string(asked); });
    worker.join();
    EXPECT_EQ(1, result.load());
    EXPECT_EQ(1, asked);
    EXPECT_EQ(QStringLiteral("unknown-ca.localhost"), lastQuestion.host);
    const QStringList list = stored();
    ASSERT_FALSE(list.isEmpty());
    EXPECT_TRUE(list.contains(print(pems[0])));
    for (const QString& p : list) {
        EXPECT_EQ(40, p.size());
        EXPECT_EQ(p.toUpper(), p);
    }
    // Again: silent, unchanged (with and without adding).
    EXPECT_TRUE(VerifyServerCerts(url("unknown-ca.localhost"), false));
    EXPECT_TRUE(VerifyServerCerts(url("unknown-ca.localhost"), true));
    EXPECT_EQ(1, asked);
    EXPECT_EQ(list, stored());
    // The web view's decision with the same chain: silent.
    QList<QSslCertificate> chain;
    for (const std::string& pem : pems)
        chain.append(QSslCertificate(QByteArray::fromStdString(pem)));
    EXPECT_TRUE(decideAboutChain(QStringLiteral("unknown-ca.localhost"), chain.mid(0, 1),
                                 {CertificateProblem::UntrustedIssuer}, {QStringLiteral("untrusted")}, true, settings));
    EXPECT_EQ(1, asked);

    // The library: its callback accepts the listed certificate, keeps its
    // PEM, and the request is repeated; a lowercase fingerprint matches.
    LMRSetDefaultURL(service->libraryUrl().c_str());
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    EXPECT_EQ(0, LMRGetServiceInfo("unknown-ca", &info));
    LMRServiceInfo_clear(&info);
    EXPECT_FALSE(auth.untrustedCertificate().isEmpty());
    EXPECT_TRUE(auth.sslThumbprintCheck(print(pems[0]).toLower(), QStringLiteral("pem")));
    EXPECT_EQ(QStringLiteral("pem"), auth.untrustedCertificate());
    // A listed certificate with a problem other than its issuer: refused.
    LMRSSLErrorInfo problem;
    LMRSSLErrorInfo_init(&problem);
    QByteArray lower = print(pems[0]).toLower().toLatin1();
    problem.fingerprint = lower.data();
    problem.pem = const_cast<char*>("pem");
    problem.code = 10;  // expired
    EXPECT_EQ(0, LumoraAuthenticator::sslErrorCallback(&problem, &auth));
    problem.code = 20;  // unknown issuer
    EXPECT_EQ(1, LumoraAuthenticator::sslErrorCallback(&problem, &auth));
    problem.fingerprint = nullptr;
    EXPECT_EQ(0, LumoraAuthenticator::sslErrorCallback(&problem, &auth));
    LMRSetDefaultURL(nullptr);
}

TEST_F(Trust, RenewedChainAskedAgainAndUnionRule)
{
    // The host presents one of two leaves per connection, in turn.
    EXPECT_TRUE(VerifyServerCerts(url("switched.localhost"), false));
    EXPECT_EQ(1, asked);
    const QStringList first = stored();
    EXPECT_TRUE(VerifyServerCerts(url("switched.localhost"), true));
    EXPECT_EQ(2, asked);
    const QStringList joined = stored();
    EXPECT_GT(joined.size(), first.size());
    for (const QString& p : first)
        EXPECT_TRUE(joined.contains(p));
    // Either chain alone no longer equals the list: asked again.
    EXPECT_TRUE(VerifyServerCerts(url("switched.localhost"), false));
    EXPECT_EQ(3, asked);
}

TEST_F(Trust, WrongHostOrExpiredAskedEveryTimeNeverStored)
{
    for (const char* host : {"expired.localhost", "wrong-name.localhost"}) {
        asked = 0;
        EXPECT_TRUE(VerifyServerCerts(url(host), true)) << host;
        EXPECT_TRUE(VerifyServerCerts(url(host), true)) << host;
        EXPECT_EQ(2, asked) << host;
        EXPECT_FALSE(settings.contains(kList)) << host;
        EXPECT_FALSE(lastQuestion.problems.isEmpty());
    }
}

// Fetches that never ask (menu icons) pass a chain only when the system
// trusts it or it is exactly the accepted one with no other problem.
TEST_F(Trust, SilentAcceptanceForFetchesThatNeverAsk)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(QString::fromStdString(service->caPemPath()));
    ASSERT_EQ(1, chain.size());
    const QString print = chainThumbprints(chain).value(0);
    const QSslError unknown(QSslError::UnableToGetLocalIssuerCertificate, chain[0]);
    const struct {
        const char* name;
        QList<QSslError> errors;
        QStringList list;
        bool accepted;
    } cases[] = {
        {"system-trusted", {}, {}, true},
        {"accepted chain", {unknown}, {print}, true},
        {"lowercase list", {unknown}, {print.toLower()}, true},
        {"empty list", {unknown}, {}, false},
        {"another chain as well", {unknown}, {print, QString(40, QLatin1Char('A'))}, false},
        {"wrong host", {unknown, QSslError(QSslError::HostNameMismatch, chain[0])}, {print}, false},
        {"expired", {QSslError(QSslError::CertificateExpired, chain[0])}, {print}, false},
    };
    for (const auto& c : cases) {
        settings.setValue(kList, c.list);
        EXPECT_EQ(c.accepted, chainAcceptedSilently(c.errors, chain, settings)) << c.name;
    }
    EXPECT_EQ(0, asked);
    settings.remove(kList);
}

// A proxy that answers CONNECT for any name by a tunnel to the loopback
// port named in the request (the test service), recording what was asked.
class ConnectProxy : public QObject {
public:
    ConnectProxy()
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server.nextPendingConnection())
                serve(client);
        });
    }
    quint16 port() const { return server.serverPort(); }
    QStringList requests;

private:
    void serve(QTcpSocket* client)
    {
        auto* head = new QByteArray;
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QObject::destroyed, [head] { delete head; });
        connect(client, &QTcpSocket::readyRead, this, [this, client, head] {
            if (client->property("tunnel").toBool())
                return;
            head->append(client->readAll());
            const int end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
            const QByteArray target = words.value(1);
            requests << words.value(0) + " " + target;
            client->setProperty("tunnel", true);
            auto* upstream = new QTcpSocket(client);
            const QByteArray rest = head->mid(end + 4);
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty())
                    upstream->write(rest);
                if (client->bytesAvailable())
                    upstream->write(client->readAll());
                connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            });
            upstream->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(target.mid(target.lastIndexOf(':') + 1).toUInt()));
        });
    }
    QTcpServer server;
};

// The check goes through the system's proxy (here the proxy environment);
// loopback names never do.
TEST_F(Trust, CheckGoesThroughTheSystemProxy)
{
    ConnectProxy proxy;
    qputenv("https_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(proxy.port()));
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    EXPECT_EQ(QNetworkProxy::NoProxy, platformProxyFor(url("acme.localhost")).type());
    EXPECT_EQ(QNetworkProxy::NoProxy, platformProxyFor(QStringLiteral("https://127.0.0.1:8443/")).type());
    const QString remote = QStringLiteral("https://files.lmr-test.invalid:%1/VOZA/API/1.0/REST/system/info").arg(service->port());
    const QNetworkProxy p = platformProxyFor(remote);
    EXPECT_EQ(QNetworkProxy::HttpProxy, p.type());
    EXPECT_EQ(QStringLiteral("127.0.0.1"), p.hostName());
    EXPECT_EQ(proxy.port(), p.port());
    // The name does not resolve here: only the proxy reaches it. The
    // service's certificate does not name it, so the user is asked.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = VerifyServerCerts(remote, false) ? 1 : 0; });
    UiTest::waitUntil([&] { return result.load() >= 0; }, 30, [] { return std::string("no check result"); });
    worker.join();
    qunsetenv("https_proxy");
    EXPECT_EQ(1, result.load());
    EXPECT_EQ(QStringList{QStringLiteral("CONNECT files.lmr-test.invalid:%1").arg(service->port())}, proxy.requests);
    EXPECT_EQ(1, asked);
    EXPECT_FALSE(settings.contains(kList));  // a wrong host is never stored
}

TEST_F(Trust, QuitQuits)
{
    answer = false;
    EXPECT_FALSE(VerifyServerCerts(url("unknown-ca.localhost"), false));
    EXPECT_EQ(1, quits);
    EXPECT_FALSE(settings.contains(kList));
}

TEST_F(Trust, DialogShowsHostAndCertificates)
{
    const std::vector<std::string> pems = service->faultCertificates("expired.localhost");
    ASSERT_FALSE(pems.empty());
    TrustQuestion q;
    q.host = QStringLiteral("expired.localhost");
    q.chain.append(QSslCertificate(QByteArray::fromStdString(pems[0])));
    q.problems = QStringList{QStringLiteral("The certificate has expired")};
    TrustDialog dialog(q);
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(QStringLiteral("There are problems with the security certificate for server expired.localhost."),
              message->text());
    auto* sha1 = dialog.findChild<QLabel*>(QStringLiteral("sha1_0"));
    ASSERT_NE(nullptr, sha1);
    EXPECT_EQ(print(pems[0]), sha1->text().remove(QLatin1Char(':')));
    EXPECT_NE(nullptr, dialog.findChild<QLabel*>(QStringLiteral("sha256_0")));
    EXPECT_NE(nullptr, dialog.findChild<QLabel*>(QStringLiteral("issuer0")));
    EXPECT_NE(nullptr, dialog.findChild<QLabel*>(QStringLiteral("validity0")));
    EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("problems"))->text().contains(QStringLiteral("expired")));
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)
