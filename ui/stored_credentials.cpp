// libsecret first: GLib's headers use the word that Qt defines as a macro.
#include <libsecret/secret.h>

#include "ui/stored_credentials.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "platform/build_info.h"
#include "platform/log.h"

/// The token as the archive holds it.
struct LMRAccessTokenWrapper {
    // The members stand in the order in which serialize writes them. The strings own their bytes,
    // while the token itself holds C strings, so values are copied between the two in both
    // directions.
    std::string access_token;
    std::string token_type;
    int64_t expires_in = 0;
    std::string scope;
    std::string orgName;
    std::string refresh_token;
    int64_t refresh_token_expires_in = 0;
    uint64_t refresh_token_issue_time = 0;
    uint64_t access_token_issue_time = 0;
};

namespace boost {
namespace serialization {

// One function serves saving and loading, so the order of these lines is the stored format. A
// member added, removed or moved here also has to change the isText table in plausibleArchive, and
// texts stored in the earlier layout would no longer fit.
template <class Archive>
void serialize(Archive& ar, LMRAccessTokenWrapper& t, const unsigned int /*version*/)
{
    ar & t.access_token;
    ar & t.token_type;
    ar & t.expires_in;
    ar & t.scope;
    ar & t.orgName;
    ar & t.refresh_token;
    ar & t.refresh_token_expires_in;
    ar & t.refresh_token_issue_time;
    ar & t.access_token_issue_time;
}

}  // namespace serialization
}  // namespace boost

namespace Ui {

namespace {

// The schema is static because libsecret gets a pointer to it. Items are matched by the two
// attributes alone, not by the schema's name, and the null entry ends the attribute list.
const SecretSchema* schema()
{
    // Named by the bundle identifier; both attributes hold it too.
    static const SecretSchema s = {LMR_BUNDLE_ID,
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Whether the Secret Service answers and its default collection is open.
// Nothing here prompts: a locked collection is reported, not unlocked.
int serviceState()
{
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error);
    if (!service) {
        UiLog(5) << "keychain - no Secret Service: " << (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        return kKeychainNotAvailable;
    }
    // A null collection without an error means that no collection has the default alias. Both
    // cases are reported as kKeychainNotAvailable, and only the log tells them apart.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    int status = kKeychainSuccess;
    if (!collection) {
        UiLog(5) << "keychain - no default collection: " << (error ? error->message : "none");
        status = kKeychainNotAvailable;
    } else if (secret_collection_get_locked(collection)) {
        status = kKeychainLocked;
    }
    // Every path that got a service comes through here, since the error, the collection and the
    // service are each owned by this function and have to be released.
    if (error)
        g_error_free(error);
    if (collection)
        g_object_unref(collection);
    g_object_unref(service);
    return status;
}

// Looks up one item after checking the service's state, so a locked collection is answered with
// kKeychainLocked before any lookup is tried. Pass null for `data` to learn only whether the item
// exists; `data` is written on success and otherwise left as it was.
int findItem(const QByteArray& service, const QByteArray& account, QByteArray* data)
{
    const int state = serviceState();
    if (state != kKeychainSuccess)
        return state;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.constData(), "account",
                                                account.constData(), nullptr);
    if (error) {
        UiLog(5) << "keychain - lookup failed: " << error->message;
        g_error_free(error);
        return kKeychainNotAvailable;
    }
    // A null result without an error means that no item matches. An item holding an empty text
    // gives a non-null pointer and counts as found.
    if (!secret)
        return kKeychainItemNotFound;
    if (data)
        *data = QByteArray(secret);
    // The bytes were copied into the QByteArray above, so libsecret's buffer can be wiped and
    // released now.
    secret_password_free(secret);
    return kKeychainSuccess;
}

// Takes the names and the status but not the password, so the password stays out of the log.
// `what` brings its own trailing space: "writing " gives "writePassword - writing service '...'
// user '...' result (...)".
std::string logLine(const char* routine, const char* what, const QByteArray& service, const QByteArray& account,
                    int status)
{
    std::ostringstream out;
    out << routine << " - " << what << "service '" << service.constData() << "' user '" << account.constData()
        << "' result (" << status << ")";
    return out.str();
}

}  // namespace

QString keychainItemLabel()
{
    return QStringLiteral(LMR_APPLICATION_NAME);
}

int readPassword(const QString& service, const QString& account, QByteArray& data)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    const int status = findItem(s, a, &data);
    UiLog(5) << logLine("readPassword", "", s, a, status);
    return status;
}

// `overwrite` decides what is checked first and how the log words it; the store call is the same
// either way. With it, the item is looked up and a missing one is no obstacle; without it, only
// the service's state is checked. Any other state ends the call before anything is stored.
int writePassword(const QString& service, const QString& account, const QByteArray& data, bool overwrite)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    int status = kKeychainSuccess;
    bool found = false;
    if (overwrite) {
        status = findItem(s, a, nullptr);
        UiLog(5) << logLine("readPassword", "", s, a, status);
        found = status == kKeychainSuccess;
        if (status != kKeychainSuccess && status != kKeychainItemNotFound)
            return status;
    } else {
        status = serviceState();
        if (status != kKeychainSuccess) {
            UiLog(5) << logLine("writePassword", "writing ", s, a, status);
            return status;
        }
    }
    // The Secret Service replaces an item with the same attributes, so a
    // second write leaves one item.
    GError* error = nullptr;
    const QByteArray label = keychainItemLabel().toUtf8();
    // libsecret reads a C string, so the data must be text without zero bytes: storing stops at
    // the first one.
    const QByteArray text = data + '\0';
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), text.constData(), nullptr,
                                   &error, "service", s.constData(), "account", a.constData(), nullptr);
    status = ok ? kKeychainSuccess : kKeychainNotAvailable;
    if (error) {
        UiLog(5) << "writePassword - " << error->message;
        g_error_free(error);
    }
    UiLog(5) << logLine("writePassword", found ? "overwriting " : "writing ", s, a, status);
    return status;
}

// Deleting an item that does not exist counts as success, so a repeated call does no harm. A
// locked or unavailable service is returned to the caller with nothing deleted.
int deletePassword(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    int status = findItem(s, a, nullptr);
    UiLog(5) << logLine("readPassword", "", s, a, status);
    if (status == kKeychainItemNotFound) {
        UiLog(5) << logLine("deletePassword", "password not foundfor ", s, a, status);
        return kKeychainSuccess;
    }
    if (status != kKeychainSuccess)
        return status;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account", a.constData(), nullptr);
    // The error decides, not the call's return value, which is also false when there was simply
    // nothing to remove.
    status = error ? kKeychainNotAvailable : kKeychainSuccess;
    if (error)
        g_error_free(error);
    UiLog(5) << logLine("deletePassword", "", s, a, status);
    return status;
}

// --- The access token's archive ---

namespace {

// A null text is archived as an empty one, so the difference between the two is lost in the stored
// form.
std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

char* copy(const std::string& s)
{
    return LMRCopyString(s.c_str());
}

// Checks the archive's shape before Boost reads it: the header, the class
// information, and every text's length within what is left, so a hostile
// length never makes a huge allocation. Numbers are checked by Boost.
bool plausibleArchive(const std::string& archive)
{
    std::istringstream in(archive);
    std::string word;
    unsigned long long n = 0;
    // An archive begins "22 serialization::archive", where 22 is the length of the signature that
    // follows.
    if (!(in >> n) || n != 22 || in.get() != ' ')
        return false;
    word.assign(22, ' ');
    if (!in.read(&word[0], 22) || word != "serialization::archive")
        return false;
    unsigned version = 0, tracking = 0, classVersion = 0;
    if (!(in >> version >> tracking >> classVersion))
        return false;
    // Members 1, 2, 4, 5 and 6 are texts; 3, 7, 8 and 9 numbers.
    static const bool isText[9] = {true, true, false, true, true, true, false, false, false};
    for (bool t : isText) {
        if (!t) {
            if (!(in >> word))
                return false;
            continue;
        }
        unsigned long long length = 0;
        if (!(in >> length))
            return false;
        // The position just after the length, or -1 when the stream ended there. What is left
        // still includes the separating space, so a length equal to it passes this comparison and
        // fails at the seek below, which would go one past the end.
        const std::streamoff at = in.tellg();
        if (at < 0 || length > archive.size() - static_cast<size_t>(at))
            return false;
        // For "6 Bearer" the 6 has been read; get() takes the space and the seek skips six bytes.
        // Skipping by count matters because a text may itself contain spaces. An empty text has
        // nothing to skip, and the next read passes over the spaces.
        if (length > 0) {
            in.get();  // the space before the bytes
            in.seekg(static_cast<std::streamoff>(length), std::ios::cur);
            if (!in)
                return false;
        }
    }
    return true;
}

}  // namespace

// Copies the token into the wrapper and returns its archive as text. The token is only read and
// stays the caller's.
std::string serializeAccessToken(const LMROAuth2AccessToken& token)
{
    LMRAccessTokenWrapper w;
    w.access_token = text(token.access_token);
    w.token_type = text(token.token_type);
    w.expires_in = token.expires_in;
    w.scope = text(token.scope);
    w.orgName = text(token.orgName);
    w.refresh_token = text(token.refresh_token);
    w.refresh_token_expires_in = token.refresh_token_expires_in;
    w.refresh_token_issue_time = token.refresh_token_issue_time;
    w.access_token_issue_time = token.access_token_issue_time;
    std::ostringstream out;
    {
        // The archive object ends with this block, before the text is taken from the stream,
        // because its destructor may still write to it.
        boost::archive::text_oarchive archive(out);
        archive << w;
    }
    std::string result = out.str();
    // Stored without the line end the archive ends with.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

// Returns a new token that the caller releases with freeAccessToken, or null when the text is null
// or does not hold exactly one archive. Nothing is allocated for the token until the whole text
// has been accepted, so the failure paths have nothing to free.
LMROAuth2AccessToken* deserializeAccessToken(const std::string* archiveText)
{
    if (!archiveText)
        return nullptr;
    LMRAccessTokenWrapper w;
    // This check has to come before Boost reads the text, since Boost sizes its strings by the
    // lengths it finds there.
    bool ok = plausibleArchive(*archiveText);
    if (ok) {
        try {
            std::istringstream in(*archiveText);
            boost::archive::text_iarchive archive(in);
            archive >> w;
            // Reading the last number may reach the end of the text, which sets the end flag but
            // not the failure flag. The loop below then stops at once and `ok` stays true; an "x"
            // after the archive would make it false.
            ok = !in.fail();
            // Only white space may follow (a line end or none).
            char c;
            while (ok && in.get(c))
                ok = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!ok) {
        UiLog(1) << "deserializeAccessToken - Deserializing access token failed";
        return nullptr;
    }
    auto* token = new LMROAuth2AccessToken;
    LMROAuth2AccessToken_init(token);
    token->access_token = copy(w.access_token);
    token->token_type = copy(w.token_type);
    token->expires_in = w.expires_in;
    token->scope = copy(w.scope);
    token->orgName = copy(w.orgName);
    token->refresh_token = copy(w.refresh_token);
    token->refresh_token_expires_in = w.refresh_token_expires_in;
    token->refresh_token_issue_time = w.refresh_token_issue_time;
    token->access_token_issue_time = w.access_token_issue_time;
    return token;
}

// Makes a second token with its own lifetime, to be released with freeAccessToken. The texts go
// through LMRCopyString instead of being assigned as pointers, because each token is cleared
// separately. A new token field has to be added here as well as in the wrapper and its two
// conversions.
LMROAuth2AccessToken* copyAccessToken(const LMROAuth2AccessToken& from)
{
    auto* token = new LMROAuth2AccessToken;
    LMROAuth2AccessToken_init(token);
    token->access_token = LMRCopyString(from.access_token);
    token->token_type = LMRCopyString(from.token_type);
    token->expires_in = from.expires_in;
    token->scope = LMRCopyString(from.scope);
    token->orgName = LMRCopyString(from.orgName);
    token->refresh_token = LMRCopyString(from.refresh_token);
    token->refresh_token_expires_in = from.refresh_token_expires_in;
    token->refresh_token_issue_time = from.refresh_token_issue_time;
    token->access_token_issue_time = from.access_token_issue_time;
    return token;
}

// Accepts null. The token must come from `new`, as in deserializeAccessToken and copyAccessToken,
// and its contents are cleared before the structure itself is deleted.
void freeAccessToken(LMROAuth2AccessToken* token)
{
    if (!token)
        return;
    LMROAuth2AccessToken_clear(token);
    delete token;
}

// A failure gives a null QString, which deserializeUserSession in turn answers with a null
// session.
QString serializeUserSession(LMRUserSession& session)
{
    char* json = LMRSerializeUserSession(&session);
    if (!json) {
        UiLog(1) << "serializeUserSession - LMRSerializeUserSession failed";
        return QString();
    }
    const QString result = QString::fromUtf8(json);
    // The library's buffer is released only after fromUtf8 has copied it.
    LMRFree(json);
    return result;
}

// Returns a session that the caller releases with freeUserSession, or null on failure. Only a null
// text is turned away at once; an empty but non-null one is left for the library to judge.
LMRUserSession* deserializeUserSession(const QString& text)
{
    if (text.isNull())
        return nullptr;
    auto* session = new LMRUserSession;
    LMRUserSession_init(session);
    const QByteArray json = text.toUtf8();
    // Rebuilding the stored session does not fetch the service's
    // certificate; the rebuilt session checks signatures from then on.
    LMRValidateAPISignatures(0);
    const int result = LMRDeserializeUserSession(json.constData(), session);
    // Turned on again before the result is looked at, so the early return for a failure cannot
    // leave the checks off for the process.
    LMRValidateAPISignatures(1);
    if (result != 0) {
        UiLog(1) << "deserializeUserSession - LMRDeserializeUserSession returned code (" << result << ")";
        freeUserSession(session);
        return nullptr;
    }
    // From here on the session checks reply signatures; the service's key
    // is fetched before its first use (see completeRestoredSession).
    LMRValidateSessionAPISignatures(session, 1);
    return session;
}

// Reads the same stored text again, this time into a session that already exists and stays the
// caller's. The library's code is returned, with 0 for success; unlike deserializeUserSession, a
// failure does not free the session.
int completeRestoredSession(const QString& text, LMRUserSession& session)
{
    // With signatures checked (the process-wide default), the rebuild
    // fetches the service's certificate.
    const QByteArray json = text.toUtf8();
    const int result = LMRDeserializeUserSession(json.constData(), &session);
    // Set after the rebuild and whatever its result, so the session is left with its signature
    // checks on even when the call failed.
    LMRValidateSessionAPISignatures(&session, 1);
    return result;
}

// Accepts null. As with tokens, the session must come from `new`, and it is cleared before it is
// deleted.
void freeUserSession(LMRUserSession* session)
{
    if (!session)
        return;
    LMRUserSession_clear(session);
    delete session;
}

}  // namespace Ui
