// Where the daemon's records come from: the kernel's file-system events in
// the real daemon, a pipe of crafted bytes in tests.
#pragma once

#include <cstddef>
#include <string>

namespace Relay {

class EventProducer {
public:
    enum class Read { Data, WouldBlock, End, Error };

    virtual ~EventProducer() = default;

    // Readable when records are waiting.
    virtual int fd() const = 0;
    // Appends at most `max` bytes of records to `out`; Error leaves errno set.
    virtual Read read(std::string& out, size_t max) = 0;

    // A second descriptor to watch (-1 for none), with the poll events that
    // make it ready, and what to do then.
    virtual int auxFd() const { return -1; }
    virtual short auxEvents() const { return 0; }
    virtual void onAux() {}
};

}  // namespace Relay
