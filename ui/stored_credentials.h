#pragma once
// The device's credentials in one Secret Service item (libsecret): the
// OAuth2 client registration, the access token as a text archive and the
// user session as the library's JSON, together as an XML property list.
//
// The routines block while the Secret Service answers (an unlock prompt
// included), so they run on sign-in threads, never on the main thread.
#include <QByteArray>
#include <QString>

#include <string>

#include "api/lumora_api.h"

namespace Ui {

/// Keychain status codes (0 success).
enum KeychainStatus : int {
    kKeychainSuccess = 0,
    kKeychainItemNotFound = -25300,
    /// No Secret Service on the session bus, or it failed.
    kKeychainNotAvailable = -25291,
    /// The default collection is locked.
    kKeychainLocked = -25308,
};

/// The item's data for `service` and `account`; a status code.
int readPassword(const QString& service, const QString& account, QByteArray& data);
/// Stores the data; with `overwrite`, an item with the same service and
/// account is replaced (one item stays). A status code.
int writePassword(const QString& service, const QString& account, const QByteArray& data, bool overwrite);
/// Removes the item; a missing one is success.
int deletePassword(const QString& service, const QString& account);
/// The item's label.
QString keychainItemLabel();

/// The access token's text archive (Boost.Serialization text archive of an
/// LMRAccessTokenWrapper, without a final line end).
std::string serializeAccessToken(const LMROAuth2AccessToken& token);
/// A new token record (free with LMROAuth2AccessToken_clear and delete), or
/// none for no text or any archive error (logged).
LMROAuth2AccessToken* deserializeAccessToken(const std::string* text);
/// A new record with copies of the texts and the numbers.
LMROAuth2AccessToken* copyAccessToken(const LMROAuth2AccessToken& token);
/// Frees a record made by the functions above (none is fine).
void freeAccessToken(LMROAuth2AccessToken* token);

/// The session's JSON text; a null text (logged) when the library gives none.
QString serializeUserSession(LMRUserSession& session);
/// A new session record rebuilt from the text without contacting the
/// service, then set to check reply signatures; none for no text or a
/// library failure (logged).
LMRUserSession* deserializeUserSession(const QString& text);
/// Rebuilds a restored session once more, now fetching the service's
/// signing certificate, so its replies can be checked; the library's result.
int completeRestoredSession(const QString& text, LMRUserSession& session);
void freeUserSession(LMRUserSession* session);

}  // namespace Ui
