// The panic sequence in forked children: the text on standard error and in
// the log, the core-dump ending (SIGABRT), the exit path, nested panics, and
// two threads panicking at once.

#include "log/log.h"
#include "panic/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct ChildResult {
    int status = -1;
    std::string err;
    bool timedOut = false;
};

// Runs fn in a forked child with its standard error captured; the child is
// killed when it has not ended within the deadline.
ChildResult RunChild(const std::function<void()> &fn, int deadlineMs = 20000) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
        fn();
        _exit(0);
    }
    close(fds[1]);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[4096];
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= deadlineMs) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, int(deadlineMs - elapsed));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break;
        r.err.append(buf, size_t(got));
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// At exit, the lines waiting in the log's memory ring go to standard error.
void DumpRingAtExit() {
    atexit([] {
        Log_SetOutputFunction([](int level, const char *line) {
            std::string s = "RING " + std::to_string(level) + " " + line;
            (void)!write(STDERR_FILENO, s.data(), s.size());
        });
    });
}

bool AbortedBySignal(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

TEST(Panic, DefaultEndsInCoreDumpWithTextOnStderr) {
    ChildResult r = RunChild([] { Panic("PANIC %s:%d\n", "lib/base/test", 42); });
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(AbortedBySignal(r.status)) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err.rfind("PANIC lib/base/test:42\n", 0), 0u) << r.err;
}

TEST(Panic, WithoutCoreDumpLogsTextAndExits) {
    ChildResult r = RunChild([] {
        DumpRingAtExit();
        Panic_SetCoreDumpOnPanic(FALSE);
        Panic("ASSERT %s:%d bugNr=%d\n", "lib/base/test", 7, 0);
    });
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(ExitedWith(r.status, 255)) << "status " << r.status << ": " << r.err;
    // Standard error first, then the ring: the text, then "Exiting".
    EXPECT_EQ(r.err.rfind("ASSERT lib/base/test:7 bugNr=0\n", 0), 0u) << r.err;
    size_t text = r.err.find("RING 120 ASSERT lib/base/test:7 bugNr=0\n");
    size_t exiting = r.err.find("RING 120 Exiting\n");
    EXPECT_NE(text, std::string::npos) << r.err;
    EXPECT_NE(exiting, std::string::npos) << r.err;
    EXPECT_LT(text, exiting) << r.err;
    // The backtrace of the panicking thread lies between them.
    size_t trace = r.err.find("RING 120 Backtrace:\n");
    EXPECT_NE(trace, std::string::npos) << r.err;
    EXPECT_LT(text, trace) << r.err;
    EXPECT_LT(trace, exiting) << r.err;
    EXPECT_NE(r.err.find("RING 120 Backtrace[0] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("RING 120 SymBacktrace[0] "), std::string::npos) << r.err;
}

TEST(Panic, TextIsCutTo1024BytesAndKeepsPercentSigns) {
    ChildResult r = RunChild([] {
        std::string longText(3000, 'x');
        Panic("%s%s", "100% sure ", longText.c_str());
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(AbortedBySignal(r.status)) << r.status;
    EXPECT_EQ(r.err.size(), 1023u);
    EXPECT_EQ(r.err.rfind("100% sure xxx", 0), 0u);
}

TEST(Panic, NestedPanicEndsWithPanicLoop) {
    // The log's output function panics: the second panic logs its text and
    // "Panic loop", writes "Panic loop\n" and ends with status 1.
    ChildResult r = RunChild([] {
        Log_SetOutputFunction([](int, const char *line) {
            static std::atomic<int> depth{0};
            std::string s = std::string("OUT ") + line;
            (void)!write(STDERR_FILENO, s.data(), s.size());
            if (depth++ == 0)
                Panic("second %d\n", 2);
        });
        Panic("first %d\n", 1);
    });
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(ExitedWith(r.status, 1)) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "first 1\nOUT first 1\nsecond 2\nOUT second 2\nOUT Panic loop\nPanic loop\n");
}

TEST(Panic, ThirdNestedPanicDoesNotLog) {
    ChildResult r = RunChild([] {
        Log_SetOutputFunction([](int, const char *line) {
            static std::atomic<int> depth{0};
            std::string s = std::string("OUT ") + line;
            (void)!write(STDERR_FILENO, s.data(), s.size());
            int d = depth++;
            if (d < 2)
                Panic("panic %d\n", d + 2);
        });
        Panic("panic %d\n", 1);
    });
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(ExitedWith(r.status, 1)) << r.status;
    EXPECT_EQ(r.err, "panic 1\nOUT panic 1\npanic 2\nOUT panic 2\npanic 3\nPanic loop\n");
}

// Two threads panic at once; the log's lines go to standard error as "OUT ".
void PanicInTwoThreads() {
    static pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 3);
    auto body = [](void *arg) -> void * {
        pthread_barrier_wait(&barrier);
        Panic("thread %d\n", int(reinterpret_cast<intptr_t>(arg)));
    };
    pthread_t a, b;
    pthread_create(&a, nullptr, body, reinterpret_cast<void *>(1));
    pthread_create(&b, nullptr, body, reinterpret_cast<void *>(2));
    pthread_barrier_wait(&barrier);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
}

void LogToStderr() {
    Log_SetOutputFunction([](int, const char *line) {
        std::string s = std::string("OUT ") + line;
        (void)!write(STDERR_FILENO, s.data(), s.size());
    });
}

size_t CountLines(const std::string &text, const std::string &line) {
    size_t n = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, line) == 0)
            n++;
        start = end + 1;
    }
    return n;
}

TEST(Panic, TwoThreadsAtOnceRunOneSequence) {
    for (int round = 0; round < 5; round++) {
        ChildResult r = RunChild([] {
            Panic_SetCoreDumpOnPanic(FALSE);
            LogToStderr();
            PanicInTwoThreads();
        });
        ASSERT_FALSE(r.timedOut) << r.err;
        // One thread runs the sequence to its exit; the other, when it gets
        // that far first, reports the loop and ends the process with status 1.
        EXPECT_LE(CountLines(r.err, "OUT Backtrace:"), 1u) << r.err;
        EXPECT_LE(CountLines(r.err, "Panic loop"), 1u) << r.err;
        EXPECT_GE(CountLines(r.err, "thread 1") + CountLines(r.err, "thread 2"), 1u) << r.err;
        if (ExitedWith(r.status, 1)) {
            EXPECT_EQ(CountLines(r.err, "Panic loop"), 1u) << r.err;
        } else {
            EXPECT_TRUE(ExitedWith(r.status, 255)) << r.status << ": " << r.err;
            EXPECT_EQ(CountLines(r.err, "OUT Backtrace:"), 1u) << r.err;
            EXPECT_EQ(CountLines(r.err, "OUT Exiting"), 1u) << r.err;
        }
    }
    // With the default ending the process is gone by SIGABRT or status 1.
    ChildResult r = RunChild(PanicInTwoThreads);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(AbortedBySignal(r.status) || ExitedWith(r.status, 1)) << r.status << ": " << r.err;
}

TEST(Panic, SettingsAndExitWrappers) {
    Panic_SetBreakOnPanic(TRUE);
    EXPECT_TRUE(Panic_GetBreakOnPanic());
    Panic_SetBreakOnPanic(FALSE);
    EXPECT_FALSE(Panic_GetBreakOnPanic());
    Panic_SetCoreDumpFlags(3);
    EXPECT_EQ(Panic_GetCoreDumpFlags(), 3);
    EXPECT_TRUE(Panic_GetShowMessage());
    EXPECT_TRUE(Panic_GetCoreDumpOnPanic());

    // Panic_Init reads the defaults from the (not yet loaded) store.
    ChildResult r = RunChild([] {
        Panic_Init();
        EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
        Panic_ReserveCoreDumpSpace();
        atexit([] { (void)!write(STDERR_FILENO, "handlers ran\n", 13); });
        Util_Exit(3);
    });
    EXPECT_TRUE(ExitedWith(r.status, 3)) << r.status;
    EXPECT_EQ(r.err, "handlers ran\n");

    r = RunChild([] {
        atexit([] { (void)!write(STDERR_FILENO, "handlers ran\n", 13); });
        Util_ExitAbruptly(4);
    });
    EXPECT_TRUE(ExitedWith(r.status, 4)) << r.status;
    EXPECT_EQ(r.err, "");
}
