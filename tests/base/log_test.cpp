// The library log before it is set up: level filtering, level rows, line
// markers and open lines, long-line cuts on character boundaries, the memory
// ring keeping the newest whole lines for a new output function, and the
// zone text of time stamps.

#include "log/log.h"
#include "log/logInt.h"
#include "uthread/uthread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <ctime>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
    int level;
    std::string text;
};
std::vector<Line> collected;
void Collect(int level, const char *line) { collected.push_back({level, line}); }
void Discard(int, const char *) {}

// Empties the ring, so a test starts from nothing.
void ClearRing() {
    Log_SetOutputFunction(Discard);
    Log_SetOutputFunction(nullptr);
    collected.clear();
}

struct RingLine {
    LogLineRecord record;
    std::string text;
};
std::vector<RingLine> drained;
void Drain(const LogLineRecord *rec, Bool, const char *piece, size_t len) {
    drained.push_back({*rec, std::string(piece, len)});
}
std::vector<RingLine> DrainRing() {
    drained.clear();
    LogDrainRing(Drain);
    return drained;
}

std::string Designator(const LogLineRecord &rec) {
    char buf[192];
    LogFormatPrefix(&rec, rec.marker == 'T', buf, sizeof buf);
    return buf;
}

bool ValidUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

std::string Repeat(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

}  // namespace

TEST(Log, LevelFilterAndRows) {
    ClearRing();
    Log_SetOutputFunction(Collect);

    // Level 115 passes whatever the threshold; the others stop before it.
    LogSetMinLevels(0, -1);
    LogLevel(115, "always\n");
    Log("info\n");
    Warning("warning\n");
    LogLevel(90, "ninety\n");
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected[0].level, 115);
    EXPECT_EQ(collected[0].text, "always\n");

    // Level 90 has no row: it passes by its number and is labelled 120.
    LogSetMinLevels(120, -1);
    collected.clear();
    LogLevel(90, "ninety\n");
    LogLevel(125, "too verbose\n");
    Warning("w %d\n", 1);
    LogLevel(144, "debug\n");
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0].level, 120);
    EXPECT_EQ(collected[1].level, 110);
    Log_SetOutputFunction(nullptr);

    ClearRing();
    LogLevel(90, "ninety\n");
    LogLevel(115, "audit\n");
    Warning("warned\n");
    LogLevel(100, "emergency\n");
    LogLevel(140, "not reached\n");
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Designator(lines[0].record), "I120: ");
    EXPECT_EQ(Designator(lines[1].record), "A115: ");
    EXPECT_EQ(Designator(lines[2].record), "W110: ");
    EXPECT_EQ(Designator(lines[3].record), "E100: ");
}

TEST(Log, EveryEntryPointKeepsErrno) {
    ClearRing();
    uint32 count = 0;
    errno = 1234;
    Log("a\n");
    Warning("b\n");
    LogLevel(145, "c\n");
    LogThrottled(&count, "d\n");
    WarningThrottled(&count, "e\n");
    char stamp[64];
    Log_MakeTimeString(TRUE, stamp, sizeof stamp);
    Log_SetOutputFunction(Discard);
    Log_SetOutputFunction(nullptr);
    Log_DisableThrottling();
    EXPECT_EQ(errno, 1234);
}

TEST(Log, LinesOfOneMessageAndOpenLines) {
    ClearRing();
    Log("one\ntwo\nthree\n");
    Log("open ");
    Log("continued\n");
    Log("\n\n");
    Log("next\n");
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].text, "one\n");
    EXPECT_EQ(Designator(lines[0].record), "I120: ");
    EXPECT_EQ(lines[1].text, "two\n");
    EXPECT_EQ(Designator(lines[1].record), "I120+ ");
    EXPECT_EQ(Designator(lines[2].record), "I120+ ");
    // The open line takes the next message without a record of its own.
    EXPECT_EQ(lines[3].text, "open continued\n");
    EXPECT_EQ(Designator(lines[3].record), "I120: ");
    // Newlines alone keep the first-line marker.
    EXPECT_EQ(lines[4].text, "\n");
    EXPECT_EQ(lines[5].text, "\n");
    EXPECT_EQ(lines[5].record.marker, 'F');
    EXPECT_EQ(lines[6].text, "next\n");

    // An unfinished line stays in the ring until it is finished.
    Log("half");
    EXPECT_TRUE(DrainRing().empty());
    Log(" done\n");
    lines = DrainRing();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "half done\n");
}

TEST(Log, ThreadNameAndThrottledCounts) {
    ClearRing();
    Log("x\n");
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GT(strlen(lines[0].record.threadName), 0u);
    EXPECT_LT(strlen(lines[0].record.threadName), 32u);

    Log_SetOutputFunction(Collect);
    uint32 count = 0;
    for (int i = 0; i < 30000; i++)
        LogThrottled(&count, "t\n");
    // 1-99, then 100, 200, ... 9,900, then 10,000, 20,000 and 30,000.
    EXPECT_EQ(collected.size(), 99u + 99u + 3u);
    Log_SetOutputFunction(nullptr);
}

TEST(Log, StackBufferLineIsCutBetweenCharacters) {
    // Not set up: no long-line buffer, so the text is cut to 320 bytes.
    ClearRing();
    Log_SetOutputFunction(Collect);
    std::string e = Repeat("\xC3\xA9", 200) + "\n";
    Log("%s", e.c_str());
    std::string exact(319, 'x');
    Log("%s", exact.c_str());
    ASSERT_EQ(collected.size(), 2u);
    const std::string &got = collected[0].text;
    EXPECT_LE(got.size(), 320u);
    EXPECT_GT(got.size(), 300u);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_TRUE(ValidUtf8(got));
    EXPECT_EQ(got, Repeat("\xC3\xA9", (got.size() - 1) / 2) + "\n");
    EXPECT_EQ(collected[1].text, exact);  // 319 bytes fit
    Log_SetOutputFunction(nullptr);
}

TEST(Log, LongLineBufferAndRingCuts) {
    LogAllocScratchBuffers();
    ClearRing();
    Log_SetOutputFunction(Collect);
    std::string mid = Repeat("\xE2\x82\xAC", 300) + "\n";  // 901 bytes: fits the long-line buffer
    Log("%s", mid.c_str());
    std::string huge = Repeat("\xE2\x82\xAC", 12000) + "\n";  // 36,001 bytes
    Log("%s", huge.c_str());
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0].text, mid);
    const std::string &got = collected[1].text;
    EXPECT_LT(got.size(), 32768u);
    EXPECT_GT(got.size(), 32700u);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_TRUE(ValidUtf8(got));
    Log_SetOutputFunction(nullptr);

    // In the ring a piece is cut so that it and its record fit.
    ClearRing();
    Log("%s", huge.c_str());
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].text.size(), Log_MaxLineLength());
    EXPECT_GT(lines[0].text.size(), Log_MaxLineLength() - 4);
    EXPECT_EQ(lines[0].text.back(), '\n');
    EXPECT_TRUE(ValidUtf8(lines[0].text));
}

TEST(Log, RingHoldingOnlyAnOpenLineIsEmptiedForSpace) {
    LogAllocScratchBuffers();
    ClearRing();
    std::string open(32000, 'o');  // no newline: one open line fills the ring
    Log("%s", open.c_str());
    std::string more(2000, 'm');
    Log("%s\n", more.c_str());
    Log("after\n");
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, more + "\n");
    EXPECT_EQ(lines[1].text, "after\n");
}

TEST(Log, RingKeepsNewestWholeLinesForNewOutputFunction) {
    ClearRing();
    // 1,000 lines of 38 bytes (with their records about 120 KB), alternating levels.
    for (int i = 0; i < 1000; i++) {
        if (i % 2)
            Warning("line %04d of the memory ring test....\n", i);
        else
            Log("line %04d of the memory ring test....\n", i);
    }
    char first[64];
    const size_t lineLen = size_t(snprintf(first, sizeof first, "line %04d of the memory ring test....\n", 0));
    const size_t perLine = lineLen + sizeof(LogLineRecord);
    const size_t expect = (LOG_RING_SIZE - 1) / perLine;

    Log_SetOutputFunction(Collect);
    ASSERT_EQ(collected.size(), expect);
    for (size_t k = 0; k < collected.size(); k++) {
        int i = int(1000 - expect + k);
        char want[64];
        snprintf(want, sizeof want, "line %04d of the memory ring test....\n", i);
        ASSERT_EQ(collected[k].text, want);
        EXPECT_EQ(collected[k].level, i % 2 ? 110 : 120);
    }
    // The new function now takes the lines directly.
    collected.clear();
    Log("direct\n");
    ASSERT_EQ(collected.size(), 1u);
    Log_SetOutputFunction(nullptr);
}

TEST(Log, ZoneTextFromTheLocalOffset) {
    const char *savedTz = getenv("TZ");
    std::string saved = savedTz ? savedTz : "";
    struct Row {
        const char *tz;
        int month;
        const char *want;
    } rows[] = {
        {"Europe/Berlin", 7, "+02:00"}, {"Europe/Berlin", 1, "+01:00"}, {"America/New_York", 7, "-04:00"},
        {"America/New_York", 1, "-05:00"}, {"UTC", 7, "Z"},         {"Asia/Kolkata", 1, "+05:30"},
    };
    for (const Row &r : rows) {
        setenv("TZ", r.tz, 1);
        tzset();
        struct tm in = {};
        in.tm_year = 2026 - 1900;
        in.tm_mon = r.month - 1;
        in.tm_mday = 15;
        in.tm_hour = 12;
        time_t t = timegm(&in);
        struct tm local;
        localtime_r(&t, &local);
        char zone[8];
        LogZoneText(&local, zone, sizeof zone);
        EXPECT_STREQ(zone, r.want) << r.tz << " month " << r.month;
    }
    if (savedTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    char stamp[64];
    Log_MakeTimeString(TRUE, stamp, sizeof stamp);
    // 2026-12-27T07:14:42.123+01:00 or ...Z
    EXPECT_GE(strlen(stamp), 24u) << stamp;
    EXPECT_EQ(stamp[10], 'T') << stamp;
    EXPECT_EQ(stamp[19], '.') << stamp;
}

TEST(Log, ThreadsLogWhileAnOutputFunctionIsInstalled) {
    ClearRing();
    static std::atomic<int> delivered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < 300; i++)
                Log("thread %d line %d\n", t, i);
        });
    go = true;
    Log_SetOutputFunction([](int, const char *line) {
        if (strstr(line, "thread ") == line)
            delivered++;
    });
    for (auto &th : threads)
        th.join();
    Log_SetOutputFunction(nullptr);
    // Lines before the switch waited in the ring (the newest of them reached
    // the function); every line after it went straight there.
    EXPECT_GT(delivered.load(), 0);
    EXPECT_LE(delivered.load(), 1200);
    auto rest = DrainRing();
    EXPECT_TRUE(rest.empty());
}

TEST(Log, InsideASignalHandlerTheStampCountsFromTheLastOne) {
    ClearRing();
    Log("before\n");
    UThreadBase_SetIsInSignal(0, true);
    Log("inside\n");
    UThreadBase_SetIsInSignal(0, false);
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 2u);
    const LogLineRecord &before = lines[0].record;
    const LogLineRecord &inside = lines[1].record;
    // 2026-12-27T07:14:42+01:00[+0.003]: the last date and zone, then the
    // seconds and milliseconds since.
    std::string date = inside.date;
    EXPECT_EQ(date.rfind(std::string(before.date) + before.zone + "[+", 0), 0u) << date;
    EXPECT_EQ(std::string(inside.zone), "]");
    EXPECT_EQ(inside.msecs[0], '.');
    EXPECT_EQ(strlen(inside.msecs), 4u);
}

TEST(Log, CopyToStandardErrorUpToItsLevel) {
    ClearRing();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int savedErr = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    LogSetMinLevels(120, 110);
    Warning("to stderr\n");
    Log("not to stderr\n");
    // With an output function, only lines with both flag bits reach stderr.
    Log_SetOutputFunction(Discard);
    Warning("hidden\n");
    LogLevel(110 | LOG_BYPASS_OUTPUT_FUNCTION | LOG_ALSO_TO_STDERR, "both bits\n");
    Log_SetOutputFunction(nullptr);
    LogSetMinLevels(120, -1);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(fds[0]);
    EXPECT_EQ(got, "to stderr\nboth bits\n");
    // The line that bypassed the output function waits in the ring.
    auto lines = DrainRing();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "both bits\n");
}
