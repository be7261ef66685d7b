#pragma once
// Collects log lines of chosen categories for the tests of this folder.

#include <mutex>
#include <string>
#include <vector>

#include "voveri/log.h"

namespace SnapshotTest {

class LogCapture : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long,
             unsigned long, void*, Voveri::Log::Level, const std::string& message, const char*,
             int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(category + "|" + message);
    }
    /// The messages logged under `category`, in order.
    std::vector<std::string> messages(const std::string& category)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const std::string& line : m_lines)
            if (line.compare(0, category.size() + 1, category + "|") == 0)
                result.push_back(line.substr(category.size() + 1));
        return result;
    }
    /// True when some message of `category` contains `text`.
    bool contains(const std::string& category, const std::string& text)
    {
        for (const std::string& m : messages(category))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/// Attaches a capture for the life of the scope.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture(new LogCapture) { Voveri::Log::addSink(capture); }
    ~ScopedLogCapture() { Voveri::Log::removeSink(capture); }
    LogCapture* operator->() { return capture.get(); }
    boost::shared_ptr<LogCapture> capture;
};

}  // namespace SnapshotTest
