#pragma once
// Signing the user in to the identity and catalogue service through the
// service API library: the stored session, a refreshed token, or the
// device-registration road; the credentials in the one keychain item; the
// library's certificate problems decided by the accepted thumbprints.
//
// Every operation may block on the network or the Secret Service, so they
// run on background threads. One recursive mutex guards the members and
// every library call, since the library's settings (default address, proxy,
// timeouts, certificate callback) are process-wide. The delegate is called on
// the thread of the step, with the mutex held.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/lumora_api.h"

namespace Platform {
class Settings;
}

namespace Ui {

class AuthenticationResponseDelegate {
public:
    virtual ~AuthenticationResponseDelegate() = default;
    virtual void authenticationComplete() = 0;
    virtual void noDataAccess() = 0;
    virtual void wipeDevice() = 0;
    virtual void authenticationFailure(int32_t code) = 0;
};

/// The code for a missing or unusable server address.
const int32_t kNoServerAddress = 11292009;

/// The organisation (the host's first label) and the base address
/// ("https://" and the other labels, with the port) of a server address.
bool getOrgNameAndBaseUri(const QString& serverUri, QString& orgName, QString& baseUri);
/// The value of `key` in a query ("a=1&b=2"): each piece is split at its
/// first "=", the key compared exactly and the value percent-decoded; empty
/// when the key is missing.
QString queryParameterValue(const QString& query, const QString& key);
/// The address with the scheme "https", whatever was typed.
QString httpsAddress(const QString& serverUri);
/// The proxy text in the form the library is given: "https://" in front
/// when it has no scheme; empty stays empty.
std::string normaliseProxyAddress(const std::string& proxy);
/// Whether a failed call's code is a passing failure (no answer or a
/// transfer failure, 408, 429, 5xx) rather than a refusal (400, 401, an
/// expired refresh token, ...), after which the credentials are kept.
bool isTransientFailure(int code);

class LumoraAuthenticator {
public:
    explicit LumoraAuthenticator(AuthenticationResponseDelegate* delegate);
    /// Tests: other settings, the system proxy lookup and the platform
    /// certificate check (address, add flag) replaced.
    LumoraAuthenticator(AuthenticationResponseDelegate* delegate, Platform::Settings& settings);
    ~LumoraAuthenticator();
    LumoraAuthenticator(const LumoraAuthenticator&) = delete;
    LumoraAuthenticator& operator=(const LumoraAuthenticator&) = delete;

    using ProxyResolver = std::function<std::string(const std::string& uri)>;
    using CertificateCheck = std::function<bool(const QString& uri, bool add)>;
    using ProxySetter = std::function<void(const LMRProxyInfo* proxy)>;
    void setProxyResolver(ProxyResolver resolver);
    void setCertificateCheck(CertificateCheck check);
    void setProxySetter(ProxySetter setter);

    /// The library, timeouts and the keychain item are set up by the first
    /// operation that needs them (on its thread); later calls do nothing.
    void ensureSetUp();

    /// Sign-in entry: nil when signed in silently or a failure was reported;
    /// else the registration page to show.
    QString startAuthenticationUsingUri(const QString& serverUri);
    void parseRedirectUri(const QUrl& url);
    bool verifyLmrServer(const QString& serverUri);
    QString buildRegisterUriFromServerUri(const QString& serverUri);
    QString getServerUri() const;
    QString getSessionToken();
    QString userName();
    QString untrustedCertificate();
    QString clientId();
    QString clientSecret();
    bool validUserSession();

    QString getOtaForUri(const QString& uri);
    QString lumoraWebsiteUri();
    QString lumoraWebsiteUriWithOta();
    /// Name -> [launch URL, icon URL]; empty when none.
    QMap<QString, QStringList> getPanoptraMachines();
    QMap<QString, QStringList> getApplications();
    QMap<QString, QStringList> getResourceByType(int type);

    bool doesUserHaveDataAccess();
    /// Sends noDataAccess when the user is not entitled; true when it did.
    bool quitIfUserDoesNotHaveDataAccess();
    bool isDeviceRevoked();
    bool readUserNameFromServer();
    bool getUserSessionFromServer();
    void getAccessTokenWithAuth(const QString& authorizationCode);
    void getSecretAndIdWithAct(const QString& activationCode, const QString& authorizationCode);
    bool refreshTokenAndUserSession();
    void invalidateUserSession();
    void clearSession();
    void clearMembers();
    void authenticationFailed(int32_t code);

    bool setLumoraApiProxy(const std::string& proxy);
    /// Runs the call; on failure again through the system proxy, then once
    /// more directly when a proxy was in use.
    int performLumoraOperation(const std::function<int()>& call, const char* name);
    std::string currentProxy();

    void readKeychainData();
    void writeKeychainData();
    bool keychainHasToken();
    void clearAuthenticationDataFromKeyChain();

    bool sslThumbprintCheck(const QString& fingerprint, const QString& pem);
    /// The library's certificate-problem callback (context: the authenticator).
    static int sslErrorCallback(const LMRSSLErrorInfo* info, void* context);

    /// The held records (tests).
    LMRUserSession* heldSession() { return m_userSession; }
    LMROAuth2AccessToken* heldToken() { return m_accessToken; }
    /// Whether the last refresh failed for a passing reason (tests).
    bool lastFailureWasTransient() const { return m_lastFailureTransient; }

private:
    void initializeLmrApi();
    std::string systemProxyFor(const QString& serverUri);
    void removeThumbprints();
    bool refreshLocked(bool& transient);

    std::recursive_mutex m_mutex;
    Platform::Settings& m_settings;
    AuthenticationResponseDelegate* m_authDelegate;
    ProxyResolver m_proxyResolver;
    CertificateCheck m_certificateCheck;
    ProxySetter m_proxySetter;
    bool m_setUp = false;
    std::string m_currentProxy;
    bool m_validUserSession = false;
    QString m_userName;
    QString m_untrustedCertificate;
    QString m_clientId;
    QString m_clientSecret;
    LMRUserSession* m_userSession = nullptr;
    QString m_restoredSessionText;  // a session read from the item, not yet used
    LMROAuth2AccessToken* m_accessToken = nullptr;
    bool m_lastFailureTransient = false;
    bool m_wipeReported = false;  // the last refresh found the device revoked
};

}  // namespace Ui
