#pragma once
// Interface log lines: they go into the engine's log under the category
// "qsync:daemonwrapper". Levels are the interface's: 0 fatal, 1 error,
// 2 warning, 3 info, 4 verbose, 5 debug, 6 trace (the kit's level n + 1);
// any other number writes nothing. A line is written only when the logger
// is enabled for its level. Callable from any thread.
//
//   UiLog(3) << "Stopping daemon...";
#include <sstream>
#include <string>

namespace Platform {

/// The kit's level for an interface level (0 for one outside 0..6).
int kitLogLevel(int level);
/// Writes one line; a text that is not valid UTF-8 writes nothing.
void uiLog(int level, const std::string& line);
/// Whether a line of the interface level would be written.
bool uiLogEnabled(int level);

class UiLog {
public:
    explicit UiLog(int level) : m_level(level), m_enabled(uiLogEnabled(level)) {}
    ~UiLog()
    {
        if (m_enabled)
            uiLog(m_level, m_text.str());
    }
    template <typename T>
    UiLog& operator<<(const T& value)
    {
        if (m_enabled)
            m_text << value;
        return *this;
    }

private:
    int m_level;
    bool m_enabled;
    std::ostringstream m_text;
};

}  // namespace Platform

using Platform::UiLog;
