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
