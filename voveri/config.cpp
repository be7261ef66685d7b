/*
 * Keeps a process-wide table of named settings and fills it from text, taken from the environment
 * or from a map of stored values. A load turns each source entry into a name, looks that name up
 * under the table's mutex and hands the text to the setting found. Names not already in the table
 * are passed over, so settings must be registered before a load for it to reach them. The
 * parseValue and formatValue overloads convert between text and the supported types, reporting bad
 * text by returning false.
 */
#include "voveri/config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "voveri/log.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace Voveri {

static Logger::ptr g_log = Log::lookup("voveri:config");

namespace detail {

namespace {
// Decimal, or hexadecimal with a "0x" prefix; never octal ("010" is ten).
int baseOf(const std::string& text)
{
    // A sign is stepped over before the prefix test, so "-0x10" is read in base 16 as -16. A bare
    // "0x" also selects base 16, but the caller then refuses it because the "x" is left unread.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) ? 16 : 10;
}

std::string trimmed(const std::string& text)
{
    // The casts matter: isspace is undefined for negative char values. Text made only of blanks
    // comes back empty.
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

// Parses through long long, then narrows. On failure `out` keeps its old value.
template <class T>
bool parseSigned(const std::string& raw, T& out)
{
    std::string text = trimmed(raw);
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise look
    // like a failed parse. The check on `end` refuses trailing characters, as in "12ms".
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, baseOf(text));
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    // Catches what fits long long but not T: with a 32-bit int, "3000000000" parses cleanly and is
    // refused here instead of wrapping on the cast.
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}

template <class T>
bool parseUnsigned(const std::string& raw, T& out)
{
    std::string text = trimmed(raw);
    // strtoull would silently wrap "-1" to the largest value.
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, baseOf(text));
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    // Only an upper bound is needed, since a leading minus was refused above.
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}
}  // namespace

bool parseValue(const std::string& text, int& out) { return parseSigned(text, out); }
bool parseValue(const std::string& text, long& out) { return parseSigned(text, out); }
bool parseValue(const std::string& text, long long& out) { return parseSigned(text, out); }
bool parseValue(const std::string& text, unsigned int& out) { return parseUnsigned(text, out); }
bool parseValue(const std::string& text, unsigned long& out) { return parseUnsigned(text, out); }
bool parseValue(const std::string& text, unsigned long long& out)
{
    return parseUnsigned(text, out);
}

bool parseValue(const std::string& raw, bool& out)
{
    // Blanks and case don't matter, so " Yes " is true. Other numbers, such as "2", are refused,
    // not taken as true.
    std::string text = trimmed(raw);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
        out = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "no" || text == "off") {
        out = false;
        return true;
    }
    return false;
}

bool parseValue(const std::string& text, std::string& out)
{
    // Taken verbatim: blanks are kept and empty text is a valid value.
    out = text;
    return true;
}

std::string formatValue(int v) { return std::to_string(v); }
std::string formatValue(unsigned int v) { return std::to_string(v); }
std::string formatValue(long v) { return std::to_string(v); }
std::string formatValue(unsigned long v) { return std::to_string(v); }
std::string formatValue(long long v) { return std::to_string(v); }
std::string formatValue(unsigned long long v) { return std::to_string(v); }
// These words are among those the bool parser accepts, so a formatted value reads back.
std::string formatValue(bool v) { return v ? "true" : "false"; }
std::string formatValue(const std::string& v) { return v; }

template <> const char* typeName<int>() { return "int"; }
template <> const char* typeName<unsigned int>() { return "unsigned int"; }
template <> const char* typeName<long>() { return "long"; }
template <> const char* typeName<unsigned long>() { return "unsigned long"; }
template <> const char* typeName<long long>() { return "long long"; }
template <> const char* typeName<unsigned long long>() { return "unsigned long long"; }
template <> const char* typeName<bool>() { return "bool"; }
template <> const char* typeName<std::string>() { return "string"; }

}  // namespace detail

std::recursive_mutex& Config::mutex()
{
    // A function-local static is built on first use, so static initialisers in other source files
    // can use it whatever their order. Being recursive, it can be locked again by the thread that
    // holds it.
    static std::recursive_mutex m;
    return m;
}

std::map<std::string, ConfigVarBase::ptr>& Config::vars()
{
    static std::map<std::string, ConfigVarBase::ptr> v;
    return v;
}

// Takes no lock itself, so the caller must hold mutex(), as lookup does. An unknown name gives a
// null pointer.
ConfigVarBase::ptr Config::find(const std::string& name)
{
    std::map<std::string, ConfigVarBase::ptr>::const_iterator it = vars().find(name);
    return it == vars().end() ? ConfigVarBase::ptr() : it->second;
}

// Throws std::invalid_argument for a bad name. Upper case is refused because environment keys are
// lowered before lookup and could never match it.
void Config::checkName(const std::string& name)
{
    if (name.empty())
        throw std::invalid_argument("empty setting name");
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            throw std::invalid_argument("setting name must be lower-case and dotted: " + name);
    }
}

ConfigVarBase::ptr Config::lookup(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return find(name);
}

void Config::visit(const boost::function<void(ConfigVarBase::ptr)>& fn)
{
    // The callbacks run on a copy, after the lock is released, so `fn` may use the table without
    // upsetting the iteration or holding up other threads. Settings added after the copy are not
    // visited.
    std::map<std::string, ConfigVarBase::ptr> copy;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        copy = vars();
    }
    for (const auto& entry : copy)
        fn(entry.second);
}

// Unparsable text is logged and dropped, so one bad entry doesn't stop the rest of a load.
static void setFromText(const ConfigVarBase::ptr& var, const std::string& text, const char* source)
{
    if (!var->fromString(text)) {
        VOVERI_LOG_WARN(g_log) << "Ignoring " << source << " value for " << var->name() << " ("
                               << var->typeName() << "): cannot parse \"" << text << "\"";
        return;
    }
    VOVERI_LOG_VERBOSE(g_log) << var->name() << " = " << var->toString() << " (from " << source
                              << ")";
}

void Config::loadFromEnvironment()
{
    for (char** env = environ; env && *env; ++env) {
        std::string entry = *env;
        // The first "=" splits the entry, so the value may contain more of them. Entries with no
        // name before it are skipped.
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        // Maps the environment's spelling to a setting name: "NET_PORT=80" looks up "net.port" and
        // passes on "80". No match is logged, unlike for stored values, since most environment
        // variables have nothing to do with settings.
        std::string key = entry.substr(0, eq);
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c == '_')
                c = '.';
        }
        ConfigVarBase::ptr var = lookup(key);
        if (var)
            setFromText(var, entry.substr(eq + 1), "environment");
    }
}

void Config::loadFromDictionary(const std::map<std::string, std::string>& values)
{
    for (const auto& entry : values) {
        ConfigVarBase::ptr var = lookup(entry.first);
        if (!var) {
            VOVERI_LOG_VERBOSE(g_log) << "Ignoring unknown setting " << entry.first;
            continue;
        }
        setFromText(var, entry.second, "stored settings");
    }
}

void Config::load(const std::map<std::string, std::string>& values)
{
    // The order decides who wins. If the environment gives 5 and the stored values 7, the setting
    // goes to 5, then 7, then back to 5. Without the last pass stored values would override the
    // environment; the first puts the environment's values in force before the stored ones are
    // applied.
    loadFromEnvironment();
    loadFromDictionary(values);
    loadFromEnvironment();
}

}  // namespace Voveri
