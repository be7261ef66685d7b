/*
 * Formats log lines and hands them to a sink or to standard output, with a per-kind cap on
 * repeated ones. Plain lines pass only the level check. Limited lines also go through a table of
 * fixed one-minute windows, where the excess is counted. That count comes out with the kind's next
 * line after the window ends, or from the periodic flush, whichever is first. The level, sink,
 * clock and table are shared by the whole process.
 */
#include "relay/daemon/relay_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace Relay {

namespace {

constexpr int64_t kWindowMs = 60 * 1000;
// Kinds kept at most; a kind per uid must not let the table grow for ever.
constexpr size_t kMaxKinds = 4096;

int g_level = LOG_INFO;
std::function<void(int, const std::string&)> g_sink;
std::function<int64_t()> g_clock;

// The window opens with a line, not on the clock's minute. The level is that of the last
// suppressed line, and the summary is written at it.
struct Limit {
    int64_t windowStart = 0;
    unsigned written = 0;
    uint64_t suppressed = 0;
    int level = LOG_INFO;
};
std::unordered_map<std::string, Limit> g_limits;
size_t g_suppressedKinds = 0;  // kinds with a count waiting to be written
int64_t g_nextLook = 0;        // when flushSuppressedLogs looks at the kinds again

int64_t nowMs() {
    if (g_clock)
        return g_clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write(int level, const char* format, va_list args) {
    if (g_sink) {
        char small[1024];
        va_list copy;
        // Formatting uses up an argument list, so the first try works on a copy and leaves the
        // original for the larger buffer.
        va_copy(copy, args);
        int n = std::vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) < sizeof small) {
            g_sink(level, std::string(small, n));
        } else {
            std::vector<char> big(n + 1);
            std::vsnprintf(big.data(), big.size(), format, args);
            g_sink(level, std::string(big.data(), n));
        }
        return;
    }
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
}

void writeLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeLine(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(level, format, args);
    va_end(args);
}

// Call only with a nonzero count: it lowers the number of waiting kinds, which must match the
// entries whose count is above zero.
void writeSuppressed(const std::string& kind, Limit& l) {
    writeLine(l.level, "(%llu more lines of the kind \"%s\" suppressed in the last minute)\n",
              static_cast<unsigned long long>(l.suppressed), kind.c_str());
    l.suppressed = 0;
    --g_suppressedKinds;
}

}  // namespace

void setLogLevel(int level) { g_level = level; }
bool logEnabled(int level) { return level <= g_level; }

void setLogSink(std::function<void(int, const std::string&)> sink) { g_sink = std::move(sink); }

void setLogClock(std::function<int64_t()> clock) { g_clock = std::move(clock); }

void resetLogLimits() {
    g_limits.clear();
    g_suppressedKinds = 0;
    g_nextLook = 0;
}

void relayLog(int level, const char* format, ...) {
    if (!logEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    write(level, format, args);
    va_end(args);
}

// With a burst of 1, lines at 0, 10 and 20 seconds give one line and a count of 2; a line at 60
// seconds first writes that count, then itself.
void relayLogLimited(const std::string& kind, unsigned burst, int level, const char* format, ...) {
    if (!logEnabled(level))
        return;
    int64_t now = nowMs();
    auto it = g_limits.find(kind);
    if (it == g_limits.end()) {
        if (g_limits.size() >= kMaxKinds) {
            // Forget the kinds whose minute is over (writing their counts).
            for (auto k = g_limits.begin(); k != g_limits.end();) {
                if (now - k->second.windowStart >= kWindowMs) {
                    if (k->second.suppressed)
                        writeSuppressed(k->first, k->second);
                    k = g_limits.erase(k);
                } else {
                    ++k;
                }
            }
        }
        // Still full, as every window is running: new kinds share one entry and one burst, so the
        // table holds at most 4097 entries.
        if (g_limits.size() >= kMaxKinds) {
            it = g_limits.find(std::string());  // one shared kind for the overflow
            if (it == g_limits.end())
                it = g_limits.emplace(std::string(), Limit()).first;
            it->second.windowStart = it->second.written ? it->second.windowStart : now;
        } else {
            it = g_limits.emplace(kind, Limit()).first;
            it->second.windowStart = now;
        }
    }
    Limit& l = it->second;
    if (now - l.windowStart >= kWindowMs) {
        if (l.suppressed)
            writeSuppressed(it->first, l);
        l.windowStart = now;
        l.written = 0;
    }
    // A burst of 0 acts as 1.
    if (l.written >= (burst ? burst : 1)) {
        // Only the step from zero marks the kind as waiting.
        if (l.suppressed++ == 0)
            ++g_suppressedKinds;
        l.level = level;
        return;
    }
    ++l.written;
    va_list args;
    va_start(args, format);
    write(level, format, args);
    va_end(args);
}

void flushSuppressedLogs() {
    if (g_suppressedKinds == 0)
        return;
    int64_t now = nowMs();
    if (now < g_nextLook)
        return;
    // The table is walked at most once a second, however often the loop calls.
    g_nextLook = now + 1000;
    for (auto& k : g_limits) {
        Limit& l = k.second;
        if (l.suppressed && now - l.windowStart >= kWindowMs) {
            writeSuppressed(k.first, l);
            l.windowStart = now;
            l.written = 0;
        }
    }
}

}  // namespace Relay
