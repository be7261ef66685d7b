// The application's rotating log file.
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "daemon/engine/rotating_log_sink.h"
#include "voveri/config.h"

namespace {

namespace bfs = boost::filesystem;

// Checks the layout of a log line, the archive names, when the size is checked, how rotation moves
// the files, and that lines from several threads stay whole. The fixture points the sink at a file
// in a new temporary directory and sets limits so small that a few lines cause a rotation; single
// tests then change one or more of them. Tests write through line() and look at the result on
// disk, where readFile() gives an empty string for a file that cannot be opened. Expected sizes
// are built from emptyLineSize().
std::string readFile(const bfs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RotatingLogSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = bfs::temp_directory_path() / bfs::unique_path("logsink-%%%%%%");
        bfs::create_directories(dir);
        live = (dir / "lumora-fennix.log").string();
        set("tarvik.logfilemaxsize", "100");
        set("tarvik.logfilearchivecount", "10");
        set("tarvik.logfilecheckinterval", "3");
    }
    // The settings belong to the process, not to the fixture, so they are set back to larger
    // values here for whatever runs next. 10485760 is 10 * 1024 * 1024 bytes.
    void TearDown() override
    {
        bfs::remove_all(dir);
        set("tarvik.logfilemaxsize", "10485760");
        set("tarvik.logfilearchivecount", "10");
        set("tarvik.logfilecheckinterval", "50");
    }
    // A failed ASSERT leaves just this function, not the test that called it, though the test is
    // still marked as failed.
    static void set(const char* name, const char* value)
    {
        ASSERT_TRUE(Voveri::Config::lookup(name)->fromString(value)) << name;
    }
    // Everything but message and level is fixed, so at level INFO a line is exactly
    // emptyLineSize() plus the length of its message.
    static void line(Sync::RotatingFileLogSink& sink, const std::string& message,
                     Voveri::Log::Level level = Voveri::Log::INFO)
    {
        sink.log("qsync:daemon", boost::posix_time::ptime(), 1, 2, nullptr, level, message, "f.cpp", 3);
    }
    // The arguments must stay the same as those in line(), or the sizes worked out in the tests no
    // longer match the file.
    static size_t emptyLineSize()
    {
        return Sync::RotatingFileLogSink::formatLine("qsync:daemon", boost::posix_time::ptime(), 1, 2,
                                                     nullptr, Voveri::Log::INFO, "", "f.cpp", 3)
            .size();
    }
    static std::string text(size_t n) { return std::string(n, 'x'); }

    bfs::path dir;
    std::string live;
};

TEST_F(RotatingLogSinkTest, LineFormat)
{
    boost::posix_time::ptime t(boost::gregorian::date(2014, 4, 7),
                               boost::posix_time::time_duration(9, 15, 2) +
                                   boost::posix_time::microseconds(123456));
    // Just the address of this variable is used. Its printed form depends on the platform, so a
    // stream produces the expected text.
    int fiber;
    std::ostringstream fiberText;
    fiberText << static_cast<void*>(&fiber);
    // A line break inside the message is kept as it is, so one entry can cover several lines of
    // the file.
    EXPECT_EQ("2014-Apr-07 09:15:02.123456 42 WARN 7 " + fiberText.str() +
                  " qsync:daemon daemon/engine/x.cpp:12 two\nlines\n",
              Sync::RotatingFileLogSink::formatLine("qsync:daemon", t, 42, 7, &fiber,
                                                    Voveri::Log::WARN, "two\nlines",
                                                    "daemon/engine/x.cpp", 12));
    // A whole second prints without a fraction.
    boost::posix_time::ptime whole(boost::gregorian::date(2014, 4, 7),
                                   boost::posix_time::time_duration(9, 15, 2));
    // A position of 0 means the text starts with this; a fraction after the seconds would break
    // the match.
    EXPECT_EQ(0u, Sync::RotatingFileLogSink::formatLine("c", whole, 0, 0, nullptr,
                                                        Voveri::Log::ERROR, "m", "f", 1)
                      .find("2014-Apr-07 09:15:02 0 ERROR"));
    // Leading zeros of every field, the last day of the year, a time that is
    // not a date, a null fiber: each as boost and an ostream write them.
    const boost::posix_time::ptime times[] = {
        boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1),
                                 boost::posix_time::microseconds(7)),
        boost::posix_time::ptime(boost::gregorian::date(2026, 12, 31),
                                 boost::posix_time::time_duration(23, 59, 59) +
                                     boost::posix_time::microseconds(999999)),
        boost::posix_time::ptime(boost::gregorian::date(1999, 10, 9),
                                 boost::posix_time::time_duration(0, 5, 0) +
                                     boost::posix_time::microseconds(10)),
        boost::posix_time::ptime(),
    };
    // Four times and two fiber pointers give eight combinations, each compared with what the
    // streams print.
    for (const boost::posix_time::ptime& when : times) {
        for (void* f : {static_cast<void*>(nullptr), static_cast<void*>(&fiber)}) {
            std::ostringstream want;
            // The first number is the largest 64-bit unsigned value, to show that no digit is
            // lost. The null file name prints as nothing, which leaves ":-1" for the position.
            want << boost::posix_time::to_simple_string(when) << " 18446744073709551615 DEBUG 0 " << f
                 << " c :-1 m\n";
            EXPECT_EQ(want.str(), Sync::RotatingFileLogSink::formatLine(
                                      "c", when, 18446744073709551615ULL, 0, f, Voveri::Log::DEBUG,
                                      "m", nullptr, -1));
        }
    }
}

TEST_F(RotatingLogSinkTest, ArchiveNames)
{
    // The number goes before the last extension, so "a.b.c" becomes "a.b-2.c". A name without a
    // dot gets it at the end, as in "log.3".
    EXPECT_EQ("/l/lumora-fennix-1.log", Sync::RotatingFileLogSink::archivePath("/l/lumora-fennix.log", 1));
    EXPECT_EQ("/l/lumora-fennix-10.log", Sync::RotatingFileLogSink::archivePath("/l/lumora-fennix.log", 10));
    EXPECT_EQ("/l/a.b-2.c", Sync::RotatingFileLogSink::archivePath("/l/a.b.c", 2));
    EXPECT_EQ("/l/log.3", Sync::RotatingFileLogSink::archivePath("/l/log", 3));
}

TEST_F(RotatingLogSinkTest, SizeIsCheckedEveryNthLineAndMustExceedTheMaximum)
{
    {
        // With a buffer size of 0 a line can be read from disk as soon as it is logged.
        Sync::RotatingFileLogSink sink(live, 0);
        struct stat st;
        ASSERT_EQ(0, ::stat(live.c_str(), &st));
        // The file exists before the first line is logged, and just its owner may read or write
        // it. The mask removes the file type bits.
        EXPECT_EQ(0600u, st.st_mode & 0777);

        // This line alone is over the limit of 100, but the interval of 3 puts off the check.
        line(sink, text(200));
        line(sink, text(200));
        EXPECT_FALSE(bfs::exists(Sync::RotatingFileLogSink::archivePath(live, 1)));  // not checked yet
        line(sink, "third");  // third line: checked, over the limit, rotated
        EXPECT_TRUE(bfs::exists(Sync::RotatingFileLogSink::archivePath(live, 1)));
        // The line that sets off the rotation is written before the check, so "third" went into
        // the archive and the new file starts empty.
        EXPECT_EQ(0u, bfs::file_size(live));
        line(sink, "next");
        EXPECT_NE(std::string::npos, readFile(live).find("next"));
    }
    // Exactly the maximum is not rotated.
    bfs::remove_all(dir);
    bfs::create_directories(dir);
    // The limit is changed after the sink is built, so this also shows that the sink does not hold
    // on to the value of 100 from its construction.
    Sync::RotatingFileLogSink sink(live, 0);
    set("tarvik.logfilemaxsize", std::to_string(3 * emptyLineSize() + 50).c_str());
    // Three lines with 50 message characters between them reach the limit exactly on the third,
    // the one that is checked.
    line(sink, text(50));
    line(sink, "");
    line(sink, "");
    EXPECT_EQ(3 * emptyLineSize() + 50, bfs::file_size(live));
    EXPECT_FALSE(bfs::exists(Sync::RotatingFileLogSink::archivePath(live, 1)));
}

TEST_F(RotatingLogSinkTest, RotationShiftsArchivesAndDropsTheOldest)
{
    set("tarvik.logfilecheckinterval", "1");
    set("tarvik.logfilearchivecount", "3");
    for (int i = 1; i <= 4; ++i)
        std::ofstream(Sync::RotatingFileLogSink::archivePath(live, i)) << "archive " << i;
    std::ofstream(live) << "live";
    Sync::RotatingFileLogSink sink(live, 0);
    // One line sets off the rotation: the old archive 3 is lost, 2 becomes 3, 1 becomes 2, and the
    // live file becomes 1.
    line(sink, text(200));
    // The text that was in the file before the sink opened it is still at the front, so opening
    // appends and does not truncate.
    EXPECT_EQ(0u, readFile(Sync::RotatingFileLogSink::archivePath(live, 1)).find("live"));
    EXPECT_EQ("archive 1", readFile(Sync::RotatingFileLogSink::archivePath(live, 2)));
    EXPECT_EQ("archive 2", readFile(Sync::RotatingFileLogSink::archivePath(live, 3)));
    EXPECT_EQ("archive 4", readFile(Sync::RotatingFileLogSink::archivePath(live, 4)));  // above the count: untouched
    EXPECT_EQ(0u, bfs::file_size(live));
}

TEST_F(RotatingLogSinkTest, NoArchivesAndNoExtension)
{
    set("tarvik.logfilecheckinterval", "1");
    set("tarvik.logfilearchivecount", "0");
    {
        // With a count of 0 there is no archive to move to, although both lines are checked and
        // over the limit.
        Sync::RotatingFileLogSink sink(live, 0);
        line(sink, text(200));
        line(sink, "more");
        EXPECT_FALSE(bfs::exists(Sync::RotatingFileLogSink::archivePath(live, 1)));
        EXPECT_NE(std::string::npos, readFile(live).find("more"));  // reopened in append mode, still growing
    }
    set("tarvik.logfilearchivecount", "2");
    std::string plain = (dir / "log").string();
    Sync::RotatingFileLogSink sink(plain, 4096);  // buffered: the size counts what is still buffered
    // The line is shorter than the 4096-byte buffer, so a check that looked just at the size on
    // disk could miss it.
    line(sink, text(200));
    EXPECT_TRUE(bfs::exists(plain + ".1"));
    // The full length shows that the buffered text was written out before the file was moved.
    EXPECT_EQ(200u + emptyLineSize(), readFile(plain + ".1").size());
}

TEST_F(RotatingLogSinkTest, NonPositiveIntervalNeverChecks)
{
    set("tarvik.logfilecheckinterval", "0");
    Sync::RotatingFileLogSink sink(live, 0);
    // 1000 message characters against a limit of 100: only the interval of 0 holds the rotation
    // back.
    for (int i = 0; i < 5; ++i)
        line(sink, text(200));
    EXPECT_FALSE(bfs::exists(Sync::RotatingFileLogSink::archivePath(live, 1)));
}

TEST_F(RotatingLogSinkTest, ThreadsWriteWholeLines)
{
    set("tarvik.logfilemaxsize", "10485760");
    {
        // The raised limit is far above what 800 short lines need, so no rotation spreads them
        // over two files.
        Sync::RotatingFileLogSink sink(live, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&sink, t] {
                // A thread writes one letter throughout, so text mixed from two threads can be
                // recognised.
                for (int i = 0; i < 200; ++i)
                    line(sink, std::string(50, static_cast<char>('a' + t)));
            });
        for (std::thread& th : threads)
            th.join();
    }
    std::ifstream in(live);
    std::string l;
    int lines = 0;
    while (std::getline(in, l)) {
        ++lines;
        // The message ends the line, so the last 50 characters must be one repeated letter. A
        // fragment shorter than 50 makes substr throw, which fails the test as well.
        std::string tail = l.substr(l.size() - 50);
        EXPECT_EQ(std::string(50, tail[0]), tail) << l;
    }
    // 4 threads with 200 lines each; a lost or split line would change the count.
    EXPECT_EQ(800, lines);
}

}  // namespace
