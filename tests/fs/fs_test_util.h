/*
 * Gives a test its own folder on disk, helpers to write, read and look up files there, and a
 * record of what was logged. TempFolder and ScopedCapture do their work in constructor and
 * destructor, so their scope sets how long the folder exists and how long lines are collected. The
 * capture's sink stores lines under a lock, since a log call may come from another thread than the
 * test's.
 */
#pragma once
// Temporary folders and log capture for the file-system tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "voveri/log.h"

namespace fstest {

/// A fresh folder under `base`, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& base = "/tmp")
    {
        std::string pattern = base + "/lmr-fs-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        // mkdtemp fills in the X's in place and needs a writable, zero-terminated buffer. On
        // failure m_path stays empty, which ok() and the destructor go by.
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            m_path = buf.data();
    }
    ~TempFolder()
    {
        if (m_path.empty())
            return;
        // Read-only folders left by a test must not stop the clean-up.
        std::string cmd = "chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path.c_str(), std::ios::binary) << content;
}

// A missing file reads as an empty string.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool present(const std::string& path)
{
    // lstat does not follow links, so a dangling link counts as present.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

/// Collects the log lines of the test's lifetime.
class CaptureSink : public Voveri::LogSink {
public:
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long, unsigned long,
             void*, Voveri::Log::Level level, const std::string& message, const char*, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored as level, category and message, for example "WARN sync:blacklist Ignored...", the
        // form contains() searches.
        m_lines.push_back(std::string(Voveri::Log::levelName(level)) + " " + category + " " + message);
    }
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class ScopedCapture {
public:
    ScopedCapture() : sink(new CaptureSink) { Voveri::Log::addSink(sink); }
    ~ScopedCapture() { Voveri::Log::removeSink(sink); }
    // The cast holds because the constructor puts a CaptureSink there.
    CaptureSink* operator->() { return static_cast<CaptureSink*>(sink.get()); }

private:
    Voveri::LogSink::ptr sink;
};

} // namespace fstest
