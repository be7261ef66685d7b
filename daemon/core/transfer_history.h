#pragma once
// The most recent transfer results (FILE_UPLOADED and FILE_DOWNLOADED
// notifications), newest last, bounded in number. Filled on the posting
// thread; read from any thread.

#include <cstdint>
#include <deque>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "daemon/core/notification.h"

namespace Sync {

class ITransferHistory : boost::noncopyable {
public:
    virtual ~ITransferHistory() {}
    virtual void setMaxSize(uint64_t maxEntries) = 0;
    /// Newest first: element 0 is the most recent result.
    virtual void getHistory(std::vector<Notification>& history) = 0;
};

class TransferHistory : public ITransferHistory {
public:
    explicit TransferHistory(uint64_t maxEntries);
    ~TransferHistory() override;

    /// Registers with the notification centre (removing an earlier registration first).
    void subscribe();
    /// Removes the registration, then drops every entry.
    void unsubscribe();
    void onNotification(const Notification& notification, int listenerId);

    void setMaxSize(uint64_t maxEntries) override;
    void getHistory(std::vector<Notification>& history) override;

private:
    void trim();  // lock held

    int32_t m_listenerId;
    boost::recursive_mutex m_mutex;
    std::deque<Notification> m_entries;
    uint64_t m_maxEntries;
};

} // namespace Sync
