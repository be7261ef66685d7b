// Sign-in: the authentication fiber and bootstrap, which opens the snapshot
// and reads the service root, the root folder, the configuration and the
// account, turning each failure into one notification for the interface.

#include "daemon/engine/daemon_impl.h"

#include <algorithm>
#include <cctype>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "daemon/http/exceptions.h"
#include "daemon/rest/tarvik_resource.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "lib/sqlitexx/sqlitexx.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");

bool Daemon::serverAddress(const std::string& serverHost, Voveri::URI& uri)
{
    std::string text = serverHost;
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (text.empty())
        return false;
    // The token goes with every request: an address without a scheme is an
    // https address, and plain http is not accepted.
    if (text.find("://") == std::string::npos)
        text = "https://" + text;
    if (!Voveri::URI::tryParse(text, uri))
        return false;
    std::string scheme = uri.scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return uri.hasScheme() && scheme == "https" && !uri.host().empty();
}

namespace {

const char* signInWord(const LumoraSuiteCredentials& token, const Credentials& credentials)
{
    if (!token.token().empty() && !token.username().empty())
        return "LMR_AUTH";
    if (credentials.complete())
        return "TARV_AUTH";
    return "unknown";
}

template <class E>
Notification loginError(const E& e, int64_t type, int code, const char* message)
{
    VOVERI_LOG_WARN(g_log) << "Error on login " << boost::core::demangle(typeid(e).name());
    return Notification(type, code, std::string(), message);
}

bool isCertificateFailure(CURLcode code)
{
    // CURLE_SSL_CACERT is the older name of the peer verification failure
    // (no trusted chain, a wrong host name, an expired certificate).
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR;
}

// A failure of no mapped kind, from inside the handler that caught it: the
// first sign-in hands it to the authentication fiber, a later one reports a
// network failure.
Notification genericLoginFailure(bool firstTime)
{
    VOVERI_LOG_ERROR(g_log) << "Exception on login: " << boost::current_exception_diagnostic_information();
    if (firstTime)
        throw;
    return Notification(NotificationType::NETWORK_ERROR_TRANS, 0, std::string(), std::string());
}

}  // namespace

void Daemon::authImpl(bool firstTime)
{
    NotificationCenter* centre = NotificationCenter::getInstance();
    if (stopRequested()) {
        VOVERI_LOG_INFO(g_log) << "Aborting authentication";
        return;
    }
    Voveri::FiberMutex::ScopedLock lock(m_startMutex);
    if (stopRequested())
        return;
    centre->postMessage(NotificationType::APP_STATE, m_state.load(), std::string());
    try {
        startPingThread();
        Notification result = bootstrap(firstTime);
        result.message = signInWord(m_tokenCredentials, m_credentials);
        centre->post(result);
        int expected = kStateAuthenticating;
        if (m_state.compare_exchange_strong(expected, kStateStopped))
            centre->postMessage(NotificationType::APP_STATE, kStateStopped, std::string());
    } catch (const Voveri::OperationAbortedException&) {
        if (stopRequested()) {
            VOVERI_LOG_WARN(g_log) << "Startup cancelled during initial bootstrap";
            return;
        }
        // Aborted by something other than a stop: the sign-in failed.
        unexpectedFailure(firstTime);
    } catch (const sqlitexx::sqlite_error&) {
        VOVERI_LOG_ERROR(g_log) << "SQL error during bootstrap, cannot start:: "
                                << boost::current_exception_diagnostic_information();
        centre->postMessage(NotificationType::SNAPSHOT_ACCESS_FAILURE, 0, std::string());
    } catch (...) {
        if (stopRequested()) {
            // A stop cut the requests short; it reports the state itself.
            VOVERI_LOG_WARN(g_log) << "Startup cancelled during initial bootstrap";
            return;
        }
        unexpectedFailure(firstTime);
    }
}

void Daemon::unexpectedFailure(bool firstTime)
{
    NotificationCenter* centre = NotificationCenter::getInstance();
    VOVERI_LOG_ERROR(g_log) << "Unexpected exception on bootstrap, daemon cannot start: "
                            << boost::current_exception_diagnostic_information();
    if (firstTime)
        centre->postMessage(NotificationType::ACCOUNT_ERROR_PERM, 2, "Can't connect to server in authImpl");
    else
        centre->postMessage(NotificationType::UNEXPECTED_ERROR, 0, std::string());
    m_state = kStateStopped;
    centre->postMessage(NotificationType::APP_STATE, kStateStopped, std::string());
}

Notification Daemon::bootstrap(bool firstTime)
{
    VOVERI_LOG_VERBOSE(g_log) << "Starting Daemon bootstrap...";
    if (stopRequested())
        VOVERI_THROW(Voveri::OperationAbortedException());
    std::string owner = !m_tokenCredentials.token().empty() && !m_tokenCredentials.username().empty()
                            ? m_tokenCredentials.username()
                            : m_credentials.user();
    boost::atomic_store(&m_snapshot,
                        boost::shared_ptr<Snapshot>(boost::make_shared<SQLiteSnapshot>(m_snapshotPath.toString(), owner)));
    if (stopRequested())
        VOVERI_THROW(Voveri::OperationAbortedException());

    const int64_t transient = firstTime ? NotificationType::ACCOUNT_ERROR_PERM : NotificationType::NETWORK_ERROR_TRANS;
    try {
        Voveri::URI uri;
        if (!serverAddress(m_serverHost, uri)) {
            VOVERI_LOG_ERROR(g_log) << "Bad host URI. can't log in to " << m_serverHost;
            return Notification(NotificationType::ACCOUNT_ERROR_PERM, 2, std::string(),
                                "Invalid server address when checking host URI");
        }
        uri.appendSegment("data");
        uri.appendSegment("api");

        boost::shared_ptr<TarvikResource> serviceRoot = boost::make_shared<TarvikResource>(uri, m_connectionPool);
        m_serviceRoot = serviceRoot;
        serviceRoot->refresh();
        Folder::ptr root = serviceRoot->getRootFolder();
        m_rootFolderUuid = root->getId();
        m_config = serviceRoot->getConfig();
        boost::shared_ptr<Account> account = boost::make_shared<Account>(serviceRoot->getAccount());
        m_account = account;
        account->refresh();
    } catch (const UnauthorizedException& e) {
        return loginError(e, NotificationType::ACCOUNT_ERROR_PERM, 1, "Invalid credential in bootstrap");
    } catch (const NotFoundException& e) {
        return loginError(e, NotificationType::ACCOUNT_ERROR_PERM, 2,
                          "Invalid server host, not a Lumora Data server in boostrap");
    } catch (const Sync::AccessDeniedException& e) {
        return loginError(e, NotificationType::ACCOUNT_ERROR_PERM, 40, "Permission denied in bootstrap");
    } catch (const Connection::CurlException& e) {
        // A server certificate that does not verify is its own report, so
        // the interface can say so; other transport failures are generic.
        if (!isCertificateFailure(e.code()))
            return genericLoginFailure(firstTime);
        return loginError(e, NotificationType::SERVER_ERROR_CERT, 0, "Invalid ssl certfication in bootstrap");
    } catch (const Voveri::OperationAbortedException& e) {
        if (stopRequested())
            throw;
        // The pool was restarted under the request, not stopped: the
        // server could not be reached this time.
        return loginError(e, transient, firstTime ? 2 : 0, "Server error or unable to respond in bootstrap");
    } catch (const Connection::TimedOutException& e) {
        // The server's own request time-out (408) or a transfer that timed
        // out: the network failed, the address is not wrong.
        return loginError(e, transient, firstTime ? 2 : 0, "Server error or unable to respond in bootstrap");
    } catch (const ProxyAuthReqException& e) {
        return loginError(e, transient, 21, "Proxy requires authentication in bootstrap");
    } catch (const ProxyException& e) {
        return loginError(e, transient, 20, "Proxy error in bootstrap");
    } catch (const ProtocolException& e) {
        return loginError(e, transient, 11, "Incompatible server or protocol error in bootstrap");
    } catch (const IncompatibleServerVersionException& e) {
        return loginError(e, transient, 41, "The versions of Server and Client are not compatible - error in bootstrap");
    } catch (const ServerErrorException& e) {
        return loginError(e, transient, firstTime ? 2 : 10, "Server error or unable to respond in bootstrap");
    } catch (const std::exception&) {
        return genericLoginFailure(firstTime);
    }
    refreshQuota();
    VOVERI_LOG_INFO(g_log) << "Initial Server communication complete.";

    if (m_isDeviceRevoked) {
        try {
            if (m_isDeviceRevoked())
                return Notification(NotificationType::ACCOUNT_ERROR_PERM, 4, std::string(), "Device has been revoked.");
        } catch (const std::exception&) {
            VOVERI_LOG_DEBUG(g_log) << "Caught unexpected exception while checking device status!\n"
                                    << boost::current_exception_diagnostic_information();
        }
    }
    if (stopRequested())
        VOVERI_THROW(Voveri::OperationAbortedException());
    m_state = kStateAuthenticated;
    refreshFileCount();
    return Notification(NotificationType::APP_STATE, kStateAuthenticated, std::string(), std::string());
}

}  // namespace Sync
