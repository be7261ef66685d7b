/*
 * Sends events from a source into a handler on an IOManager fiber and checks which item operation
 * each one reaches, in what order, and that the fiber owns the snapshot lock at that moment.
 */
#include "daemon/local/local_event_handler.h"

#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/local/local_test_util.h"

using Sync::LocalEvent;

namespace {

/// Records which operation got each event and whether the lock was held.
class Handler : public Sync::LocalEventHandler {
public:
    explicit Handler(Voveri::RecursiveFiberMutex& lock) : LocalEventHandler(lock), m_lock(lock) {}
    std::vector<std::string> calls;

protected:
    void onItemChanged(const LocalEvent& e) override { record("changed", e); }
    void onItemMoved(const LocalEvent& e) override { record("moved", e); }
    void onItemRemoved(const LocalEvent& e) override { record("removed", e); }

private:
    void record(const char* what, const LocalEvent& e)
    {
        // Ownership is asked inside the operation, on the fiber that dispatches, so the suffix
        // tells about the lock during the call. A move is recorded by its old path only.
        calls.push_back(std::string(what) + " " + e.path + (m_lock.ownedByCurrent() ? " locked" : ""));
    }
    // Held by reference, so the mutex must outlive the handler.
    Voveri::RecursiveFiberMutex& m_lock;
};

TEST(LocalEventHandler, DispatchesItemEventsUnderTheSnapshotLockAndIgnoresControl)
{
    LocalTest::ManualIo env;
    Voveri::RecursiveFiberMutex snapshotLock;
    boost::shared_ptr<Handler> handler = boost::make_shared<Handler>(snapshotLock);
    Sync::EventSource source;
    source.setSink(handler);
    // run() blocks until the fiber has finished, so the test thread can read calls afterwards
    // without a lock.
    env.run([&] {
        source.sendStartEvent();
        source.sendEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::File, "/s/a"));
        source.sendEvent(LocalEvent(LocalEvent::ItemMoved, LocalEvent::Folder, "/s/b", "/s/c"));
        // The handler may already hold the lock (it is recursive).
        Voveri::RecursiveFiberMutex::ScopedLock outer(snapshotLock);
        source.sendEvent(LocalEvent(LocalEvent::ItemRemoved, LocalEvent::File, "/s/d"));
        source.sendEvent(LocalEvent());
        source.sendStopEvent();
    });
    // Six events go in and three records come out: start, stop and the default-constructed event
    // leave none.
    EXPECT_EQ((std::vector<std::string>{"changed /s/a locked", "moved /s/b locked", "removed /s/d locked"}),
              handler->calls);
}

}  // namespace
