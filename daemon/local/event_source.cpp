/*
 * Passes events to the next stage of the chain, dropping those announced beforehand through
 * ignoreEvent. sendEvent is the single way out: the start and stop markers use it too, so they
 * meet the same sink check, ignore check and exception handling. The ignore map is guarded by
 * m_lock, while m_ignoredCount mirrors its size so that the usual empty case costs one atomic
 * read. An ignore entry has to be registered before the change that causes the event, or the event
 * may slip past it.
 */
#include "daemon/local/event_source.h"

#include <boost/exception/diagnostic_information.hpp>

#include "daemon/core/notification.h"
#include "daemon/core/temp_scheduler.h"
#include "daemon/http/exceptions.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:event_source");

EventSource::EventSource() : m_ignoredCount(0) {}

EventSource::~EventSource() {}

boost::shared_ptr<EventSink> EventSource::getSink() const
{
    return m_sink;
}

void EventSource::setSink(boost::shared_ptr<EventSink> sink)
{
    m_sink = sink;
}

bool EventSource::start()
{
    return true;
}

bool EventSource::stop()
{
    return true;
}

void EventSource::ignoreEvent(LocalEvent::EventType type, const fs::Path& path)
{
    Voveri::FiberMutex::ScopedLock lock(m_lock);
    m_ignoredEvents[path] = type;
    // Taken from the map's size and not incremented, because a second call for the same path
    // replaces the entry: the count stays 1, where an increment would give 2.
    m_ignoredCount.store(m_ignoredEvents.size(), std::memory_order_release);
}

void EventSource::clearIgnoredEvents()
{
    Voveri::FiberMutex::ScopedLock lock(m_lock);
    m_ignoredEvents.clear();
    m_ignoredCount.store(0, std::memory_order_release);
}

bool EventSource::consumeIgnored(const LocalEvent& event)
{
    // Pairs with the release stores made under the lock. A non-zero count is only a hint; the map
    // is searched again once the lock is held.
    if (m_ignoredCount.load(std::memory_order_acquire) == 0)
        return false;
    // A thread that delivers events may have no scheduler of its own.
    TempScheduler scheduler;
    // Declared after the scheduler so that it is destroyed first: the mutex is released while the
    // scheduler still exists.
    Voveri::FiberMutex::ScopedLock lock(m_lock);
    std::map<fs::Path, LocalEvent::EventType>::iterator it =
        m_ignoredEvents.find(fs::Path(event.path));
    // On a type mismatch the event passes and the entry stays, waiting for a later event of its
    // own type.
    if (it == m_ignoredEvents.end() || it->second != event.type)
        return false;
    VOVERI_LOG_DEBUG(g_log) << "Ignored event " << event << ".";
    m_ignoredEvents.erase(it);
    m_ignoredCount.store(m_ignoredEvents.size(), std::memory_order_release);
    return true;
}

void EventSource::sendEvent(const LocalEvent& event)
{
    VOVERI_LOG_DEBUG(g_log) << "Sending event " << event << " to sink.";
    // The local copy keeps the sink alive until handleEvent returns. With no sink the function
    // leaves before the ignore check, so no entry is used up.
    boost::shared_ptr<EventSink> sink = m_sink;
    if (!sink) {
        VOVERI_LOG_DEBUG(g_log) << "No sink connected to event source!";
        return;
    }
    if (consumeIgnored(event))
        return;
    // Handlers are tried in order, so the two failures that the user is told about stand before
    // the general one, which only logs.
    try {
        LocalEvent copy(event);
        sink->handleEvent(copy);
    } catch (const UnauthorizedException&) {
        VOVERI_LOG_DEBUG(g_log) << "Caught UnauthorizedException!";
        NotificationCenter::getInstance()->postMessage(
            NotificationType::ACCOUNT_ERROR_PERM, 1, "Invalid credential in remote change detector");
    } catch (const ProtocolException&) {
        VOVERI_LOG_DEBUG(g_log) << "Caught ProtocolException!";
        NotificationCenter::getInstance()->postMessage(
            NotificationType::NETWORK_ERROR_TRANS, 11,
            "Incompatible server or protocol error in remote change detector");
    } catch (const Voveri::Exception&) {
        VOVERI_LOG_DEBUG(g_log) << "Caught unexpected exception from event sink!"
                                << boost::current_exception_diagnostic_information();
    }
}

// The marker carries no path and is not sent by start(); whoever runs the source calls this
// explicitly.
void EventSource::sendStartEvent()
{
    LocalEvent event;
    event.type = LocalEvent::StartEvent;
    event.kind = LocalEvent::None;
    sendEvent(event);
}

void EventSource::sendStopEvent()
{
    LocalEvent event;
    event.type = LocalEvent::StopEvent;
    event.kind = LocalEvent::None;
    sendEvent(event);
}

}  // namespace Sync
