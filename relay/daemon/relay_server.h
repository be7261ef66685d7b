// The relay loop: accepts clients on the listening socket, reads records from
// the producer and sends each client, without ever blocking on it, the
// records that it may see.
//
// Clients with the same uid and gid may see the same records, so they share
// one queue: a record is stored once for them, and each client keeps its
// place in it. A queue keeps its records until its slowest client has sent
// them. What one client, and all of them together, may hold is bounded: a
// client too far behind skips to the newest records with one events-dropped
// record in place of the lost ones, and when the queues together hold more
// than their budget the clients furthest behind are disconnected (they
// reconnect and rescan).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/daemon/client_filter.h"
#include "relay/daemon/event_producer.h"

namespace Relay {

constexpr size_t RELAY_READ_BUFFER_SIZE = 131072;
constexpr int RELAY_LISTEN_BACKLOG = 5;
// A client whose unsent records exceed this skips to the newest records and
// gets one events-dropped record in place of those it lost.
constexpr size_t RELAY_CLIENT_QUEUE_LIMIT = 4u << 20;
// What the queues of all clients may hold together.
constexpr size_t RELAY_QUEUE_BUDGET = 32u << 20;
// Connections one uid may hold at once (root's included; an engine needs one).
constexpr size_t RELAY_MAX_CLIENTS_PER_UID = 16;
// A client gets at most one events-dropped record in this time; later ones
// wait for it to pass (they only ask for a rescan, which one does).
constexpr int64_t RELAY_DROPPED_INTERVAL_MS = 1000;
// The daemon sends a client its records in batches: once the oldest unsent
// one has waited this long, or once this many bytes wait. A busy machine
// then costs each client a few reads a second instead of one for every
// event (wake-ups are what an idle client pays most for); a change reaches
// a client at most this much later.
constexpr int64_t RELAY_FLUSH_DELAY_MS = 200;
constexpr size_t RELAY_FLUSH_BYTES = 32768;

class RelayServer {
public:
    struct Options {
        size_t maxQueueBytes = RELAY_CLIENT_QUEUE_LIMIT;
        size_t queueBudget = RELAY_QUEUE_BUDGET;
        size_t maxClientsPerUid = RELAY_MAX_CLIENTS_PER_UID;
        int64_t droppedIntervalMs = RELAY_DROPPED_INTERVAL_MS;
        // 0: every record goes out at once (the daemon uses
        // RELAY_FLUSH_DELAY_MS and RELAY_FLUSH_BYTES).
        int64_t flushDelayMs = 0;
        size_t flushBytes = RELAY_FLUSH_BYTES;
        // Finds the peer's effective ids; SO_PEERCRED unless replaced.
        std::function<bool(int fd, uid_t& uid, gid_t& gid)> identify;
        // Milliseconds of a monotonic clock; the system's unless replaced.
        std::function<int64_t()> clock;
    };

    struct Stats {
        uint64_t records = 0;         // complete records walked
        uint64_t bytesRead = 0;
        uint64_t queueOverflows = 0;  // a client skipped records
        uint64_t refused = 0;         // connections over a uid's limit
        uint64_t budgetDrops = 0;     // clients disconnected for the budget
        uint64_t acceptErrors = 0;    // accept calls that failed for lack of descriptors
        uint64_t shed = 0;            // connections closed at once for lack of descriptors
        size_t queuedBytes = 0;       // what the queues hold now
        size_t peakQueuedBytes = 0;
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

    struct Entry {
        Shared record;
        uint64_t start;  // stream position of its first byte
        int64_t queuedMs;  // when it was queued
    };

    struct Client;

    // The queue of every client with one uid and gid.
    struct Group {
        Group(uid_t u, gid_t g) : uid(u), gid(g), access(u, g) {}
        uid_t uid;
        gid_t gid;
        std::deque<Entry> entries;
        uint64_t baseSeq = 0;  // number of entries.front()
        uint64_t tailSeq = 0;  // number of the next record queued
        uint64_t tailPos = 0;  // stream bytes queued so far
        size_t bytes = 0;      // memory the entries hold (accounted)
        uint64_t seen = 0;
        uint64_t allowed = 0;
        FolderAccess access;
        std::vector<Client*> members;
        // The number of the newest queued record that names each path, to
        // recognise a change record that repeats one no member has been
        // sent yet (a program writing a file in many small writes).
        std::unordered_map<std::string, uint64_t> lastAbout;
    };

    struct Client {
        int fd = -1;
        uid_t uid = 0;
        gid_t gid = 0;
        Group* group = nullptr;
        uint64_t cursor = 0;   // number of the next group record to send
        size_t offset = 0;     // bytes of that record already sent
        Shared pin;            // a record to finish first (partly sent, or events-dropped)
        size_t pinOffset = 0;
        bool owesDropped = false;
        uint64_t droppedSeq = 0;  // the events-dropped record belongs before this record
        int64_t lastDroppedMs = 0;
        bool everDropped = false;
        uint64_t seenAtJoin = 0;
        uint64_t allowedAtJoin = 0;
        bool dead = false;
    };

    int64_t now() const;
    void acceptClients(int64_t now);
    void shedPending();
    void addClient(int fd, uid_t uid, gid_t gid);
    int readRecords(int64_t now);
    void offer(const uint8_t* data, size_t length, const ParsedRecord& record, int64_t now);
    void append(Group& group, const Shared& record, int64_t now);
    bool repeatsUnsent(const Group& group, const uint8_t* data, size_t length, const ParsedRecord& record) const;
    void noteAbout(Group& group, const ParsedRecord& record);
    // When the oldest record the client has not been sent was queued (only
    // while it has one).
    int64_t oldestUnsent(const Client& client) const;
    // Whether the client's queued records are due to go out.
    bool flushDue(const Client& client, int64_t now) const;
    void owesDropped(Client& client);
    bool droppedDue(const Client& client, int64_t now) const;
    bool wantsToWrite(const Client& client, int64_t now) const;
    size_t backlog(const Client& client) const;
    uint64_t position(const Group& group, uint64_t seq) const;
    void enforceLimits();
    void skipToNewest(Client& client);
    void trim(Group& group);
    void sendTo(Client& client, int64_t now);
    void freeClient(Client& client);
    void removeDead();
    void giveMemoryBack();

    int m_listenFd;
    EventProducer& m_producer;
    Options m_options;
    std::list<Client> m_clients;
    std::map<std::pair<uid_t, gid_t>, std::unique_ptr<Group>> m_groups;
    std::unordered_map<uid_t, size_t> m_perUid;
    std::string m_buffer;  // bytes read; an incomplete record stays at the front
    FolderStats m_folders;
    Stats m_stats;
    int m_spareFd = -1;          // given up to accept and close a client when descriptors run out
    int64_t m_acceptPausedUntil = 0;
    int64_t m_acceptBackoffMs = 0;
    size_t m_trimMark = 0;       // queued bytes at their highest since memory was last given back
};

}  // namespace Relay
