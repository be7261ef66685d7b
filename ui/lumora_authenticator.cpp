/*
 * Signs a user in through the LMR library and keeps the resulting client identity, access token
 * and session in memory and in one keychain item. ensureSetUp() loads that item;
 * startAuthenticationUsingUri() then tries the stored session, next a token refresh, and finally
 * returns a registration page, whose redirect comes back through parseRedirectUri() and runs
 * activation, token and session in that order. Outcomes go to the delegate rather than through
 * return values alone. Library calls that reach the service run inside performLumoraOperation(),
 * which changes the proxy and retries. One recursive mutex guards the shared state, because the
 * locked methods call each other.
 */
#include "ui/lumora_authenticator.h"

#include <QUrlQuery>

#include <cstring>

#include "daemon/http/proxy.h"
#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "ui/cert_trust.h"
#include "ui/plist.h"
#include "ui/stored_credentials.h"
#include "ui/user_device.h"

namespace Ui {

namespace {

const char kThumbprintList[] = "tarvik.lmrthumbprintlist";
const int kResourceVoza = 1;
const int kResourcePanoptra = 2;
const int kResourceData = 4;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// The same text serves as service and as account name, so a single keychain item holds the whole
// sign-in.
QString keychainService()
{
    return QStringLiteral(LMR_BUNDLE_ID);
}

}  // namespace

// --- Plain functions ---

bool getOrgNameAndBaseUri(const QString& serverUri, QString& orgName, QString& baseUri)
{
    // Splits the host at its first dot: host one.two.three with port 8443 gives the org name "one"
    // and an https base on two.three:8443. A host without a dot becomes both the org name and the
    // base host. Text without a scheme, such as a bare host name, parses as a path with no host
    // and is refused.
    const QUrl url(serverUri, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString host = url.host();
    UiLog(5) << "getOrgNameAndBaseUri - Host name: " << utf8(host);
    const int dot = host.indexOf(QLatin1Char('.'));
    orgName = dot < 0 ? host : host.left(dot);
    const QString rest = dot < 0 ? host : host.mid(dot + 1);
    baseUri = QStringLiteral("https://") + rest;
    // QUrl::port() is -1 when the address names no port; the base then carries none either.
    if (url.port() >= 0)
        baseUri += QLatin1Char(':') + QString::number(url.port());
    UiLog(5) << "getOrgNameAndBaseUri - Org Name: '" << utf8(orgName) << "' Base URI: '" << utf8(baseUri) << "'";
    return !orgName.isEmpty();
}

// Takes the first piece whose name matches, and decodes the value only after splitting, so an
// escaped "&" or "=" inside it survives: "a=1&code=x%3Dy" with key "code" gives "x=y". A missing
// key and a key without "=" both give a null string, while "code=" gives an empty value. A "+"
// stays a plus sign.
QString queryParameterValue(const QString& query, const QString& key)
{
    for (const QString& piece : query.split(QLatin1Char('&'))) {
        const int eq = piece.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? piece : piece.left(eq);
        if (name != key)
            continue;
        return eq < 0 ? QString() : QUrl::fromPercentEncoding(piece.mid(eq + 1).toUtf8());
    }
    return QString();
}

// Whatever stands before "://" is replaced, so an http address becomes https and a bare host gains
// the scheme. Host, port and path are kept as they are.
QString httpsAddress(const QString& serverUri)
{
    const int sep = serverUri.indexOf(QStringLiteral("://"));
    return QStringLiteral("https://") + (sep < 0 ? serverUri : serverUri.mid(sep + 3));
}

// QUrl finds a host only after a scheme, so "proxy:3128" gets one here before setLumoraApiProxy()
// parses it. An empty address stays empty and means a direct connection.
std::string normaliseProxyAddress(const std::string& proxy)
{
    if (!proxy.empty() && proxy.find("://") == std::string::npos)
        return "https://" + proxy;
    return proxy;
}

// Decides whether stored credentials survive a failure. -200 and anything below it, 408, 429 and
// 500 to 599 count as passing; -199, -1, 401 and 600 do not.
bool isTransientFailure(int code)
{
    return code <= -200 || code == 408 || code == 429 || (code >= 500 && code <= 599);
}

// --- Set-up ---

LumoraAuthenticator::LumoraAuthenticator(AuthenticationResponseDelegate* delegate)
    : LumoraAuthenticator(delegate, Platform::Settings::standard())
{
}

// The resolver, the certificate check and the proxy setter are held as replaceable functions, so
// the setters below can swap them without touching the sign-in code.
LumoraAuthenticator::LumoraAuthenticator(AuthenticationResponseDelegate* delegate, Platform::Settings& settings)
    : m_settings(settings),
      m_authDelegate(delegate),
      m_proxyResolver(&Sync::Connection::ResolveProxy),
      m_certificateCheck(&VerifyServerCerts),
      m_proxySetter(&LMRSetProxyInfo)
{
}

LumoraAuthenticator::~LumoraAuthenticator()
{
    // The library's callback holds a raw pointer to this object, so it is unregistered before the
    // members go. Without set-up it was never registered by this object, and the global callback
    // is left alone.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_setUp)
        LMRSetSSLErrorCB(nullptr, nullptr);
    m_clientId.clear();
    m_clientSecret.clear();
    freeAccessToken(m_accessToken);
    m_accessToken = nullptr;
    clearSession();
}

// An empty resolver is allowed: systemProxyFor() then answers with an empty address, meaning a
// direct connection.
void LumoraAuthenticator::setProxyResolver(ProxyResolver resolver)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_proxyResolver = std::move(resolver);
}

// An empty check makes verifyLmrServer() refuse whatever server it is given.
void LumoraAuthenticator::setCertificateCheck(CertificateCheck check)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_certificateCheck = std::move(check);
}

// The setter must not be empty, because it is called without a test and an empty std::function
// throws std::bad_function_call. A replacement has to be installed before the first ensureSetUp()
// to receive the initial reset to no proxy.
void LumoraAuthenticator::setProxySetter(ProxySetter setter)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_proxySetter = std::move(setter);
}

// Runs its body once per object; the entry points verifyLmrServer(), startAuthenticationUsingUri()
// and parseRedirectUri() call it first, so the library is initialised before they use it.
void LumoraAuthenticator::ensureSetUp()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_setUp)
        return;
    m_setUp = true;
    m_untrustedCertificate.clear();
    initializeLmrApi();
    readKeychainData();
    // A stored sign-in counts only when complete. If one of the client ID, secret, token or
    // session is absent, the others are dropped too, along with the accepted certificate
    // thumbprints; the keychain item itself is left in place.
    if (!keychainHasToken())
        clearMembers();
}

void LumoraAuthenticator::initializeLmrApi()
{
    static const char method[] = "-[LumoraAuthenticator initializeLmrApi]";
    LMRAPIInitialize();
    // `this` comes back as the callback's context, so the object must stay at one address until
    // its destructor unregisters it.
    LMRSetSSLErrorCB(&LumoraAuthenticator::sslErrorCallback, this);
    m_proxySetter(nullptr);
    // A connect timeout of 120 and an overall timeout of 240 apply unless the settings hold their
    // own values.
    const int connectTimeout =
        m_settings.contains(QStringLiteral("lumora.connectionTimeout"))
            ? static_cast<int>(m_settings.intValue(QStringLiteral("lumora.connectionTimeout"), 120))
            : 120;
    const int timeout = m_settings.contains(QStringLiteral("lumora.timeout"))
                            ? static_cast<int>(m_settings.intValue(QStringLiteral("lumora.timeout"), 240))
                            : 240;
    // Matches the null proxy set above. setLumoraApiProxy() compares against this text, and a
    // stale one would make it skip a needed change.
    m_currentProxy.clear();
    UiLog(3) << method << " - Setting Lumora timeout to: " << timeout;
    UiLog(3) << method << " - Setting Lumora connection timeout to: " << connectTimeout;
    LMRSetTimeout(connectTimeout, timeout);
}

// --- Proxy and retries ---

bool LumoraAuthenticator::setLumoraApiProxy(const std::string& proxy)
{
    // Returns whether the proxy changed, which performLumoraOperation() uses to decide on its last
    // attempt. The comparison is made on the normalised form, so "proxy:3128" and its https form
    // count as the same proxy.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    UiLog(5) << "-[LumoraAuthenticator setLumoraApiProxy:] - changing proxy from " << m_currentProxy << " to "
             << proxy;
    const std::string normalised = normaliseProxyAddress(proxy);
    if (normalised == m_currentProxy)
        return false;
    m_currentProxy = normalised;
    if (normalised.empty()) {
        m_proxySetter(nullptr);
        return true;
    }
    const QUrl url(QString::fromStdString(normalised));
    // An address without a readable host means a direct connection, but its text is remembered, so
    // passing it again reports no change.
    if (url.host().isEmpty()) {
        m_proxySetter(nullptr);
        return true;
    }
    LMRProxyInfo info;
    LMRProxyInfo_init(&info);
    // info.host points into this array, which therefore has to outlive the setter call.
    const QByteArray host = url.host().toUtf8();
    info.type = 0;
    info.host = const_cast<char*>(host.constData());
    // Port 1080 is used when the address names none.
    info.port = url.port(1080);
    m_proxySetter(&info);
    return true;
}

std::string LumoraAuthenticator::currentProxy()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_currentProxy;
}

std::string LumoraAuthenticator::systemProxyFor(const QString& serverUri)
{
    return m_proxyResolver ? m_proxyResolver(utf8(serverUri)) : std::string();
}

// Runs `call` up to three times: with the current proxy, with the system's proxy for the stored
// server, then directly. `call` must therefore be repeatable and must reset its own output between
// attempts. The mutex stays held throughout, so other threads using this object wait for the
// retries. The proxy of the last attempt stays in force for later calls.
int LumoraAuthenticator::performLumoraOperation(const std::function<int()>& call, const char* name)
{
    static const char method[] = "-[LumoraAuthenticator performLumoraOperation:withName:]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int result = call();
    if (result == 0)
        return 0;
    UiLog(1) << method << " - " << name << "failed. Error code " << result;
    // The result is ignored on purpose: the second attempt is made even when the proxy stays the
    // same.
    setLumoraApiProxy(systemProxyFor(getServerUri()));
    result = call();
    if (result == 0)
        return 0;
    UiLog(1) << method << " - retry of " << name << " failed. Error code " << result;
    // A third attempt makes sense only if a proxy was in use. With a direct connection already set
    // nothing changes, and the second attempt's code is returned after two runs instead of three.
    if (setLumoraApiProxy(std::string()))
        return call();
    return result;
}

// --- Verification and sign-in entry ---

QString LumoraAuthenticator::getServerUri() const
{
    // Read from the settings at each call, so a changed server address takes effect without
    // rebuilding this object.
    return m_settings.stringValue(QStringLiteral("serverUri"));
}

// Passes in two stages: first the platform's certificate check, then a service-info request
// through the library. The library's default address and proxy are set between them, because the
// request carries only the org name. The service info is logged and then dropped; the caller
// learns just yes or no.
bool LumoraAuthenticator::verifyLmrServer(const QString& serverUri)
{
    static const char method[] = "-[LumoraAuthenticator verifyLmrServer:]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ensureSetUp();
    // The platform check always speaks https, whatever scheme was typed.
    if (!m_certificateCheck || !m_certificateCheck(httpsAddress(serverUri), false)) {
        UiLog(1) << method << " - Unable to connect to '" << utf8(serverUri) << "'";
        return false;
    }
    UiLog(5) << method << " - Verifying server URI '" << utf8(serverUri) << "'";
    QString org, base;
    if (!getOrgNameAndBaseUri(serverUri, org, base))
        return false;
    UiLog(5) << method << " - Verifying - Org Name: '" << utf8(org) << "' Base URI: '" << utf8(base) << "'";
    const QByteArray baseBytes = base.toUtf8(), orgBytes = org.toUtf8();
    LMRSetDefaultURL(baseBytes.constData());
    setLumoraApiProxy(systemProxyFor(serverUri));
    LMRServiceInfo info;
    LMRServiceInfo_init(&info);
    // Like every call that reaches the service: again through the system's
    // proxy, then directly, when it fails.
    const int result = performLumoraOperation(
        [&] {
            // Each attempt starts with a fresh structure, so whatever a failed attempt left in it
            // is released and cannot mix with the next answer.
            LMRServiceInfo_clear(&info);
            LMRServiceInfo_init(&info);
            return LMRGetServiceInfo(orgBytes.constData(), &info);
        },
        "LMRGetServiceInfo");
    UiLog(5) << method << " - call to LMRServiceInfo returned code (" << result << ")";
    if (result != 0) {
        LMRServiceInfo_clear(&info);
        return false;
    }
    // The library may leave these texts null, and streaming a null char pointer is undefined,
    // hence the empty defaults.
    UiLog(3) << method << " - service info for '" << utf8(serverUri) << "' is build '"
             << (info.buildVersion ? info.buildVersion : "") << "' time '" << (info.serverTime ? info.serverTime : "")
             << "'";
    LMRServiceInfo_clear(&info);
    return true;
}

// Returns the registration page to show, or a null string when there is none to show. Null alone
// does not mean success: it also stands for a failure or a wipe already reported to the delegate.
// The cheapest road is tried first: the stored session, then the token refresh, then a new
// registration.
QString LumoraAuthenticator::startAuthenticationUsingUri(const QString& serverUriIn)
{
    static const char method[] = "-[LumoraAuthenticator startAuthenticationUsingUri:]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ensureSetUp();
    UiLog(3) << method << " - Starting auth with server '" << utf8(serverUriIn) << "'.";
    if (m_userSession && m_validUserSession && !m_restoredSessionText.isEmpty()) {
        // The stored session was rebuilt without the service's certificate;
        // its first use fetches it, so signed replies can be checked.
        const QString text = m_restoredSessionText;
        // Cleared before the call, so the completion is attempted once per restored session
        // whatever its result.
        m_restoredSessionText.clear();
        LMRUserSession* session = m_userSession;
        const int result =
            performLumoraOperation([&] { return completeRestoredSession(text, *session); }, "LMRDeserializeUserSession");
        if (result != 0) {
            UiLog(2) << method << " - the stored session could not be completed (" << result << ")";
            // The session object stays, but marking it invalid sends control past the next test
            // and on to the token refresh.
            m_validUserSession = false;
        }
    }
    // readUserNameFromServer() doubles as the test that the session still works, and it reports
    // the sign-in to the delegate itself.
    if (m_userSession && m_validUserSession && readUserNameFromServer())
        return QString();
    if (m_accessToken) {
        UiLog(3) << method << " - Trying to refresh token.";
        if (refreshTokenAndUserSession())
            return QString();
        if (m_lastFailureTransient) {
            // A passing failure (no answer, 408, 429, 5xx) keeps the
            // credentials for the next try; the failure was reported.
            UiLog(3) << method << " - Unable to refresh token now; keeping the credentials for a retry.";
            return QString();
        }
        // Set by refreshLocked() and consumed here, so a wipe reported now does not suppress the
        // page of a later attempt.
        const bool wiped = m_wipeReported;
        m_wipeReported = false;
        UiLog(3) << method << " - Unable to refresh token. Asking user to log in again.";
        // Both copies go, in memory and in the keychain; otherwise the next start would load the
        // rejected credentials again.
        clearMembers();
        clearAuthenticationDataFromKeyChain();
        // A revoked device is wiped and the application quits: no
        // registration page (and no trust question) beside the wipe's alert.
        if (wiped)
            return QString();
    }
    // Only a null address falls back to the stored one. An empty but non-null address is kept,
    // yields a null page and is reported as kNoServerAddress.
    const QString serverUri = serverUriIn.isNull() ? getServerUri() : serverUriIn;
    const QString page = buildRegisterUriFromServerUri(serverUri);
    if (page.isNull())
        authenticationFailed(kNoServerAddress);
    return page;
}

// Gives a null string for an empty server address. The redirect address named in the query must
// keep the scheme that parseRedirectUri() accepts, or the answer to the registration is ignored.
QString LumoraAuthenticator::buildRegisterUriFromServerUri(const QString& serverUri)
{
    if (serverUri.isEmpty())
        return QString();
    return httpsAddress(serverUri) + QStringLiteral("/VOZA/API/1.0/GET/user/devices/register") +
           QStringLiteral("?user_device=") + UserDevice::getSerializedUserDevice() +
           QStringLiteral("&app_product_id=Corvane-LumoraDesktopAgent-1.5") + QStringLiteral("&response_type=code") +
           QStringLiteral("&redirect_uri=lumoraapi://oauth2") + QStringLiteral("&state=") +
           QStringLiteral("&device_name=") + UserDevice::encodeForURL(UserDevice::getDeviceName());
}

// --- The registration road ---

void LumoraAuthenticator::parseRedirectUri(const QUrl& url)
{
    static const char method[] = "-[LumoraAuthenticator parseRedirectUri:]";
    // Other schemes and addresses without a query return quietly, before the lock is taken or
    // set-up runs.
    if (url.scheme() != QLatin1String("lumoraapi") || !url.hasQuery())
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ensureSetUp();
    // The query stays percent-encoded, because queryParameterValue() splits at "&" and "=" first;
    // decoding here would cut a code that contains an escaped separator.
    const QString query = url.query(QUrl::FullyEncoded);
    const QString code = queryParameterValue(query, QStringLiteral("code"));
    const QString activation = queryParameterValue(query, QStringLiteral("activation_code"));
    // A client identity already held makes activation unnecessary: the authorization code goes
    // straight to the token request and the activation code is unused.
    if (!m_clientId.isEmpty() || !m_clientSecret.isEmpty()) {
        UiLog(3) << method << " - client info found in keychain skipping to getting token";
        getAccessTokenWithAuth(code);
    } else {
        UiLog(3) << method << " - client info not in keychain.";
        getSecretAndIdWithAct(activation, code);
    }
}

// Trades the activation code for a client ID and secret, then continues with the authorization
// code. Failures are reported to the delegate and end the chain, leaving the held client ID and
// secret as they were.
void LumoraAuthenticator::getSecretAndIdWithAct(const QString& activationCode, const QString& authorizationCode)
{
    static const char method[] = "-[LumoraAuthenticator getSecretAndIdWithAct:andAuth:]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The library takes the activation address only on the server's own
    // domain: the server's base address first, whatever ran before.
    QString org, base;
    if (!getOrgNameAndBaseUri(getServerUri(), org, base)) {
        authenticationFailed(kNoServerAddress);
        return;
    }
    const QByteArray baseBytes = base.toUtf8();
    LMRSetDefaultURL(baseBytes.constData());
    LMROAuth2ClientActivationDetails details;
    LMROAuth2ClientActivationDetails_init(&details);
    const QByteArray code = activationCode.toUtf8();
    const int result = performLumoraOperation([&] { return LMRActivateOAuth2Client(code.constData(), &details); },
                                              "LMRActivateOAuth2Client");
    UiLog(3) << method << " - call to LMRActivateOAuth2Client returned code (" << result << ")";
    if (result != 0) {
        LMROAuth2ClientActivationDetails_clear(&details);
        authenticationFailed(result);
        return;
    }
    // The strings are copied into QStrings before the structure is cleared below, and a null field
    // becomes an empty string.
    m_clientId = QString::fromUtf8(details.client_id ? details.client_id : "");
    m_clientSecret = QString::fromUtf8(details.client_secret ? details.client_secret : "");
    LMROAuth2ClientActivationDetails_clear(&details);
    UiLog(5) << method << " - received client ID '" << utf8(m_clientId) << "' and client secret.";
    getAccessTokenWithAuth(authorizationCode);
}

// Trades the authorization code for an access token and goes on to open a session. It needs the
// client ID and secret in the members, so it runs after activation or with an identity from the
// keychain. An older token is freed first, since m_accessToken owns its object.
void LumoraAuthenticator::getAccessTokenWithAuth(const QString& authorizationCode)
{
    static const char method[] = "-[LumoraAuthenticator getAccessTokenWithAuth:]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    freeAccessToken(m_accessToken);
    m_accessToken = new LMROAuth2AccessToken;
    LMROAuth2AccessToken_init(m_accessToken);
    const QString serverUri = getServerUri();
    QString org, base;
    if (!getOrgNameAndBaseUri(serverUri, org, base)) {
        authenticationFailed(kNoServerAddress);
        return;
    }
    // These arrays own the bytes handed to the library as char pointers. They have to live until
    // the last retry has returned, so they are locals of the method and not temporaries inside the
    // lambda.
    const QByteArray baseBytes = base.toUtf8(), orgBytes = org.toUtf8(), code = authorizationCode.toUtf8();
    const QByteArray id = m_clientId.toUtf8(), secret = m_clientSecret.toUtf8();
    LMRSetDefaultURL(baseBytes.constData());
    setLumoraApiProxy(systemProxyFor(serverUri));
    LMROAuth2AccessToken* token = m_accessToken;
    const int result = performLumoraOperation(
        [&] {
            return LMRGetOAuth2AccessTokenByAuthorizationCode(token, orgBytes.constData(), code.constData(),
                                                              id.constData(), secret.constData());
        },
        "LMRGetOAuth2AccessTokenByAuthorizationCode");
    UiLog(3) << method << " - call to LMRGetOAuth2AccessTokenByAuthorizationCode returned code (" << result << ")";
    if (result != 0) {
        // The failed token is removed, so the next startAuthenticationUsingUri() does not try to
        // refresh it.
        freeAccessToken(m_accessToken);
        m_accessToken = nullptr;
        authenticationFailed(result);
        return;
    }
    UiLog(3) << method << " - call to LMROAuth2AccessTokenExpiresIn returned (" << LMROAuth2AccessTokenExpiresIn(token)
             << ") seconds";
    UiLog(3) << method << " - call to LMROAuth2RefreshTokenExpiresIn returned ("
             << LMROAuth2RefreshTokenExpiresIn(token) << ") seconds";
    // The result needs no check here: the method reports its own failure to the delegate.
    getUserSessionFromServer();
}

// Replaces the session by a new one opened with the access token, and stores the credentials on
// success. Both registration and refresh end here.
bool LumoraAuthenticator::getUserSessionFromServer()
{
    static const char method[] = "-[LumoraAuthenticator getUserSessionFromServer]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    clearSession();
    m_userSession = new LMRUserSession;
    LMRUserSession_init(m_userSession);
    LMRUserSession* session = m_userSession;
    LMROAuth2AccessToken* token = m_accessToken;
    const QByteArray id = m_clientId.toUtf8();
    // Without a token the library is not called. The -1 used instead is not a transient code, so
    // the failure counts as permanent.
    const int result = token ? performLumoraOperation(
                                   [&] { return LMRLoginOAuth2AccessToken(session, token, id.constData()); },
                                   "LMRLoginOAuth2AccessToken")
                             : -1;
    UiLog(3) << method << " - call to LMRLoginOAuth2AccessToken returned code (" << result << ")";
    if (result != 0) {
        freeUserSession(m_userSession);
        m_userSession = nullptr;
        // refreshLocked() reads this flag after the call returns, to tell a passing failure from a
        // final one.
        m_lastFailureTransient = isTransientFailure(result);
        authenticationFailed(result);
        m_validUserSession = false;
        return false;
    }
    // Comes after the login because keychainHasToken() requires a session, and before the name
    // request so that a failure there does not lose the new credentials.
    writeKeychainData();
    readUserNameFromServer();
    m_validUserSession = true;
    return true;
}

// Does more than fetch the name: it stores it in the settings, checks the user's entitlement and
// tells the delegate that sign-in is complete. It returns true also for a user without data
// access, because the matter is then settled and startAuthenticationUsingUri() must not go on to a
// refresh. False means no session, a failed call or an empty name.
bool LumoraAuthenticator::readUserNameFromServer()
{
    static const char method[] = "-[LumoraAuthenticator readUserNameFromServer]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_userSession)
        return false;
    LMRUserInfo info;
    LMRUserInfo_init(&info);
    LMRUserSession* session = m_userSession;
    const int result =
        performLumoraOperation([&] { return LMRGetUserInfo(session, 1, &info); }, "LMRGetUserInfo");
    UiLog(3) << method << " - call to LMRGetUserInfo returned code (" << result << ")";
    if (result != 0 || !info.username || !*info.username) {
        LMRUserInfo_clear(&info);
        return false;
    }
    UiLog(3) << method << " - user name '" << info.username << "'";
    // Copied before the clear below, which ends the use of info.username.
    m_userName = QString::fromUtf8(info.username);
    LMRUserInfo_clear(&info);
    m_settings.setValue(QStringLiteral("username"), m_userName);
    // Not entitled: the delegate quits the application; the engine is not
    // started first (signed in is not reported after that).
    if (quitIfUserDoesNotHaveDataAccess())
        return true;
    if (m_authDelegate)
        m_authDelegate->authenticationComplete();
    return true;
}

// Access is denied only by a clear answer: an entry of the data type whose `available` is 0.
// Without a session, after a failed call, or with no such entry, the result stays true, so a
// service problem does not make the application quit.
bool LumoraAuthenticator::doesUserHaveDataAccess()
{
    static const char method[] = "-[LumoraAuthenticator doesUserHaveDataAccess]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_userSession)
        return true;
    LMRModuleAvailByTypeArrayContainer container;
    LMRModuleAvailByTypeArrayContainer_init(&container);
    LMRResourceType types[1] = {static_cast<LMRResourceType>(kResourceData)};
    LMRUserSession* session = m_userSession;
    const int result = performLumoraOperation(
        [&] { return LMRGetModuleAvailByType(session, 0, types, 1, nullptr, &container); }, "LMRGetModuleAvailByType");
    UiLog(3) << method << " - call to LMRGetModuleAvailByType returned code (" << result << ")";
    bool access = true;
    if (result == 0) {
        if (!container.items) {
            UiLog(2) << method << " - call to LMRGetModuleAvailByType returned empty array";
        } else {
            // The array has no count; a null pointer marks its end.
            for (LMRModuleAvailByType** it = container.items; *it; ++it) {
                if ((*it)->type != kResourceData) {
                    UiLog(2) << method << " - call to LMRGetModuleAvailByType returned details for unexpected type: "
                             << (*it)->type << " avail: " << (*it)->available;
                    continue;
                }
                UiLog(3) << method
                         << " - call to LMRGetModuleAvailByType returned details for the data module availabilty: "
                         << (*it)->available;
                // The first entry of the data type decides, and later ones are not looked at.
                access = (*it)->available != 0;
                break;
            }
        }
    }
    LMRModuleAvailByTypeArrayContainer_clear(&container);
    return access;
}

// Despite its name it ends nothing itself: it calls noDataAccess() on the delegate and returns
// true so the caller skips authenticationComplete().
bool LumoraAuthenticator::quitIfUserDoesNotHaveDataAccess()
{
    if (doesUserHaveDataAccess())
        return false;
    if (m_authDelegate)
        m_authDelegate->noDataAccess();
    return true;
}

// True for the status values 1 and 2. A missing session or a failed request gives false, because
// the answer leads to wiping the device and must not come from a connection problem.
bool LumoraAuthenticator::isDeviceRevoked()
{
    static const char method[] = "-[LumoraAuthenticator isDeviceRevoked]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_userSession)
        return false;
    LMRUserSession* session = m_userSession;
    LMRUserDeviceStatus status;
    LMRUserDeviceStatus_init(&status);
    const int result =
        performLumoraOperation([&] { return LMRGetDeviceStatus(session, &status); }, "LMRGetDeviceStatus");
    if (result != 0) {
        UiLog(2) << method << " - LMRGetDeviceStatus returned code (" << result << ")";
        LMRUserDeviceStatus_clear(&status);
        return false;
    }
    // Kept in a local because the structure is cleared before the value is tested.
    const int value = status.status;
    LMRUserDeviceStatus_clear(&status);
    if (value == 1) {
        // Read once more before the device is wiped.
        LMRUserDeviceStatus again;
        LMRUserDeviceStatus_init(&again);
        if (performLumoraOperation([&] { return LMRGetDeviceStatus(session, &again); }, "LMRGetDeviceStatus") == 0)
            LMRUserDeviceStatus_clear(&again);
        return true;
    }
    return value == 2;
}

// Wraps refreshLocked() and publishes the kind of failure in m_lastFailureTransient, which
// startAuthenticationUsingUri() reads to keep or drop the credentials. After a success the flag is
// false.
bool LumoraAuthenticator::refreshTokenAndUserSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool transient = false;
    const bool ok = refreshLocked(transient);
    m_lastFailureTransient = !ok && transient;
    return ok;
}

// Three outcomes: a new session (true), a passing failure (false with `transient` set, already
// reported to the delegate), or a rejected token (false with `transient` clear). In the last case
// the session goes here, while the token, client identity and keychain item are left for the
// caller to remove.
bool LumoraAuthenticator::refreshLocked(bool& transient)
{
    static const char method[] = "-[LumoraAuthenticator refreshTokenAndUserSession]";
    transient = false;
    if (!m_accessToken)
        return false;
    LMROAuth2AccessToken* token = m_accessToken;
    const QByteArray id = m_clientId.toUtf8(), secret = m_clientSecret.toUtf8();
    const int result = performLumoraOperation(
        [&] { return LMRRefreshOAuth2AccessToken(token, id.constData(), secret.constData()); },
        "LMRRefreshOAuth2AccessToken");
    UiLog(3) << method << " - call to LMRRefreshOAuth2AccessToken returned code (" << result << ")";
    if (result == 0) {
        clearSession();
        // Reset first, so that the value read two lines below belongs to the login just made and
        // not to an earlier failure.
        m_lastFailureTransient = false;
        const bool ok = getUserSessionFromServer();
        transient = !ok && m_lastFailureTransient;
        return ok;
    }
    if (isTransientFailure(result)) {
        // No answer, a timeout, too many requests or a server error: the
        // credentials stay for the retry the failure offers.
        transient = true;
        authenticationFailed(result);
        return false;
    }
    // Must come before clearSession(), because the status request needs the session that the call
    // frees.
    const bool revoked = isDeviceRevoked();
    clearSession();
    removeThumbprints();
    // Recorded only when a delegate exists to carry out the wipe; startAuthenticationUsingUri()
    // then shows no registration page.
    m_wipeReported = revoked && m_authDelegate;
    if (m_wipeReported)
        m_authDelegate->wipeDevice();
    return false;
}

// Keeps the session object and the token. The next startAuthenticationUsingUri() skips the stored
// session and refreshes, and until then getOtaForUri() returns addresses unchanged.
void LumoraAuthenticator::invalidateUserSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_validUserSession = false;
}

// The restored text belongs to the session being freed, so it goes too; left behind, it would be
// used to complete a different session.
void LumoraAuthenticator::clearSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_restoredSessionText.clear();
    if (m_userSession) {
        freeUserSession(m_userSession);
        m_userSession = nullptr;
    }
    m_validUserSession = false;
}

// Forgets the certificates the user accepted, so sslThumbprintCheck() refuses them until they are
// accepted again. sync() writes the change out at once.
void LumoraAuthenticator::removeThumbprints()
{
    m_settings.remove(QLatin1String(kThumbprintList));
    m_settings.sync();
}

// Drops the in-memory sign-in and the accepted thumbprints. The user name and the keychain item
// remain; the latter is removed by clearAuthenticationDataFromKeyChain().
void LumoraAuthenticator::clearMembers()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_clientId.clear();
    m_clientSecret.clear();
    freeAccessToken(m_accessToken);
    m_accessToken = nullptr;
    removeThumbprints();
    clearSession();
}

// The callers in this file hold m_mutex, so the delegate runs under it. It may call back into this
// object on the same thread, since the mutex is recursive, but must not wait for another thread
// that needs this object.
void LumoraAuthenticator::authenticationFailed(int32_t code)
{
    if (m_authDelegate)
        m_authDelegate->authenticationFailure(code);
}

// --- Members ---

QString LumoraAuthenticator::getSessionToken()
{
    // Returns a copy made under the lock, since a sign-in on another thread may free the session
    // at the same time. The null string means no session or no token text.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_userSession && m_userSession->sessionToken ? QString::fromUtf8(m_userSession->sessionToken) : QString();
}

QString LumoraAuthenticator::userName()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_userName;
}

QString LumoraAuthenticator::untrustedCertificate()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_untrustedCertificate;
}

QString LumoraAuthenticator::clientId()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_clientId;
}

QString LumoraAuthenticator::clientSecret()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_clientSecret;
}

bool LumoraAuthenticator::validUserSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_validUserSession;
}

// --- Later operations ---

QString LumoraAuthenticator::getOtaForUri(const QString& uri)
{
    static const char method[] = "-[LumoraAuthenticator getOtaForUri:]";
    // Appends a one-time access token to the address. Without a valid session, or when no token
    // can be had, the address comes back unchanged, so the caller can still open it; only a null
    // input gives null.
    if (uri.isNull())
        return QString();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_userSession || !m_validUserSession)
        return uri;
    LMRUserSession* session = m_userSession;
    const QByteArray address = uri.toUtf8();
    char* ota = nullptr;
    const int result = performLumoraOperation(
        [&] {
            // Frees the token an earlier attempt may have left before the pointer is reused.
            LMRFree(ota);
            ota = nullptr;
            return LMRGenerateOneTimeAccessToken(session, address.constData(), &ota);
        },
        "LMRGenerateOneTimeAccessToken");
    UiLog(3) << method << " - call to LMRGenerateOneTimeAccessToken returned code (" << result << ")";
    if (result != 0 || !ota) {
        LMRFree(ota);
        return uri;
    }
    // "&" joins the token to a query the address already has.
    const QString joined = uri + (QUrl(uri).hasQuery() ? QStringLiteral("&ota=") : QStringLiteral("?ota=")) +
                           QString::fromUtf8(ota);
    LMRFree(ota);
    return joined;
}

QString LumoraAuthenticator::lumoraWebsiteUri()
{
    const QString server = getServerUri();
    return server.isEmpty() ? QString() : httpsAddress(server) + QStringLiteral("/web");
}

QString LumoraAuthenticator::lumoraWebsiteUriWithOta()
{
    // Null without a stored server. Without a valid session this is the plain login address, as
    // getOtaForUri() adds nothing.
    const QString server = getServerUri();
    return server.isEmpty() ? QString() : getOtaForUri(httpsAddress(server) + QStringLiteral("/VOZA/auth/login"));
}

// Maps each resource name to a two-element list: launch address, then icon address, which is a
// null string when the service gives none. Two resources with the same name share one key, and the
// later one replaces the earlier. No session and a failed call both give an empty map.
QMap<QString, QStringList> LumoraAuthenticator::getResourceByType(int type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QMap<QString, QStringList> result;
    if (!m_userSession)
        return result;
    LMRResourceDetailsArrayContainer container;
    LMRResourceDetailsArrayContainer_init(&container);
    LMRResourceType types[1] = {static_cast<LMRResourceType>(type)};
    LMRUserSession* session = m_userSession;
    const int code = performLumoraOperation(
        [&] { return LMRGetLauncherResources(session, 0, types, 1, nullptr, &container); }, "LMRGetLauncherResources");
    if (code == 0 && container.items) {
        for (LMRResourceDetails** it = container.items; *it; ++it) {
            // An entry without a name or launch address cannot be offered.
            if (!(*it)->name || !(*it)->launchUrl)
                continue;
            result.insert(QString::fromUtf8((*it)->name),
                          {QString::fromUtf8((*it)->launchUrl),
                           (*it)->iconUrl ? QString::fromUtf8((*it)->iconUrl) : QString()});
        }
    }
    LMRResourceDetailsArrayContainer_clear(&container);
    return result;
}

QMap<QString, QStringList> LumoraAuthenticator::getPanoptraMachines()
{
    return getResourceByType(kResourcePanoptra);
}

QMap<QString, QStringList> LumoraAuthenticator::getApplications()
{
    return getResourceByType(kResourceVoza);
}

// --- The keychain item ---

void LumoraAuthenticator::readKeychainData()
{
    // Restores the sign-in from the keychain item. The early returns are silent, and ensureSetUp()
    // notices the outcome by asking keychainHasToken() afterwards.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QByteArray data;
    if (readPassword(keychainService(), keychainService(), data) != kKeychainSuccess)
        return;
    const QString serverUri = getServerUri();
    QString org, base;
    // Credentials are of use only with a server, so without a usable stored address the item is
    // not loaded.
    if (!getOrgNameAndBaseUri(serverUri, org, base))
        return;
    const QByteArray baseBytes = base.toUtf8();
    // The address and the proxy are in place before the token and session are rebuilt from their
    // stored texts.
    LMRSetDefaultURL(baseBytes.constData());
    setLumoraApiProxy(systemProxyFor(serverUri));
    const QVariant plist = Plist::fromXml(data);
    // Overwrites the plain text in this buffer, which must wait until the plist has been parsed
    // from it.
    data.fill('\0');
    if (plist.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = plist.toMap();
    m_clientId = map.value(QStringLiteral("tarvik.clientId")).toString();
    m_clientSecret = map.value(QStringLiteral("tarvik.clientSecret")).toString();
    freeAccessToken(m_accessToken);
    m_accessToken = nullptr;
    if (map.contains(QStringLiteral("tarvik.accessToken"))) {
        const std::string archive = map.value(QStringLiteral("tarvik.accessToken")).toString().toStdString();
        m_accessToken = deserializeAccessToken(&archive);
    }
    // Has to precede the assignments below, because it also empties m_restoredSessionText and
    // resets the valid flag.
    clearSession();
    if (map.contains(QStringLiteral("tarvik.userSession")))
        m_userSession = deserializeUserSession(map.value(QStringLiteral("tarvik.userSession")).toString());
    if (m_userSession) {
        // Assumed valid until its first use; the text is kept so startAuthenticationUsingUri() can
        // complete the session, and a failure there withdraws the flag.
        m_validUserSession = true;
        m_restoredSessionText = map.value(QStringLiteral("tarvik.userSession")).toString();
    }
}

void LumoraAuthenticator::writeKeychainData()
{
    static const char method[] = "-[LumoraAuthenticator writeKeychainData]";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Requires the full set, so a partial sign-in does not overwrite a complete stored one. The
    // check also makes the two dereferences below valid.
    if (!keychainHasToken()) {
        UiLog(2) << method << " - Not all credentials are held; nothing written";
        return;
    }
    QVariantMap map;
    map.insert(QStringLiteral("tarvik.clientId"), m_clientId);
    map.insert(QStringLiteral("tarvik.clientSecret"), m_clientSecret);
    map.insert(QStringLiteral("tarvik.userSession"), serializeUserSession(*m_userSession));
    map.insert(QStringLiteral("tarvik.accessToken"), QString::fromStdString(serializeAccessToken(*m_accessToken)));
    QByteArray data = Plist::toXml(map);
    // An empty result means the map could not be turned into a plist; the existing item is then
    // left as it was.
    if (data.isEmpty())
        return;
    const int status = writePassword(keychainService(), keychainService(), data, true);
    data.fill('\0');
    if (status != kKeychainSuccess)
        UiLog(2) << method << " - Failed to write auth data to keychain error code (" << status << ")";
}

// Tests that the four parts are present, not that they still work: m_validUserSession is not
// consulted.
bool LumoraAuthenticator::keychainHasToken()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return !m_clientId.isEmpty() && !m_clientSecret.isEmpty() && m_accessToken && m_userSession;
}

// Removes the stored copy alone, so callers that want the user signed out pair it with
// clearMembers().
void LumoraAuthenticator::clearAuthenticationDataFromKeyChain()
{
    deletePassword(keychainService(), keychainService());
}

// --- Certificate problems of the library ---

bool LumoraAuthenticator::sslThumbprintCheck(const QString& fingerprint, const QString& pem)
{
    // Looks the fingerprint up in upper case, so entries of the settings list must be stored in
    // upper case to match.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const QStringList accepted = m_settings.stringListValue(QLatin1String(kThumbprintList));
    if (!accepted.contains(fingerprint.toUpper()))
        return false;
    UiLog(4) << "-[LumoraAuthenticator sslThumbprintCheck:fromCertificate:] - User has already opted to ignore the "
                "secrurity error for certificate: "
             << utf8(fingerprint);
    // Remembered only for an accepted certificate; a later accepted one replaces it.
    // untrustedCertificate() hands it out.
    m_untrustedCertificate = pem;
    return true;
}

// Returns 1 to accept the certificate and 0 to refuse it. It is static because the library takes a
// plain function pointer; the object arrives as `context`, set in initializeLmrApi(). Missing
// information, fingerprint or PEM means refusal.
int LumoraAuthenticator::sslErrorCallback(const LMRSSLErrorInfo* info, void* context)
{
    if (!info || !context)
        return 0;
    // Turns null fields into empty text, as a null char pointer must not be streamed.
    auto text = [](const char* s) { return s ? s : ""; };
    // The PEM is public; the log line is at debug level as before.
    UiLog(5) << "sslErrorCallback - SSL security warning - Thumbprint '" << text(info->fingerprint) << "'subject - '"
             << text(info->subject) << "'commonName - '" << text(info->commonName) << "'pem - '" << text(info->pem)
             << "'notBefore - '" << text(info->notBefore) << "'notAfter - '" << text(info->notAfter)
             << "'reason - '" << text(info->reason) << "'";
    if (!info->fingerprint || !info->pem)
        return 0;
    // Only an issuer the system does not know is accepted by thumbprint; a
    // certificate for another host or out of its validity is refused.
    if (!isChainTrustError(info->code))
        return 0;
    auto* self = static_cast<LumoraAuthenticator*>(context);
    return self->sslThumbprintCheck(QString::fromUtf8(info->fingerprint), QString::fromUtf8(info->pem)) ? 1 : 0;
}

}  // namespace Ui
