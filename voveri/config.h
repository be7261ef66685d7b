#pragma once
// Typed, named settings.
//
// A source file registers each of its settings once, from a static
// initialiser, with a dotted lower-case name, a default and a one-line
// description:
//
//   static Voveri::ConfigVar<int>::ptr g_interval =
//       Voveri::Config::lookup<int>("tarvik.remotepollinterval", 5, "Seconds between polls");
//
// and reads `g_interval->val()` at every use, so a change made later (from the
// environment, the stored settings or a test) takes effect at once. Values are
// safe to read and write from any thread.

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

namespace Voveri {

class ConfigVarBase : boost::noncopyable {
public:
    typedef boost::shared_ptr<ConfigVarBase> ptr;

    ConfigVarBase(const std::string& name, const std::string& description)
        : m_name(name), m_description(description)
    {
    }
    virtual ~ConfigVarBase() {}

    const std::string& name() const { return m_name; }
    const std::string& description() const { return m_description; }

    /// The current value as text.
    virtual std::string toString() const = 0;
    /// Parses and sets the value; false (value unchanged) when the text does not parse.
    virtual bool fromString(const std::string& text) = 0;
    /// "int", "unsigned int", "long", ..., "bool", "string".
    virtual const char* typeName() const = 0;
    /// The default value as text.
    virtual std::string defaultString() const = 0;

    /// Calls `slot` after every change of the value.
    boost::signals2::connection monitor(const boost::function<void()>& slot)
    {
        return m_onChange.connect(slot);
    }

protected:
    void changed() { m_onChange(); }

private:
    std::string m_name;
    std::string m_description;
    boost::signals2::signal<void()> m_onChange;
};

namespace detail {
// Strict text conversions shared by every ConfigVar type.
bool parseValue(const std::string& text, int& out);
bool parseValue(const std::string& text, unsigned int& out);
bool parseValue(const std::string& text, long& out);
bool parseValue(const std::string& text, unsigned long& out);
bool parseValue(const std::string& text, long long& out);
bool parseValue(const std::string& text, unsigned long long& out);
bool parseValue(const std::string& text, bool& out);
bool parseValue(const std::string& text, std::string& out);
std::string formatValue(int v);
std::string formatValue(unsigned int v);
std::string formatValue(long v);
std::string formatValue(unsigned long v);
std::string formatValue(long long v);
std::string formatValue(unsigned long long v);
std::string formatValue(bool v);
std::string formatValue(const std::string& v);
template <class T> const char* typeName();
}  // namespace detail

template <class T>
class ConfigVar : public ConfigVarBase {
    static_assert(std::is_same<T, std::string>::value || std::is_integral<T>::value,
                  "settings are integers, bool or std::string");

public:
    typedef boost::shared_ptr<ConfigVar<T> > ptr;

    ConfigVar(const std::string& name, const T& defaultValue, const std::string& description)
        : ConfigVarBase(name, description), m_default(defaultValue), m_value(defaultValue)
    {
    }

    /// The current value.
    T val() const { return m_value.load(); }
    /// Sets the value; the change signal fires when it differs from the old one.
    void val(const T& value)
    {
        if (m_value.exchange(value) != value)
            changed();
    }
    const T& defaultValue() const { return m_default; }

    std::string toString() const override { return detail::formatValue(val()); }
    bool fromString(const std::string& text) override
    {
        T parsed;
        if (!detail::parseValue(text, parsed))
            return false;
        val(parsed);
        return true;
    }
    const char* typeName() const override { return detail::typeName<T>(); }
    std::string defaultString() const override { return detail::formatValue(m_default); }

private:
    // Integers live in an atomic; a string behind a mutex with the same interface.
    struct LockedString {
        explicit LockedString(const std::string& v) : value(v) {}
        std::string load() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return value;
        }
        std::string exchange(const std::string& v)
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::string old = value;
            value = v;
            return old;
        }
        mutable std::mutex mutex;
        std::string value;
    };
    typedef typename std::conditional<std::is_same<T, std::string>::value, LockedString,
                                      std::atomic<T> >::type Storage;

    const T m_default;
    Storage m_value;
};

class Config {
public:
    /// Registers (or finds) the setting `name` of type T. Names are dotted
    /// lower-case ("http.timeout"); a second registration of one name with the
    /// same type returns the first; with another type it throws std::logic_error.
    template <class T, class = typename std::enable_if<std::is_integral<T>::value ||
                                                        std::is_same<T, std::string>::value>::type>
    static typename ConfigVar<T>::ptr lookup(const std::string& name, const T& defaultValue,
                                             const std::string& description)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        ConfigVarBase::ptr existing = find(name);
        if (existing) {
            typename ConfigVar<T>::ptr typed = boost::dynamic_pointer_cast<ConfigVar<T> >(existing);
            if (!typed)
                throw std::logic_error("setting " + name + " registered twice with different types");
            return typed;
        }
        checkName(name);
        typename ConfigVar<T>::ptr var(new ConfigVar<T>(name, defaultValue, description));
        vars()[name] = var;
        return var;
    }

    /// Overload so that lookup<std::string>("x", "literal", ...) works.
    static ConfigVar<std::string>::ptr lookup(const std::string& name, const char* defaultValue,
                                              const std::string& description)
    {
        return lookup<std::string>(name, std::string(defaultValue), description);
    }

    /// The setting registered under `name`, or null.
    static ConfigVarBase::ptr lookup(const std::string& name);

    /// Calls `fn` for every setting, in name order.
    static void visit(const boost::function<void(ConfigVarBase::ptr)>& fn);

    /// Sets every registered setting named by an environment variable: the
    /// variable's name lower-cased with "_" read as "." (HTTP_TIMEOUT -> http.timeout).
    static void loadFromEnvironment();

    /// Sets every registered setting named in `values` (name -> text). Unknown
    /// names and values that do not parse are logged and skipped.
    static void loadFromDictionary(const std::map<std::string, std::string>& values);

    /// The start-up order: environment, then `values`, then the environment again.
    static void load(const std::map<std::string, std::string>& values);

private:
    static std::recursive_mutex& mutex();
    static std::map<std::string, ConfigVarBase::ptr>& vars();
    static ConfigVarBase::ptr find(const std::string& name);
    static void checkName(const std::string& name);
};

}  // namespace Voveri
