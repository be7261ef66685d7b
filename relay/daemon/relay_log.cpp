#include "relay/daemon/relay_log.h"

#include <cstdarg>
#include <cstdio>

namespace Relay {

namespace {
int g_level = LOG_INFO;
}

void setLogLevel(int level) { g_level = level; }
bool logEnabled(int level) { return level <= g_level; }

void relayLog(int level, const char* format, ...) {
    if (!logEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace Relay
