#pragma once
// A value the user interface watches: the value and a change signal without
// arguments. Receivers connect to `changed` and read `value()`; they run on
// the writer's thread, so they only queue work for their own.
//
// Each property has one writer, which serialises its own writes, but the
// interface reads from its own thread: the value is therefore read and
// written under a small lock of its own (never held while signalling).

#include <mutex>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/signal.hpp>

namespace Sync {

template <typename T>
class Property : boost::noncopyable {
public:
    Property() : m_value() {}

    /// The current value (a copy taken atomically).
    T value() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }

    /// Stores `v` and signals when it differs from the value held.
    /// Returns whether it signalled.
    bool set(const T& v)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_value == v)
                return false;
            m_value = v;
        }
        changed();
        return true;
    }

    /// Stores `v` and signals, whether or not it differs.
    void assign(const T& v)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value = v;
        }
        changed();
    }

    /// Empties an optional-valued property; signals only when it held a value.
    bool reset()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_value)
                return false;
            m_value = T();
        }
        changed();
        return true;
    }

    boost::signals2::signal<void()> changed;

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace Sync
