#pragma once
// The polling first link of the local chain, used when the relay watcher
// cannot be made: it does not look at the disk itself but asks the scanner
// for a rescan of the whole sync folder when it starts and then every
// "sync.localscaninterval" seconds (0: only once) until it is stopped.
//
// Each start begins a new run with events of its own, so a watcher that was
// stopped (even by a stop that gave up waiting) polls again when restarted.
// The poll fiber keeps the watcher alive while it runs; make the watcher
// through a shared pointer.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/path.h"
#include "daemon/local/event_source.h"
#include "voveri/fibersync.h"

namespace Voveri {
class IOManager;
}

namespace Sync {

class SimpleFsWatcher : public EventSource, public boost::enable_shared_from_this<SimpleFsWatcher> {
public:
    typedef boost::shared_ptr<SimpleFsWatcher> ptr;

    SimpleFsWatcher(const fs::Path& root, boost::shared_ptr<Voveri::IOManager> ioManager);
    ~SimpleFsWatcher() override;

    /// Starts the poll fiber unless it runs; always true.
    bool start() override;
    /// Ends the poll fiber, waiting up to 5 s for it; always true. The
    /// ignored-event entries are kept.
    bool stop() override;

private:
    struct Run;
    void run(boost::shared_ptr<Run> run);

    fs::Path m_root;
    boost::shared_ptr<Voveri::IOManager> m_ioManager;
    Voveri::FiberMutex m_mutex;
    bool m_running;
    boost::shared_ptr<Run> m_run;  // the quit and exit events of the current run
};

}  // namespace Sync
