/*
 * Passes file events from one of two interchangeable sources to the next link of the chain. Each
 * source reports to a Forwarder, which calls handleEvent, which sends the event on. start()
 * records the source it got running in m_active, and stop() and polling() work from that pointer,
 * all three under m_mutex.
 */
#include "daemon/engine/local_watcher.h"

#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");

namespace {
// The inner watchers' sink: hands events to the LocalWatcher without owning
// it (the LocalWatcher owns the watchers).
class Forwarder : public EventSink {
public:
    explicit Forwarder(const boost::weak_ptr<LocalWatcher>& target) : m_target(target) {}
    void handleEvent(const LocalEvent& event) override
    {
        // Locking the weak pointer keeps the LocalWatcher alive for the whole call; once it is
        // gone, late events are dropped.
        if (LocalWatcher::ptr target = m_target.lock())
            target->handleEvent(event);
    }

private:
    boost::weak_ptr<LocalWatcher> m_target;
};
}  // namespace

LocalWatcher::ptr LocalWatcher::create(boost::shared_ptr<EventSource> relay, const Factory& makePoller)
{
    // The sink needs a weak pointer to the watcher, which exists only once a shared pointer owns
    // it, so the constructor cannot set it.
    ptr watcher(new LocalWatcher(relay, makePoller));
    if (relay)
        relay->setSink(boost::shared_ptr<EventSink>(new Forwarder(watcher)));
    return watcher;
}

LocalWatcher::LocalWatcher(boost::shared_ptr<EventSource> relay, const Factory& makePoller)
    : m_relay(relay), m_makePoller(makePoller)
{
}

LocalWatcher::~LocalWatcher() {}

bool LocalWatcher::start()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (m_active)
        return true;
    if (m_relay && m_relay->start()) {
        m_active = m_relay;
        return true;
    }
    // The poller is made once and kept across restarts; if the factory returns null, the next
    // start asks it again.
    if (!m_poller && m_makePoller) {
        m_poller = m_makePoller();
        if (m_poller)
            m_poller->setSink(boost::shared_ptr<EventSink>(new Forwarder(shared_from_this())));
    }
    if (!m_poller) {
        VOVERI_LOG_ERROR(g_log) << "No local watcher can be started";
        return false;
    }
    VOVERI_LOG_WARN(g_log) << "The file-system event relay cannot be reached; watching the sync folder by polling";
    if (!m_poller->start())
        return false;
    m_active = m_poller;
    return true;
}

bool LocalWatcher::stop()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (m_active) {
        m_active->stop();
        m_active.reset();
    }
    clearIgnoredEvents();
    return true;
}

void LocalWatcher::handleEvent(const LocalEvent& event)
{
    // Takes no lock, so an event reported while start() or stop() holds m_mutex does not wait for
    // it.
    sendEvent(event);
}

bool LocalWatcher::polling() const
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    // Before any start both pointers are null and would compare equal, hence the first test.
    return m_active && m_active == m_poller;
}

}  // namespace Sync
