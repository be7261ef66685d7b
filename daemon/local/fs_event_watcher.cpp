#include "daemon/local/fs_event_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "daemon/core/temp_scheduler.h"
#include "daemon/fs/platform_utils.h"
#include "daemon/local/fiber_event.h"
#include "relay/proto/change_parser.h"
#include "relay/proto/record.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"
#include "voveri/workerpool.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:fs_event_watcher");

static Voveri::ConfigVar<std::string>::ptr g_socketPath = Voveri::Config::lookup<std::string>(
    "sync.relaysocketpath", std::string(Relay::RELAY_SOCKET_PATH),
    "Unix socket of the file-system event relay daemon evtrelayd.");

static Voveri::ConfigVar<unsigned int>::ptr g_retryMs = Voveri::Config::lookup<unsigned int>(
    "sync.relayretryinterval", 1000u,
    "Milliseconds before the first attempt to reconnect to the file-system event relay after the "
    "connection was lost; the pause doubles after each failed attempt, up to 30 seconds.");

static Voveri::ConfigVar<unsigned int>::ptr g_connectTimeoutMs = Voveri::Config::lookup<unsigned int>(
    "sync.relayconnecttimeout", 2000u,
    "Milliseconds a connection attempt to the file-system event relay may take; a relay that does not "
    "accept in time counts as unreachable (the sync folder is polled meanwhile).");
// A busy machine may lose events at the relay many times a second; each
// loss asks for a rescan of the whole folder. They are held to one per
// polling interval, so that changes are still seen about as soon as the
// polling watcher would see them (losses that go on stretch the gap, see
// lossGap).
static Voveri::ConfigVar<unsigned int>::ptr g_scanInterval = Voveri::Config::lookup<unsigned int>(
    "sync.localscaninterval", 5u, "Interval between local scans, in seconds.");

static const size_t kReceiveBuffer = 32768;
// Milliseconds a small read waits for more records before the next one.
static const int kGatherMs = 20;
static const unsigned long long kStopWaitUs = 60000000ULL;
static const unsigned int kMaxRetryMs = 30000;
// Losses that go on stretch the gap between their rescans up to 2^3 = 8
// polling intervals.
static const unsigned kMaxLossGapShift = 3;

namespace {

std::string errorText(int err) { return std::string(std::strerror(err)); }

// A connected stream socket to the relay, or -1 with errno set. The connect
// never blocks: a relay that does not accept (its backlog full, the daemon
// hung) makes it fail with ETIMEDOUT once `timeoutMs` has passed, so that the
// engine falls back to polling instead of waiting for it. A byte on `wakeFd`
// (when not -1) ends the wait early with EINTR.
int connectRelay(const std::string& path, unsigned int timeoutMs, int wakeFd, const char*& failedStep)
{
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        failedStep = "socket path";
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failedStep = "socket";
        return -1;
    }
    const auto fail = [fd, &failedStep](int err) {
        ::close(fd);
        failedStep = "connect";
        errno = err;
        return -1;
    };
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A Unix socket whose backlog is full answers EAGAIN at once rather than
    // EINPROGRESS: the attempt is repeated, at short intervals, until the
    // deadline. EINPROGRESS (other socket kinds) waits for writability.
    int pauseMs = 5;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EINPROGRESS && err != EALREADY)
            return fail(err);
        const long long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
        if (leftMs <= 0)
            return fail(ETIMEDOUT);
        const bool progress = err != EAGAIN;
        const int waitMs = static_cast<int>(progress ? leftMs : std::min<long long>(pauseMs, leftMs));
        pauseMs = std::min(pauseMs * 2, 100);
        // While the backlog is full the socket never turns writable: only the
        // wake-up descriptor is watched between the attempts then.
        pollfd fds[2];
        nfds_t count = 0;
        int socketAt = -1, wakeAt = -1;
        if (progress) {
            fds[count] = {fd, POLLOUT, 0};
            socketAt = static_cast<int>(count++);
        }
        if (wakeFd >= 0) {
            fds[count] = {wakeFd, POLLIN, 0};
            wakeAt = static_cast<int>(count++);
        }
        const int n = ::poll(fds, count, waitMs);
        if (n < 0 && errno != EINTR)
            return fail(errno);
        if (n > 0 && wakeAt >= 0 && fds[wakeAt].revents)
            return fail(EINTR);
        if (n > 0 && socketAt >= 0 && fds[socketAt].revents) {
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                return fail(errno);
            if (soError != 0)
                return fail(soError);
            return fd;
        }
    }
}

}  // namespace

struct FsEventWatcher::Run {
    explicit Run(const boost::shared_ptr<Voveri::IOManager>& io)
        : running(true), relay(-1), wakeRead(-1), wakeWrite(-1), exit(io), reader(kReceiveBuffer)
    {
    }
    ~Run()
    {
        for (int fd : {relay, wakeRead, wakeWrite})
            if (fd >= 0)
                ::close(fd);
    }
    std::atomic<bool> running;
    int relay;      // used by the reader only, once it runs
    int wakeRead;   // a byte here ends the reader's wait
    int wakeWrite;
    FiberEvent exit;  // set when this run's reader has ended
    Relay::RecordReader reader;
};

FsEventWatcher::FsEventWatcher(const fs::Path& root, boost::shared_ptr<Voveri::IOManager> ioManager)
    : m_root(root),
      m_rootText(root.toString()),
      m_ioManager(ioManager),
      m_pool(new Voveri::WorkerPool(1, false)),
      m_running(false),
      m_connected(false)
{
}

FsEventWatcher::~FsEventWatcher()
{
    try {
        if (m_running) {
            TempScheduler scheduler;
            stop();
        }
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the watcher failed: " << Voveri::describe(e);
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "Stopping the watcher failed.";
    }
    m_pool.reset();
}

bool FsEventWatcher::start()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (m_running)
        return true;
    VOVERI_LOG_DEBUG(g_log) << "Connecting...";
    boost::shared_ptr<Run> run = boost::make_shared<Run>(m_ioManager);
    const std::string path = g_socketPath->val();
    const char* step = "";
    run->relay = connectRelay(path, g_connectTimeoutMs->val(), -1, step);
    if (run->relay < 0) {
        int err = errno;
        VOVERI_LOG_ERROR(g_log) << step << ": " << errorText(err) << " (" << path
                                << "); the relay is not available.";
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        VOVERI_LOG_ERROR(g_log) << "opening stream socket pair: " << errorText(errno);
        return false;
    }
    run->wakeRead = pair[0];
    run->wakeWrite = pair[1];
    VOVERI_LOG_DEBUG(g_log) << "Connected to server.";
    m_connected = true;
    m_running = true;
    m_run = run;
    m_pool->schedule(boost::bind(&FsEventWatcher::run, this, run));
    return true;
}

bool FsEventWatcher::stop()
{
    Voveri::FiberMutex::ScopedLock lock(m_mutex);
    if (!m_running)
        return true;
    m_running = false;
    boost::shared_ptr<Run> run;
    run.swap(m_run);
    run->running = false;
    ssize_t n;
    do
        n = ::write(run->wakeWrite, "Quit", 4);
    while (n < 0 && errno == EINTR);
    if (!run->exit.wait(kStopWaitUs))
        VOVERI_LOG_WARN(g_log) << "Timed out waiting for exit event!";
    // The run's descriptors close when the reader lets go of it too.
    clearIgnoredEvents();
    return true;
}

void FsEventWatcher::run(boost::shared_ptr<Run> run)
{
    try {
        sendStartEvent();
        sendRescan();
        while (readUntilLost(*run)) {
            m_connected = false;
            if (!run->running)
                break;
            VOVERI_LOG_WARN(g_log) << "Lost the connection to evtrelayd; local changes are found by "
                                      "rescans until it is back.";
            sendRescan();
            if (!reconnect(*run))
                break;
        }
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "The relay reader failed: " << Voveri::describe(e);
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "The relay reader failed.";
    }
    m_connected = false;
    try {
        sendStopEvent();
    } catch (...) {
        VOVERI_LOG_ERROR(g_log) << "Sending the stop event failed.";
    }
    run->exit.set();
}

bool FsEventWatcher::readUntilLost(Run& run)
{
    unsigned long long lastReadAt = 0;
    for (;;) {
        pollfd fds[2] = {{run.relay, POLLIN, 0}, {run.wakeRead, POLLIN, 0}};
        int n = ::poll(fds, 2, dueRescan());
        if (!run.running)
            return false;
        if (n == 0)
            continue;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            VOVERI_LOG_ERROR(g_log) << "poll() error " << errno << ".";
            return true;
        }
        if (fds[1].revents)
            return false;
        if (!fds[0].revents)
            continue;
        ssize_t got = ::recv(run.relay, run.reader.tail(), run.reader.room(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            VOVERI_LOG_ERROR(g_log) << "recv() error " << errno << ".";
            return true;
        }
        if (got == 0) {
            VOVERI_LOG_DEBUG(g_log) << "Connection closed by server.";
            return true;
        }
        VOVERI_LOG_TRACE(g_log) << "=> Received " << got << " bytes.";
        bool ok = run.reader.commit(static_cast<size_t>(got),
                                    [this](const uint8_t* data, size_t len) { handleRecord(data, len); });
        if (!ok) {
            VOVERI_LOG_ERROR(g_log) << "A record from evtrelayd is larger than " << kReceiveBuffer
                                    << " bytes; dropping the connection.";
            return true;
        }
        const unsigned long long readAt = GetMonotonicMicroseconds();
        const bool trickle = readAt - lastReadAt < static_cast<unsigned long long>(kGatherMs) * 1000;
        lastReadAt = readAt;
        if (trickle && static_cast<size_t>(got) < kReceiveBuffer / 4) {
            // The relay reports the whole machine, a few records at a time:
            // when they come in a trickle, a short pause lets them gather,
            // so that a busy machine costs a few dozen wake-ups a second
            // rather than thousands. A relay that sends in batches already
            // is read as each batch comes; a full read means records are
            // waiting: read on at once. A stop still ends the pause.
            pollfd wake = {run.wakeRead, POLLIN, 0};
            ::poll(&wake, 1, kGatherMs);
            if (!run.running || wake.revents)
                return false;
        }
    }
}

bool FsEventWatcher::reconnect(Run& run)
{
    ::close(run.relay);
    run.relay = -1;
    run.reader.reset();
    unsigned int pauseMs = std::min(std::max(g_retryMs->val(), 1u), kMaxRetryMs);
    for (;;) {
        pollfd wake = {run.wakeRead, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(pauseMs));
        if (!run.running)
            return false;
        const char* step = "";
        int fd = connectRelay(g_socketPath->val(), g_connectTimeoutMs->val(), run.wakeRead, step);
        if (fd >= 0) {
            run.relay = fd;
            m_connected = true;
            VOVERI_LOG_INFO(g_log) << "Reconnected to evtrelayd.";
            // Whatever changed while the relay was away.
            sendRescan();
            return true;
        }
        VOVERI_LOG_DEBUG(g_log) << "evtrelayd still unreachable (" << step << ": " << errorText(errno)
                                << "); next attempt in " << pauseMs * 2 << " ms.";
        // Meanwhile the folder is polled.
        sendRescan();
        pauseMs = std::min(pauseMs * 2, kMaxRetryMs);
    }
}

void FsEventWatcher::sendRescan()
{
    // A failing sink must not end the reader: it would leave the watcher
    // running without change detection.
    try {
        sendEvent(LocalEvent(LocalEvent::ItemChanged, LocalEvent::Folder, m_root.toString(), std::string(), true));
    } catch (const std::exception& e) {
        VOVERI_LOG_ERROR(g_log) << "The rescan request failed: " << Voveri::describe(e);
    }
}

unsigned long long FsEventWatcher::lossGap() const
{
    // Losses that go on and on (a machine whose other programs outrun the
    // relay) would rescan the whole folder every polling interval, the
    // largest cost of an idle engine: each held rescan in a row doubles the
    // gap, up to 2^kMaxLossGapShift intervals. A loss after a quiet gap
    // rescans at once and starts again from one interval.
    const unsigned long long gap = static_cast<unsigned long long>(g_scanInterval->val()) * 1000000ULL;
    return gap << std::min(m_heldInARow, kMaxLossGapShift);
}

void FsEventWatcher::onLostEvents()
{
    const unsigned long long now = GetMonotonicMicroseconds();
    const unsigned long long gap = lossGap();
    if (m_lossRescanAt != 0 && now - m_lossRescanAt < gap) {
        if (!m_lossRescanHeld)
            VOVERI_LOG_DEBUG(g_log) << "evtrelayd reports lost events again; rescanning " << m_root
                                    << " at the end of the polling interval.";
        m_lossRescanHeld = true;
        return;
    }
    VOVERI_LOG_INFO(g_log) << "evtrelayd reports lost events; rescanning " << m_root;
    // A held rescan that falls due as the next loss comes is one of losses
    // that go on; only a loss after a quiet gap starts again from one
    // interval.
    m_heldInARow = m_lossRescanHeld ? m_heldInARow + 1 : 0;
    m_lossRescanAt = now;
    m_lossRescanHeld = false;
    sendRescan();
}

int FsEventWatcher::dueRescan()
{
    if (!m_lossRescanHeld)
        return -1;
    const unsigned long long now = GetMonotonicMicroseconds();
    const unsigned long long gap = lossGap();
    if (now - m_lossRescanAt < gap)
        return static_cast<int>(std::min<unsigned long long>((gap - (now - m_lossRescanAt) + 999) / 1000, INT_MAX));
    VOVERI_LOG_INFO(g_log) << "evtrelayd reported lost events; rescanning " << m_root;
    m_lossRescanAt = now;
    m_lossRescanHeld = false;
    ++m_heldInARow;
    sendRescan();
    return -1;
}

void FsEventWatcher::deliver(const LocalEvent& event)
{
    if (!event.isValid()) {
        VOVERI_LOG_WARN(g_log) << "Bad event from evtrelayd: " << event;
        return;
    }
    sendEvent(event);
}

bool FsEventWatcher::isWatched(const std::string& path) const
{
    // Up to the first byte that is not ASCII in either text, folding is
    // lower-casing, one byte for one: a letter that differs there means that
    // neither the path nor any folder above it is the sync folder.
    const size_t n = std::min(m_rootText.size(), path.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(m_rootText[i]);
        unsigned char b = static_cast<unsigned char>(path[i]);
        if ((a | b) & 0x80)
            break;
        if (a != b) {
            if (a >= 'A' && a <= 'Z')
                a = static_cast<unsigned char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z')
                b = static_cast<unsigned char>(b - 'A' + 'a');
            if (a != b)
                return false;
        }
    }
    return m_root.contains(fs::Path(path));
}

bool FsEventWatcher::plainlyElsewhere(const uint8_t* path, size_t length) const
{
    const size_t n = std::min(m_rootText.size(), length);
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(m_rootText[i]);
        unsigned char b = path[i];
        if ((a | b) & 0x80)
            return false;
        if (a != b) {
            if (a >= 'A' && a <= 'Z')
                a = static_cast<unsigned char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z')
                b = static_cast<unsigned char>(b - 'A' + 'a');
            if (a != b)
                return true;
        }
    }
    return false;
}

size_t FsEventWatcher::skippableRecord(const uint8_t* data, size_t size) const
{
    if (size < Relay::kMinRecordSize)
        return 0;
    int32_t type;
    std::memcpy(&type, data, sizeof type);
    size_t paths = 0;
    bool needMode = true;
    switch (type) {
    case Relay::FSE_CREATE_FILE:
    case Relay::FSE_CONTENT_MODIFIED:
    case Relay::FSE_CREATE_DIR:
    case Relay::FSE_DELETE:
        paths = 1;
        break;
    case Relay::FSE_RENAME:
        paths = 2;
        break;
    case Relay::FSE_EXCHANGE:
        paths = 2;
        needMode = false;
        break;
    case Relay::FSE_EVENTS_DROPPED:
        return 0;
    default:
        return Relay::recordLength(data, size);  // gives nothing, whatever it holds
    }
    // Walks the arguments as the full parse does: the first `paths` path
    // arguments must be there, not empty and plainly elsewhere, and the
    // first item needs its mode when the type asks for one.
    size_t pos = Relay::kRecordHeaderSize, seen = 0;
    bool firstHasMode = false;
    for (;;) {
        if (size - pos < 2)
            return 0;
        uint16_t argType;
        std::memcpy(&argType, data + pos, sizeof argType);
        if (argType == Relay::FSE_ARG_DONE)
            break;
        if (size - pos < 4)
            return 0;
        uint16_t n;
        std::memcpy(&n, data + pos + 2, sizeof n);
        if (size - pos - 4 < n)
            return 0;
        const uint8_t* arg = data + pos + 4;
        if (argType == Relay::FSE_ARG_STRING) {
            ++seen;
            if (seen <= paths) {
                const void* nul = std::memchr(arg, 0, n);
                size_t len = nul ? static_cast<const uint8_t*>(nul) - arg : n;
                if (len == 0 || !plainlyElsewhere(arg, len))
                    return 0;
            }
        } else if (argType == Relay::FSE_ARG_MODE && seen == 1 && n >= 4) {
            firstHasMode = true;
        }
        pos += 4 + n;
    }
    if (seen < paths || (needMode && !firstHasMode))
        return 0;
    return pos + 2;
}

size_t FsEventWatcher::handleRecord(const uint8_t* data, size_t size)
{
    // The relay reports the whole machine: most records name paths
    // elsewhere, and are passed over without being taken apart.
    if (size_t skipped = skippableRecord(data, size))
        return skipped;
    Relay::ChangeParse parsed = Relay::parseChanges(data, size);
    if (parsed.length == 0)
        return 0;
    if (!parsed.problem.empty())
        VOVERI_LOG_WARN(g_log) << parsed.problem;
    for (const Relay::RelayChange& c : parsed.changes) {
        try {
            LocalEvent::ItemType kind = c.folder ? LocalEvent::Folder : LocalEvent::File;
            switch (c.type) {
            case Relay::RelayChange::Rescan:
                clearIgnoredEvents();
                onLostEvents();
                break;
            case Relay::RelayChange::Moved:
                if (isWatched(c.path) || isWatched(c.newPath))
                    deliver(LocalEvent(LocalEvent::ItemMoved, kind, c.path, c.newPath));
                break;
            case Relay::RelayChange::Changed:
            case Relay::RelayChange::Removed:
                if (isWatched(c.path))
                    deliver(LocalEvent(c.type == Relay::RelayChange::Removed ? LocalEvent::ItemRemoved
                                                                             : LocalEvent::ItemChanged,
                                       kind, c.path));
                break;
            }
        } catch (const std::exception& e) {
            VOVERI_LOG_WARN(g_log) << "Handling a record from evtrelayd failed: " << e.what();
        }
    }
    return parsed.length;
}

}  // namespace Sync
