// The test sync service: HTTPS transport, authorization, request log, fault
// injection and the admin endpoint, over the documents of `Protocol`.
#pragma once

#include "tests/service/server/fault_rule.h"
#include "tests/service/server/http.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace LmrTest {

class Protocol;
class Identity;

struct ServiceOptions {
    std::string stateDir;     // required; created when missing
    unsigned short port = 0;  // 0: a free port
    std::string token;        // empty: the one stored in the state folder, else a new random one
    std::string caOut;        // optional extra path where the CA's PEM is written
    std::string requestLogFile;  // optional: every request appended as one JSON line
};

struct LoggedRequest {
    uint64_t seq = 0;
    std::string method;
    std::string target;
    HeaderList headers;
    uint64_t bodySize = 0;
    std::string form;     // the body of a form post (up to 4 KiB), as sent
    std::string body;     // JSON and form bodies up to 64 KiB; "" for others
    int status = 0;       // status sent; 0 when no answer was sent
    std::string fault;    // "", "status", "drop", "stall", "delay"
};

class Server {
public:
    explicit Server(const ServiceOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port and starts serving; throws std::runtime_error
    // when the port cannot be bound or the state cannot be read.
    void start();
    // Closes the listener and every connection and waits for them.
    void stop();

    unsigned short port() const { return port_; }
    std::string baseUrl() const;
    std::string caPemPath() const;
    std::string token() const;

    // Runs one admin command (the same set as the /admin/<command> endpoint)
    // and returns its JSON answer; throws AdminError.
    std::string admin(const std::string& command, const Params& params, const std::string& body);

    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    void addFault(const FaultRule& rule);
    void clearFaults();

private:
    struct Connection;
    void acceptLoop();
    void serve(int fd, uint64_t id);
    Response dispatch(const Request& request);
    Response updateRepository(const Request& request);
    bool takeFault(const Request& request, FaultRule& rule);
    void record(const Request& request, int status, const std::string& fault);
    bool authorized(const Request& request) const;
    bool waitStopping(long ms);

    ServiceOptions options_;
    std::unique_ptr<Protocol> protocol_;
    std::unique_ptr<Identity> identity_;  // the identity service on the same listener
    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::set<int> connections_;
    int running_ = 0;
    std::map<uint64_t, std::thread> threads_;  // connection threads, joined when done
    std::vector<uint64_t> finished_;
    uint64_t nextConnection_ = 0;
    std::string token_;
    std::vector<LoggedRequest> log_;
    uint64_t nextSeq_ = 1;
    struct ActiveFault {
        FaultRule rule;
        int seen = 0;
        int applied = 0;
    };
    std::vector<ActiveFault> faults_;
    FILE* requestLog_ = nullptr;
};

}  // namespace LmrTest
