#pragma once
// The first link of the engine's local chain: the relay daemon's client when
// the relay answers, the polling watcher otherwise. The choice is made at
// every start (so a relay that comes back is used again after the next
// restart), while the chain and the remote synchronizer keep this one object
// as their event source, so events the engine causes itself are dropped here
// whichever watcher reports them.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"
#include "daemon/local/event_source.h"
#include "voveri/fibersync.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class LocalWatcher : public EventFilter, public boost::enable_shared_from_this<LocalWatcher> {
public:
    typedef boost::shared_ptr<LocalWatcher> ptr;
    typedef boost::function<boost::shared_ptr<EventSource>()> Factory;

    /// `relay` may be null (it could not be made); `makePoller` is called
    /// the first time the relay cannot be used.
    static ptr create(boost::shared_ptr<EventSource> relay, const Factory& makePoller);
    ~LocalWatcher() override;

    /// Starts the relay watcher, or the poller when the relay does not
    /// start; false only when neither starts.
    bool start() override;
    /// Stops the running watcher and forgets the ignored events; true.
    bool stop() override;
    void handleEvent(const LocalEvent& event) override;

    /// True while the poller is the running watcher.
    bool polling() const;

private:
    LocalWatcher(boost::shared_ptr<EventSource> relay, const Factory& makePoller);

    boost::shared_ptr<EventSource> m_relay;
    boost::shared_ptr<EventSource> m_poller;
    boost::shared_ptr<EventSource> m_active;
    Factory m_makePoller;
    mutable Voveri::FiberMutex m_mutex;
};

}  // namespace Sync
