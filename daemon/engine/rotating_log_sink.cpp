/*
 * Writes log entries as text lines to one live file and, when a periodic size check finds it too
 * large, shifts it into a numbered series of archives. log() drives everything: it formats the
 * line, writes it, counts down to the next check and calls rotate(), which moves the files and
 * then calls open() for a fresh stream. The stream and the countdown are shared by the logging
 * threads, so log() holds m_mutex throughout; open() and rotate() take no lock themselves and rely
 * on that. The formatting helpers touch no shared state.
 */
#include "daemon/engine/rotating_log_sink.h"

#include <charconv>
#include <cstdint>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "daemon/fs/fs.h"
#include "daemon/fs/path.h"
#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/streams/buffered.h"
#include "voveri/streams/file.h"
#include "voveri/streams/transfer.h"

namespace Sync {

static Voveri::ConfigVar<long long>::ptr g_maxSize = Voveri::Config::lookup<long long>(
    "tarvik.logfilemaxsize", 10485760LL, "Rotate log files when they exceed this size");
static Voveri::ConfigVar<int>::ptr g_archiveCount = Voveri::Config::lookup<int>(
    "tarvik.logfilearchivecount", 10, "Number of old logs to archive");
static Voveri::ConfigVar<int>::ptr g_checkInterval = Voveri::Config::lookup<int>(
    "tarvik.logfilecheckinterval", 50, "Check the log file size every nth entry");

// The log can hold file names and server paths of the user: only the user reads it.
static const mode_t kLogFileMode = 0600;

RotatingFileLogSink::RotatingFileLogSink(const std::string& path, const size_t& bufferSize)
    : m_path(path), m_bufferSize(bufferSize), m_countdown(g_checkInterval->val())
{
    open();
}

RotatingFileLogSink::~RotatingFileLogSink()
{
    // An exception leaving a destructor would end the process, so the stream is closed explicitly
    // here, where a failure can be caught, before it is released.
    try {
        if (m_stream)
            m_stream->close();
    } catch (...) {
        // A failed close of the log cannot be reported anywhere useful.
    }
    m_stream.reset();
}

std::string RotatingFileLogSink::archivePath(const std::string& path, int n)
{
    fs::Path p(path);
    if (p.hasExtension())
        return (p.getParent() / fs::Path(p.getStem().str() + "-" + std::to_string(n) +
                                         p.getExtension().str()))
            .str();
    return path + "." + std::to_string(n);
}

namespace {

// A 64-bit integer takes at most 20 characters in decimal, sign included, so to_chars cannot run
// out of room and its error code is not tested. It writes no terminating zero, so the end comes
// from r.ptr.
template <class T>
void appendNumber(std::string& out, T value)
{
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, r.ptr);
}

// The width is a minimum: 7 with width 2 gives "07", while 123 with width 2 stays "123". The value
// must not be negative, because the zeros would land before the minus sign; appendTime rules that
// out before calling.
void appendPadded(std::string& out, long value, int width)
{
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), value);
    for (long n = r.ptr - digits; n < width; ++n)
        out.push_back('0');
    out.append(digits, r.ptr);
}

// The time as boost's to_simple_string writes it ("2014-Apr-07 09:15:02.123456",
// the fraction only when there is one), without its stream and facets: this
// is formatted for every line of the log.
void appendTime(std::string& out, const boost::posix_time::ptime& t)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Infinities and not-a-date-time have no year, month or day to take apart, so boost writes
    // them.
    if (t.is_special()) {
        out += boost::posix_time::to_simple_string(t);
        return;
    }
    const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
    const boost::posix_time::time_duration tod = t.time_of_day();
    // The code below holds only for four-digit years, times that are not negative and a clock that
    // counts microseconds. With a finer resolution, for example, padding the fraction to six
    // digits would give a wrong value.
    if (ymd.year < 1000 || tod.is_negative() || boost::posix_time::time_duration::num_fractional_digits() != 6) {
        out += boost::posix_time::to_simple_string(t);
        return;
    }
    appendNumber(out, static_cast<int>(ymd.year));
    out.push_back('-');
    // Months count from 1, so April, 4, is kMonths[3].
    out += kMonths[ymd.month - 1];
    out.push_back('-');
    appendPadded(out, ymd.day, 2);
    out.push_back(' ');
    appendPadded(out, tod.hours(), 2);
    out.push_back(':');
    appendPadded(out, tod.minutes(), 2);
    out.push_back(':');
    appendPadded(out, tod.seconds(), 2);
    // The fraction is a count of microseconds, so it needs its leading zeros: 5 becomes ".000005",
    // where a plain "5" would read as half a second.
    const long fraction = static_cast<long>(tod.fractional_seconds());
    if (fraction != 0) {
        out.push_back('.');
        appendPadded(out, fraction, 6);
    }
}

// A pointer as an ostream writes it: "0" for null, else "0x" and hex digits.
void appendPointer(std::string& out, const void* p)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(p);
    if (value == 0) {
        out.push_back('0');
        return;
    }
    char digits[24];
    // Base 16 gives lowercase digits without a prefix, at most 16 of them for a 64-bit pointer.
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), value, 16);
    out += "0x";
    out.append(digits, r.ptr);
}

}  // namespace

std::string RotatingFileLogSink::formatLine(const std::string& category,
                                            const boost::posix_time::ptime& utcTime,
                                            unsigned long long elapsedMicroseconds,
                                            unsigned long threadId, void* fiber,
                                            Voveri::Log::Level level, const std::string& message,
                                            const char* file, int line)
{
    std::string out;
    // One reservation spares most lines repeated growth. The source file name is not counted; a
    // long one only makes the string grow.
    out.reserve(96 + category.size() + message.size());
    appendTime(out, utcTime);
    out.push_back(' ');
    appendNumber(out, elapsedMicroseconds);
    out.push_back(' ');
    out += Voveri::Log::levelName(level);
    out.push_back(' ');
    appendNumber(out, threadId);
    out.push_back(' ');
    appendPointer(out, fiber);
    out.push_back(' ');
    out += category;
    out.push_back(' ');
    // A null file leaves its name out, but the colon and line number still follow, as in ":12", so
    // the field keeps its place.
    if (file)
        out += file;
    out.push_back(':');
    appendNumber(out, line);
    out.push_back(' ');
    out += message;
    out.push_back('\n');
    return out;
}

void RotatingFileLogSink::open()
{
    Voveri::Stream::ptr stream(new Voveri::FileStream(
        m_path, Voveri::FileStream::WRITE | Voveri::FileStream::APPEND,
        Voveri::FileStream::OPEN_OR_CREATE, kLogFileMode));
    if (m_bufferSize != 0)
        stream.reset(new Voveri::BufferedStream(stream, true, m_bufferSize));
    // Assigned last: until the new stream is complete, a throw leaves the member as it was.
    m_stream = stream;
}

void RotatingFileLogSink::rotate()
{
    int archives = g_archiveCount->val();
    // The highest number goes first, so each archive has moved on before its name is needed. With
    // a count of 3 the order is 2 to 3, 1 to 2, then the live file to 1; counting upwards would
    // put the live file onto archive 1 before that was moved.
    for (int i = archives; i >= 1; --i) {
        std::string source = i == 1 ? m_path : archivePath(m_path, i - 1);
        std::string destination = archivePath(m_path, i);
        // Gaps are normal: until enough rotations have happened, the higher archives do not exist.
        fs::File::ptr file = fs::getFile(fs::Path(source));
        if (!file)
            continue;
        // The live file moves last, so a failure on an older archive leaves it under its own name.
        // The exception reaches the caller of log(), whose line has already been written.
        if (!file->move(fs::Path(destination)))
            VOVERI_THROW(Voveri::Exception("Cannot move log file " + source + " to " + destination));
    }
    // A new, empty live file; if this throws the old stream stays in place.
    open();
}

void RotatingFileLogSink::log(const std::string& category, const boost::posix_time::ptime& utcTime,
                              unsigned long long elapsedMicroseconds, unsigned long threadId,
                              void* fiber, Voveri::Log::Level level, const std::string& message,
                              const char* file, int line)
{
    // Covers the write, the countdown and a rotation, so no thread writes to a stream while it is
    // being replaced.
    boost::mutex::scoped_lock lock(m_mutex);
    std::string text =
        formatLine(category, utcTime, elapsedMicroseconds, threadId, fiber, level, message, file, line);
    Voveri::writeAll(*m_stream, text.data(), text.size());
    if (--m_countdown == 0) {
        // Reset before the size check, so that if size() or rotate() throws, the next check still
        // comes a full interval later. At the default of 50, entries 50, 100 and so on are
        // checked, and the file can pass the limit by what is written in between.
        m_countdown = g_checkInterval->val();
        if (m_stream->size() > g_maxSize->val())
            rotate();
    }
}

}  // namespace Sync
