/*
 * Keeps a locked count and reports its moves between idle and busy.
 */
#include "daemon/core/metadata_operation.h"

namespace Sync {

MetadataOperation::ptr MetadataOperation::create()
{
    return ptr(new MetadataOperation());
}

void MetadataOperation::setCallback(const boost::function<void(unsigned long)>& callback)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_callback = callback;
}

void MetadataOperation::adjustCount(bool increment)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (increment) {
        // The old value is tested here, the new one below: counts 0, 1, 2, 1, 0 report 1, then 0.
        if (m_count++ == 0 && m_callback)
            m_callback(1);
    } else {
        if (--m_count == 0 && m_callback)
            m_callback(0);
    }
}

int64_t MetadataOperation::count() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_count;
}

} // namespace Sync
