#include "relay/daemon/relay_server.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "relay/daemon/relay_log.h"

namespace Relay {

namespace {

// What one queued record costs beside its bytes: the shared copy's control
// block and string, the queue entry, the allocator's headers.
constexpr size_t kEntryOverhead = 96;
// Paths a group remembers its newest record for (to spot repeated changes).
constexpr size_t kMaxRememberedPaths = 4096;
// Connections taken in one pass, so that a flood of them never keeps the
// loop from reading events.
constexpr int kAcceptBatch = 32;
constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 1000;
// Queues that held this much and drained give their memory back.
constexpr size_t kTrimThreshold = 1u << 20;
// Lines about the comings and goings of one uid's clients per minute.
constexpr unsigned kClientLinesPerMinute = 300;

bool peerCredentials(int fd, uid_t& uid, gid_t& gid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    uid = cred.uid;
    gid = cred.gid;
    return true;
}

const std::shared_ptr<const std::string>& droppedRecord() {
    static const std::shared_ptr<const std::string> record =
        std::make_shared<const std::string>(RecordWriter::make(FSE_EVENTS_DROPPED, 0, {}));
    return record;
}

std::string uidKind(const char* what, uid_t uid) {
    return std::string(what) + " uid " + std::to_string(static_cast<unsigned long>(uid));
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool changesFolderAccess(const ParsedRecord& r) {
    if (r.type != FSE_STAT_CHANGED && r.type != FSE_RENAME && r.type != FSE_DELETE &&
        r.type != FSE_EXCHANGE)
        return false;
    for (const RecordItem& it : r.items)
        if (it.isFolder())
            return true;
    return false;
}

}  // namespace

RelayServer::RelayServer(int listenFd, EventProducer& producer, Options options)
    : m_listenFd(listenFd), m_producer(producer), m_options(std::move(options)) {
    if (!m_options.identify)
        m_options.identify = peerCredentials;
    if (m_options.maxClientsPerUid == 0)
        m_options.maxClientsPerUid = 1;
    m_buffer.reserve(RELAY_READ_BUFFER_SIZE);
    droppedRecord();  // made now, so that it exists when memory runs short
    m_spareFd = openSpare();
}

RelayServer::~RelayServer() {
    for (Client& c : m_clients)
        if (c.fd >= 0)
            ::close(c.fd);
    if (m_spareFd >= 0)
        ::close(m_spareFd);
}

int64_t RelayServer::now() const {
    if (m_options.clock)
        return m_options.clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int RelayServer::run() {
    for (;;) {
        int status = runOnce(-1);
        if (status >= 0)
            return status;
    }
}

int RelayServer::runOnce(int timeoutMs) {
    int64_t t = now();
    flushSuppressedLogs();

    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    fds.reserve(3 + m_clients.size());
    polled.reserve(m_clients.size());
    // While descriptors are short the listening socket rests, or its
    // waiting connections would wake every pass.
    const bool listening = t >= m_acceptPausedUntil;
    int64_t wake = listening ? -1 : m_acceptPausedUntil;
    fds.push_back({listening ? m_listenFd : -1, POLLIN, 0});
    fds.push_back({m_producer.fd(), POLLIN, 0});
    int aux = m_producer.auxFd();
    fds.push_back({aux, m_producer.auxEvents(), 0});
    for (Client& c : m_clients) {
        short events = POLLIN;
        if (wantsToWrite(c, t)) {
            events |= POLLOUT;
        } else {
            if (c.owesDropped) {
                int64_t due = c.lastDroppedMs + m_options.droppedIntervalMs;
                if (wake < 0 || due < wake)
                    wake = due;
            }
            if (c.cursor < c.group->tailSeq) {
                int64_t due = oldestUnsent(c) + m_options.flushDelayMs;
                if (wake < 0 || due < wake)
                    wake = due;
            }
        }
        fds.push_back({c.fd, events, 0});
        polled.push_back(&c);
    }
    int timeout = timeoutMs;
    if (wake >= 0) {
        int64_t in = std::max<int64_t>(0, wake - t);
        if (timeout < 0 || in < timeout)
            timeout = static_cast<int>(std::min<int64_t>(in, 60000));
    }

    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
        int err = errno;
        relayLogLimited("poll", 1, LOG_ERROR, "poll error %d.\n", err);
        return err == EINTR ? -1 : 1;
    }
    t = now();
    if (n == 0) {
        // Woken by the clock: a client's events-dropped record or its
        // batch of records may be due.
        for (Client* c : polled)
            if (droppedDue(*c, t) || flushDue(*c, t))
                sendTo(*c, t);
        removeDead();
        return -1;
    }

    if (listening && (fds[0].revents & POLLIN))
        acceptClients(t);
    if (aux >= 0 && fds[2].revents)
        m_producer.onAux();
    if (fds[1].revents) {
        int status = readRecords(t);
        if (status >= 0)
            return status;
    }

    for (size_t i = 0; i < polled.size(); ++i) {
        Client& c = *polled[i];
        if (c.dead)
            continue;  // dropped while the records were read
        short re = fds[3 + i].revents;
        if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            relayLogLimited(uidKind("clients of", c.uid), kClientLinesPerMinute, LOG_INFO,
                            "<= Client %p disconnected.\n", static_cast<void*>(&c));
            freeClient(c);
            continue;
        }
        if ((re & POLLOUT) || droppedDue(c, t))
            sendTo(c, t);
        if (!c.dead && logEnabled(LOG_DEBUG)) {
            uint64_t seen = c.group->seen - c.seenAtJoin;
            uint64_t allowed = c.group->allowed - c.allowedAtJoin;
            if (seen)
                relayLog(LOG_DEBUG, "Client(%d %u:%u): Allowed events percentage = %.4f%%\n", c.fd,
                         static_cast<unsigned>(c.uid), static_cast<unsigned>(c.gid),
                         allowed * 100.0 / seen);
        }
    }
    for (auto& g : m_groups)
        trim(*g.second);
    removeDead();
    giveMemoryBack();
    return -1;
}

void RelayServer::acceptClients(int64_t t) {
    if (m_spareFd < 0)
        m_spareFd = openSpare();
    for (int i = 0; i < kAcceptBatch; ++i) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                return;
            if (err == ECONNABORTED || err == EPROTO)
                continue;  // that client went away before it was taken in
            ++m_stats.acceptErrors;
            relayLogLimited("accept", 1, LOG_ERROR, "accept error %d.\n", err);
            if (err == EMFILE || err == ENFILE)
                shedPending();
            m_acceptBackoffMs = m_acceptBackoffMs ? std::min(m_acceptBackoffMs * 2, kMaxBackoffMs) : kFirstBackoffMs;
            m_acceptPausedUntil = t + m_acceptBackoffMs;
            return;
        }
        m_acceptBackoffMs = 0;
        uid_t uid;
        gid_t gid;
        if (!m_options.identify(fd, uid, gid)) {
            relayLogLimited("identify", 1, LOG_ERROR,
                            "Failed to get client's effective uid and gid, drop connection!\n");
            ::close(fd);
            continue;
        }
        auto count = m_perUid.find(uid);
        size_t has = count == m_perUid.end() ? 0 : count->second;
        if (has >= m_options.maxClientsPerUid) {
            ++m_stats.refused;
            ::close(fd);
            relayLogLimited(uidKind("refused", uid), 1, LOG_WARNING,
                            "Refusing a connection of uid %u: it has %lu already, the most one uid may have.\n",
                            static_cast<unsigned>(uid), static_cast<unsigned long>(has));
            continue;
        }
        addClient(fd, uid, gid);
    }
}

void RelayServer::shedPending() {
    // The spare descriptor makes room to take one waiting connection and
    // close it at once: its client reads the end of the stream and tries
    // again later instead of hanging in connect.
    size_t shed = 0;
    while (m_spareFd >= 0 && shed < static_cast<size_t>(kAcceptBatch)) {
        ::close(m_spareFd);
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        m_spareFd = openSpare();
        if (fd < 0)
            break;
        ++shed;
    }
    m_stats.shed += shed;
    if (shed)
        relayLogLimited("shed", 1, LOG_WARNING,
                        "Out of file descriptors: %lu waiting connections closed.\n",
                        static_cast<unsigned long>(shed));
}

void RelayServer::addClient(int fd, uid_t uid, gid_t gid) {
    Client* c = nullptr;
    try {
        auto key = std::make_pair(uid, gid);
        auto it = m_groups.find(key);
        if (it == m_groups.end())
            it = m_groups.emplace(key, std::unique_ptr<Group>(new Group(uid, gid))).first;
        Group& g = *it->second;
        m_clients.emplace_back();
        c = &m_clients.back();
        c->group = &g;
        g.members.push_back(c);
        c->cursor = g.tailSeq;
        c->seenAtJoin = g.seen;
        c->allowedAtJoin = g.allowed;
    } catch (const std::bad_alloc&) {
        relayLog(LOG_ERROR, "Failed to allocate %lu bytes for client!\n",
                 static_cast<unsigned long>(sizeof(Client)));
        if (c)
            m_clients.pop_back();
        ::close(fd);
        return;
    }
    c->fd = fd;
    c->uid = uid;
    c->gid = gid;
    ++m_perUid[uid];
    relayLogLimited(uidKind("clients of", uid), kClientLinesPerMinute, LOG_INFO,
                    "=> Client %p (uid %u gid %u) connected.\n", static_cast<void*>(c),
                    static_cast<unsigned>(uid), static_cast<unsigned>(gid));
}

int RelayServer::readRecords(int64_t t) {
    size_t carried = m_buffer.size();
    EventProducer::Read r = m_producer.read(m_buffer, RELAY_READ_BUFFER_SIZE - carried);
    switch (r) {
    case EventProducer::Read::WouldBlock:
        return -1;
    case EventProducer::Read::End:
        relayLog(LOG_ERROR, "Got EOF while reading file-system events!\n");
        return 1;
    case EventProducer::Read::Error:
        relayLog(LOG_ERROR, "read error %d (dataOffset %d) for fd %d.\n", errno,
                 static_cast<int>(carried), m_producer.fd());
        return 1;
    case EventProducer::Read::Data:
        break;
    }
    m_stats.bytesRead += m_buffer.size() - carried;
    // Folder owners and modes are looked up afresh for each batch.
    m_folders.clear();

    const uint8_t* data = reinterpret_cast<const uint8_t*>(m_buffer.data());
    size_t size = m_buffer.size();
    size_t pos = 0;
    ParsedRecord record;
    while (size - pos >= kRecordHeaderSize) {
        int32_t type;
        std::memcpy(&type, data + pos, 4);
        if (!isRelayableType(type)) {
            relayLog(LOG_ERROR, "Bad FSE Type %u!\n", static_cast<unsigned>(type));
            relayLog(LOG_ERROR, "Error parsing events received, good bye!\n");
            return 1;
        }
        if (parseRecord(data + pos, size - pos, record) != ParseStatus::Complete)
            break;
        if (record.extraPaths && logEnabled(LOG_DEBUG))
            relayLog(LOG_DEBUG, "Record with more than two paths; the others are not used.\n");
        ++m_stats.records;
        if (!m_clients.empty())
            offer(data + pos, record.length, record, t);
        pos += record.length;
    }
    if (pos < size) {
        relayLogLimited("partial", 1, LOG_INFO,
                        "Event truncated, save partial event of %d bytes for next read\n",
                        static_cast<int>(size - pos));
        if (pos == 0 && size >= RELAY_READ_BUFFER_SIZE) {
            relayLog(LOG_ERROR, "Event larger than the read buffer, good bye!\n");
            return 1;
        }
    }
    m_buffer.erase(0, pos);
    if (!m_clients.empty())
        enforceLimits();
    return -1;
}

void RelayServer::offer(const uint8_t* data, size_t length, const ParsedRecord& record, int64_t t) {
    if (record.type == FSE_EVENTS_DROPPED) {
        // Everybody must rescan; one such record a second is enough for
        // that, so it is not queued but owed to each client.
        for (Client& c : m_clients)
            if (!c.dead)
                owesDropped(c);
        return;
    }
    if (changesFolderAccess(record)) {
        // A folder changed owner, mode or place: what may be listed is
        // decided afresh from here on.
        m_folders.clear();
        for (auto& g : m_groups)
            g.second->access.clear();
    }
    Shared whole;
    Shared made[2][2];  // [create, delete][item]
    for (auto& entry : m_groups) {
        Group& g = *entry.second;
        if (g.members.empty())
            continue;
        ++g.seen;
        Delivery d = deliveryFor(record, g.uid, g.gid, g.access, m_folders, t);
        if (d.kind == Delivery::Nothing)
            continue;
        ++g.allowed;
        if (d.kind == Delivery::Whole && repeatsUnsent(g, data, length, record))
            continue;  // the queued one reaches every member after this change too
        try {
            Shared* rec;
            if (d.kind == Delivery::Whole) {
                if (!whole)
                    whole = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length);
                rec = &whole;
            } else {
                // The client may see one side only: a record for that side
                // alone, so that the other path never reaches it.
                const RecordItem& item = record.items[d.item];
                bool create = d.kind == Delivery::Create;
                rec = &made[create ? 0 : 1][d.item];
                if (!*rec) {
                    int32_t type = create ? (item.isFolder() ? FSE_CREATE_DIR : FSE_CREATE_FILE) : FSE_DELETE;
                    RecordItem one = RecordItem::with(item.path, item.mode, item.uid, item.gid);
                    *rec = std::make_shared<const std::string>(RecordWriter::make(type, record.pid, {one}));
                }
            }
            append(g, *rec, t);
            noteAbout(g, record);
        } catch (const std::bad_alloc&) {
            relayLogLimited("memory", 1, LOG_ERROR, "Failed to allocate %lu bytes for buffer->buf\n",
                            static_cast<unsigned long>(length));
            for (Client* c : g.members)
                owesDropped(*c);
        }
    }
}

void RelayServer::append(Group& g, const Shared& record, int64_t t) {
    g.entries.push_back(Entry{record, g.tailPos, t});
    g.tailPos += record->size();
    ++g.tailSeq;
    size_t cost = record->size() + kEntryOverhead;
    g.bytes += cost;
    m_stats.queuedBytes += cost;
    m_stats.peakQueuedBytes = std::max(m_stats.peakQueuedBytes, m_stats.queuedBytes);
}

bool RelayServer::repeatsUnsent(const Group& g, const uint8_t* data, size_t length,
                                const ParsedRecord& record) const {
    // A content or attribute change of a file already queued in the same
    // record (same process, path and attributes), with nothing else about
    // that path queued behind it, says nothing new as long as no member
    // has begun to receive that record: each member reads it after both
    // changes were made. A program writing a file in small pieces costs the
    // clients one record per batch instead of one per write.
    if ((record.type != FSE_CONTENT_MODIFIED && record.type != FSE_STAT_CHANGED) || record.items.size() != 1)
        return false;
    auto it = g.lastAbout.find(record.items[0].path);
    if (it == g.lastAbout.end() || it->second < g.baseSeq || it->second >= g.tailSeq)
        return false;
    const uint64_t seq = it->second;
    const std::string& queued = *g.entries[seq - g.baseSeq].record;
    if (queued.size() != length || std::memcmp(queued.data(), data, length) != 0)
        return false;
    for (const Client* c : g.members)
        if (!c->dead && (c->cursor > seq || (c->cursor == seq && c->offset > 0)))
            return false;
    return true;
}

void RelayServer::noteAbout(Group& g, const ParsedRecord& record) {
    // A folder that goes, moves or is exchanged may change what any path
    // names: no record queued before it is taken as a repeat of a later one.
    bool folderChange = false;
    if (record.type == FSE_RENAME || record.type == FSE_EXCHANGE || record.type == FSE_DELETE)
        for (const RecordItem& item : record.items)
            folderChange = folderChange || item.isFolder() || record.type == FSE_EXCHANGE;
    if (folderChange || g.lastAbout.size() >= kMaxRememberedPaths) {
        g.lastAbout.clear();
        if (folderChange)
            return;
    }
    for (const RecordItem& item : record.items)
        g.lastAbout[item.path] = g.tailSeq - 1;
}

void RelayServer::owesDropped(Client& c) {
    if (c.owesDropped)
        return;  // the one owed already covers this loss
    c.owesDropped = true;
    c.droppedSeq = c.group->tailSeq;
}

bool RelayServer::droppedDue(const Client& c, int64_t t) const {
    return c.owesDropped && !c.dead &&
           (!c.everDropped || t - c.lastDroppedMs >= m_options.droppedIntervalMs);
}

int64_t RelayServer::oldestUnsent(const Client& c) const {
    const Group& g = *c.group;
    if (g.entries.empty())
        return 0;
    if (c.cursor < g.baseSeq)
        return g.entries.front().queuedMs;
    if (c.cursor >= g.tailSeq)
        return g.entries.back().queuedMs;
    return g.entries[c.cursor - g.baseSeq].queuedMs;
}

bool RelayServer::flushDue(const Client& c, int64_t t) const {
    if (c.dead || c.cursor >= c.group->tailSeq)
        return false;
    return m_options.flushDelayMs <= 0 || t - oldestUnsent(c) >= m_options.flushDelayMs ||
           backlog(c) >= m_options.flushBytes;
}

bool RelayServer::wantsToWrite(const Client& c, int64_t t) const {
    // A record partly sent is finished at once: the socket took the rest
    // of the batch before.
    return c.pin || (c.offset > 0 && c.cursor < c.group->tailSeq) || flushDue(c, t) || droppedDue(c, t);
}

uint64_t RelayServer::position(const Group& g, uint64_t seq) const {
    if (seq >= g.tailSeq)
        return g.tailPos;
    if (seq < g.baseSeq)
        return g.entries.empty() ? g.tailPos : g.entries.front().start;
    return g.entries[seq - g.baseSeq].start;
}

size_t RelayServer::backlog(const Client& c) const {
    size_t pinned = c.pin ? c.pin->size() - c.pinOffset : 0;
    return pinned + static_cast<size_t>(c.group->tailPos - position(*c.group, c.cursor)) - c.offset;
}

void RelayServer::enforceLimits() {
    for (auto& entry : m_groups) {
        Group& g = *entry.second;
        // Nobody in a group is further behind than the whole queue.
        if (g.tailPos - position(g, g.baseSeq) <= m_options.maxQueueBytes)
            continue;
        for (Client* c : g.members)
            if (backlog(*c) > m_options.maxQueueBytes)
                skipToNewest(*c);
        trim(g);
    }
    while (m_stats.queuedBytes > m_options.queueBudget) {
        // The client that holds the most back goes first.
        Client* slowest = nullptr;
        uint64_t most = 0;
        for (Client& c : m_clients) {
            if (c.dead)
                continue;
            uint64_t held = c.group->tailPos - position(*c.group, c.cursor);
            if (held > most) {
                most = held;
                slowest = &c;
            }
        }
        if (!slowest)
            break;
        ++m_stats.budgetDrops;
        relayLogLimited(uidKind("budget", slowest->uid), 1, LOG_WARNING,
                        "<= Client %p (uid %u) dropped: the queues hold more than %lu bytes and it is furthest behind.\n",
                        static_cast<void*>(slowest), static_cast<unsigned>(slowest->uid),
                        static_cast<unsigned long>(m_options.queueBudget));
        Group& g = *slowest->group;
        freeClient(*slowest);
        trim(g);
    }
}

void RelayServer::skipToNewest(Client& c) {
    Group& g = *c.group;
    ++m_stats.queueOverflows;
    relayLogLimited(uidKind("behind", c.uid), 1, LOG_WARNING,
                    "Client %p (uid %u) is more than %lu bytes behind: its records are dropped.\n",
                    static_cast<void*>(&c), static_cast<unsigned>(c.uid),
                    static_cast<unsigned long>(m_options.maxQueueBytes));
    if (c.offset > 0 && c.cursor >= g.baseSeq && c.cursor < g.tailSeq) {
        // A record already partly sent must be finished, or the stream breaks.
        c.pin = g.entries[c.cursor - g.baseSeq].record;
        c.pinOffset = c.offset;
    }
    c.offset = 0;
    c.cursor = g.tailSeq;
    owesDropped(c);
}

void RelayServer::trim(Group& g) {
    uint64_t lowest = g.tailSeq;
    for (const Client* c : g.members)
        lowest = std::min(lowest, c->cursor);
    while (g.baseSeq < lowest && !g.entries.empty()) {
        size_t cost = g.entries.front().record->size() + kEntryOverhead;
        g.bytes -= cost;
        m_stats.queuedBytes -= cost;
        g.entries.pop_front();
        ++g.baseSeq;
    }
}

void RelayServer::sendTo(Client& c, int64_t t) {
    Group& g = *c.group;
    // Several queued records go out in one call; what the socket does not
    // take stays queued, with the offset into the first record not wholly sent.
    constexpr size_t kBatch = 64;
    auto failed = [&](int err) {
        relayLogLimited(uidKind("send error", c.uid), 1, LOG_WARNING,
                        "send() to client sock: %s\n<= Client %p socket error: drop it.\n",
                        std::strerror(err), static_cast<void*>(&c));
        freeClient(c);
    };
    for (;;) {
        if (c.pin) {
            const std::string& rec = *c.pin;
            ssize_t sent = ::send(c.fd, rec.data() + c.pinOffset, rec.size() - c.pinOffset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    failed(errno);
                return;
            }
            c.pinOffset += static_cast<size_t>(sent);
            if (c.pinOffset < rec.size())
                return;
            c.pin.reset();
            c.pinOffset = 0;
            continue;
        }
        const bool due = droppedDue(c, t);
        if (due && c.cursor >= c.droppedSeq) {
            c.pin = droppedRecord();
            c.pinOffset = 0;
            c.owesDropped = false;
            c.everDropped = true;
            c.lastDroppedMs = t;
            continue;
        }
        uint64_t limit = g.tailSeq;
        if (due && c.droppedSeq < limit)
            limit = c.droppedSeq;  // the events-dropped record goes at its place
        if (c.cursor >= limit)
            return;
        iovec iov[kBatch];
        size_t count = 0;
        for (uint64_t seq = c.cursor; seq < limit && count < kBatch; ++seq, ++count) {
            const std::string& rec = *g.entries[seq - g.baseSeq].record;
            size_t skip = count == 0 ? c.offset : 0;
            iov[count].iov_base = const_cast<char*>(rec.data() + skip);
            iov[count].iov_len = rec.size() - skip;
        }
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t sent = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failed(errno);
            return;
        }
        if (sent == 0)
            return;
        size_t left = static_cast<size_t>(sent);
        size_t i = 0;
        for (; i < count && left >= iov[i].iov_len; ++i) {
            left -= iov[i].iov_len;
            ++c.cursor;
            c.offset = 0;
        }
        if (i < count) {
            c.offset += left;  // a partial send: the rest waits until the socket drains
            return;
        }
    }
}

void RelayServer::freeClient(Client& c) {
    if (c.dead)
        return;
    c.pin.reset();
    c.offset = 0;
    if (c.fd >= 0)
        ::close(c.fd);
    relayLogLimited(uidKind("clients of", c.uid), kClientLinesPerMinute, LOG_INFO,
                    "Freeing client %p with sock %d\n", static_cast<void*>(&c), c.fd);
    c.fd = -1;
    c.dead = true;
    auto count = m_perUid.find(c.uid);
    if (count != m_perUid.end() && --count->second == 0)
        m_perUid.erase(count);
    std::vector<Client*>& members = c.group->members;
    members.erase(std::remove(members.begin(), members.end(), &c), members.end());
}

void RelayServer::removeDead() {
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        if (it->second->members.empty()) {
            m_stats.queuedBytes -= it->second->bytes;
            it = m_groups.erase(it);
        } else {
            ++it;
        }
    }
    m_clients.remove_if([](const Client& c) { return c.dead; });
}

void RelayServer::giveMemoryBack() {
    m_trimMark = std::max(m_trimMark, m_stats.queuedBytes);
    if (m_trimMark >= kTrimThreshold && m_stats.queuedBytes <= m_trimMark / 4) {
        // Queue memory comes in small pieces that the allocator keeps when
        // they are freed; hand the free pages back to the system.
        ::malloc_trim(0);
        m_trimMark = m_stats.queuedBytes;
    }
}

}  // namespace Relay
