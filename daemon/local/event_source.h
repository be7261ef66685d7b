#pragma once
// The local event chain: watcher -> scanner -> move filter -> local synchronizer.
//
// Every stage but the last is an EventSource that holds the next stage, its
// sink, and hands events to it through sendEvent. sendEvent also drops the
// events that the engine caused itself (one-shot entries registered with
// ignoreEvent, matched by path identity: case- and normalisation-insensitive)
// and turns server failures raised further down the chain into notifications,
// so one bad event never stops the chain. A stage that both receives and
// sends (the scanner, the move filter) is an EventFilter.
//
// Assembly: make the stages, setSink on each from the watcher down, then
// start. The sink pointer is not guarded: it is set before events flow.

#include <atomic>
#include <map>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/local_event.h"
#include "daemon/fs/path.h"
#include "voveri/fibersync.h"

namespace Sync {

/// The receiving side of a stage. The sink gets its own copy of each event
/// and may throw the engine's exceptions; the sending source handles them.
class EventSink {
public:
    virtual void handleEvent(const LocalEvent& event) = 0;
    /// Waits while the stage holds `limit` or more events that it has not
    /// passed on yet, for as long as `keepWaiting` holds (read at least
    /// every 50 ms). Stages that hold nothing return at once.
    virtual void waitForRoom(size_t limit, const std::atomic<bool>& keepWaiting)
    {
        (void)limit;
        (void)keepWaiting;
    }

protected:
    virtual ~EventSink() {}
};

/// The producing side of a stage.
class EventSource : boost::noncopyable {
public:
    EventSource();
    virtual ~EventSource();

    virtual boost::shared_ptr<EventSink> getSink() const;
    /// Replaces the next stage; called while the chain is assembled.
    virtual void setSink(boost::shared_ptr<EventSink> sink);
    /// Start and stop producing; the base versions do nothing and return true.
    virtual bool start();
    virtual bool stop();
    /// The next event of `type` whose path is `path` (path identity) is
    /// dropped once. A second call for the same path replaces the type.
    /// The caller runs under a fiber scheduler.
    virtual void ignoreEvent(LocalEvent::EventType type, const fs::Path& path);
    /// Forgets every ignore entry. The caller runs under a fiber scheduler.
    virtual void clearIgnoredEvents();

    /// Delivers one event to the sink on the calling thread or fiber (see the
    /// file comment). Works on a plain thread too.
    void sendEvent(const LocalEvent& event);
    void sendStartEvent();
    void sendStopEvent();

private:
    /// True when an ignore entry consumes the event.
    bool consumeIgnored(const LocalEvent& event);

    boost::shared_ptr<EventSink> m_sink;
    std::map<fs::Path, LocalEvent::EventType> m_ignoredEvents;
    // The number of entries, readable without the lock: most events meet an
    // empty map and need no lock (nor a scheduler for it) at all.
    std::atomic<size_t> m_ignoredCount;
    Voveri::FiberMutex m_lock;
};

/// A stage that receives events and sends them on.
class EventFilter : public EventSource, public EventSink {};

}  // namespace Sync
