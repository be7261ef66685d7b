// Helpers shared by the base library tests: waiting with a deadline and
// capturing the library log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "log/log.h"

namespace basetest {

// Polls cond every millisecond until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()> &cond,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
   auto end = std::chrono::steady_clock::now() + deadline;
   while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) {
         return cond();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// Collects every line the library logs while it is alive.
class LogCapture {
public:
   LogCapture() {
      Instance() = this;
      Log_SetOutputFunction(&LogCapture::Output);
   }
   ~LogCapture() {
      Log_SetOutputFunction(nullptr);
      Instance() = nullptr;
   }
   std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> g(mutex_);
      return lines_;
   }
   bool Contains(const std::string &part) {
      for (const auto &l : Lines()) {
         if (l.find(part) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   std::string All() {
      std::string all;
      for (const auto &l : Lines()) {
         all += l;
      }
      return all;
   }

private:
   static LogCapture *&Instance() {
      static LogCapture *instance = nullptr;
      return instance;
   }
   static void Output(int, const char *line) {
      LogCapture *self = Instance();
      if (self != nullptr) {
         std::lock_guard<std::mutex> g(self->mutex_);
         self->lines_.emplace_back(line);
      }
   }
   std::mutex mutex_;
   std::vector<std::string> lines_;
};

// Runs body in a fresh process (a re-run of this program), for what depends on
// the process's history; body returns an empty text on success, else what it
// saw, which the parent shows.
inline void InFreshProcess(const std::function<std::string()> &body) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         std::string failure = body();
         if (!failure.empty()) {
            fprintf(stderr, "FAILED: %s\n", failure.c_str());
            fflush(stderr);
            _exit(1);
         }
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace basetest

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>

namespace basetest {

// What a forked child left: its wait status and everything it wrote to
// standard error.
struct ChildResult {
   int status = -1;
   std::string err;
   bool Signaled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
   bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
   std::string Describe() const {
      std::string d = WIFSIGNALED(status)  ? "killed by signal " + std::to_string(WTERMSIG(status))
                      : WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                          : "status " + std::to_string(status);
      return d + ", stderr:\n" + err;
   }
};

// Runs body in a forked child (call from a single-threaded test) and waits
// for it with a deadline; a child still running then is killed.
inline ChildResult RunChild(const std::function<void()> &body,
                            std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
   ChildResult r;
   int fds[2];
   if (pipe(fds) != 0) {
      r.err = "pipe failed";
      return r;
   }
   fflush(stdout);
   fflush(stderr);
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDERR_FILENO);
      close(fds[1]);
      body();
      _exit(0);
   }
   close(fds[1]);
   auto end = std::chrono::steady_clock::now() + deadline;
   char buf[4096];
   for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0) {
         kill(pid, SIGKILL);
         r.err += "\n[deadline passed: child killed]";
         break;
      }
      struct pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, (int)left) <= 0) {
         continue;
      }
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      r.err.append(buf, (size_t)n);
   }
   close(fds[0]);
   waitpid(pid, &r.status, 0);
   return r;
}

inline int CountOf(const std::string &text, const std::string &part) {
   int n = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      n++;
   }
   return n;
}

}  // namespace basetest

namespace basetest {
inline std::string Join(const std::vector<std::string> &lines) {
   std::string all;
   for (const auto &l : lines) {
      all += l;
   }
   return all;
}
}  // namespace basetest
