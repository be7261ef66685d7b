// Sign-in below the windows: the property-list codec, the token archive,
// device identity, the keychain item in a real gnome-keyring (the test runs
// inside keyring_session.sh), the address, query and proxy rules, and the
// authenticator against the test identity service (registration road,
// silent sign-in after a restart, refresh rules, device status, data
// access, one-time tokens, proxy retries), and the status menu's remote
// desktops and applications filled from the service and opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QMenu>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "daemon/http/proxy.h"
#include "platform/build_info.h"
#include "platform/settings.h"
#include "tests/service/test_identity.h"
#include "tests/ui/ui_test_util.h"
#include "ui/app_controller.h"
#include "ui/lumora_authenticator.h"
#include "ui/plist.h"
#include "ui/stored_credentials.h"
#include "ui/user_device.h"

namespace {

using namespace Ui;

// Used as both the service and the account of the stored item, so the tests and the authenticator
// work on the same one.
const QString kService = QStringLiteral(LMR_BUNDLE_ID);

bool noSecretService()
{
    return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains(QLatin1String("lmr-no-bus"));
}

// --- Property lists ---

TEST(Plist, RoundTripAndRefusals)
{
    // One entry for each kind of value: text with characters XML must escape, an empty text, a
    // flag, a negative number, a mixed list and a nested map.
    QVariantMap map;
    map.insert(QStringLiteral("text"), QStringLiteral("a <b> & \"c\" é"));
    map.insert(QStringLiteral("empty"), QString());
    map.insert(QStringLiteral("flag"), true);
    map.insert(QStringLiteral("number"), qlonglong(-42));
    map.insert(QStringLiteral("list"), QVariantList{QStringLiteral("x"), qlonglong(7), false});
    QVariantMap inner;
    inner.insert(QStringLiteral("k"), QStringLiteral("v"));
    map.insert(QStringLiteral("inner"), inner);
    const QByteArray xml = Plist::toXml(map);
    EXPECT_TRUE(xml.contains("<plist version=\"1.0\">")) << xml.constData();
    const QVariant back = Plist::fromXml(xml);
    // Asserted first, because toMap() on another type would give an empty map and hide the real
    // cause behind the later failures.
    ASSERT_EQ(QMetaType::QVariantMap, back.typeId());
    const QVariantMap m = back.toMap();
    EXPECT_EQ(map.value(QStringLiteral("text")), m.value(QStringLiteral("text")));
    EXPECT_EQ(QString(), m.value(QStringLiteral("empty")).toString());
    EXPECT_TRUE(m.value(QStringLiteral("flag")).toBool());
    EXPECT_EQ(-42, m.value(QStringLiteral("number")).toLongLong());
    EXPECT_EQ(3, m.value(QStringLiteral("list")).toList().size());
    EXPECT_EQ(QStringLiteral("v"), m.value(QStringLiteral("inner")).toMap().value(QStringLiteral("k")).toString());

    // Besides text that is no property list at all, these are a key without a value, a value
    // without a key, a number with trailing characters, a document cut short and an unknown
    // element. Each must give an invalid QVariant, not a partial map.
    const char* const bad[] = {
        "",
        "not xml",
        "<html><body/></html>",
        "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
        "<plist version=\"1.0\"><dict><string>no key</string></dict></plist>",
        "<plist version=\"1.0\"><integer>12x</integer></plist>",
        "<plist version=\"1.0\"><dict><key>a</key><string>cut",
        "<plist version=\"1.0\"><blob/></plist>",
    };
    for (const char* text : bad) {
        // Declared inside the loop so that each case has to set its own message.
        QString error;
        EXPECT_FALSE(Plist::fromXml(QByteArray(text), &error).isValid()) << text;
        EXPECT_FALSE(error.isEmpty()) << text;
    }
}

// --- The token archive ---

LMROAuth2AccessToken makeToken(const char* scope)
{
    // The texts are copies held by the token, so the caller has to release them with
    // LMROAuth2AccessToken_clear.
    LMROAuth2AccessToken t;
    LMROAuth2AccessToken_init(&t);
    t.access_token = LMRCopyString("access with spaces");
    t.token_type = LMRCopyString("Bearer");
    t.expires_in = 3600;
    t.scope = scope ? LMRCopyString(scope) : nullptr;
    t.orgName = LMRCopyString("acme");
    // The double space is deliberate input: a reader that split the archive at blanks would lose
    // it, while one that goes by the stored length keeps it.
    t.refresh_token = LMRCopyString("r  e f");
    t.refresh_token_expires_in = 86400;
    // The issue times do not fit in 32 bits, so a narrowed number would show up in the round trip.
    t.refresh_token_issue_time = 1700000000123ULL;
    t.access_token_issue_time = 1700000000456ULL;
    return t;
}

// Each text is stored as its length, a space and its bytes: "access with spaces" has 18 characters
// and becomes "18 access with spaces". The missing scope becomes "0 " with nothing after it, which
// gives the two spaces before "4 acme", and it reads back as an empty text rather than null.
TEST(TokenArchive, RoundTripKeepsTextsNumbersAndIssueTimes)
{
    LMROAuth2AccessToken token = makeToken(nullptr);  // the server sent no scope
    const std::string archive = serializeAccessToken(token);
    // The signature follows the same form: "serialization::archive" has 22 characters.
    EXPECT_EQ(0u, archive.find("22 serialization::archive ")) << archive;
    EXPECT_NE('\n', archive.back());
    EXPECT_NE(std::string::npos,
              archive.find(" 0 0 18 access with spaces 6 Bearer 3600 0  4 acme 6 r  e f 86400 1700000000123 "
                           "1700000000456"))
        << archive;
    // The archive is written without a line end, but one with a line end must be read as well.
    for (const std::string& text : {archive, archive + "\n"}) {
        // The reader hands over ownership of a new token, which freeAccessToken releases when the
        // pointer goes out of scope.
        std::unique_ptr<LMROAuth2AccessToken, void (*)(LMROAuth2AccessToken*)> back(deserializeAccessToken(&text),
                                                                                       &freeAccessToken);
        ASSERT_TRUE(back);
        EXPECT_STREQ("access with spaces", back->access_token);
        EXPECT_STREQ("", back->scope);
        EXPECT_STREQ("r  e f", back->refresh_token);
        EXPECT_EQ(3600, back->expires_in);
        EXPECT_EQ(1700000000123ULL, back->refresh_token_issue_time);
        EXPECT_EQ(1700000000456ULL, back->access_token_issue_time);
        // Expiry counts from the stored issue time, not from the read.
        EXPECT_EQ(0, LMROAuth2AccessTokenExpiresIn(back.get()));
    }
    std::unique_ptr<LMROAuth2AccessToken, void (*)(LMROAuth2AccessToken*)> copy(copyAccessToken(token),
                                                                                   &freeAccessToken);
    // Equal archives show that the copy carries the same texts and numbers, the missing scope
    // included. The copy is released separately from the original, which is cleared on the next
    // line.
    EXPECT_EQ(archive, serializeAccessToken(*copy));
    LMROAuth2AccessToken_clear(&token);

    // Each entry breaks one rule. Cutting 14 characters removes the last issue time whole, its 13
    // digits and the space before them. Others have a wrong signature, a length far beyond the
    // remaining text, or a letter where a number belongs. Text after the last number is refused
    // too, though a lone line end was accepted above.
    const std::string bad[] = {
        "",
        "22 serialization::archivX 18 0 0 1 a 1 b 1 1 c 1 d 1 e 1 1 1",
        archive.substr(0, archive.size() / 2),
        archive.substr(0, archive.size() - 14),
        "22 serialization::archive 18 0 0 99999999999 a",
        "22 serialization::archive 18 0 0 1 a 1 b x 1 c 1 d 1 e 1 1 1",
        archive + " trailing",
    };
    for (const std::string& text : bad)
        EXPECT_EQ(nullptr, deserializeAccessToken(&text)) << text;
    EXPECT_EQ(nullptr, deserializeAccessToken(nullptr));
}

// --- Addresses, queries, proxies ---

TEST(Addresses, OrgNameAndBaseUri)
{
    // The first label of the host is the organisation and the rest is the base, so
    // "acme.lumora.example:8443" gives "acme" and "lumora.example:8443". The port is kept, the
    // path dropped, and the base is https even for an http address. A host with a single label
    // serves as both.
    struct Case {
        const char* uri;
        bool ok;
        const char* org;
        const char* base;
    } cases[] = {
        {"https://acme.lumora.example:8443/x", true, "acme", "https://lumora.example:8443"},
        {"http://acme.example.com", true, "acme", "https://example.com"},
        {"https://solo", true, "solo", "https://solo"},
        {"https://solo:99", true, "solo", "https://solo:99"},
        {"https://acme.localhost:4443/", true, "acme", "https://localhost:4443"},
        {"https://not a server", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        QString org, base;
        EXPECT_EQ(c.ok, getOrgNameAndBaseUri(QString::fromUtf8(c.uri), org, base)) << c.uri;
        // The outputs are compared only on success; a refused address promises nothing about them.
        if (c.ok) {
            EXPECT_EQ(QString::fromUtf8(c.org), org) << c.uri;
            EXPECT_EQ(QString::fromUtf8(c.base), base) << c.uri;
        }
    }
    EXPECT_EQ(QStringLiteral("https://a.b/c"), httpsAddress(QStringLiteral("http://a.b/c")));
    EXPECT_EQ(QStringLiteral("https://a.b"), httpsAddress(QStringLiteral("a.b")));
}

TEST(Addresses, QueryParameterValue)
{
    // The name must match whole, so "codex" does not answer for "code". The value starts after the
    // first "=", which keeps "a=b=c" together. Percent codes are decoded but a plus stays a plus.
    // A missing name, a name without "=" and an empty value all compare equal to "", since QString
    // treats null and empty as equal.
    struct Case {
        const char* query;
        const char* key;
        const char* value;
    } cases[] = {
        {"codex=1&code=abc", "code", "abc"},
        {"code=a%3Db", "code", "a=b"},
        {"activation_code=eyJ=&code=x", "activation_code", "eyJ="},
        {"code=a=b=c", "code", "a=b=c"},
        {"state=&code=", "code", ""},
        {"other=1", "code", ""},
        {"code", "code", ""},
        {"code=plus+stays", "code", "plus+stays"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.value),
                  queryParameterValue(QString::fromUtf8(c.query), QString::fromUtf8(c.key)))
            << c.query << " " << c.key;
}

TEST(Addresses, EncodeForUrlAndDevice)
{
    // Only letters, digits and "-._~" pass unchanged. Other characters are encoded byte by byte in
    // UTF-8, so "ë" gives two codes, %C3%AB.
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"My Laptop", "My%20Laptop"},
        {"Zoë's box", "Zo%C3%AB%27s%20box"},
        {"a&b=c", "a%26b%3Dc"},
        {"{\"k\":\"v\",\"l\":[1]}", "%7B%22k%22%3A%22v%22%2C%22l%22%3A%5B1%5D%7D"},
        {"keep-._~", "keep-._~"},
        {":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.encoded), UserDevice::encodeForURL(QString::fromUtf8(c.text))) << c.text;

    QTemporaryDir dir;
    QFile os(dir.filePath(QStringLiteral("os-release")));
    ASSERT_TRUE(os.open(QIODevice::WriteOnly));
    // PRETTY_NAME comes first and also ends in NAME, so the reader has to match the whole key: the
    // expected system name is "Debian GNU/Linux", without the "12 (bookworm)". The quotes are not
    // part of the values.
    os.write("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    os.close();
    UserDevice::setVersionFileForTesting(os.fileName());
    UserDevice::setComputerNameForTesting(QStringLiteral("Zoë's Box & co=1"));
    const QString id = UserDevice::getDeviceId();
    // Thirty-two hexadecimal digits and four hyphens make 36 characters, so the identifier has no
    // braces. It is upper case, and a second call must return the same one.
    EXPECT_EQ(36, id.size());
    EXPECT_EQ(id.toUpper(), id);
    EXPECT_EQ(id, UserDevice::getDeviceId());
    // The encoded form is plain ASCII, so Latin-1 loses nothing. Decoding it must give back the
    // exact JSON, including the "&" and "=" of the computer name, which would otherwise split the
    // query they are sent in.
    const QString json = QUrl::fromPercentEncoding(UserDevice::getSerializedUserDevice().toLatin1());
    EXPECT_EQ(QStringLiteral("{\"deviceId\":\"%1\",\"machineName\":\"Zoë's Box & co=1\",\"osName\":\"Debian "
                             "GNU/Linux\",\"osVersion\":\"12\",\"osFamily\":\"desktop\"}")
                  .arg(id),
              json);
    // A new identifier once the setting is gone.
    Platform::Settings::standard().remove(QStringLiteral("tarvik.deviceId"));
    EXPECT_NE(id, UserDevice::getDeviceId());
    // An empty name falls back to "localhost". The null strings after it are a different value:
    // they take the overrides away again before the temporary folder is deleted, so later tests do
    // not use them.
    UserDevice::setComputerNameForTesting(QStringLiteral(""));
    EXPECT_EQ(QStringLiteral("localhost"), UserDevice::getDeviceName());
    UserDevice::setComputerNameForTesting(QString());
    UserDevice::setVersionFileForTesting(QString());
}

// An authenticator over settings of its own, with the proxy lookup and the
// library's proxy setting recorded.
struct Recorder : AuthenticationResponseDelegate {
    // Atomic counters, so that a callback on another thread does not race with the test reading
    // them.
    std::atomic<int> complete{0}, noData{0}, wipe{0}, failures{0};
    std::atomic<int> lastFailure{0};
    void authenticationComplete() override { ++complete; }
    void noDataAccess() override { ++noData; }
    void wipeDevice() override { ++wipe; }
    void authenticationFailure(int32_t code) override
    {
        // The code is stored before the count rises, so whoever sees the new count also sees the
        // code that belongs to it.
        lastFailure = code;
        ++failures;
    }
};

// The order of the members matters: the settings take their path from the folder, so the folder
// must be built first and destroyed last.
struct SettingsFile {
    QTemporaryDir dir;
    Platform::Settings settings{dir.filePath(QStringLiteral("settings.conf"))};
};

TEST(Proxy, NormalisationAndOneCallPerChange)
{
    SettingsFile f;
    Recorder r;
    // The authenticator is given the recorder and the settings by address, so it is declared after
    // them and goes away before them.
    LumoraAuthenticator auth(&r, f.settings);
    std::vector<std::string> calls;
    // A null pointer is how the setter is told to use no proxy; it is recorded as "none".
    auth.setProxySetter([&](const LMRProxyInfo* p) {
        calls.push_back(p ? std::string(p->host) + ":" + std::to_string(p->port) : std::string("none"));
    });
    // The return value tells whether the proxy changed. Of the six calls here, the repeated name
    // and the repeated empty text return false and do not reach the setter, which leaves four
    // recorded entries.
    EXPECT_TRUE(auth.setLumoraApiProxy("proxy.example:3128"));
    EXPECT_EQ("https://proxy.example:3128", auth.currentProxy());
    EXPECT_FALSE(auth.setLumoraApiProxy("proxy.example:3128"));
    // A name without a port gets 1080, as the recorded list shows; a given port is kept, and the
    // scheme is not part of the host.
    EXPECT_TRUE(auth.setLumoraApiProxy("bare.example"));
    EXPECT_TRUE(auth.setLumoraApiProxy("http://p.example:8080"));
    EXPECT_TRUE(auth.setLumoraApiProxy(""));
    EXPECT_FALSE(auth.setLumoraApiProxy(""));
    EXPECT_EQ((std::vector<std::string>{"proxy.example:3128", "bare.example:1080", "p.example:8080", "none"}), calls);
}

TEST(Proxy, ThreeTryRule)
{
    SettingsFile f;
    Recorder r;
    LumoraAuthenticator auth(&r, f.settings);
    std::vector<std::string> proxies;
    auth.setProxySetter([&](const LMRProxyInfo* p) { proxies.push_back(p ? p->host : "none"); });
    // The first try uses the current setting, the second the system's proxy if there is one, and
    // the third goes direct. The sequence stops at the first success, and the third try happens
    // only if a proxy was named. With "sys.example:3128" and the answers 503, 502, 504 all three
    // are made and the last answer, 504, is returned.
    struct Case {
        const char* systemProxy;
        std::vector<int> results;  // what each attempt answers
        int attempts;
        int result;
    } cases[] = {
        {"", {0}, 1, 0},
        {"", {503, 0}, 2, 0},
        {"", {503, 502}, 2, 502},          // no proxy named: no third attempt
        {"sys.example:3128", {503, 502, 0}, 3, 0},
        {"sys.example:3128", {503, 502, 504}, 3, 504},
        {"sys.example:3128", {503, 0}, 2, 0},
    };
    for (const Case& c : cases) {
        // The reset comes before the clearing, because taking away the previous case's proxy may
        // itself call the setter and add an entry.
        auth.setLumoraApiProxy("");
        proxies.clear();
        auth.setProxyResolver([&](const std::string&) { return std::string(c.systemProxy); });
        size_t attempt = 0;
        // at() throws when the authenticator makes more attempts than the case lists, so an extra
        // try cannot pass unnoticed.
        const int result = auth.performLumoraOperation([&] { return c.results.at(attempt++); }, "Call");
        EXPECT_EQ(c.result, result) << c.systemProxy;
        EXPECT_EQ(static_cast<size_t>(c.attempts), attempt) << c.systemProxy;
        if (c.attempts == 3)
            EXPECT_EQ((std::vector<std::string>{"sys.example", "none"}), proxies);
    }
}

// --- The keychain item in gnome-keyring ---

int countItems()
{
    // The schema's name is left out of the match, so items are found by the two attributes alone.
    // The null entry ends the attribute list.
    static const SecretSchema schema = {LMR_BUNDLE_ID,
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    // SECRET_SEARCH_ALL is needed because the search otherwise returns just the first match, and a
    // duplicate item would still count as one.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service", LMR_BUNDLE_ID,
                                               "account", LMR_BUNDLE_ID, nullptr);
    if (error) {
        // An error gives -1, which keeps a failed search apart from an empty result.
        g_error_free(error);
        return -1;
    }
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

// Whether any file under HOME holds the bytes.
QString fileHolding(const QByteArray& bytes)
{
    // Hidden files are included because settings and keyrings usually live in dot folders. The
    // search is for the raw bytes, so an encrypted keyring file does not match. Files that cannot
    // be opened are passed over, and a null string means nothing was found.
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
            return file.fileName();
    }
    return QString();
}

TEST(Keychain, WriteTwiceLeavesOneItemAndDeleteIsQuiet)
{
    if (noSecretService())
        GTEST_SKIP() << "no Secret Service in this run";
    // The first call clears whatever an earlier test left, so the second is certain to meet a
    // missing item.
    EXPECT_EQ(kKeychainSuccess, deletePassword(kService, kService));
    EXPECT_EQ(kKeychainSuccess, deletePassword(kService, kService));  // missing: no error
    QByteArray data;
    EXPECT_EQ(kKeychainItemNotFound, readPassword(kService, kService, data));
    ASSERT_EQ(kKeychainSuccess, writePassword(kService, kService, "first <plist/>", true));
    ASSERT_EQ(kKeychainSuccess, writePassword(kService, kService, "second-secret-bytes-4711", true));
    // The second write must replace the first item, not stand beside it; reading back gives the
    // second value only.
    EXPECT_EQ(1, countItems());
    ASSERT_EQ(kKeychainSuccess, readPassword(kService, kService, data));
    EXPECT_EQ(QByteArray("second-secret-bytes-4711"), data);
    // The stored secret must not appear readable in a file under HOME, the keyring's own file
    // included.
    EXPECT_EQ(QString(), fileHolding("second-secret-bytes-4711"));
    EXPECT_EQ(kKeychainSuccess, deletePassword(kService, kService));
    EXPECT_EQ(0, countItems());
}

TEST(Keychain, PartialItemIsForgotten)
{
    if (noSecretService())
        GTEST_SKIP() << "no Secret Service in this run";
    // The stored item holds a good client identifier and secret but a token archive that is cut
    // off. The item counts only as a whole, so the good parts must be dropped as well, together
    // with the certificate thumbprints kept in the settings.
    SettingsFile f;
    f.settings.setValue(QStringLiteral("serverUri"), QStringLiteral("https://acme.localhost:9"));
    f.settings.setValue(QStringLiteral("tarvik.lmrthumbprintlist"), QStringList{QStringLiteral("AB")});
    QVariantMap map;
    map.insert(QStringLiteral("tarvik.clientId"), QStringLiteral("client"));
    map.insert(QStringLiteral("tarvik.clientSecret"), QStringLiteral("secret"));
    map.insert(QStringLiteral("tarvik.accessToken"), QStringLiteral("22 serialization::archive 18 cut"));
    ASSERT_EQ(kKeychainSuccess, writePassword(kService, kService, Plist::toXml(map), true));
    Recorder r;
    LumoraAuthenticator auth(&r, f.settings);
    // An empty answer means no system proxy, which keeps the test independent of the machine's
    // settings.
    auth.setProxyResolver([](const std::string&) { return std::string(); });
    auth.ensureSetUp();
    EXPECT_FALSE(auth.keychainHasToken());
    EXPECT_EQ(QString(), auth.clientId());
    EXPECT_EQ(QString(), auth.clientSecret());
    EXPECT_EQ(nullptr, auth.heldToken());
    EXPECT_FALSE(f.settings.contains(QStringLiteral("tarvik.lmrthumbprintlist")));
    // The item stays until the next sign-in overwrites it.
    EXPECT_EQ(1, countItems());
    // The item is removed here because the other keychain tests use the same one.
    deletePassword(kService, kService);
}

// Runs alone (its own keyring session): the collection stays locked.
TEST(LockedKeyring, RefusedWithoutAPrompt)
{
    // The lock stays in force for the rest of the session and would make other keychain tests
    // fail, so this one runs only when the variable asks for it.
    if (noSecretService() || qEnvironmentVariableIsEmpty("LMR_LOCK_KEYRING"))
        GTEST_SKIP() << "runs in a keyring session of its own";
    // Written while the keyring is still open, so that the refusals below come from the lock and
    // not from a missing item.
    ASSERT_EQ(kKeychainSuccess, writePassword(kService, kService, "before-the-lock", true));
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error);
    ASSERT_NE(nullptr, service);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(nullptr, collection);
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects were locked; 0 would mean the rest of the test checks an
    // open keyring.
    EXPECT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0);
    // This frees the list alone. The collection and the service are references of their own and
    // are released separately.
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    // Refused at once (no unlock prompt waited for); nothing changes.
    QByteArray data;
    EXPECT_EQ(kKeychainLocked, readPassword(kService, kService, data));
    EXPECT_EQ(kKeychainLocked, writePassword(kService, kService, "after-the-lock", true));
    EXPECT_EQ(kKeychainLocked, deletePassword(kService, kService));
    EXPECT_EQ(QString(), fileHolding("after-the-lock"));
}

TEST(Keychain, NoSecretServiceWritesNothing)
{
    if (!noSecretService())
        GTEST_SKIP() << "runs without a Secret Service";
    // Without a service each call has an error code of its own. Deleting also reports it here,
    // unlike deleting a missing item, which counts as success.
    EXPECT_EQ(kKeychainNotAvailable, writePassword(kService, kService, "secret", true));
    QByteArray data;
    EXPECT_EQ(kKeychainNotAvailable, readPassword(kService, kService, data));
    EXPECT_EQ(kKeychainNotAvailable, deletePassword(kService, kService));
}

// --- The authenticator against the test identity service ---

class Authenticator : public ::testing::Test {
protected:
    // One service is started for the whole suite, so whatever a test changes in it lasts until
    // SetUp or the test itself puts it back.
    static LmrTest::TestIdentityService* service;
    static void SetUpTestSuite()
    {
        service = new LmrTest::TestIdentityService;
        service->start();
    }
    static void TearDownTestSuite()
    {
        service->stop();
        delete service;
        service = nullptr;
    }

    void SetUp() override
    {
        // Puts the shared service back to a known state: no faults, no special users, and an
        // organisation with the data module. The "resources" entry is not reset here, so tests
        // that set it empty it themselves.
        service->clearFaults();
        service->clearIdentityFaults();
        service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "users"}}, "{}");
        service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "availabilities"}}, "{\"DATA\":true}");
        serverUri = QStringLiteral("https://acme.localhost:%1").arg(service->port());
        // Set before the authenticator is made, which works from these settings.
        f.settings.setValue(QStringLiteral("serverUri"), serverUri);
        // The library trusts the service's authority here; the trust
        // rules have tests of their own.
        LMRAPIInitialize();
        LMRSetCACertFile(service->caPemPath().c_str());
        // An item left by an earlier test would let the new authenticator sign in silently instead
        // of starting unregistered.
        if (!noSecretService())
            deletePassword(kService, kService);
        auth = make(r);
    }
    void TearDown() override
    {
        // The authenticator goes first, while the library is still set up for it. The certificate
        // file and the proxy belong to the library, not to the fixture, so they are cleared for
        // the tests that follow.
        auth.reset();
        LMRSetCACertFile(nullptr);
        LMRSetProxyInfo(nullptr);
    }

    // Each authenticator made here shares the fixture's settings and the stored keychain item, so
    // making a second one stands for a restart of the application. The system proxy is switched
    // off and the certificate check accepts everything; the tests that need a proxy set their own
    // resolver.
    std::unique_ptr<LumoraAuthenticator> make(Recorder& recorder)
    {
        std::unique_ptr<LumoraAuthenticator> a(new LumoraAuthenticator(&recorder, f.settings));
        a->setProxyResolver([](const std::string&) { return std::string(); });
        a->setCertificateCheck([](const QString&, bool) { return true; });
        return a;
    }

    // The registration page's redirect, as the web view hands it on.
    void registerDevice(LumoraAuthenticator& a)
    {
        // Fresh codes are minted for each registration. The sign-in runs to its end inside
        // parseRedirectUri, so callers check the recorder right afterwards without waiting.
        const LmrTest::TestIdentityService::Codes codes = service->mint();
        a.parseRedirectUri(QUrl(QString::fromStdString("lumoraapi://oauth2?code=" + codes.code +
                                                       "&activation_code=" + codes.activationCode)));
    }

    // Counts recorded requests by method and path; a negative status, the default, matches every
    // answer.
    int count(const std::string& method, const std::string& path, int status = -1)
    {
        int n = 0;
        for (const LmrTest::RequestRecord& rec : service->requests())
            if (rec.method == method && rec.path() == path && (status < 0 || rec.status == status))
                ++n;
        return n;
    }

    // The fault applies to the given number of requests. Tests pass -1 for one that is to last
    // until clearFaults().
    LmrTest::FaultRule fault(const std::string& method, const std::string& path, int status, int times)
    {
        LmrTest::FaultRule rule;
        rule.method = method;
        rule.path = path;
        rule.status = status;
        rule.times = times;
        return rule;
    }

    SettingsFile f;
    Recorder r;
    QString serverUri;
    std::unique_ptr<LumoraAuthenticator> auth;
};

LmrTest::TestIdentityService* Authenticator::service = nullptr;

const std::string kToken = "/VOZA/API/1.0/oauth2/token";
const std::string kUserInfo = "/VOZA/API/1.0/REST/user/info";
const std::string kStatus = "/VOZA/API/1.0/REST/user/devices/status";

TEST_F(Authenticator, RegistrationThenSilentRestart)
{
    service->clearRequests();
    registerDevice(*auth);
    // Collected only for the assertion's message: it shows how far the registration got.
    std::string seen;
    for (const LmrTest::RequestRecord& rec : service->requests())
        seen += rec.method + " " + rec.path() + " " + std::to_string(rec.status) + "; ";
    ASSERT_EQ(1, r.complete.load()) << "failure " << r.lastFailure.load() << " after " << seen;
    EXPECT_EQ(0, r.failures.load());
    EXPECT_TRUE(auth->keychainHasToken());
    EXPECT_TRUE(auth->validUserSession());
    EXPECT_EQ(QStringLiteral("alice"), auth->userName());
    EXPECT_EQ(QStringLiteral("alice"), f.settings.stringValue(QStringLiteral("username")));
    const QString token = auth->getSessionToken();
    ASSERT_FALSE(token.isEmpty());
    const QByteArray secret = auth->clientSecret().toUtf8();
    // None of the three secrets, session token, client secret and refresh token, may be found in a
    // file under HOME.
    EXPECT_EQ(QString(), fileHolding(token.toUtf8()));
    EXPECT_EQ(QString(), fileHolding(secret));
    EXPECT_EQ(QString(), fileHolding(QByteArray(auth->heldToken()->refresh_token)));

    // The next start: the stored session is still good, nothing else is asked.
    service->clearRequests();
    Recorder r2;
    auto again = make(r2);
    // A null page means the sign-in needed nothing from the user; otherwise the result is the
    // address of the registration page to show.
    const QString page = again->startAuthenticationUsingUri(QString());
    if (noSecretService()) {
        // Kept in memory only: a new run registers again.
        EXPECT_TRUE(page.startsWith(serverUri + QStringLiteral("/VOZA/API/1.0/GET/user/devices/register?user_device=")))
            << page.toStdString();
        EXPECT_EQ(0, r2.complete.load());
        return;
    }
    EXPECT_TRUE(page.isNull()) << page.toStdString();
    EXPECT_EQ(1, r2.complete.load());
    EXPECT_EQ(token, again->getSessionToken());
    // The stored session is checked with a single user info request and reused as it is, so no new
    // token may be requested.
    EXPECT_EQ(0, count("POST", kToken));
    EXPECT_EQ(1, count("GET", kUserInfo, 200));
}

TEST_F(Authenticator, RefusedSessionIsRefreshed)
{
    if (noSecretService())
        GTEST_SKIP() << "needs the stored item";
    registerDevice(*auth);
    ASSERT_EQ(1, r.complete.load());
    const QString oldToken = auth->getSessionToken();
    // The first authenticator is gone before the records are cleared, so the requests counted
    // below come from the restarted one.
    auth.reset();
    service->clearRequests();
    // Two refusals are enough to make the stored session count as refused. The rule is then used
    // up, so the session from the refresh is accepted.
    service->addFault(fault("GET", kUserInfo, 401, 2));
    Recorder r2;
    auto again = make(r2);
    EXPECT_TRUE(again->startAuthenticationUsingUri(QString()).isNull());
    EXPECT_EQ(1, r2.complete.load());
    EXPECT_EQ(1, count("POST", kToken, 200));
    EXPECT_NE(oldToken, again->getSessionToken());
    // The new session was stored.
    Recorder r3;
    // A third start must find the refreshed token in the keychain. Had it been kept in memory
    // only, the tokens would differ.
    auto third = make(r3);
    service->clearFaults();
    EXPECT_TRUE(third->startAuthenticationUsingUri(QString()).isNull());
    EXPECT_EQ(again->getSessionToken(), third->getSessionToken());
}

TEST_F(Authenticator, RefreshRefusedOffersRegistrationTransientKeepsCredentials)
{
    if (noSecretService())
        GTEST_SKIP() << "needs the stored item";
    registerDevice(*auth);
    ASSERT_EQ(1, r.complete.load());
    auth.reset();
    // The thumbprint list serves as a marker: it has to survive a passing failure and vanish when
    // the credentials are forgotten.
    f.settings.setValue(QStringLiteral("tarvik.lmrthumbprintlist"), QStringList{QStringLiteral("AA")});

    // 503: reported, and everything is kept for the retry.
    service->addFault(fault("GET", kUserInfo, 401, -1));
    // The session is refused and its refresh answers 503 for as long as the rules stand, so
    // retries cannot get through.
    service->addFault(fault("POST", kToken, 503, -1));
    Recorder r2;
    auto second = make(r2);
    // Null here does not mean success: the failure went to the recorder, and no registration page
    // is offered for a trouble that may pass.
    EXPECT_TRUE(second->startAuthenticationUsingUri(QString()).isNull());
    EXPECT_EQ(503, r2.lastFailure.load());
    EXPECT_TRUE(second->lastFailureWasTransient());
    EXPECT_FALSE(second->clientSecret().isEmpty());
    EXPECT_NE(nullptr, second->heldToken());
    QByteArray data;
    EXPECT_EQ(kKeychainSuccess, readPassword(kService, kService, data));
    EXPECT_TRUE(f.settings.contains(QStringLiteral("tarvik.lmrthumbprintlist")));
    second.reset();

    // 400: the device status is read, everything goes, the page is offered.
    service->clearFaults();
    // The earlier rules had to be cleared first, or the 503 would still stand beside the 400 set
    // here.
    service->addFault(fault("GET", kUserInfo, 401, -1));
    service->addFault(fault("POST", kToken, 400, -1));
    service->clearRequests();
    Recorder r3;
    auto third = make(r3);
    const QString page = third->startAuthenticationUsingUri(QString());
    EXPECT_TRUE(page.startsWith(serverUri + QStringLiteral("/VOZA/API/1.0/GET/user/devices/register?user_device=")));
    // The query tells the service which product asks and where to send the code; the redirect
    // address is the one registerDevice() imitates.
    EXPECT_TRUE(page.contains(QStringLiteral("&app_product_id=Corvane-LumoraDesktopAgent-1.5&response_type=code"
                                             "&redirect_uri=lumoraapi://oauth2&state=&device_name=")));
    // The page itself is the answer, so no failure is reported. The device is still active at the
    // service, which is why nothing is wiped.
    EXPECT_EQ(0, r3.failures.load());
    EXPECT_EQ(0, r3.wipe.load());
    EXPECT_GE(count("GET", kStatus), 1);
    EXPECT_TRUE(third->clientSecret().isEmpty());
    EXPECT_EQ(nullptr, third->heldToken());
    EXPECT_EQ(kKeychainItemNotFound, readPassword(kService, kService, data));
    EXPECT_FALSE(f.settings.contains(QStringLiteral("tarvik.lmrthumbprintlist")));
}

TEST_F(Authenticator, RevokedDeviceIsWiped)
{
    if (noSecretService())
        GTEST_SKIP() << "needs the stored item";
    // All three statuses meet the same refused session and refused refresh; only what the service
    // says about the device decides between wiping it and offering registration again.
    for (const char* status : {"PENDING_DELETE", "DELETED", "ACTIVE"}) {
        service->clearFaults();
        registerDevice(*auth);
        ASSERT_EQ(1, r.complete.load());
        // The recorder serves all three rounds, so its count is put back for the assertion at the
        // start of the next one.
        r.complete = 0;
        // The status is changed only after the registration, which has to succeed first.
        service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "users"}},
                         std::string("{\"alice\":{\"deviceStatus\":\"") + status + "\"}}");
        service->addFault(fault("GET", kUserInfo, 401, -1));
        service->addFault(fault("POST", kToken, 400, -1));
        service->clearRequests();
        Recorder r2;
        auto next = make(r2);
        const bool revoked = std::string(status) != "ACTIVE";
        // Revoked: wiped, no registration page; else the page.
        EXPECT_EQ(revoked, next->startAuthenticationUsingUri(QString()).isNull()) << status;
        EXPECT_EQ(revoked ? 1 : 0, r2.wipe.load()) << status;
        // PENDING_DELETE leads to a second status request; DELETED and ACTIVE are settled with
        // one.
        EXPECT_EQ(std::string(status) == "PENDING_DELETE" ? 2 : 1, count("GET", kStatus, 200)) << status;
        // The next round registers again, so the device status is reset and a new authenticator
        // takes the place of the one whose credentials are gone.
        service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "users"}}, "{}");
        next.reset();
        auth = make(r);
    }
}

TEST_F(Authenticator, NoDataModuleMeansNoDataAccess)
{
    // Access is refused because DATA is listed as false, although another module is available. The
    // later catalogue does not list DATA at all, and that does not count as a refusal.
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "availabilities"}},
                     "{\"PANOPTRA\":true,\"DATA\":false}");
    registerDevice(*auth);
    EXPECT_EQ(1, r.noData.load());
    EXPECT_EQ(0, r.complete.load());  // the application quits; the engine is not started
    // Other types only: access.
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "availabilities"}}, "{\"PANOPTRA\":false}");
    EXPECT_TRUE(auth->doesUserHaveDataAccess());
}

TEST_F(Authenticator, OneTimeTokens)
{
    registerDevice(*auth);
    ASSERT_EQ(1, r.complete.load());
    // The token is joined with "?" when the address has no query yet and with "&" when it has one.
    const QString plain = auth->getOtaForUri(QStringLiteral("https://acme.localhost/web"));
    EXPECT_TRUE(plain.startsWith(QStringLiteral("https://acme.localhost/web?ota=ota-"))) << plain.toStdString();
    const QString joined = auth->getOtaForUri(QStringLiteral("https://acme.localhost/p?a=1"));
    EXPECT_TRUE(joined.startsWith(QStringLiteral("https://acme.localhost/p?a=1&ota=ota-"))) << joined.toStdString();
    EXPECT_EQ(serverUri + QStringLiteral("/web"), auth->lumoraWebsiteUri());
    auth->invalidateUserSession();
    service->clearRequests();
    // Without a session the address comes back unchanged and the service is not asked; a null
    // address stays null.
    EXPECT_EQ(QStringLiteral("https://x/y"), auth->getOtaForUri(QStringLiteral("https://x/y")));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(auth->getOtaForUri(QString()).isNull());
}

TEST_F(Authenticator, LaunchableResourcesByType)
{
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "resources"}},
                     "[{\"id\":\"r1\",\"name\":\"Desktop\",\"type\":\"PANOPTRA\",\"launchUrl\":"
                     "\"https://vdi.example/d\",\"iconUrl\":\"https://vdi.example/d.png\"},"
                     "{\"id\":\"r2\",\"name\":\"Mail\",\"type\":\"VOZA\",\"launchUrl\":\"https://mail.example\"},"
                     "{\"id\":\"r3\",\"name\":\"No address\",\"type\":\"VOZA\"}]");
    EXPECT_TRUE(auth->getApplications().isEmpty());  // no session yet
    registerDevice(*auth);
    ASSERT_EQ(1, r.complete.load());
    // The result maps each resource's name to its launch address followed by its icon address.
    // Entries of type PANOPTRA appear here and those of type VOZA under getApplications().
    const QMap<QString, QStringList> machines = auth->getPanoptraMachines();
    ASSERT_EQ(1, machines.size());
    EXPECT_EQ((QStringList{QStringLiteral("https://vdi.example/d"), QStringLiteral("https://vdi.example/d.png")}),
              machines.value(QStringLiteral("Desktop")));
    const QMap<QString, QStringList> apps = auth->getApplications();
    ASSERT_EQ(1, apps.size());  // the entry without a launch address is left out
    EXPECT_EQ(QStringLiteral("https://mail.example"), apps.value(QStringLiteral("Mail")).value(0));
    // SetUp does not reset this entry, so it is emptied here for the tests that follow.
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "resources"}}, "[]");
}

// Catches what the menu actions hand to the desktop (the handler's slot).
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public slots:
    // QDesktopServices calls the handler by the name "open", so this has to be a real slot, which
    // is why the class needs Q_OBJECT and the moc include at the end.
    void open(const QUrl& url) { urls << url.toString(); }
};

// Closes every modal alert while a menu action runs (an alert's exec() blocks it).
void closeAlertsUntil(const std::atomic<bool>& done)
{
    // The chain ends at the first run that finds the flag set.
    if (done)
        return;
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
    // Rearms itself every 20 ms. Timers also fire inside the nested event loop of an alert's
    // exec(), so the alert is closed although the caller is blocked. The flag is held by reference
    // and must outlive the last pending timer.
    QTimer::singleShot(20, [&done] { closeAlertsUntil(done); });
}

TEST_F(Authenticator, LaunchMenusFilledFromTheServiceAndOpened)
{
    // The icon addresses carry the test service's own port, so they can be composed only at run
    // time.
    const std::string icons = "https://127.0.0.1:" + std::to_string(service->port()) + "/VOZA/images/";
    // The entries are chosen for their edge cases: a name with an ampersand, a launch address with
    // the file scheme, and an icon address that does not lead to an image.
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "resources"}},
                     "[{\"id\":\"r1\",\"name\":\"Desktop & Co\",\"type\":\"PANOPTRA\",\"launchUrl\":"
                     "\"corvane-panoptra://vdi.example/d1\",\"iconUrl\":\"" + icons + "d1.png\"},"
                     "{\"id\":\"r2\",\"name\":\"Planted\",\"type\":\"PANOPTRA\",\"launchUrl\":\"file:///etc/passwd\"},"
                     "{\"id\":\"r3\",\"name\":\"Mail\",\"type\":\"VOZA\",\"launchUrl\":\"https://mail.example/in?x=1\","
                     "\"iconUrl\":\"" + icons + "missing.txt\"}]");
    registerDevice(*auth);
    ASSERT_EQ(1, r.complete.load());
    // The icons come from the service, whose authority the system trusts here.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // This changes the default for the whole process and has to happen before the icons are
    // fetched.
    tls.addCaCertificates(QString::fromStdString(service->caPemPath()));
    QSslConfiguration::setDefaultConfiguration(tls);

    // The client's folder exists from the start (the scheme lookup then
    // sees a client installed later at once).
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    QDir().mkpath(data + QStringLiteral("/applications"));
    Platform::Settings::standard().setValue(QStringLiteral("showPanoptraMenu"), true);
    AppController& c = AppController::theController();
    c.setUpStatusItem();
    // The controller borrows the fixture's authenticator. The pointer is set back to null at the
    // end of the test, before TearDown destroys the object.
    c.setResourceAuthenticatorForTesting(auth.get());
    QAction* machines = c.menuItemWithTag(2);
    QAction* applications = c.menuItemWithTag(3);
    ASSERT_TRUE(machines && machines->menu() && applications && applications->menu());
    machines->setVisible(true);  // shown with the setting (a hidden item is never enabled)
    applications->setVisible(true);
    // Fetched on a thread of their own (the sign-in thread in the application).
    std::thread([&c] {
        c.getApplications();
        c.getPanoptraMachines();
    }).join();
    // Writes each entry as its shown text and its data. A menu takes a single "&" for a shortcut
    // mark, so the text has it doubled, while the data keeps the plain name.
    auto titles = [](QAction* item) {
        QStringList t;
        for (QAction* a : item->menu()->actions())
            t << a->text() + QStringLiteral("=") + a->data().toString();
        return t.join(QStringLiteral(", ")).toStdString();
    };
    // Joining the thread only ends the fetching; the menus are filled from the event loop, so the
    // test has to let it run.
    UiTest::waitUntil([&] { return machines->menu()->actions().size() == 2 && applications->menu()->actions().size() == 1; },
                      20, [&] { return titles(machines) + " | " + titles(applications); });
    EXPECT_EQ("Desktop && Co=Desktop & Co, Planted=Planted", titles(machines));
    EXPECT_EQ("Mail=Mail", titles(applications));
    EXPECT_TRUE(machines->isEnabled() && applications->isEnabled());
    QAction* desktop = machines->menu()->actions().value(0);
    // The icon is loaded after the entry appears, hence a wait of its own.
    UiTest::waitUntil([&] { return !desktop->icon().isNull(); }, 20, [] { return std::string("no icon"); });
    EXPECT_EQ(QSize(48, 48), desktop->icon().availableSizes().value(0));
    // An icon that must not appear cannot be waited for, so the test allows a fixed time before
    // checking.
    UiTest::spin(200);
    EXPECT_TRUE(applications->menu()->actions().value(0)->icon().isNull());  // not an image: none

    // No remote-desktop client: the alert, nothing opened.
    UrlCatcher catcher;
    // With these handlers nothing really opens on the desktop. The file scheme is caught too, so
    // that the planted address would be noticed if it got through.
    QDesktopServices::setUrlHandler(QStringLiteral("corvane-panoptra"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QSignalSpy alerts(&c, &AppController::alertShown);
    std::atomic<bool> done{false};
    ASSERT_FALSE(AppController::panoptraInstalled());
    // Must be started before the trigger, which does not return until the alert is closed.
    closeAlertsUntil(done);
    desktop->trigger();
    UiTest::waitUntil([&] { return alerts.size() == 1; }, 20, [] { return std::string("no alert"); });
    done = true;
    ASSERT_EQ(1, alerts.size());
    EXPECT_EQ(QStringLiteral("Corvane Panoptra is not installed."), alerts.at(0).at(0).toString());
    EXPECT_EQ(QStringLiteral("Corvane Panoptra is required to access computers through Lumora Fennix."),
              alerts.at(0).at(1).toString());
    EXPECT_TRUE(catcher.urls.isEmpty());

    // A client registered for the scheme: the address with a one-time token.
    QFile desktopFile(data + QStringLiteral("/applications/lmr-test-panoptra.desktop"));
    ASSERT_TRUE(desktopFile.open(QIODevice::WriteOnly));
    // The desktop entry announces the scheme and the list written next makes it the default. Its
    // command does nothing, should it ever be started.
    desktopFile.write("[Desktop Entry]\nType=Application\nName=Test client\nExec=/bin/true %u\n"
                      "MimeType=x-scheme-handler/corvane-panoptra;\n");
    desktopFile.close();
    QDir().mkpath(qEnvironmentVariable("XDG_CONFIG_HOME"));
    QFile mimeapps(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"));
    ASSERT_TRUE(mimeapps.open(QIODevice::WriteOnly));
    mimeapps.write("[Default Applications]\nx-scheme-handler/corvane-panoptra=lmr-test-panoptra.desktop\n");
    mimeapps.close();
    // The same process must notice the new client without a restart.
    ASSERT_TRUE(AppController::panoptraInstalled());
    desktop->trigger();
    applications->menu()->actions().value(0)->trigger();
    UiTest::waitUntil([&] { return catcher.urls.size() >= 2; }, 20,
                      [&] { return catcher.urls.join(QStringLiteral(" ")).toStdString(); });
    // The two addresses may arrive in either order. Sorted, "corvane-panoptra" comes before
    // "https", which fixes the places checked below.
    catcher.urls.sort();
    EXPECT_THAT(catcher.urls.value(0).toStdString(), ::testing::StartsWith("corvane-panoptra://vdi.example/d1?ota=ota-"));
    EXPECT_THAT(catcher.urls.value(1).toStdString(), ::testing::StartsWith("https://mail.example/in?x=1&ota=ota-"));
    // A launch address the service should not send is never opened.
    machines->menu()->actions().value(1)->trigger();
    // Nothing is expected to happen, so the count is checked after a fixed time: still the two
    // addresses from before.
    UiTest::spin(500);
    EXPECT_EQ(2, catcher.urls.size()) << catcher.urls.join(QStringLiteral(" ")).toStdString();

    // Nothing (or a failing service): the submenu emptied and disabled.
    service->addFault(fault("GET", "/VOZA/API/1.0/REST/user/resources/launcher", 500, -1));
    // The fault has no limit, so repeated tries fail as well. A failed fetch must clear the
    // entries of the earlier one instead of leaving them to be clicked.
    std::thread([&c] { c.getApplications(); }).join();
    UiTest::waitUntil([&] { return !applications->isEnabled(); }, 20, [&] { return titles(applications); });
    EXPECT_TRUE(applications->menu()->actions().isEmpty());
    service->clearFaults();
    // The same result reached directly: an empty list for tag 2, the remote desktops.
    c.setLaunchableResources(2, {});
    EXPECT_FALSE(machines->isEnabled());
    EXPECT_TRUE(machines->menu()->actions().isEmpty());
    // The catcher is a local object, so the handlers must be taken away before it is destroyed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("corvane-panoptra"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    c.setResourceAuthenticatorForTesting(nullptr);
    service->command("identity-catalogue-set", {{"org", "acme"}, {"key", "resources"}}, "[]");
}

TEST_F(Authenticator, FailingTryGoesThroughTheSystemProxyThenDirect)
{
    // A proxy at a loopback port nobody listens on.
    QTcpServer closed;
    // The system picks a free port. Closing the server straight away leaves a port number where
    // connections are refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    qputenv("https_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
    // Exceptions set in the environment could exempt the local address and keep the proxy from
    // being used.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    // Replaces the empty resolver from make() with the real lookup, which reads the variable set
    // above.
    auth->setProxyResolver(&Sync::Connection::ResolveProxy);
    // One 503 only. The first, direct try uses it up, the second goes to the dead proxy and never
    // reaches the service, and the third goes direct again and gets 200. The service therefore
    // sees two requests, and no proxy is left set at the end.
    service->addFault(fault("POST", "/VOZA/API/1.0/REST/oauth2/activate", 503, 1));
    service->clearRequests();
    registerDevice(*auth);
    qunsetenv("https_proxy");
    EXPECT_EQ(1, r.complete.load()) << "failure " << r.lastFailure.load();
    EXPECT_EQ(1, count("POST", "/VOZA/API/1.0/REST/oauth2/activate", 503));
    EXPECT_EQ(1, count("POST", "/VOZA/API/1.0/REST/oauth2/activate", 200));
    EXPECT_EQ(std::string(), auth->currentProxy());
}

TEST_F(Authenticator, NoServerAddress)
{
    // The authenticator already exists, so the missing address must be noticed when the sign-in
    // starts, not when the object is made.
    f.settings.remove(QStringLiteral("serverUri"));
    EXPECT_TRUE(auth->startAuthenticationUsingUri(QString()).isNull());
    EXPECT_EQ(kNoServerAddress, r.lastFailure.load());
    auth->parseRedirectUri(QUrl(QStringLiteral("https://acme.localhost/?code=1")));  // another scheme: ignored
    // Still the single failure from the missing address: an ignored redirect is not reported as
    // one.
    EXPECT_EQ(1, r.failures.load());
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)

#include "signin_test.moc"
