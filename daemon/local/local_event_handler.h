#pragma once
// The last link of the local chain: what the local synchronizer implements.
//
// The move filter hands it each event on the filter's own fiber. handleEvent
// holds the snapshot's recursive fiber lock for the whole event, so local and
// remote changes reach the snapshot one at a time, and passes ItemChanged,
// ItemMoved and ItemRemoved to the handler's operations; start, stop and
// empty events are ignored. For a removal the handler decides between file
// and folder from what the snapshot records for the path, not from the
// event's kind (a move out of the sync folder arrives as a removal of kind
// File). Server failures thrown from the operations go back to the move
// filter's event source, which turns them into notifications.

#include "daemon/local/event_source.h"
#include "voveri/fibersync.h"

namespace Sync {

class LocalEventHandler : public EventSink {
public:
    /// `snapshotLock` is the snapshot's public recursive fiber mutex.
    explicit LocalEventHandler(Voveri::RecursiveFiberMutex& snapshotLock) : m_snapshotLock(snapshotLock) {}

    void handleEvent(const LocalEvent& event) override
    {
        Voveri::RecursiveFiberMutex::ScopedLock lock(m_snapshotLock);
        switch (event.type) {
        case LocalEvent::ItemChanged:
            onItemChanged(event);
            break;
        case LocalEvent::ItemMoved:
            onItemMoved(event);
            break;
        case LocalEvent::ItemRemoved:
            onItemRemoved(event);
            break;
        default:
            break;
        }
    }

protected:
    ~LocalEventHandler() override {}

    /// An item was created or changed at event.path.
    virtual void onItemChanged(const LocalEvent& event) = 0;
    /// An item went from event.path to event.newPath.
    virtual void onItemMoved(const LocalEvent& event) = 0;
    /// The item at event.path is gone.
    virtual void onItemRemoved(const LocalEvent& event) = 0;

private:
    Voveri::RecursiveFiberMutex& m_snapshotLock;
};

}  // namespace Sync
