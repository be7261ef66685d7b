/*
 * Keeps a bounded queue of transfer notifications. After subscribe, the centre calls
 * onNotification, which appends at the back and trims the front; getHistory copies the queue out
 * in reverse. One mutex guards the entries and their limit, while the listener id is handled
 * outside it.
 */
#include "daemon/core/transfer_history.h"

#include <boost/bind/bind.hpp>

namespace Sync {

TransferHistory::TransferHistory(uint64_t maxEntries) : m_listenerId(0), m_maxEntries(maxEntries) {}

TransferHistory::~TransferHistory()
{
    unsubscribe();
}

void TransferHistory::subscribe()
{
    // Also empties the queue, so subscribing again starts a new history.
    unsubscribe();
    m_listenerId = NotificationCenter::getInstance()->addListener(
        boost::bind(&TransferHistory::onNotification, this, boost::placeholders::_1,
                    boost::placeholders::_2),
        NotificationType::FILE_UPLOADED | NotificationType::FILE_DOWNLOADED);
}

void TransferHistory::unsubscribe()
{
    // The registration goes first, outside our lock: the centre calls us
    // under its own lock, so holding ours while waiting for it could deadlock.
    if (m_listenerId != 0) {
        NotificationCenter::getInstance()->removeListener(m_listenerId);
        m_listenerId = 0;
    }
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_entries.clear();
}

void TransferHistory::onNotification(const Notification& notification, int)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_entries.push_back(notification);
    trim();
}

void TransferHistory::setMaxSize(uint64_t maxEntries)
{
    // A lower limit takes effect at once: going from 500 to 100 with 300 held drops the oldest
    // 200.
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_maxEntries = maxEntries;
    trim();
}

void TransferHistory::getHistory(std::vector<Notification>& history)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    // Replaces whatever the caller's vector held.
    history.assign(m_entries.rbegin(), m_entries.rend());
}

void TransferHistory::trim()
{
    // A limit of 0 empties the queue.
    while (m_entries.size() > m_maxEntries)
        m_entries.pop_front();
}

} // namespace Sync
