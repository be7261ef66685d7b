#pragma once
// The application's log file, kept to a bounded size by rotating it into
// numbered archives ("lumora-fennix-1.log" is the most recent).

#include <string>

#include <boost/thread/mutex.hpp>

#include "voveri/log.h"
#include "voveri/streams/stream.h"

namespace Sync {

class RotatingFileLogSink : public Voveri::LogSink {
public:
    /// Opens (appending, creating when missing) the live log file at `path`;
    /// `bufferSize` 0 writes every line straight to the file. Throws the kit's
    /// error when the file cannot be opened.
    RotatingFileLogSink(const std::string& path, const size_t& bufferSize);
    ~RotatingFileLogSink() override;

    void log(const std::string& category, const boost::posix_time::ptime& utcTime,
             unsigned long long elapsedMicroseconds, unsigned long threadId, void* fiber,
             Voveri::Log::Level level, const std::string& message, const char* file,
             int line) override;

    /// The name of archive `n` of the live file `path`: "dir/stem-n.ext", or
    /// "path.n" when the file name has no extension.
    static std::string archivePath(const std::string& path, int n);

    /// One log line, as written to the file (ends with "\n").
    static std::string formatLine(const std::string& category, const boost::posix_time::ptime& utcTime,
                                  unsigned long long elapsedMicroseconds, unsigned long threadId,
                                  void* fiber, Voveri::Log::Level level, const std::string& message,
                                  const char* file, int line);

private:
    void open();
    void rotate();

    boost::mutex m_mutex;
    Voveri::Stream::ptr m_stream;
    std::string m_path;
    size_t m_bufferSize;
    int m_countdown;
};

}  // namespace Sync
