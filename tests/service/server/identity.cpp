// The test identity service (see identity.h). Strict about what clients
// send (Accept, Content-Type, Authorization, one-time codes), signs its
// session replies, and injects the faults tests ask for per path.
#include "tests/service/server/identity.h"

#include "tests/service/server/catalogue.h"

#include <fnmatch.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace LmrTest {

namespace {

// Returns two lower-case hex digits per byte: the default 16 bytes give 32 characters, 6 give 12.
// Hex needs no escaping in a URL, cookie, header or JSON text.
std::string randomText(size_t bytes = 16)
{
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return hexString(b.data(), b.size());
}

std::string base64(const std::string& in)
{
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then a NUL, which the +
    // 1 makes room for. Four input bytes need 4 * 2 + 1 = 9; the call returns 8, and resize drops
    // the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool unbase64(const std::string& in, std::string& out)
{
    // Refusing empty text also keeps the two look-backs from the end below in range.
    if (in.empty() || in.size() % 4 != 0)
        return false;
    out.assign(in.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing = takes one off: "TQ=="
    // decodes to 3 bytes, of which 1 is data.
    size_t len = static_cast<size_t>(n);
    if (in[in.size() - 1] == '=')
        --len;
    if (in[in.size() - 2] == '=')
        --len;
    out.resize(len);
    return true;
}

// Token expiry times are stored and compared on this wall-clock scale, so a change of the system
// clock moves them.
uint64_t nowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Drops the port and lowers the case, so "Acme.localhost:8443" gives "acme.localhost" and can be
// compared with plain ==. A missing header gives "", which matches no organisation.
std::string hostOf(const Request& r)
{
    std::string h = r.header("Host");
    const size_t colon = h.rfind(':');
    if (colon != std::string::npos)
        h = h.substr(0, colon);
    for (char& c : h)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return h;
}

Response json(int status, const std::string& body)
{
    Response r;
    r.status = status;
    r.set("Content-Type", "application/json");
    r.body = body;
    return r;
}

Response error(int status, const std::string& message)
{
    return json(status, "{\"error\":\"" + jsonEscape(message) + "\"}");
}

// Only the value is escaped, so `name` has to be a plain literal.
std::string jstr(const char* name, const std::string& value)
{
    return std::string("\"") + name + "\":\"" + jsonEscape(value) + "\"";
}

}  // namespace

namespace {
// The signing key and its certificate, made on first use (key generation is
// slow, and most test services never sign anybody in) and kept for the process.
struct SigningMaterial {
    // Kept for the life of the process, since signatureHex needs it for each signature. The
    // certificate holds its own reference, so freeing that below leaves the key usable.
    EVP_PKEY* key = nullptr;
    std::string certPem;
    SigningMaterial()
    {
        key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        // X.509 versions count from zero, so 2 means v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        // Both limits are seconds from now: an hour back, which tolerates a client clock slightly
        // behind, and 365 days ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Lumora test signing"), -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-signed. X509_sign
        // has to stay last, as it covers the fields as they are at that moment.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // `data` points into the BIO's own buffer, so the text must be copied before BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        certPem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
        X509_free(cert);
    }
};
const SigningMaterial& signingMaterial()
{
    // C++ runs this constructor once even when threads arrive together, so certificatePem can come
    // here without the State mutex.
    static SigningMaterial m;
    return m;
}
}  // namespace

// Holds what the service remembers, guarded by one mutex. Identity's methods lock it before they
// touch a member; State's own methods expect it held and do not lock. A browser sign-in moves
// through hopCookies, tickets1 and tickets2 to sessions. An API client goes from otas to clients,
// then through codes to accessTokens and refreshTokens.
struct Identity::State {
    mutable std::mutex mutex;
    // Goes into the URLs that base builds, so setPort has to run before any link is handed out.
    unsigned short port = 0;
    // The certificate-fault hosts of the listener are organisations too, so
    // that a client reaches them the way it reaches any other.
    std::set<std::string> orgs{"acme", "beta", "unknown-ca", "expired", "wrong-name", "switched", "switched-name"};

    struct SessionInfo {
        std::string org, user, clientId;
    };
    std::map<std::string, SessionInfo> sessions;  // session token -> who
    struct Pending {
        std::string org, user, cookie;
    };
    // An entry stays until the landing login succeeds, while the tickets in the next two maps are
    // erased on first use.
    std::map<std::string, Pending> hopCookies;   // first-hop cookie -> sign-in
    std::map<std::string, std::string> tickets1;  // identity-provider ticket -> cookie
    std::map<std::string, std::string> tickets2;  // landing ticket -> cookie
    std::string loginStyle = "onload";            // onload, getElementById, jquery, textarea

    std::set<std::string> otas;  // unused one-time activation tokens
    struct Client {
        std::string secret;
    };
    std::map<std::string, Client> clients;
    struct Code {
        std::string org, redirectUri, user;
    };
    std::map<std::string, Code> codes;  // unused authorization codes
    struct Token {
        std::string org, user, clientId, scope;
        // Absolute time; the token counts as expired from this very millisecond on.
        uint64_t expiresAtMs;
    };
    std::map<std::string, Token> accessTokens;
    std::map<std::string, Token> refreshTokens;
    // Both lifetimes are in seconds and apply to tokens minted from then on; tokens already out
    // keep their expiry. A lifetime of 0 gives a token that is expired at once.
    long accessLifetime = 3600;
    long refreshLifetime = 86400;
    std::string oauth2Config = "{}";
    std::vector<std::string> devices;  // device JSON bodies registered

    struct Fault {
        std::string kind, path;
        // Uses left: negative means no limit, 0 means spent. A spent rule stays in the list until
        // identity-clear-faults.
        int times;
    };
    std::vector<Fault> faults;
    std::unique_ptr<Catalogue> catalogue;

    std::string base(const std::string& host) const { return "https://" + host + ":" + std::to_string(port); }

    bool takeFault(const std::string& kind, const std::string& path)
    {
        for (auto& f : faults)
            if (f.kind == kind && f.times != 0 && ::fnmatch(f.path.c_str(), path.c_str(), 0) == 0) {
                if (f.times > 0)
                    --f.times;
                return true;
            }
        return false;
    }
    // Matches like takeFault but does not count down, for faults that must meet each repeat of a
    // request. Unless takeFault also uses the same kind, a rule with positive `times` lasts until
    // the faults are cleared.
    bool hasFault(const std::string& kind, const std::string& path) const
    {
        for (const auto& f : faults)
            if (f.kind == kind && f.times != 0 && ::fnmatch(f.path.c_str(), path.c_str(), 0) == 0)
                return true;
        return false;
    }

    std::string signatureHex(const std::string& body) const
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t n = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, signingMaterial().key);
        // With a null buffer the call only reports the size needed; the second call signs and sets
        // n to the length written. A 2048-bit key gives 256 bytes, so 512 hex digits.
        EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        std::vector<unsigned char> sig(n);
        EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        EVP_MD_CTX_free(md);
        return hexString(sig.data(), n);
    }

    /// A session reply carries its signature unless a fault says otherwise.
    Response signedReply(Response r, const std::string& path)
    {
        // An empty body has nothing to sign, and testing it first keeps such a reply from using up
        // a sig-omit turn.
        if (r.body.empty() || takeFault("sig-omit", path))
            return r;
        // The signature covers the body byte for byte, so callers must finish the body before they
        // come here.
        std::string sig = signatureHex(r.body);
        // Tampering swaps the first digit and keeps the text well formed, so only the verification
        // fails. sig-odd drops that digit and leaves 511, not a whole number of bytes. When both
        // rules match, sig-tamper wins and the sig-odd turn is kept.
        if (takeFault("sig-tamper", path))
            sig[0] = sig[0] == '0' ? '1' : '0';
        else if (takeFault("sig-odd", path))
            sig = sig.substr(1);
        r.set("Content-Signature", "signature=" + sig + " algorithm=SHA1withRSA");
        return r;
    }

    Response sessionReply(const std::string& org, const std::string& user, const std::string& clientId,
                          const std::string& path)
    {
        // Each call files a fresh token, even for a user already signed in, and the client sends
        // it back after "LMR " in Authorization. Sessions carry no expiry; auth/logout ends them.
        const std::string token = randomText();
        sessions[token] = SessionInfo{org, user, clientId};
        // `admin` is a bare JSON boolean that rests on the user name alone; the catalogue branch
        // of handle sets its caller flag by the same test.
        const std::string body = "{" + jstr("id", "u-" + user) + "," + jstr("firstName", user) + "," +
                                 jstr("lastName", "Tester") + "," + jstr("sessionToken", token) +
                                 ",\"admin\":" + (user == "admin" ? "true" : "false") + "}";
        return signedReply(json(200, body), path);
    }

    std::string tokenReply(const std::string& org, const std::string& user, const std::string& clientId,
                           const std::string& scope)
    {
        const std::string access = randomText(), refresh = randomText();
        // One clock reading dates both tokens. Lifetimes are seconds and expiries milliseconds, so
        // 3600 adds 3,600,000, while the reply states plain seconds.
        const uint64_t now = nowMs();
        accessTokens[access] = Token{org, user, clientId, scope, now + static_cast<uint64_t>(accessLifetime) * 1000};
        refreshTokens[refresh] =
            Token{org, user, clientId, scope, now + static_cast<uint64_t>(refreshLifetime) * 1000};
        return "{" + jstr("access_token", access) + "," + jstr("token_type", "Bearer") +
               ",\"expires_in\":" + std::to_string(accessLifetime) + "," + jstr("scope", scope) + "," +
               jstr("refresh_token", refresh) + ",\"refresh_token_expires_in\":" + std::to_string(refreshLifetime) +
               "}";
    }

    /// A page that posts its one form by itself, in the configured style.
    std::string autoPostPage(const std::string& action, const std::string& name, const std::string& value) const
    {
        const std::string style = loginStyle;
        std::string field = "<input type=\"hidden\" name=\"" + name + "\" value=\"" + xmlEscape(value) + "\"/>";
        if (style == "textarea")
            field = "<textarea name=\"" + name + "\">" + xmlEscape(value) + "</textarea>";
        std::string page = "<!DOCTYPE html><html><head><title>Signing in</title></head>";
        // Two styles submit from the body's onload. The other two use a script placed after the
        // form, which has to exist when it is looked up by its id. An unknown style would leave a
        // page that does not submit itself.
        page += style == "onload" || style == "textarea" ? "<body onload=\"document.forms[0].submit()\">" : "<body>";
        page += "<form id=\"relay\" method=\"post\" action=\"" + xmlEscape(action) + "\">" + field +
                "<noscript><input type=\"submit\" value=\"Continue\"/></noscript></form>";
        if (style == "getElementById")
            page += "<script>document.getElementById('relay').submit();</script>";
        else if (style == "jquery")
            page += "<script>$(document).ready(function(){ $('#relay').submit(); });</script>";
        return page + "</body></html>";
    }

    std::string mintActivation(const std::string& org)
    {
        // The code is base64 of a JSON object holding a one-time token and the organisation's root
        // URL; oauth2/activate decodes it and looks up `ota`.
        const std::string ota = randomText();
        otas.insert(ota);
        return base64("{" + jstr("ota", ota) + "," + jstr("url", base(org + ".localhost") + "/") + "}");
    }
    std::string mintCode(const std::string& org, const std::string& redirectUri, const std::string& user)
    {
        const std::string code = randomText();
        // The token endpoint accepts the code only for this organisation and with this same
        // redirect URI.
        codes[code] = Code{org, redirectUri, user};
        return code;
    }
};

Identity::Identity(const std::string& stateDir) : s_(new State)
{
    s_->catalogue.reset(new Catalogue(stateDir));
}

Identity::~Identity() = default;

void Identity::setPort(unsigned short port)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->port = port;
}

std::string Identity::certificatePem() const { return signingMaterial().certPem; }

// Reads the request alone and so takes no lock. Organisation hosts are recognised by path prefix,
// while the two special hosts belong here with any path.
bool Identity::handles(const Request& r) const
{
    const std::string host = hostOf(r);
    return r.path.compare(0, 6, "/VOZA/") == 0 || r.path.compare(0, 5, "/idp/") == 0 || host == "idp.localhost" ||
           host == "other.localhost";
}

// Accepts a live token of any organisation; sessionOf in handle is stricter and also compares the
// organisation with the host's.
bool Identity::validSessionToken(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->sessions.count(token) != 0;
}

// Holds the lock for the whole request, so finding a one-time ticket and erasing it is one step
// and pointers into the maps stay valid. Branches run in a fixed order: faults, images, identity
// provider, organisation host, browser pages, the Accept rule, then the API. Moving a branch
// changes which of these checks apply to it.
Response Identity::handle(const Request& r)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    State& s = *s_;
    const std::string host = hostOf(r);
    const std::string& path = r.path;
    const Params form = parseQuery(r.method == "POST" ? r.body : std::string());
    const Params query = parseQuery(r.query);

    // Stands before the faults, so a redirect-other rule for "*" ends here instead of redirecting
    // again.
    if (host == "other.localhost")
        return json(200, "{\"host\":\"other\"}");

    // Faults that replace the answer.
    if (s.takeFault("redirect-http", path)) {
        Response res;
        res.status = 302;
        // Same port, but plain http and a bare address; the query is dropped, whereas
        // redirect-other keeps it through r.target.
        res.set("Location", "http://127.0.0.1:" + std::to_string(s.port) + path);
        return res;
    }
    if (s.takeFault("redirect-other", path)) {
        Response res;
        res.status = 302;
        res.set("Location", s.base("other.localhost") + r.target);
        return res;
    }
    // Not counted down, because the request that follows the redirect has to meet it again.
    if (s.hasFault("redirect-loop", path)) {
        Response res;
        res.status = 302;
        res.set("Location", s.base(host) + r.target);
        return res;
    }
    // The target is answered further down with an empty object. This rule is tried on the target
    // too, so an unlimited "*" rule redirects without end; a narrower path or a `times` of 1 lets
    // the client arrive.
    if (s.takeFault("off-path", path)) {
        Response res;
        res.status = 302;
        res.set("Location", s.base(host) + "/VOZA/elsewhere");
        return res;
    }
    // The form points back at this same path and the rule is not counted down, so submitting it
    // brings the same page again.
    if (s.hasFault("self-post", path)) {
        Response res;
        res.set("Content-Type", "text/html");
        res.body = "<html><body onload=\"document.forms[0].submit()\"><form action=\"" + s.base(host) + path +
                   "\"><input type=\"hidden\" name=\"again\" value=\"1\"/></form></body></html>";
        return res;
    }
    // Status 200 with HTML and no signature, where an API client expects JSON: the status alone
    // does not reveal the fault.
    if (s.takeFault("html-200", path)) {
        Response res;
        res.set("Content-Type", "text/html");
        res.body = "<html><body><h1>Welcome to the network</h1></body></html>";
        return res;
    }
    if (s.takeFault("negotiate", path)) {
        Response res;
        res.status = 401;
        res.set("WWW-Authenticate", "Negotiate");
        return res;
    }
    if (path == "/VOZA/elsewhere")
        return json(200, "{}");
    // Icons of launchable resources and user pictures: one small PNG for
    // any name, so a catalogue entry's iconUrl can point here.
    if (r.method == "GET" && path.compare(0, 13, "/VOZA/images/") == 0 && path.size() > 17 &&
        path.compare(path.size() - 4, 4, ".png") == 0) {
        static const char png[] =
            "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10"
            "\x08\x02\x00\x00\x00\x90\x91\x68\x36\x00\x00\x00\x16\x49\x44\x41\x54\x78\xda\x63\x50\x68\xb8"
            "\x40\x12\x62\x18\xd5\x30\xaa\x61\xf8\x6a\x00\x00\xf3\xfe\x70\x10\x2d\x0a\x64\xb0\x00\x00\x00\x00"
            "\x49\x45\x4e\x44\xae\x42\x60\x82";
        Response res;
        res.set("Content-Type", "image/png");
        // The data contains zero bytes, so its length comes from the array, less the literal's
        // closing NUL; a C-string assign would stop at the first zero.
        res.body.assign(png, sizeof png - 1);
        return res;
    }

    // The identity provider.
    if (host == "idp.localhost") {
        if (path == "/idp/sso") {
            // A missing `hop` is looked up as "", which no sign-in is filed under, so it ends in
            // the same 400 as an unknown one.
            auto it = s.hopCookies.find(query.count("hop") ? query.at("hop") : "");
            if (it == s.hopCookies.end())
                return error(400, "unknown sign-in");
            // The added +, / and = test the client's form encoding: a + posted raw is read as a
            // space by parseQuery, and the relay then finds no such ticket.
            const std::string ticket = "t+" + randomText() + "/=";
            s.tickets1[ticket] = it->first;
            Response res;
            res.set("Content-Type", "text/html");
            res.body = s.autoPostPage(s.base("idp.localhost") + "/idp/relay", "SAMLResponse", ticket);
            return res;
        }
        if (path == "/idp/relay" && r.method == "POST") {
            auto it = s.tickets1.find(form.count("SAMLResponse") ? form.at("SAMLResponse") : "");
            if (it == s.tickets1.end())
                return error(400, "unknown identity-provider ticket");
            // The cookie text is copied out before erase invalidates the iterator. The spent
            // ticket is exchanged for a landing ticket, which the page posts to the organisation's
            // host, where the browser holds the lmrhop cookie.
            const std::string cookie = it->second;
            s.tickets1.erase(it);
            const std::string ticket = randomText();
            s.tickets2[ticket] = cookie;
            const std::string org = s.hopCookies.count(cookie) ? s.hopCookies[cookie].org : "acme";
            Response res;
            res.set("Content-Type", "text/html");
            res.body = s.autoPostPage(s.base(org + ".localhost") + "/VOZA/API/1.0/REST/auth/login", "ticket", ticket);
            return res;
        }
        return error(404, "no such identity-provider page");
    }

    // Organisation hosts.
    const size_t dot = host.find('.');
    const std::string org = dot == std::string::npos ? std::string() : host.substr(0, dot);
    // "acme.localhost" splits at its first dot into "acme" and ".localhost"; "a.b.localhost"
    // leaves ".b.localhost" and gets 404. The npos test has to come first, as substr would throw
    // on it.
    if (dot == std::string::npos || host.substr(dot) != ".localhost" ||
        (!s.orgs.count(org) && !s.catalogue->hasOrganisation(org)))
        return error(404, "no such organisation: " + host);

    if (path == "/VOZA/auth/login") {
        // The user named by "u" signs in (in place of Kerberos).
        const std::string user = query.count("u") ? query.at("u") : "alice";
        // The same random value goes out as a cookie for this host and as `hop` in the link. The
        // landing login compares the cookie with the value its ticket leads to, which ties the
        // login to the browser that began here.
        const std::string cookie = randomText();
        s.hopCookies[cookie] = State::Pending{org, user, cookie};
        Response res;
        res.status = 302;
        res.set("Set-Cookie", "lmrhop=" + cookie + "; Path=/; Secure; HttpOnly");
        res.set("Location", s.base("idp.localhost") + "/idp/sso?hop=" + cookie);
        return res;
    }
    if (path == "/VOZA/auth/register") {
        // The device-registration page: its redirect carries both codes.
        const std::string user = query.count("u") ? query.at("u") : "alice";
        Response res;
        res.status = 302;
        res.set("Location", "lumoraapi://oauth2?code=" + s.mintCode(org, "lumoraapi://oauth2", user) +
                                "&activation_code=" + s.mintActivation(org));
        return res;
    }

    if (path == "/VOZA/API/1.0/GET/user/devices/register") {
        // The device-registration page a desktop client shows: it needs the
        // code flow with the client's redirect; the device it names is
        // kept. Its one button (the whole page) goes on to the redirect.
        if (!query.count("user_device") || query.at("user_device").empty() || !query.count("device_name") ||
            (query.count("response_type") ? query.at("response_type") : "") != "code" ||
            (query.count("redirect_uri") ? query.at("redirect_uri") : "") != "lumoraapi://oauth2")
            return error(400, "user_device, device_name, response_type=code and redirect_uri are required");
        // Stored as sent; identity-devices later puts it unquoted into a JSON array, so the value
        // needs to be JSON itself.
        s.devices.push_back(query.at("user_device"));
        const std::string user = query.count("u") ? query.at("u") : "alice";
        Response res;
        res.set("Content-Type", "text/html; charset=utf-8");
        // The relative action stays on this organisation's host and passes `u` on, so the button
        // reaches the /VOZA/auth/register branch above for the same user.
        res.body = "<!DOCTYPE html><html><head><title>Register this device</title></head>"
                   "<body style=\"margin:0\"><form method=\"get\" action=\"/VOZA/auth/register\">"
                   "<input type=\"hidden\" name=\"u\" value=\"" + xmlEscape(user) + "\"/>"
                   "<button id=\"register\" type=\"submit\" style=\"position:fixed;left:0;top:0;width:100%;"
                   "height:100%;font-size:28px\">Register " + xmlEscape(query.at("device_name")) +
                   " with " + xmlEscape(org) + "</button></form></body></html>";
        return res;
    }

    const std::string accept = r.header("Accept");
    if (accept.find("application/json") == std::string::npos)
        return error(406, "Accept: application/json required");
    const std::string auth = r.header("Authorization");
    const std::string contentType = r.header("Content-Type");
    // Prefix tests, so "application/json; charset=utf-8" counts too. 16 and 33 are the lengths of
    // the two names and must change with them.
    const bool jsonBody = contentType.compare(0, 16, "application/json") == 0;
    const bool formBody = contentType.compare(0, 33, "application/x-www-form-urlencoded") == 0;
    // Finds the session behind "LMR <token>", or null; a token of another organisation counts as
    // none. The pointer leads into s.sessions and holds until that entry is erased.
    auto sessionOf = [&]() -> const State::SessionInfo* {
        if (auth.compare(0, 4, "LMR ") != 0)
            return nullptr;
        auto it = s.sessions.find(auth.substr(4));
        return it == s.sessions.end() || it->second.org != org ? nullptr : &it->second;
    };
    // Works like sessionOf for "Bearer <token>" and checks the expiry as well. Expired entries
    // stay in the map and are merely refused.
    auto bearer = [&]() -> const State::Token* {
        if (auth.compare(0, 7, "Bearer ") != 0)
            return nullptr;
        auto it = s.accessTokens.find(auth.substr(7));
        if (it == s.accessTokens.end() || it->second.org != org || it->second.expiresAtMs <= nowMs())
            return nullptr;
        return &it->second;
    };
    const std::string rest = "/VOZA/API/1.0/REST/";

    if (path.compare(0, rest.size(), rest) == 0 && Catalogue::handles(path.substr(rest.size()))) {
        // A missing session is not refused here; the catalogue is called with a null caller
        // instead.
        const State::SessionInfo* who = sessionOf();
        Catalogue::Caller caller;
        if (who) {
            caller.user = who->user;
            caller.admin = who->user == "admin";
        }
        // The callback lets the catalogue draw on the same fault rules. It goes straight to State
        // because the mutex is already held and must not be locked again.
        Response res = s.catalogue->handle(r, org, who ? &caller : nullptr, s.base(host),
                                           [&s](const std::string& kind, const std::string& p) {
                                               return s.takeFault(kind, p);
                                           });
        // Any reply with a body is signed, error replies included.
        return s.signedReply(std::move(res), path);
    }

    if (path == rest + "system/info" && r.method == "GET")
        return json(200, "{" + jstr("buildVersion", "test-1.0.0") + "," + jstr("serverTime", std::to_string(nowMs())) + "}");
    // Hands out the certificate that verifies Content-Signature, without asking for a session.
    if (path == rest + "auth/cert" && r.method == "GET") {
        Response res;
        res.set("Content-Type", "application/x-pem-file");
        res.body = signingMaterial().certPem;
        return res;
    }
    if (path == rest + "auth/login" && r.method == "POST") {
        auto it = s.tickets2.find(form.count("ticket") ? form.at("ticket") : "");
        if (it == s.tickets2.end())
            return error(400, "unknown landing ticket");
        // The ticket is spent before the cookie is checked, so an attempt without the cookie
        // cannot be repeated with it. The sign-in stays in hopCookies until a login passes that
        // check.
        const std::string cookie = it->second;
        s.tickets2.erase(it);
        // The first hop's cookie must have come back.
        if (r.header("Cookie").find("lmrhop=" + cookie) == std::string::npos)
            return error(401, "the sign-in cookie is missing");
        State::Pending p = s.hopCookies[cookie];
        s.hopCookies.erase(cookie);
        // Organisation and user come from the first hop; this form adds only `client`.
        return s.sessionReply(p.org, p.user, form.count("client") ? form.at("client") : "", path);
    }
    if (path == rest + "oauth2/activate" && r.method == "POST") {
        std::string decoded;
        // Bad base64, bad JSON, and an `ota` that is missing or no string all end as "", which
        // otas does not hold, so they share one 400. cJSON_IsString accepts null, and the text is
        // copied before cJSON_Delete frees it.
        cJSON* code = unbase64(r.body, decoded) ? cJSON_Parse(decoded.c_str()) : nullptr;
        const cJSON* ota = code ? cJSON_GetObjectItem(code, "ota") : nullptr;
        const std::string otaText = cJSON_IsString(ota) ? ota->valuestring : "";
        cJSON_Delete(code);
        if (!s.otas.count(otaText))
            return error(400, "unknown or used activation code");
        s.otas.erase(otaText);
        // The client has to send this pair back as Basic authentication at the token endpoint.
        const std::string id = "client-" + randomText(6), secret = randomText();
        s.clients[id] = State::Client{secret};
        return json(200, "{" + jstr("client_id", id) + "," + jstr("client_secret", secret) + "}");
    }
    if (path == "/VOZA/API/1.0/oauth2/token" && r.method == "POST") {
        if (!formBody)
            return error(415, "form body required");
        std::string pair, id, secret;
        // The prefix test guards substr(6), which would throw on a shorter header. The decoded
        // pair is split at its first colon: "client-1a:2b" gives id "client-1a" and secret "2b".
        if (auth.compare(0, 6, "Basic ") != 0 || !unbase64(auth.substr(6), pair) || pair.find(':') == std::string::npos)
            return error(401, "Basic authentication required");
        id = pair.substr(0, pair.find(':'));
        secret = pair.substr(pair.find(':') + 1);
        auto client = s.clients.find(id);
        if (client == s.clients.end() || client->second.secret != secret)
            return error(401, "unknown client");
        const std::string grant = form.count("grant_type") ? form.at("grant_type") : "";
        if (grant == "authorization_code") {
            auto it = s.codes.find(form.count("code") ? form.at("code") : "");
            if (it == s.codes.end() || it->second.org != org ||
                it->second.redirectUri != (form.count("redirect_uri") ? form.at("redirect_uri") : ""))
                return error(400, "invalid_grant");
            // Copied because erase destroys the entry. A request refused above leaves the code
            // usable; this success spends it.
            const std::string user = it->second.user;
            s.codes.erase(it);
            return json(200, s.tokenReply(org, user, id, "openid"));
        }
        if (grant == "refresh_token") {
            auto it = s.refreshTokens.find(form.count("refresh_token") ? form.at("refresh_token") : "");
            if (it == s.refreshTokens.end() || it->second.org != org || it->second.expiresAtMs <= nowMs() ||
                it->second.clientId != id)
                return error(400, "invalid_grant");
            // A copy, since user and scope are needed after the erase. The new pair keeps the old
            // scope unless the form names one.
            const State::Token old = it->second;
            s.refreshTokens.erase(it);  // rotating: each refresh token works once
            return json(200, s.tokenReply(org, old.user, id, form.count("scope") ? form.at("scope") : old.scope));
        }
        if (grant == "client_credentials")
            return json(200, s.tokenReply(org, "service", id, form.count("scope") ? form.at("scope") : ""));
        return error(400, "unsupported_grant_type");
    }
    if (path == rest + "oauth2/session") {
        // Trades an access token for a session token: GET only signs in, POST also records its
        // body as a device. The token is checked before the method, so a wrong method without a
        // token gets 401, not 405.
        const State::Token* t = bearer();
        if (!t)
            return error(401, "Bearer token required");
        if (r.method == "POST") {
            if (!jsonBody)
                return error(415, "JSON body required");
            s.devices.push_back(r.body);
        } else if (r.method != "GET") {
            return error(405, "GET or POST");
        }
        return s.sessionReply(org, t->user, t->clientId, path);
    }
    if (path.compare(0, rest.size() + 11, rest + "oauth2/saml") == 0 && r.method == "GET") {
        if (!bearer())
            return error(401, "Bearer token required");
        return json(200, base64("<saml id=\"" + xmlEscape(path.substr(rest.size() + 12)) + "\"/>"));
    }
    if (path.compare(0, rest.size() + 16, rest + "oauth2/validate/") == 0 && r.method == "GET") {
        if (!bearer())
            return error(401, "Bearer token required");
        // The text alone decides: "lw-1" gets 200 and "x-1" gets 404; no issued token is looked
        // up.
        const std::string lw = path.substr(rest.size() + 16);
        return lw.compare(0, 3, "lw-") == 0 ? json(200, "{}") : error(404, "unknown token");
    }
    if (path == rest + "oauth2/config") {
        if (!bearer())
            return error(401, "Bearer token required");
        // PUT keeps the body unparsed, and any other method reads it back. The one value is shared
        // by all organisations.
        if (r.method == "PUT") {
            s.oauth2Config = r.body;
            return json(200, "");
        }
        return json(200, s.oauth2Config);
    }
    if (path == rest + "connector/activate" && r.method == "POST") {
        if (!formBody)
            return error(415, "form body required");
        // Filed in the same map as activated clients, so the token endpoint accepts this pair in
        // the same way. The form's fields are not read.
        const std::string id = "connector-" + randomText(6), secret = randomText();
        s.clients[id] = State::Client{secret};
        return json(200, "{" + jstr("oauth2ClientId", id) + "," + jstr("oauth2ClientSecret", secret) +
                             ",\"identityProviderId\":3," + jstr("identityProviderName", "Test provider") + "}");
    }
    if (path == rest + "user/devices" && r.method == "POST") {
        if (!sessionOf())
            return error(401, "session token required");
        if (!jsonBody)
            return error(415, "JSON body required");
        s.devices.push_back(r.body);
        // Goes through signedReply, so the signature faults apply to this path too.
        return s.signedReply(json(200, "{}"), path);
    }
    if (path == rest + "auth/logout" && r.method == "DELETE") {
        if (!sessionOf())
            return error(401, "session token required");
        // sessionOf has just matched the 4-character prefix and found this key, so the erase hits
        // that session; validSessionToken refuses the token from then on.
        s.sessions.erase(auth.substr(4));
        Response res;
        res.status = 204;
        return res;
    }
    // A known path with a method its branch does not take mostly ends here too, as 404 rather than
    // 405; oauth2/session is the exception.
    return error(404, "no such resource: " + path);
}

// Runs under the same lock as handle, so a change falls between two requests and not within one.
// Commands not recognised here go on to the catalogue.
std::string Identity::admin(const std::string& command, const Params& params, const std::string& body)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    State& s = *s_;
    // The fallback serves a missing parameter only; one given as empty stays empty.
    auto param = [&](const char* name, const std::string& fallback = std::string()) {
        auto it = params.find(name);
        return it == params.end() ? fallback : it->second;
    };
    if (command == "identity-mint") {
        const std::string org = param("org", "acme");
        const std::string redirect = param("redirect_uri", "lumoraapi://oauth2");
        // Gives a test the two codes of the /VOZA/auth/register redirect without a browser.
        return "{" + jstr("code", s.mintCode(org, redirect, param("u", "alice"))) + "," +
               jstr("activation_code", s.mintActivation(org)) + "}\n";
    }
    if (command == "identity-lifetimes") {
        // A lifetime that is not named falls back to its current value and so stays as it is.
        s.accessLifetime = std::stol(param("access", std::to_string(s.accessLifetime)));
        s.refreshLifetime = std::stol(param("refresh", std::to_string(s.refreshLifetime)));
        return "{}\n";
    }
    if (command == "identity-login-style") {
        const std::string style = param("style", "onload");
        // Checked here because autoPostPage accepts any text.
        if (style != "onload" && style != "getElementById" && style != "jquery" && style != "textarea")
            throw AdminError(400, "unknown style " + style);
        s.loginStyle = style;
        return "{}\n";
    }
    if (command == "identity-fault") {
        // `kind` is stored unchecked; a name that no fault test asks for has no effect. Rules are
        // tried in the order they were added, and one without `times` has no limit.
        s.faults.push_back(State::Fault{param("kind"), param("path", "*"), std::stoi(param("times", "-1"))});
        return "{}\n";
    }
    if (command == "identity-clear-faults") {
        s.faults.clear();
        return "{}\n";
    }
    if (command == "identity-devices") {
        std::string out = "[";
        // Entries are joined as stored, without quoting or escaping; with none the answer is "[]".
        for (size_t i = 0; i < s.devices.size(); ++i)
            out += (i ? "," : "") + s.devices[i];
        return out + "]\n";
    }
    return s.catalogue->admin(command, params, body);
}

}  // namespace LmrTest
