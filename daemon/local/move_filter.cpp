/*
 * Delays item events for a quiesce time and sends on what is left of them once replacements, split
 * moves and folder moves have been settled. handleEvent turns an event into up to two pending
 * entries under m_mutex and puts each in m_queue, which gives the order, and in m_pending, which
 * finds it by path and kind. An entry that is replaced or merged stays in m_queue with its invalid
 * flag set and is dropped at its turn. The run fiber takes the front entry, waits for its due time
 * without the lock, settles it with takeDueLocked and sends the result. A start must come first to
 * launch that fiber, and a stop waits for it to end.
 */
#include "daemon/local/move_filter.h"

#include <unordered_set>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "daemon/local/fiber_event.h"
#include "daemon/fs/link_buffer.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"
#include "voveri/timer.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:move_filter");

// Read again for each event: an entry already queued keeps the due time it was given on arrival.
static Voveri::ConfigVar<unsigned int>::ptr g_quiesceTime = Voveri::Config::lookup<unsigned int>(
    "tarvik.movequiescetime", 500u, "Delay time used for move detection, in ms.");

/// The two events of one run of the run fiber. Each start makes a new pair,
/// so a set left over from an earlier run can never end or release this one.
struct MoveFilter::Run {
    // quit is set by the stop handling to cut short a wait for a due time; stopped is set by the
    // run fiber as its last step.
    explicit Run(const boost::shared_ptr<Voveri::IOManager>& io) : quit(io), stopped(io) {}
    FiberEvent quit;
    FiberEvent stopped;
};

// An empty resolver is replaced by ResolveLinkBuffer. Members are initialised in the order the
// class declares them, so m_mutex has to stay declared before m_queueCondition, which is built on
// it.
MoveFilter::MoveFilter(boost::shared_ptr<Voveri::IOManager> ioManager,
                       LocalSnapshotSource::ptr snapshot, const fs::Path& root,
                       LinkResolver resolver)
    : m_ioManager(ioManager),
      m_snapshot(snapshot),
      m_root(root),
      m_resolver(resolver ? resolver : LinkResolver(&Sync::ResolveLinkBuffer)),
      m_started(false),
      m_queueCondition(m_mutex),
      m_room(new FiberEvent(ioManager))
{
}

MoveFilter::MoveFilter(boost::shared_ptr<Voveri::IOManager> ioManager,
                       boost::shared_ptr<Snapshot> snapshot, const fs::Path& root)
    : MoveFilter(ioManager, LocalSnapshotSource::fromSnapshot(snapshot), root)
{
}

// Defined here because the header only forward-declares FiberEvent, and the scoped_ptr that owns
// one needs the complete type to delete it.
MoveFilter::~MoveFilter() {}

void MoveFilter::handleEvent(const LocalEvent& event)
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    VOVERI_LOG_DEBUG(g_log) << "Got event " << event << ".";
    // The product wraps in 32 bits, as the setting has always behaved.
    unsigned int delayUs = g_quiesceTime->val() * 1000u;
    // With the default of 500 ms, an event that arrives at clock 1,000,000 is due at 1,500,000.
    unsigned long long due = m_ioManager->clockNow() + delayUs;

    switch (event.type) {
    case LocalEvent::ItemChanged:
    case LocalEvent::ItemMoved:
    case LocalEvent::ItemRemoved: {
        // May be empty, when the event comes down to a move of an item onto itself.
        std::vector<PendingEventPtr> pending = expandEvent(event, due);
        for (const PendingEventPtr& pe : pending)
            addPendingEvent(pe);
        // Two entries come only from splitMoveEvent, with the removal first and the change second.
        // Both are queued by now, which puts whatever carryIntoMovedFolder adds behind the
        // folder's own move.
        if (pending.size() == 2 && pending[0]->event.kind == LocalEvent::Folder) {
            m_folderMoves[pending[0]->event.path] = pending[1]->event.path;
            carryIntoMovedFolder(pending[0]->event.path, pending[1]->event.path, due);
        }
        break;
    }
    case LocalEvent::StartEvent:
        // A new run: what an earlier run left behind (events cut short by its
        // stop, the stop entry itself) is not sent.
        m_queue.clear();
        m_queued = 0;
        m_pending.clear();
        m_folderMoves.clear();
        // A second start without a stop between them keeps the fiber that is already running.
        if (!m_started) {
            m_started = true;
            m_run = boost::make_shared<Run>(m_ioManager);
            // The binding holds a shared pointer to the filter, so the filter must itself be owned
            // by one before its first start.
            m_ioManager->schedule(boost::bind(&MoveFilter::run, shared_from_this(), m_run));
        }
        // Sent with the lock still held: the new fiber needs it to take an entry, so the start
        // goes on ahead of the run's first item.
        sendEvent(event);
        break;
    case LocalEvent::StopEvent:
        if (m_started) {
            // The entry wakes a fiber that is waiting on an empty queue, and quit wakes one that
            // is waiting for a due time. Entries ahead of the stop that are already due may still
            // go out; the first one that is not ends the run.
            addPendingEvent(boost::make_shared<PendingEvent>(event, due));
            boost::shared_ptr<Run> current = m_run;
            current->quit.set();
            // The fiber needs this mutex to take its next entry, so waiting for it with the lock
            // held would block both sides for good.
            lock.unlock();
            current->stopped.wait();
            lock.lock();
            m_started = false;
            lock.unlock();
        }
        sendEvent(event);
        break;
    default:
        sendEvent(event);
        break;
    }
}

// A limit of 0 means no limit. Waiting begins at the limit but ends only below half of it, so that
// the caller does not stop and go at each event: with 1000, it is held at 1000 and let go at 499.
void MoveFilter::waitForRoom(size_t limit, const std::atomic<bool>& keepWaiting)
{
    if (limit == 0 || m_queued.load() < limit)
        return;
    VOVERI_LOG_DEBUG(g_log) << m_queued.load() << " events queued; holding the next ones back.";
    while (keepWaiting.load() && m_queued.load() >= limit / 2) {
        m_roomAt = std::max<size_t>(limit / 2, 1);
        // Checked again after m_roomAt is published, because the fiber may have shrunk the queue
        // just before and seen no request to signal.
        if (m_queued.load() < limit / 2)
            break;
        // The wait is capped at 50 ms so that a cleared keepWaiting is noticed even when nothing
        // signals the room event.
        m_room->wait(50000);
    }
}

// A change gives one entry, a move gives a linked pair, and a removal gives either, depending on
// whether the item is found elsewhere under the root.
std::vector<MoveFilter::PendingEventPtr> MoveFilter::expandEvent(const LocalEvent& event,
                                                                 unsigned long long due)
{
    std::vector<PendingEventPtr> out;
    if (event.type == LocalEvent::ItemChanged) {
        out.push_back(boost::make_shared<PendingEvent>(event, due));
        return out;
    }
    LocalEvent e = event.type == LocalEvent::ItemRemoved ? convertRemoveToMove(event) : event;
    if (e.type == LocalEvent::ItemMoved || e.type == LocalEvent::ItemRemoved) {
        // Looked up under its old path above (the snapshot still has it
        // there); sent after the folder's move, it names the new one.
        const std::string followed = followQueuedFolderMove(e.path);
        if (followed != e.path) {
            VOVERI_LOG_DEBUG(g_log) << "Event " << e << " follows its folder's queued move to " << followed << ".";
            e.path = followed;
        }
    }
    if (e.type == LocalEvent::ItemMoved) {
        // This also happens when a folder's old contents are reported after it: with /s/A to /s/B
        // queued, the removal of /s/A/x resolves to a move to /s/B/x, its source is then rewritten
        // to /s/B/x, and nothing is left to do.
        if (e.path == e.newPath) {
            // Splitting it would make the change supersede its own removal.
            VOVERI_LOG_DEBUG(g_log) << "Dropping move onto itself " << e << ".";
            return out;
        }
        LocalEvent removal;
        removal.type = LocalEvent::ItemRemoved;
        removal.kind = e.kind;
        removal.path = e.path;
        LocalEvent change;
        change.type = LocalEvent::ItemChanged;
        change.kind = e.kind;
        change.path = e.newPath;
        return splitMoveEvent(removal, change, due);
    }
    if (e.type == LocalEvent::ItemRemoved)
        out.push_back(boost::make_shared<PendingEvent>(e, due));
    return out;
}

// The halves are linked by key, not by pointer, so a newer entry under the same key can take over
// a half's place. Callers rely on the removal being first.
std::vector<MoveFilter::PendingEventPtr> MoveFilter::splitMoveEvent(const LocalEvent& removal,
                                                                    const LocalEvent& change,
                                                                    unsigned long long due)
{
    PendingEventPtr r = boost::make_shared<PendingEvent>(removal, due);
    PendingEventPtr c = boost::make_shared<PendingEvent>(change, due);
    r->link = TypedPath(change.path, change.kind);
    c->link = TypedPath(removal.path, removal.kind);
    std::vector<PendingEventPtr> out;
    out.push_back(r);
    out.push_back(c);
    return out;
}

void MoveFilter::carryIntoMovedFolder(const std::string& from, const std::string& to, unsigned long long due)
{
    // A change reported inside a folder just before the folder moved names
    // a path that is gone: sent as it is, it would find nothing there, and
    // the item would reach the server only at the next rescan. It follows
    // the folder instead, and is queued behind the move, so that the server
    // folder has moved before the item is looked at. So does a move that
    // ends inside the folder, both its halves: the server item is moved
    // once, to its final place, after its folder.
    // The map holds every event still to be sent, also the one the run
    // fiber has taken from the queue and waits on.
    const std::string prefix = from + "/";
    // The prefix ends in a slash, so a move of /s/A leaves /s/AB alone, and the entries of the
    // folder itself do not match either.
    const auto inside = [&prefix](const std::string& path) {
        return path.compare(0, prefix.size(), prefix) == 0;
    };
    std::vector<PendingEventPtr> found;
    std::unordered_set<const PendingEvent*> waiting;
    const auto take = [&](const PendingEventPtr& pe) {
        if (waiting.insert(pe.get()).second)
            found.push_back(pe);
    };
    for (PendingMap::iterator it = m_pending.begin(); it != m_pending.end(); ++it) {
        const PendingEventPtr& pe = it->second;
        // A removal does not match by itself; it is taken along only as the linked half of a
        // change that ends inside the folder.
        if (pe->invalid || pe->event.type != LocalEvent::ItemChanged || !inside(pe->event.path))
            continue;
        take(pe);
        if (!pe->link.empty()) {
            PendingMap::iterator partner = m_pending.find(pe->link);
            if (partner != m_pending.end() && !partner->second->invalid)
                take(partner->second);
        }
    }
    if (found.empty())
        return;
    // Done after the walk, since erasing during it would invalidate the iterator in use. The old
    // entries stay in m_queue and are dropped there as invalid.
    for (const PendingEventPtr& pe : found) {
        pe->invalid = true;
        PendingMap::iterator self = m_pending.find(TypedPath(pe->event.path, pe->event.kind));
        if (self != m_pending.end() && self->second == pe)
            m_pending.erase(self);
    }
    // In the order they came: the one the run fiber holds first (it is the
    // oldest), then in queue order.
    std::vector<PendingEventPtr> ordered;
    // Whatever is still in waiting after this pass is not in the queue, which leaves the entry the
    // run fiber has already taken.
    for (const PendingEventPtr& pe : m_queue) {
        if (waiting.erase(pe.get()))
            ordered.push_back(pe);
    }
    for (const PendingEventPtr& pe : found) {
        if (waiting.count(pe.get()))
            ordered.insert(ordered.begin(), pe);
    }
    std::unordered_map<TypedPath, PendingEventPtr, TypedPath::Hash> renewed;
    std::vector<PendingEventPtr> carried;
    for (const PendingEventPtr& pe : ordered) {
        LocalEvent moved(pe->event);
        // A half that lies outside the folder keeps its path. With /s/y to /s/A/y pending when
        // /s/A moves to /s/B, the removal stays at /s/y and the change becomes /s/B/y.
        if (inside(moved.path))
            moved.path = to + "/" + moved.path.substr(prefix.size());
        VOVERI_LOG_DEBUG(g_log) << "Event " << pe->event << " follows the move of its folder to " << to << ".";
        // A new entry with the folder move's due time, because the old one keeps its earlier place
        // in the queue or is in the run fiber's hands.
        PendingEventPtr fresh = boost::make_shared<PendingEvent>(moved, due);
        renewed[TypedPath(pe->event.path, pe->event.kind)] = fresh;
        carried.push_back(fresh);
    }
    // The halves of a move stay linked under their new paths.
    for (size_t i = 0; i < ordered.size(); ++i) {
        // carried and ordered run in parallel, so the same index means the new and the old form of
        // one event.
        if (ordered[i]->link.empty())
            continue;
        std::unordered_map<TypedPath, PendingEventPtr, TypedPath::Hash>::const_iterator partner =
            renewed.find(ordered[i]->link);
        if (partner != renewed.end())
            carried[i]->link = TypedPath(partner->second->event.path, partner->second->event.kind);
        ordered[i]->link = TypedPath();
    }
    for (const PendingEventPtr& pe : carried) {
        addPendingEvent(pe);
        // The destination of a folder move may just have changed: after /s/C to /s/A/C is carried
        // along with /s/A to /s/B, the map has to say /s/C to /s/B/C.
        if (pe->event.kind == LocalEvent::Folder && pe->event.type == LocalEvent::ItemRemoved && !pe->link.empty())
            m_folderMoves[pe->event.path] = pe->link.path;
    }
}

std::string MoveFilter::followQueuedFolderMove(const std::string& path)
{
    if (m_folderMoves.empty())
        return path;
    // Goes from the nearest parent outwards and applies the first move still queued. With /s/A to
    // /s/B queued, /s/A/d/x is tried as /s/A/d, then as /s/A, and becomes /s/B/d/x.
    for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
        std::unordered_map<std::string, std::string>::iterator it = m_folderMoves.find(path.substr(0, cut));
        if (it == m_folderMoves.end())
            continue;
        if (!folderMoveQueued(it->first, it->second)) {
            m_folderMoves.erase(it);
            continue;
        }
        return it->second + path.substr(cut);
    }
    return path;
}

// Looking at the removal half is enough: it leaves m_pending when the move is sent, and its link
// is cleared when the pair is broken up.
bool MoveFilter::folderMoveQueued(const std::string& from, const std::string& to) const
{
    PendingMap::const_iterator removal = m_pending.find(TypedPath(from, LocalEvent::Folder));
    return removal != m_pending.end() && !removal->second->invalid &&
           removal->second->event.type == LocalEvent::ItemRemoved &&
           removal->second->link == TypedPath(to, LocalEvent::Folder);
}

// Clears the link on both sides, so the partner will go out on its own unless the caller joins it
// to a new entry with the returned key. The lock must be held.
MoveFilter::TypedPath MoveFilter::unlinkPendingEvent(const PendingEventPtr& pe)
{
    TypedPath link = pe->link;
    if (!link.empty()) {
        pe->link = TypedPath();
        PendingMap::iterator partner = m_pending.find(link);
        if (partner != m_pending.end())
            partner->second->link = TypedPath();
    }
    return link;
}

// Needs the lock. The newest entry for a path and kind wins, and an older one still pending is
// marked invalid.
void MoveFilter::addPendingEvent(const PendingEventPtr& pe)
{
    TypedPath key(pe->event.path, pe->event.kind);
    VOVERI_LOG_DEBUG(g_log) << "Adding event " << pe->event << " to pending event queue.";
    PendingMap::iterator it = m_pending.find(key);
    if (it != m_pending.end() && !it->second->invalid) {
        PendingEventPtr older = it->second;
        TypedPath link = unlinkPendingEvent(older);
        older->invalid = true;
        VOVERI_LOG_TRACE(g_log) << "New event '" << pe->event << "' superseded an earlier event '"
                                << older->event << "'.";
        // A destination reported again keeps the move whole: with /s/a to /s/b pending, a new
        // change at /s/b is linked to the removal of /s/a, which keeps its own due time. A removal
        // at /s/b breaks the pair instead, and both removals are sent.
        if (!link.empty() && pe->event.type == LocalEvent::ItemChanged &&
            older->event.type == LocalEvent::ItemChanged && pe->link.empty()) {
            PendingMap::iterator partner = m_pending.find(link);
            if (partner != m_pending.end() && !partner->second->invalid) {
                partner->second->link = key;
                pe->link = link;
                VOVERI_LOG_TRACE(g_log) << "Relinked an earlier move event.";
            }
        }
    }
    m_pending[key] = pe;
    // The run fiber waits on the condition only while the queue is empty.
    bool wasEmpty = m_queue.empty();
    m_queue.push_back(pe);
    m_queued = m_queue.size();
    if (wasEmpty)
        m_queueCondition.signal();
}

// Returns the removal unchanged when no move can be shown, a move when the item is found under the
// root, or an empty event, which expandEvent turns into no entry at all.
LocalEvent MoveFilter::convertRemoveToMove(const LocalEvent& event)
{
    std::string newPath = resolveLinkBuffer(event.path);
    if (newPath.empty()) {
        VOVERI_LOG_TRACE(g_log) << "Not changing remove event to move at " << event.path << ".";
        return event;
    }
    // The stored link may lead to nothing or to an item of another kind; only a match with the
    // removed kind counts as the same item.
    LocalEvent::ItemType actual = LocalEvent::getItemType(newPath);
    if (actual == LocalEvent::None || actual != event.kind) {
        VOVERI_LOG_TRACE(g_log) << "Not changing remove event to move at " << event.path << ".";
        return event;
    }
    if (!m_root.containsExactly(fs::Path(newPath))) {
        VOVERI_LOG_DEBUG(g_log) << "Item at " << event.path << " was moved out of sync folder.";
        return event;
    }
    if (fs::Path(newPath) == fs::Path(event.path)) {
        VOVERI_LOG_WARN(g_log) << "Item " << event.path << " renamed to itself.";
        return LocalEvent();
    }
    LocalEvent moved;
    moved.type = LocalEvent::ItemMoved;
    moved.kind = event.kind;
    moved.path = event.path;
    moved.newPath = newPath;
    VOVERI_LOG_DEBUG(g_log) << "RemoveEvent Converted to MoveEvent: " << moved << ".";
    return moved;
}

// The folder record is tried before the file record without regard to the event's kind, which the
// caller compares afterwards. An empty result covers each way of failing.
std::string MoveFilter::resolveLinkBuffer(const std::string& path)
{
    std::string linkBuffer;
    try {
        linkBuffer = getFolderLinkBuffer(path);
        if (linkBuffer.empty())
            linkBuffer = getFileLinkBuffer(path);
        if (linkBuffer.empty()) {
            VOVERI_LOG_DEBUG(g_log) << "Failed to get link buffer for " << path << ".";
            return std::string();
        }
        return m_resolver(linkBuffer);
    } catch (const std::exception& e) {
        // The removal then stays a removal; nothing is lost.
        VOVERI_LOG_ERROR(g_log) << "Failed to resolve link buffer for " << path << ": "
                                << Voveri::describe(e);
        return std::string();
    }
}

std::string MoveFilter::getFolderLinkBuffer(const std::string& path)
{
    std::string linkBuffer;
    // A missing snapshot counts as not found, and the buffer is cleared so that a failed lookup
    // cannot hand back partial data.
    if (!m_snapshot || !m_snapshot->getFolderLinkBuffer(path, linkBuffer)) {
        VOVERI_LOG_TRACE(g_log) << "Couldn't find folder " << path << " in snapshot.";
        linkBuffer.clear();
    }
    return linkBuffer;
}

std::string MoveFilter::getFileLinkBuffer(const std::string& path)
{
    std::string linkBuffer;
    if (!m_snapshot || !m_snapshot->getFileLinkBuffer(path, linkBuffer)) {
        VOVERI_LOG_TRACE(g_log) << "Couldn't find file " << path << " in snapshot.";
        linkBuffer.clear();
    }
    return linkBuffer;
}

// The invalid flag and the link are read only now, at the end of the wait, so changes made to the
// entry while it was pending take effect.
LocalEvent MoveFilter::takeDueLocked(const PendingEventPtr& pe)
{
    if (pe->invalid) {
        VOVERI_LOG_TRACE(g_log) << "Dropping event marked as invalid " << pe->event << ".";
        return LocalEvent();
    }
    TypedPath key(pe->event.path, pe->event.kind);
    PendingMap::iterator self = m_pending.find(key);
    // The key may by now belong to a newer entry, which must stay.
    if (self != m_pending.end() && self->second == pe)
        m_pending.erase(self);
    if (pe->link.empty())
        return pe->event;

    PendingMap::iterator it = m_pending.find(pe->link);
    PendingEventPtr partner = it == m_pending.end() ? PendingEventPtr() : it->second;
    pe->link = TypedPath();
    const PendingEvent* removal = nullptr;
    const PendingEvent* change = nullptr;
    if (partner && !partner->invalid) {
        // The roles follow from the event types, so the result is the same whichever half comes
        // due first.
        for (const PendingEvent* half : {pe.get(), partner.get()}) {
            if (half->event.type == LocalEvent::ItemRemoved)
                removal = half;
            else if (half->event.type == LocalEvent::ItemChanged)
                change = half;
        }
    }
    if (!removal || !change) {
        // The other half is gone: this half stands on its own.
        return pe->event;
    }
    LocalEvent out;
    out.type = LocalEvent::ItemMoved;
    out.kind = change->event.kind;
    out.path = removal->event.path;
    out.newPath = change->event.path;
    // The partner is still in m_queue; the flag makes its own turn yield nothing, so the move is
    // sent once.
    partner->invalid = true;
    partner->link = TypedPath();
    m_pending.erase(it);
    VOVERI_LOG_TRACE(g_log) << "Combined a Remove and a Change to recreate "
                            << "the original Move: " << out << ".";
    return out;
}

// A failed event is logged and not tried again, while an abort is passed up to end the run loop.
void MoveFilter::sendSafely(const LocalEvent& event)
{
    try {
        sendEvent(event);
    } catch (const Voveri::OperationAbortedException&) {
        throw;
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Failed to deliver " << event << ": " << Voveri::describe(e);
    }
}

void MoveFilter::run(boost::shared_ptr<Run> run)
{
    VOVERI_LOG_DEBUG(g_log) << "Running.";
    bool done = false;
    while (!done) {
        try {
            done = runOnce(*run);
        } catch (const Voveri::OperationAbortedException&) {
            VOVERI_LOG_DEBUG(g_log) << "Scheduler stopping, exiting run loop.";
            done = true;
        } catch (const std::exception& e) {
            // One bad event never ends the filter.
            VOVERI_LOG_ERROR(g_log) << "Failed to handle a pending event: " << Voveri::describe(e);
        }
    }
    // The stop handling waits for this without a time limit, so each way out of the loop has to
    // reach it.
    run->stopped.set();
}

bool MoveFilter::runOnce(Run& run)
{
    PendingEventPtr pe;
    LocalEvent out;
    bool taken = false;
    {
        Voveri::FiberMutex::ScopedLock lock(m_mutex);
        // Tested in a loop because the queue may be empty again by the time the fiber has the lock
        // back, for instance after a start cleared it.
        while (m_queue.empty())
            m_queueCondition.wait();
        pe = m_queue.front();
        m_queue.pop_front();
        m_queued = m_queue.size();
        const size_t roomAt = m_roomAt.load();
        if (roomAt && m_queue.size() <= roomAt) {
            // Zeroed so that one request gives one signal; a waiter that still finds too little
            // room asks again.
            m_roomAt = 0;
            m_room->set();
        }
        VOVERI_LOG_DEBUG(g_log) << "Got pending event " << pe->event << " with event time "
                                << pe->time << ".";
        if (pe->event.type == LocalEvent::StopEvent) {
            VOVERI_LOG_DEBUG(g_log) << "Got stop event, exiting run loop.";
            run.quit.reset();
            return true;
        }
        // An event that is already due is settled under this same lock.
        if (m_ioManager->clockNow() >= pe->time) {
            out = takeDueLocked(pe);
            taken = true;
        }
    }
    // The lock is free during this wait, and the entry is out of m_queue but still in m_pending,
    // so handleEvent can still replace, relink or carry it. Entries behind it wait too, which
    // keeps the arrival order.
    if (!taken) {
        unsigned long long now = m_ioManager->clockNow();
        if (now < pe->time) {
            VOVERI_LOG_DEBUG(g_log) << "Waiting " << (pe->time - now) << " microseconds before "
                                    << "emitting event.";
            // True means the run was told to quit; the entry in hand is then not sent.
            if (run.quit.wait(pe->time - now)) {
                VOVERI_LOG_DEBUG(g_log) << "Quit event was set, exiting run loop.";
                return true;
            }
        }
        Voveri::FiberMutex::ScopedLock lock(m_mutex);
        out = takeDueLocked(pe);
    }
    if (out.type != LocalEvent::Empty) {
        VOVERI_LOG_DEBUG(g_log) << "Sending event " << out << ".";
        // Both locked blocks have ended here, so new events can be queued while the receiver is at
        // work.
        sendSafely(out);
    }
    return false;
}

}  // namespace Sync
