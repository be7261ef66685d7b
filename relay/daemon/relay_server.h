// The relay loop: accepts clients on the listening socket, reads records from
// the producer and sends each client, without ever blocking on it, the
// records that it may see.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "relay/daemon/client_filter.h"
#include "relay/daemon/event_producer.h"

namespace Relay {

constexpr size_t RELAY_READ_BUFFER_SIZE = 131072;
constexpr int RELAY_LISTEN_BACKLOG = 5;
// A client whose unsent records exceed this gets one events-dropped record in
// their place, so that no client can make the daemon grow without limit.
constexpr size_t RELAY_CLIENT_QUEUE_LIMIT = 4u << 20;

class RelayServer {
public:
    struct Options {
        size_t maxQueueBytes = RELAY_CLIENT_QUEUE_LIMIT;
        // Finds the peer's effective ids; SO_PEERCRED unless replaced.
        std::function<bool(int fd, uid_t& uid, gid_t& gid)> identify;
    };

    struct Stats {
        uint64_t records = 0;       // complete records walked
        uint64_t bytesRead = 0;
        uint64_t queueOverflows = 0;
    };

    RelayServer(int listenFd, EventProducer& producer, Options options);
    RelayServer(int listenFd, EventProducer& producer) : RelayServer(listenFd, producer, Options()) {}
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // One pass of the loop. Returns -1 to go on, else the exit status.
    int runOnce(int timeoutMs = -1);
    // Passes until a fatal condition; returns the exit status.
    int run();

    size_t clientCount() const { return m_clients.size(); }
    const Stats& stats() const { return m_stats; }

private:
    typedef std::shared_ptr<const std::string> Shared;

    struct Client {
        int fd = -1;
        uid_t uid = 0;
        gid_t gid = 0;
        uint64_t seen = 0;
        uint64_t allowed = 0;
        std::deque<Shared> queue;
        size_t queuedBytes = 0;
        size_t offset = 0;       // bytes of the head record already sent
        bool owesDropped = false;  // a record was lost for lack of memory
        bool dead = false;
    };

    void acceptClients();
    int readRecords();
    void offer(const uint8_t* data, size_t length, const ParsedRecord& record);
    void enqueue(Client& client, const Shared& record);
    void pushDropped(Client& client);
    void trimQueue(Client& client);
    void sendTo(Client& client);
    void freeClient(Client& client);

    int m_listenFd;
    EventProducer& m_producer;
    Options m_options;
    std::list<Client> m_clients;
    std::string m_buffer;  // bytes read; an incomplete record stays at the front
    FolderStats m_folders;
    Stats m_stats;
};

}  // namespace Relay
