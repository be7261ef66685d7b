// The daemon's log: plain text lines on standard output, flushed at once
// (systemd's journal picks them up).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Relay {

enum LogLevel { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// Lines above this level are not written (information by default).
void setLogLevel(int level);
bool logEnabled(int level);

void relayLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where lines go instead of standard output (tests); none restores it.
void setLogSink(std::function<void(int level, const std::string& line)> sink);

// Lines that a condition can repeat without end (a failing accept, a client
// that keeps being refused): a kind may write `burst` lines per minute; the
// rest are counted, and the count is written once the minute is over.
// `kind` names the condition ("accept", "refused uid 1000").
void relayLogLimited(const std::string& kind, unsigned burst, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the counts of kinds whose minute is over. Cheap when nothing was
// suppressed; the loop calls it on every pass.
void flushSuppressedLogs();

// The clock of the limits, in milliseconds (tests move it), and a fresh
// start of every limit.
void setLogClock(std::function<int64_t()> nowMs);
void resetLogLimits();

}  // namespace Relay
