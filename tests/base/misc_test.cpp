// Error texts, allocation wrappers, the configuration getters before the
// preference store exists, and the host clocks.

#include "hostinfo/hostinfo.h"
#include "log/log.h"
#include "misc/misc.h"
#include "pref/pref.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Checks small base helpers directly, mostly by comparing results, and the allocation failures by
// letting a child process die. Each test stands alone, but they touch process-wide state: errno,
// the log output function and the core size limit. The vector and Collect form a log sink. The
// Pref test installs it, clears it, calls the getters, removes it again and compares the collected
// lines with the wanted ones.
std::vector<std::string> logged;
void Collect(int, const char *line) { logged.push_back(line); }

}  // namespace

TEST(Err, TextsAreCachedAndRecognised) {
    // A marker value: a lookup that disturbs errno would replace the 77.
    errno = 77;
    const char *a = Err_Errno2String(ENOENT);
    EXPECT_EQ(errno, 77);
    EXPECT_STREQ(a, strerror(ENOENT));
    // Compares addresses: a second lookup has to hand out the very same pointer.
    EXPECT_EQ(Err_Errno2String(ENOENT), a);
    EXPECT_EQ(Err_String2Errno(a), ENOENT);
    // Same characters at another address. The reverse lookup goes by pointer, so the copy gives
    // -1.
    std::string copy = a;
    EXPECT_EQ(Err_String2Errno(copy.c_str()), -1);

    errno = EACCES;
    const char *b = Err_ErrString();
    EXPECT_EQ(b, Err_Errno2String(EACCES));
    EXPECT_EQ(errno, EACCES);

    char buf[64];
    EXPECT_STREQ(ErrStrerror(123456, buf, sizeof buf), "Unknown error 123456");
    EXPECT_STREQ(Err_Errno2String(123456), "Unknown error 123456");
}

TEST(Err, ConcurrentLookupsAgreeOnOneText) {
    std::vector<const char *> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // All threads walk errors 1 to 39 together, so they compete to fill the same cache
            // entries. Each one then writes its own slot of got, which needs no lock.
            for (int e = 1; e < 40; e++)
                Err_Errno2String(e);
            got[t] = Err_Errno2String(EPIPE);
        });
    for (auto &th : threads)
        th.join();
    for (int t = 1; t < 8; t++)
        EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(Err_String2Errno(got[0]), EPIPE);
}

TEST(Util, AllocationWrappers) {
    char *p = Util_StrndupOrPanic("abc", 2);
    EXPECT_STREQ(p, "ab");
    free(p);
    // The limit is larger than the string, so the copy ends at the NUL after three characters.
    p = Util_StrndupOrPanic("abc", 10);
    EXPECT_STREQ(p, "abc");
    free(p);
    EXPECT_EQ(Util_StrndupOrPanic(nullptr, 3), nullptr);
    EXPECT_EQ(Util_StrdupOrPanic(nullptr), nullptr);
    free(Util_MallocOrPanic(0));  // may be NULL, never a panic
    free(Util_CallocOrPanic(0, 8));
    void *q = Util_MallocOrPanic(16);
    q = Util_ReallocOrPanic(q, 64);
    ASSERT_NE(q, nullptr);
    free(q);
}

TEST(UtilDeath, AllocationFailurePanicsWithItsPlace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers end impossible allocations themselves";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The panics below are deliberate, and a zero limit keeps the dying children from writing core
    // files.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
    const size_t huge = SIZE_MAX / 2;
    EXPECT_DEATH(Util_MallocOrPanic(huge), "^Unrecoverable memory allocation failure\n");
    // With -1 as bug number the message ends after the place. With 17, below, the bug number is
    // appended.
    EXPECT_DEATH(Util_MallocOrPanicAt(-1, "lib/x", 9, huge), "Unrecoverable memory allocation failure at lib/x:9\n");
    EXPECT_DEATH(Util_CallocOrPanicAt(17, "lib/y", 3, huge, 4),
                 "Unrecoverable memory allocation failure at lib/y:3.  Bug number: 17\n");
    // The limit plus one byte for the NUL would wrap to 0, so this has to panic although "abc"
    // itself is short.
    EXPECT_DEATH(Util_StrndupOrPanic("abc", SIZE_MAX), "Unrecoverable memory allocation failure");
#endif
}

TEST(Pref, GettersAnswerDefaultsBeforeTheStoreExists) {
    Log_SetOutputFunction(Collect);
    // Cleared after the sink is installed, so lines handed over at that moment are not counted.
    logged.clear();
    EXPECT_TRUE(Config_GetBool(TRUE, "coreDumpOnPanic"));
    // The key is a format with its own arguments: this one becomes app.log.keepOld, as the log
    // line shows.
    EXPECT_EQ(Config_GetLong(42, "%s.log.keepOld", "app"), 42);
    EXPECT_EQ(Config_GetInt64(-5, "big"), -5);
    EXPECT_EQ(Config_GetTriState(TSTATE_DEFAULT, "tri"), TSTATE_DEFAULT);
    EXPECT_DOUBLE_EQ(Config_GetDouble(2.5, "d"), 2.5);
    char *s = Config_GetString("def", "s.%d", 1);
    EXPECT_STREQ(s, "def");
    free(s);
    EXPECT_EQ(Config_GetString(nullptr, "none"), nullptr);
    // This getter and Config_NotSet add no line: nine calls are made, but seven lines are wanted.
    EXPECT_FALSE(Config_GetBool(FALSE, "msg.dictionary.error.quiet"));
    EXPECT_TRUE(Config_NotSet("anything"));
    Log_SetOutputFunction(nullptr);

    std::vector<std::string> want = {
        "PREF early PreferenceGet(coreDumpOnPanic), using default\n",
        "PREF early PreferenceGet(app.log.keepOld), using default\n",
        "PREF early PreferenceGet(big), using default\n",
        "PREF early PreferenceGet(tri), using default\n",
        "PREF early PreferenceGet(d), using default\n",
        "PREF early PreferenceGet(s.1), using default\n",
        "PREF early PreferenceGet(none), using default\n",
    };
    EXPECT_EQ(logged, want);
}

TEST(Hostinfo, Clocks) {
    int64 tod = 0;
    Hostinfo_GetTimeOfDay(&tod);
    int64 now = int64(time(nullptr)) * 1000000;
    // time() drops the fraction of a second, so a correct clock can be almost one second ahead.
    // Two seconds also leave room for the delay between the calls.
    EXPECT_LT(std::llabs(tod - now), 2000000);

    uint64 a = Hostinfo_SystemTimerNS();
    uint64 b = Hostinfo_SystemTimerNS();
    EXPECT_GE(b, a);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Read after clock_gettime, so the timer may be slightly later than mono. Both are brought to
    // microseconds before they are compared.
    uint64 us = Hostinfo_SystemTimerUS();
    uint64 mono = uint64(ts.tv_sec) * 1000000 + uint64(ts.tv_nsec) / 1000;
    EXPECT_GE(us + 1, mono);
    EXPECT_LT(us - mono, 1000000u);
}
