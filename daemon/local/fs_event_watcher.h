#pragma once
// The relay watcher: the first link of the local chain when the file-system
// event relay (evtrelayd) runs. It reads the relay's records from its Unix
// socket on a thread of its own and turns those about the sync folder into
// local events for its sink (the scanner):
//   created, content modified      -> ItemChanged
//   deleted                        -> ItemRemoved (kind from the record's mode)
//   renamed                        -> ItemMoved, also into or out of the folder
//   exchanged                      -> ItemChanged for each of the two paths
//   events dropped at the kernel   -> a rescan request for the whole folder
// It asks for a rescan of the whole folder when it starts as well.
//
// When the relay cannot be reached, start() answers false so that the engine
// can use the polling watcher instead; a relay that does not accept within
// "sync.relayconnecttimeout" milliseconds (default 2000: its backlog full, the
// daemon hung) counts as unreachable, at start and when reconnecting. When the connection is lost later, the
// watcher logs it, asks for a rescan and reconnects with a growing pause,
// asking for a rescan after every failed attempt (so changes are still seen
// while the relay is away) and once more when it is back. It never sits
// "running" without change detection.
//
// The socket is the setting "sync.relaysocketpath" (default
// "/var/run/evtrelayd").

#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "daemon/fs/path.h"
#include "daemon/local/event_source.h"
#include "voveri/fibersync.h"

namespace Voveri {
class IOManager;
class WorkerPool;
}

namespace Sync {

class FsEventWatcher : public EventSource {
public:
    typedef boost::shared_ptr<FsEventWatcher> ptr;

    FsEventWatcher(const fs::Path& root, boost::shared_ptr<Voveri::IOManager> ioManager);
    ~FsEventWatcher() override;

    /// Connects and starts the reader; true when running afterwards (also when
    /// it already was), false when the relay cannot be reached.
    bool start() override;
    /// Ends the reader (waiting up to 60 s for it) and forgets the ignored
    /// events; always true.
    bool stop() override;

    /// Whether the reader is connected to the relay right now.
    bool connected() const { return m_connected.load(); }

    /// Turns one whole record into events for the sink; returns the record's
    /// length, or 0 when `data` does not hold a whole record.
    size_t handleRecord(const uint8_t* data, size_t size);

private:
    struct Run;
    void run(boost::shared_ptr<Run> run);
    bool readUntilLost(Run& run);
    bool reconnect(Run& run);
    void sendRescan();
    void deliver(const LocalEvent& event);
    /// Whether `path` is the sync folder or below it. The relay reports the
    /// whole machine, so most paths are elsewhere: a byte test of the plain
    /// ASCII start that both share turns those away before the folded test.
    bool isWatched(const std::string& path) const;
    /// Whether the path's bytes show at once that it is neither the sync
    /// folder nor below it (a letter of the plain ASCII start that differs);
    /// false when only the full test can tell.
    bool plainlyElsewhere(const uint8_t* path, size_t length) const;
    /// The length of the complete record at the front of `data` when it
    /// certainly gives no event and no warning (a type the watcher does not
    /// use, or a well-formed record whose paths are all plainly elsewhere);
    /// 0 when it must be taken apart.
    size_t skippableRecord(const uint8_t* data, size_t size) const;
    /// Events were lost: a rescan, at once unless one for lost events went
    /// out less than a polling interval ago; then one at the end of it.
    void onLostEvents();
    /// Milliseconds until a held-back rescan is due (-1: none held back),
    /// sending it when due.
    int dueRescan();
    unsigned long long lossGap() const;

    fs::Path m_root;
    std::string m_rootText;
    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    boost::scoped_ptr<Voveri::WorkerPool> m_pool;
    Voveri::FiberMutex m_mutex;
    bool m_running;
    std::atomic<bool> m_connected;
    boost::shared_ptr<Run> m_run;
    // Used by the reader only: when the last rescan for lost events went
    // out (monotonic microseconds), and whether another one is held back.
    unsigned long long m_lossRescanAt = 0;
    bool m_lossRescanHeld = false;
    // Held loss rescans in a row: each doubles the gap before the next.
    unsigned m_heldInARow = 0;
};

}  // namespace Sync
