#include "relay/daemon/relay_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "relay/daemon/relay_log.h"

namespace Relay {

namespace {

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

}  // namespace

RelayServer::RelayServer(int listenFd, EventProducer& producer, Options options)
    : m_listenFd(listenFd), m_producer(producer), m_options(std::move(options)) {
    if (!m_options.identify)
        m_options.identify = peerCredentials;
    m_buffer.reserve(RELAY_READ_BUFFER_SIZE);
    droppedRecord();  // made now, so that it exists when memory runs short
}

RelayServer::~RelayServer() {
    for (Client& c : m_clients)
        if (c.fd >= 0)
            ::close(c.fd);
}

int RelayServer::run() {
    for (;;) {
        int status = runOnce(-1);
        if (status >= 0)
            return status;
    }
}

int RelayServer::runOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    fds.reserve(3 + m_clients.size());
    fds.push_back({m_listenFd, POLLIN, 0});
    fds.push_back({m_producer.fd(), POLLIN, 0});
    int aux = m_producer.auxFd();
    fds.push_back({aux, m_producer.auxEvents(), 0});
    for (Client& c : m_clients) {
        short events = POLLIN;
        if (!c.queue.empty())
            events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        polled.push_back(&c);
    }

    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
        int err = errno;
        relayLog(LOG_ERROR, "poll error %d.\n", err);
        return err == EINTR ? -1 : 1;
    }
    if (n == 0)
        return -1;

    if (fds[0].revents & POLLIN)
        acceptClients();
    if (aux >= 0 && fds[2].revents)
        m_producer.onAux();
    if (fds[1].revents) {
        int status = readRecords();
        if (status >= 0)
            return status;
    }

    for (size_t i = 0; i < polled.size(); ++i) {
        Client& c = *polled[i];
        short re = fds[3 + i].revents;
        if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            relayLog(LOG_INFO, "<= Client %p disconnected.\n", static_cast<void*>(&c));
            freeClient(c);
            continue;
        }
        if ((re & POLLOUT) && !c.queue.empty())
            sendTo(c);
        if (!c.dead && c.seen && logEnabled(LOG_DEBUG))
            relayLog(LOG_DEBUG, "Client(%d %u:%u): Allowed events percentage = %.4f%%\n", c.fd,
                     static_cast<unsigned>(c.uid), static_cast<unsigned>(c.gid),
                     c.allowed * 100.0 / c.seen);
    }
    m_clients.remove_if([](const Client& c) { return c.dead; });
    return -1;
}

void RelayServer::acceptClients() {
    for (;;) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                relayLog(LOG_ERROR, "accept error %d.\n", errno);
            return;
        }
        uid_t uid;
        gid_t gid;
        if (!m_options.identify(fd, uid, gid)) {
            relayLog(LOG_ERROR, "Failed to get client's effective uid and gid, drop connection!\n");
            ::close(fd);
            continue;
        }
        try {
            m_clients.emplace_back();
        } catch (const std::bad_alloc&) {
            relayLog(LOG_ERROR, "Failed to allocate %lu bytes for client!\n",
                     static_cast<unsigned long>(sizeof(Client)));
            ::close(fd);
            continue;
        }
        Client& c = m_clients.back();
        c.fd = fd;
        c.uid = uid;
        c.gid = gid;
        relayLog(LOG_INFO, "=> Client %p (uid %u gid %u) connected.\n", static_cast<void*>(&c),
                 static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    }
}

int RelayServer::readRecords() {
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
            offer(data + pos, record.length, record);
        pos += record.length;
    }
    if (pos < size) {
        relayLog(LOG_INFO, "Event truncated, save partial event of %d bytes for next read\n",
                 static_cast<int>(size - pos));
        if (pos == 0 && size >= RELAY_READ_BUFFER_SIZE) {
            relayLog(LOG_ERROR, "Event larger than the read buffer, good bye!\n");
            return 1;
        }
    }
    m_buffer.erase(0, pos);
    return -1;
}

void RelayServer::offer(const uint8_t* data, size_t length, const ParsedRecord& record) {
    Shared shared;
    try {
        shared = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        relayLog(LOG_ERROR, "Failed to allocate %lu bytes for buffer->buf\n",
                 static_cast<unsigned long>(length));
    }
    for (Client& c : m_clients) {
        if (c.dead)
            continue;
        ++c.seen;
        if (!clientMaySee(record, c.uid, c.gid, m_folders))
            continue;
        ++c.allowed;
        if (shared)
            enqueue(c, shared);
        else
            c.owesDropped = true;
    }
}

void RelayServer::enqueue(Client& c, const Shared& record) {
    try {
        if (c.owesDropped) {
            pushDropped(c);
            c.owesDropped = false;
        }
        if (c.queuedBytes + record->size() > m_options.maxQueueBytes) {
            relayLog(LOG_WARNING, "Client %p is more than %lu bytes behind: its records are dropped.\n",
                     static_cast<void*>(&c), static_cast<unsigned long>(m_options.maxQueueBytes));
            ++m_stats.queueOverflows;
            trimQueue(c);
            pushDropped(c);
        }
        c.queue.push_back(record);
        c.queuedBytes += record->size();
    } catch (const std::bad_alloc&) {
        relayLog(LOG_ERROR, "Failed to allocate %lu bytes for bufNode\n",
                 static_cast<unsigned long>(sizeof(Shared)));
        c.owesDropped = true;
    }
}

void RelayServer::pushDropped(Client& c) {
    const Shared& dropped = droppedRecord();
    if (!c.queue.empty() && c.queue.back() == dropped && (c.queue.size() > 1 || c.offset == 0))
        return;  // one events-dropped record already waits
    c.queue.push_back(dropped);
    c.queuedBytes += dropped->size();
}

void RelayServer::trimQueue(Client& c) {
    // A record already partly sent must be finished, or the stream breaks.
    Shared head;
    if (c.offset > 0 && !c.queue.empty())
        head = c.queue.front();
    c.queue.clear();
    c.queuedBytes = 0;
    if (head) {
        c.queue.push_back(head);
        c.queuedBytes = head->size();
    }
}

void RelayServer::sendTo(Client& c) {
    // Several queued records go out in one call; what the socket does not
    // take stays queued, with the offset into the first record not wholly sent.
    constexpr size_t kBatch = 64;
    while (!c.queue.empty()) {
        iovec iov[kBatch];
        size_t count = 0;
        for (auto it = c.queue.begin(); it != c.queue.end() && count < kBatch; ++it, ++count) {
            const std::string& rec = **it;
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
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            std::perror("send() to client sock");
            relayLog(LOG_WARNING, "<= Client %p socket error: drop it.\n", static_cast<void*>(&c));
            freeClient(c);
            return;
        }
        if (sent == 0)
            return;
        size_t left = static_cast<size_t>(sent);
        size_t whole = 0;
        for (size_t i = 0; i < count && left >= iov[i].iov_len; ++i) {
            left -= iov[i].iov_len;
            ++whole;
        }
        for (size_t i = 0; i < whole; ++i) {
            c.queuedBytes -= c.queue.front()->size();
            c.queue.pop_front();
        }
        if (whole > 0)
            c.offset = 0;
        if (whole < count) {
            c.offset += left;  // a partial send: the rest waits until the socket drains
            return;
        }
    }
}

void RelayServer::freeClient(Client& c) {
    c.queue.clear();
    c.queuedBytes = 0;
    c.offset = 0;
    if (c.fd >= 0)
        ::close(c.fd);
    relayLog(LOG_INFO, "Freeing client %p with sock %d\n", static_cast<void*>(&c), c.fd);
    c.fd = -1;
    c.dead = true;
}

}  // namespace Relay
