// Thread identity: identifiers from 3, reused after a thread ends, names,
// the fallback name while another thread makes its record, signal marks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base_test_util.h"
#include "uthread/uthread.h"

using basetest::InFreshProcess;
using basetest::LogCapture;
using basetest::WaitFor;

namespace {

struct Seen {
   uint32_t id = 0;
   std::string name;
};

// Asking is what gives a thread its record, so the identifier is handed out on the first call here
// and the name then belongs to that same record.
Seen Ask() {
   Seen s;
   s.id = UThread_CurID();
   s.name = UThread_CurName();
   return s;
}

TEST(UThreadTest, IdsStartAtThreeAndAreReused) {
   // Runs in a process of its own, because identifiers start at 3 only where no earlier thread has
   // asked. Mismatches are collected as text, and an empty result means success.
   InFreshProcess([]() -> std::string {
      LogCapture log;
      Seen a, b, c, d;
      std::atomic<bool> bAsked{false};
      std::thread ta([&] {
         a = Ask();
         // The second thread starts and ends inside the first, while 3 is still held, so it must
         // get 4.
         std::thread tb([&] {
            b = Ask();
            bAsked = true;
         });
         tb.join();
      });
      ta.join();
      // Starts after both earlier threads are joined, so 3 and 4 are free again and the lower one
      // is given out. The fourth thread repeats this with 3.
      std::thread tc([&] { c = Ask(); });
      tc.join();
      std::thread td([&] { d = Ask(); });
      td.join();
      std::string why;
      if (a.id != 3 || a.name != "uthread-3") why += " first " + std::to_string(a.id) + " " + a.name;
      if (b.id != 4 || b.name != "uthread-4") why += " second " + std::to_string(b.id) + " " + b.name;
      if (c.id != 3) why += " third " + std::to_string(c.id);
      if (d.id != 3) why += " fourth " + std::to_string(d.id);
      int notes = 0;
      for (const auto &l : log.Lines()) {
         // The comparison adds 1 for a match and 0 otherwise. The note must come once in the
         // process, not once for each further thread.
         notes += l == "UThreadBase detected multiple threads.\n";
      }
      if (notes != 1) why += " notes " + std::to_string(notes) + ": " + log.All();
      return why;
   });
}

TEST(UThreadTest, NamesAreCutTo31Characters) {
   std::thread t([] {
      // 40 digits go in and the first 31 stay. The shorter name set next must leave nothing of the
      // longer one behind. In the last case 30 + 2 bytes would make 32, so the two-byte character
      // is dropped whole instead of being split.
      UThreadBase_SetName("0123456789012345678901234567890123456789");
      EXPECT_STREQ("0123456789012345678901234567890", UThread_CurName());
      UThreadBase_SetName("short");
      EXPECT_STREQ("short", UThread_CurName());
      // 30 ASCII bytes then a two-byte character: the character does not fit.
      UThreadBase_SetName("012345678901234567890123456789\xc3\xa9");
      EXPECT_STREQ("012345678901234567890123456789", UThread_CurName());
   });
   t.join();
}

TEST(UThreadTest, SecondRecordIsRefusedWithBothIdentities) {
   std::thread t([] {
      LogCapture log;
      // These questions give the thread its first record. Without them the call below would be
      // installing a first record, not a second one.
      uint32_t id = UThread_CurID();
      std::string name = UThread_CurName();
      // Static, so that the record would stay valid after the lambda returns if it were ever taken
      // over.
      static UThreadBaseData other = {99, "other", 0};
      EXPECT_FALSE(UThreadBase_InitWithTLS(&other));
      std::string want = "UThreadBase reinitialization, old: " + std::to_string(id) + " " + name +
                         ", new: 99 other.\n";
      EXPECT_TRUE(log.Contains(want)) << log.All();
      // A refused record must leave the thread's present identity as it was.
      EXPECT_EQ(id, UThread_CurID());
   });
   t.join();
}

TEST(UThreadTest, ForgetSelfFreesTheIdForTheNextQuestion) {
   std::thread t([] {
      uint32_t id = UThread_CurID();
      UThreadBase_ForgetSelf();
      // Forgetting releases the identifier, and the next question makes a new record with the
      // lowest free one, which is expected to be the one just released.
      EXPECT_EQ(id, UThread_CurID()) << "the freed id was not the lowest free one";
      UThreadBase_SetName("renamed");
      UThreadBase_ForgetSelf();
      // The new record starts with a name of its own and does not inherit the one set before.
      EXPECT_STRNE("renamed", UThread_CurName());
   });
   t.join();
}

TEST(UThreadTest, SignalMarkCountsNesting) {
   std::thread t([] {
      EXPECT_FALSE(UThreadBase_IsInSignal());
      UThreadBase_SetIsInSignal(0, true);
      UThreadBase_SetIsInSignal(0, true);
      UThreadBase_SetIsInSignal(0, false);
      // Two marks and one removal leave a count of one, so the thread still counts as being in a
      // signal. A plain flag would already be cleared here.
      EXPECT_TRUE(UThreadBase_IsInSignal());
      UThreadBase_SetIsInSignal(0, false);
      EXPECT_FALSE(UThreadBase_IsInSignal());
      // A thread without a record yet can be marked too (a handler makes none).
      UThreadBase_ForgetSelf();
      UThreadBase_SetIsInSignal(0, true);
      EXPECT_TRUE(UThreadBase_IsInSignal());
      UThreadBase_SetIsInSignal(0, false);
      EXPECT_FALSE(UThreadBase_IsInSignal());
   });
   t.join();
}

// While one thread makes its record for a name, others get "host-%lu", each
// in a buffer of its own.
std::atomic<int> lookupStage{0};

// Holds the look-up open so that other threads can ask meanwhile. Stage 1 says the look-up has
// begun, stage 2 lets it finish. The record is static because it must outlast this function.
void SlowNoID() {
   lookupStage = 1;
   WaitFor([] { return lookupStage.load() == 2; });
   static UThreadBaseData made = {77, "made", 0};
   UThreadBase_InitWithTLS(&made);
}

TEST(UThreadTest, FallbackNameWhileAnotherThreadMakesItsRecord) {
   InFreshProcess([]() -> std::string {
      UThreadBase_SetNoIDFunc(SlowNoID, nullptr);
      std::string first;
      std::thread maker([&] { first = UThread_CurName(); });
      // The other threads may start only once the maker is inside the look-up, otherwise one of
      // them could become the maker itself.
      if (!WaitFor([] { return lookupStage.load() == 1; })) return "no look-up started";
      std::string why;
      std::atomic<int> got{0};
      const char *p1 = nullptr;
      std::string want1, want2, seen2;
      std::thread y1([&] {
         p1 = UThread_CurName();
         want1 = "host-" + std::to_string((unsigned long)pthread_self());
         got++;
         // Keeps this thread alive until the second one has its name. Only then is p1 compared: a
         // buffer shared by both would by now hold the other thread's text.
         WaitFor([&] { return got.load() == 2; });
         if (want1 != p1) why += " first fallback " + std::string(p1) + " not " + want1;
      });
      std::thread y2([&] {
         WaitFor([&] { return got.load() == 1; });
         seen2 = UThread_CurName();
         want2 = "host-" + std::to_string((unsigned long)pthread_self());
         got++;
      });
      y1.join();
      y2.join();
      // Released after both threads are joined, so each of them has asked while the record was
      // still being made.
      lookupStage = 2;
      maker.join();
      if (seen2 != want2) why += " second fallback " + seen2 + " not " + want2;
      if (first != "made") why += " maker got " + first;
      return why;
   });
}

}  // namespace
