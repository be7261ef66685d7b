// The daemon's log: plain text lines on standard output, flushed at once
// (systemd's journal picks them up).
#pragma once

namespace Relay {

enum LogLevel { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// Lines above this level are not written (information by default).
void setLogLevel(int level);
bool logEnabled(int level);

void relayLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Relay
