#pragma once
// Counts the server metadata operations in flight and tells one callback when
// the count leaves zero (with 1) or returns to it (with 0). Nested operations
// are not reported. The callback runs on the calling thread with the counter's
// lock held: it must not adjust the count itself and must not block.

#include <cstdint>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

namespace Sync {

class MetadataOperation : boost::noncopyable {
public:
    typedef boost::shared_ptr<MetadataOperation> ptr;

    static ptr create();

    /// Replaces the callback; later transitions only are reported.
    void setCallback(const boost::function<void(unsigned long)>& callback);
    /// One operation in (true) or out (false). Every increment is paired
    /// with one decrement.
    void adjustCount(bool increment);

    int64_t count() const;

private:
    MetadataOperation() : m_count(0) {}

    int64_t m_count;
    mutable boost::mutex m_mutex;
    boost::function<void(unsigned long)> m_callback;
};

/// Counts one operation in for the length of a scope.
class MetadataOperationHelp : boost::noncopyable {
public:
    explicit MetadataOperationHelp(const MetadataOperation::ptr& counter) : m_counter(counter)
    {
        if (m_counter)
            m_counter->adjustCount(true);
    }
    ~MetadataOperationHelp()
    {
        if (m_counter)
            m_counter->adjustCount(false);
    }

private:
    MetadataOperation::ptr m_counter;
};

} // namespace Sync
