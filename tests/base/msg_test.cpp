// Localizable messages and message lists: pending lists per thread, posts
// through test callbacks with their log lines, questions, hints, progress,
// size texts, thread ends, and the console callbacks through a pipe.

#include "base_test_util.h"
#include "log/log.h"
#include "msg/msg.h"
#include "uthread/uthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the Msg functions with recording callbacks and compares what arrives. The fixture
// installs the Test functions before each of its tests; they have no context argument, so they
// reach the current record through the global pointer seen. Replies and hint results are set in
// the record beforehand, and posts, labels and progress are read from it afterwards. The thread
// tests install their own callbacks, and the console tests run in a child process because they
// replace its standard streams.
struct Seen {
   std::vector<std::string> posts; // "type|id|text"
   std::vector<std::string> lists; // "type|id of the list"
   int questions = 0;
   std::vector<int> replies; // what the question callback answers, in turn
   std::string questionText;
   std::vector<std::string> labels;
   int hints = 0;
   MsgHintResult hintResult = MSG_HINT_CONTINUE;
   std::vector<std::string> progress;
};

// Set from SetUp to TearDown and NULL otherwise. It has no lock, so a test that posts from another
// thread joins it before reading the record.
Seen *seen;

// The type is stored as its number: a warning starts with "2|", an error with "3|" and an
// information with "0|".
void TestPost(MsgType type, const char *id, const char *text) {
   seen->posts.push_back(std::to_string(type) + "|" + id + "|" + text);
}

void TestPostList(MsgType type, const MsgList *list) {
   seen->lists.push_back(std::to_string(type) + "|" + MsgList_GetMsgID(list));
}

// The label array ends with nullptr, so the count argument is not needed. Replies are used up from
// the front, and with none left the answer is 0.
int TestQuestion(char const *const *names, int, const char *, const char *text) {
   seen->questionText = text;
   seen->labels.clear();
   for (int i = 0; names[i] != nullptr; i++) {
      seen->labels.push_back(names[i]);
   }
   int r = seen->replies.empty() ? 0 : seen->replies.front();
   if (!seen->replies.empty()) {
      seen->replies.erase(seen->replies.begin());
   }
   seen->questions++;
   return r;
}

MsgHintResult TestHint(MsgHintType, const char *, const char *) {
   seen->hints++;
   return seen->hintResult;
}

// The id is NULL for progress without a message, and std::string can't be built from NULL. The 3
// is an arbitrary result that the tests look for to see that the callback's answer is passed on.
int TestProgress(const char *id, const char *text, int percent, Bool) {
   seen->progress.push_back(std::string(id != nullptr ? id : "NULL") + "|" + text + "|" +
                            std::to_string(percent));
   return 3;
}

class MsgTest : public ::testing::Test {
protected:
   void SetUp() override {
      seen = &seen_;
      MsgCallback cb = {};
      cb.post = TestPost;
      cb.postList = TestPostList;
      cb.question = TestQuestion;
      cb.hint = TestHint;
      cb.progress = TestProgress;
      Msg_SetCallback(&cb);
      // Drops messages that an earlier test may have left pending on this thread.
      Msg_Reset(FALSE);
   }
   void TearDown() override {
      MsgCallback none = {};
      // The empty table goes in before seen becomes NULL, so no recording callback can run without
      // a record.
      Msg_SetCallback(&none);
      Msg_Reset(FALSE);
      seen = nullptr;
   }
   Seen seen_;
};

TEST_F(MsgTest, LiteralTextPostsUnderMsgLiteral) {
   basetest::LogCapture log;
   // Neither text starts with the "@&!*@*@(id)" prefix, so both are filed under msg.literal.
   // Nothing is formatted, and even "%%" stays doubled.
   const char *lit1 = "100%% done? no: %d";
   const char *lit2 = "plain 100%% text";
   Msg_Append(lit1);
   Msg_Post(MSG_WARNING, lit2);
   ASSERT_EQ(seen_.posts.size(), 1u);
   // Both texts are literal: "%" is never read as a conversion.
   EXPECT_EQ(seen_.posts[0], "2|msg.literal|100%% done? no: %d\nplain 100%% text\n");
   EXPECT_EQ(seen_.lists, std::vector<std::string>{"2|msg.literal"});
   EXPECT_FALSE(Msg_HasPending());
   std::string all = log.All();
   // The log shows each message on its own line with its id, while the callback gets one joined
   // text under a single id.
   EXPECT_NE(all.find("Msg_Post: Warning\n[msg.literal] 100%% done? no: %d\n[msg.literal] plain "
                      "100%% text\n----------------------------------------\n"),
             std::string::npos)
      << all;
}

TEST_F(MsgTest, PostTakesPendingMessagesInOrderUnderItsOwnId) {
   // A newline is added where it is missing: "first a" gets one, while "second 2\n" keeps the one
   // it has.
   Msg_Append("@&!*@*@(msg.first)first %s", "a");
   Msg_Append("@&!*@*@(msg.second)second %d\n", 2);
   EXPECT_TRUE(Msg_HasPending());
   EXPECT_STREQ(Msg_GetPendingText(), "first a\nsecond 2\n");
   EXPECT_TRUE(Msg_HasPending()) << "getting the text keeps the messages";
   // 1.25 is exact in binary and lies halfway between 1.2 and 1.3. Rounding to even gives 1.2.
   Msg_Post(MSG_ERROR, "@&!*@*@(msg.third)third %.1f", 1.25);
   ASSERT_EQ(seen_.posts.size(), 1u);
   EXPECT_EQ(seen_.posts[0], "3|msg.third|first a\nsecond 2\nthird 1.2\n");

   Msg_Append("@&!*@*@(msg.x)x");
   EXPECT_STREQ(Msg_TakePendingText(), "x\n");
   EXPECT_FALSE(Msg_HasPending());
   Msg_Append("@&!*@*@(msg.y)y");
   // Taking the list empties the pending messages and hands the nodes to the caller, who has to
   // free them.
   MsgList *taken = Msg_TakePending();
   EXPECT_STREQ(MsgList_GetMsgID(taken), "msg.y");
   EXPECT_FALSE(Msg_HasPending());
   MsgList_Free(taken);
}

TEST_F(MsgTest, MessageListRows) {
   // Additions through the head pointer: the newest is the head.
   MsgList *list = nullptr;
   MsgList_Append(&list, "@&!*@*@(msg.a)first %d", 1);
   MsgList_Append(&list, "@&!*@*@(msg.b)second\n");
   EXPECT_STREQ(list->id, "msg.b");
   // The list's id is that of its oldest message, which is the last node, whereas list->id is the
   // head's.
   EXPECT_STREQ(MsgList_GetMsgID(list), "msg.a");
   char *text = MsgList_ToString(list);
   EXPECT_STREQ(text, "second\nfirst 1\n");
   free(text);
   {
      basetest::LogCapture log;
      MsgList_Log(list);
      std::vector<std::string> lines = log.Lines();
      // Guards the next line: end() - 2 would be invalid with fewer than two lines.
      ASSERT_GE(lines.size(), 2u);
      lines.erase(lines.begin(), lines.end() - 2); // lines logged before are handed over too
      EXPECT_EQ(lines, (std::vector<std::string>{"[msg.b] second\n", "[msg.a] first 1\n"}));
   }
   // A NULL list pointer builds nothing; a NULL destination frees the list.
   MsgList_Append(nullptr, "@&!*@*@(msg.c)%s", "ignored");
   MsgList_AppendMsgList(nullptr, MsgList_Create("@&!*@*@(msg.d)d"));
   // Moving a list in front: its last node's next becomes the old head.
   MsgList *front = MsgList_Create("@&!*@*@(msg.e)e");
   MsgList_Append(&front, "@&!*@*@(msg.f)f");
   // The nodes of front now belong to list, giving the order f, e, b, a. Freeing front as well
   // would free them twice.
   MsgList_AppendMsgList(&list, front);
   text = MsgList_ToString(list);
   EXPECT_STREQ(text, "f\ne\nsecond\nfirst 1\n");
   free(text);
   EXPECT_TRUE(MsgList_Present(list));
   EXPECT_FALSE(MsgList_Present(nullptr));
   EXPECT_EQ(MsgList_ToString(nullptr), nullptr);
   EXPECT_EQ(MsgList_GetMsgID(nullptr), nullptr);

   MsgList *copy = MsgList_Copy(list);
   // The original is freed before the copy is read, so a copy that shared nodes or strings would
   // fail here.
   MsgList_Free(list);
   text = MsgList_ToString(copy);
   EXPECT_STREQ(text, "f\ne\nsecond\nfirst 1\n");
   free(text);
   MsgList_Free(copy);

   // As a format this would contain "% d", a valid conversion with the space flag, and would read
   // an argument that was not passed.
   const char *done = "100% done";
   MsgList *lit = MsgList_Create(done);
   EXPECT_STREQ(lit->id, "msg.literal");
   text = MsgList_ToString(lit);
   EXPECT_STREQ(text, "100% done\n");
   free(text);
   MsgList_Free(lit);
   // Takes the id from the prefix but does no formatting, so "50% %s" stays as written and needs
   // no arguments.
   MsgList *str = MsgList_CreateStr("@&!*@*@(msg.pct)50% %s");
   text = MsgList_ToString(str);
   EXPECT_STREQ(text, "50% %s\n");
   free(text);
   MsgList_Free(str);
}

TEST_F(MsgTest, PostMsgListCopiesAndKeepsOrder) {
   MsgList *list = nullptr;
   MsgList_Append(&list, "@&!*@*@(msg.one)one");
   MsgList_Append(&list, "@&!*@*@(msg.two)two");
   Msg_Append("@&!*@*@(msg.pending)pending");
   Msg_PostMsgList(MSG_INFO, list);
   ASSERT_EQ(seen_.posts.size(), 1u);
   // The list is newest first but is posted oldest first, after the pending message. The id comes
   // from the head of the list, msg.two.
   EXPECT_EQ(seen_.posts[0], "0|msg.two|pending\none\ntwo\n");
   // Posting leaves the list with the caller.
   MsgList_Free(list);

   // An empty list posts the pending messages under the first one's id.
   Msg_Append("@&!*@*@(msg.p1)p1");
   Msg_Append("@&!*@*@(msg.p2)p2");
   Msg_PostMsgList(MSG_INFO, nullptr);
   ASSERT_EQ(seen_.posts.size(), 2u);
   EXPECT_EQ(seen_.posts[1], "0|msg.p1|p1\np2\n");
}

TEST_F(MsgTest, WideStringMessageIsCopiedAndPosted) {
   Msg_Append("@&!*@*@(msg.wide)name %ls", L"w\u00e9de");
   MsgList *taken = Msg_TakePending();
   MsgList *copy = MsgList_Copy(taken);
   // Appends a copy of the messages: both lists still belong to the test and are freed below. The
   // text therefore appears twice in the post, once pending and once from taken.
   Msg_AppendMsgList(copy);
   Msg_PostMsgList(MSG_INFO, taken);
   ASSERT_EQ(seen_.posts.size(), 1u);
   // The wide character arrives as the two UTF-8 bytes c3 a9. The literal is split because "d" and
   // "e" are hex digits and would be read as part of the escape.
   EXPECT_EQ(seen_.posts[0], "0|msg.wide|name w\xc3\xa9" "de\nname w\xc3\xa9" "de\n");
   MsgList_Free(taken);
   MsgList_Free(copy);
}

TEST_F(MsgTest, MessageIdArgumentsAreLocalisedAndPercentStays) {
   // An argument that itself carries a message id is replaced by its text. The "%" in it is
   // inserted as data and not read as a conversion.
   Msg_Post(MSG_INFO, "@&!*@*@(msg.outer)outer: %s", "@&!*@*@(msg.inner)inner 50%");
   ASSERT_EQ(seen_.posts.size(), 1u);
   EXPECT_EQ(seen_.posts[0], "0|msg.outer|outer: inner 50%\n");
   char *s = Msg_Format("@&!*@*@(msg.f)%d-%s", 5, "x");
   EXPECT_STREQ(s, "5-x");
   free(s);
   s = Msg_GetString("@&!*@*@(msg.g)keep %d");
   EXPECT_STREQ(s, "keep %d");
   free(s);
   // This variant also accepts text without an id prefix and returns it unchanged.
   s = Msg_GetStringSafe("not an id");
   EXPECT_STREQ(s, "not an id");
   free(s);
   // A single underscore marks the shortcut key and is dropped, and a double one stands for a real
   // underscore: "_Retry a__b" becomes "Retry a_b".
   s = Msg_GetPlainButtonText("@&!*@*@(button.retry)_Retry a__b");
   EXPECT_STREQ(s, "Retry a_b");
   free(s);
   const char *buttons[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.retry)_Retry", nullptr};
   // Returns 0 for a match, as strcmp does. Case is ignored, and the answer may be given with or
   // without the shortcut underscore.
   EXPECT_EQ(Msg_CompareAnswer(buttons, 1, "retry"), 0);
   EXPECT_EQ(Msg_CompareAnswer(buttons, 1, "_RETRY"), 0);
   EXPECT_NE(Msg_CompareAnswer(buttons, 0, "retry"), 0);
}

TEST_F(MsgTest, QuestionRepeatsAnInvalidReplyOnceThenUsesTheDefault) {
   const char *buttons[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No",
                            "@&!*@*@(button.cancel)Cancel", nullptr};
   basetest::LogCapture log;
   // Three buttons make 2 the highest valid index. The first 5 causes one repeat, the second 5
   // gives the default, so the callback runs twice.
   seen_.replies = {5, 5};
   EXPECT_EQ(Msg_Question(buttons, 2, "@&!*@*@(msg.q)Go %s?", "on"), 2u);
   EXPECT_EQ(seen_.questions, 2);
   EXPECT_EQ(seen_.questionText, "Go on?\n");
   EXPECT_EQ(seen_.labels, (std::vector<std::string>{"_Yes", "_No", "Cancel"}));
   EXPECT_TRUE(log.Contains("MsgQuestion: Invalid reply: 5 (max = 2). Reposting question.\n"));
   EXPECT_TRUE(log.Contains("MsgQuestion: Invalid reply: 5 (max = 2).  Using default value.\n"));
   EXPECT_TRUE(log.Contains("MsgQuestion: msg.q reply=2\n"));

   seen_.questions = 0;
   // The 7 is refused and the repeated question gets 1, which is used instead of the default 0.
   seen_.replies = {7, 1};
   EXPECT_EQ(Msg_Question(buttons, 0, "@&!*@*@(msg.q)Again?"), 1u);
   EXPECT_EQ(seen_.questions, 2);
   seen_.questions = 0;
   seen_.replies = {0};
   EXPECT_EQ(Msg_Question(buttons, 2, "@&!*@*@(msg.q)Once?"), 0u);
   EXPECT_EQ(seen_.questions, 1);

   // Without a question callback the default index is the answer.
   MsgCallback none = {};
   Msg_SetCallback(&none);
   EXPECT_EQ(Msg_Question(buttons, 1, "@&!*@*@(msg.q)Nobody?"), 1u);
}

TEST_F(MsgTest, HintsAndProgress) {
   seen_.hintResult = MSG_HINT_CANCEL;
   EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OKCANCEL, "@&!*@*@(msg.h)hint %d", 1), MSG_HINT_CANCEL);
   EXPECT_EQ(seen_.hints, 1);
   MsgCallback none = {};
   none.progress = TestProgress;
   // This table has a progress callback but no hint callback, so the hint reports that it was not
   // shown.
   Msg_SetCallback(&none);
   EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OK, "@&!*@*@(msg.h)hint"), MSG_HINT_NOT_SHOWN);

   EXPECT_EQ(Msg_Progress(40, FALSE, "@&!*@*@(msg.p)copying %s", "f"), 3);
   EXPECT_EQ(Msg_Progress(50, FALSE, nullptr), 3);
   // Step 1 of 4 at 50%: 25 + (50 - 25) * 50 / 100.
   EXPECT_EQ(Msg_ProgressScaled(50, 1, 4, FALSE), 3);
   // 101 is above 100 percent: the result is 0 and the callback is not called, so the list below
   // has no entry for it.
   EXPECT_EQ(Msg_ProgressScaled(101, 1, 4, FALSE), 0);
   // With zero steps there is nothing to divide by, and the 70 is passed on unscaled. The earlier
   // call gave 25 + 12.5, cut to 37.
   EXPECT_EQ(Msg_ProgressScaled(70, 0, 0, FALSE), 3);
   EXPECT_EQ(seen_.progress, (std::vector<std::string>{"msg.p|copying f\n|40", "NULL||50",
                                                        "NULL||37", "NULL||70"}));
   // The table has no lazy progress callbacks, so there is no handle, and the two calls after it
   // have to accept NULL.
   EXPECT_EQ(Msg_LazyProgressStart(TRUE, "@&!*@*@(msg.l)lazy"), nullptr);
   EXPECT_FALSE(Msg_LazyProgress(nullptr, TRUE, 5, nullptr));
   EXPECT_EQ(Msg_LazyProgressEnd(nullptr), 0);
}

TEST_F(MsgTest, SizeTexts) {
   struct Row {
      uint64_t size;
      const char *text;
   } rows[] = {
      {0, "0 bytes"},          {1, "1 byte"},       {2, "2 bytes"},
      {1023, "1023 bytes"},    {1024, "1 KB"},      {1536, "1.5 KB"},
      {1048576, "1 MB"},       {1048576 + 5000, "1 MB"}, {3ULL << 30, "3 GB"},
      {(1ULL << 40) * 5 / 2, "2.5 TB"},
   };
   // Units are powers of 1024 with one decimal, and a zero decimal is dropped: 1048576 + 5000 is
   // about 1.005 MB and prints as "1 MB", while 1536 is 1.5 KB.
   for (const Row &r : rows) {
      char *s = Msg_FormatSizeInBytes(r.size);
      EXPECT_STREQ(s, r.text) << r.size;
      free(s);
   }
   char *f = Msg_FormatFloat(2, 3.14159);
   EXPECT_STREQ(f, "3.14");
   free(f);
}

TEST_F(MsgTest, ThreadCallbacksOverrideGlobalOnes) {
   std::thread t([] {
      MsgCallback mine = {};
      // A lambda without captures converts to the plain function pointer the table needs. It
      // reaches the record through the global seen.
      mine.post = [](MsgType, const char *id, const char *) {
         seen->posts.push_back(std::string("thread:") + id);
      };
      Msg_SetThreadCallback(&mine);
      Msg_Post(MSG_INFO, "@&!*@*@(msg.t)t");
   });
   // Joined before the main thread posts, which fixes the order of the two entries.
   t.join();
   Msg_Post(MSG_INFO, "@&!*@*@(msg.m)m");
   EXPECT_EQ(seen_.posts, (std::vector<std::string>{"thread:msg.t", "0|msg.m|m\n"}));
   EXPECT_EQ(seen_.lists, (std::vector<std::string>{"0|msg.t", "0|msg.m"}))
      << "slots the thread leaves empty come from the global table";
}

// A thread that ends with pending messages leaves nothing to the next thread
// that gets its id.
TEST(MsgThreads, NewThreadOnADeadThreadsIdStartsEmpty) {
   uint32_t firstId = 0;
   std::thread a([&] {
      firstId = UThread_CurID();
      Msg_Append("@&!*@*@(msg.left)left behind");
      // Leaves a callback table behind as well as a pending message. Nothing is posted here, so
      // TestPost does not run, which matters because seen is NULL outside the fixture.
      MsgCallback cb = {};
      cb.post = TestPost;
      Msg_SetThreadCallback(&cb);
   });
   a.join();
   uint32_t secondId = 0;
   // Starts as true, so the check below passes only if the second thread really found no pending
   // message.
   bool pending = true;
   MsgCallback cb = {};
   std::thread b([&] {
      secondId = UThread_CurID();
      pending = Msg_HasPending();
      Msg_GetThreadCallback(&cb);
   });
   b.join();
   // The first thread is joined before the second starts, which frees its id. With different ids
   // the remaining checks would prove nothing.
   EXPECT_EQ(firstId, secondId) << "ids are reused";
   EXPECT_FALSE(pending);
   EXPECT_EQ(cb.post, nullptr);
}

// Eight threads each post their own messages at once.
TEST(MsgThreads, ConcurrentPendingListsStaySeparate) {
   // Static, so the lambda can use it without a capture and still convert to a function pointer.
   // Atomic, because eight threads may count at once.
   static std::atomic<int> wrong{0};
   MsgCallback cb = {};
   cb.post = [](MsgType, const char *id, const char *text) {
      // id + 4 skips "msg.", so for msg.t3 the wanted text is "t3 0\nt3 1\n". A message from
      // another thread, a lost one or a leftover would change it.
      std::string want = std::string(id + 4) + " 0\n" + std::string(id + 4) + " 1\n";
      if (want != text) {
         wrong++;
      }
   };
   Msg_SetCallback(&cb);
   std::vector<std::thread> threads;
   for (int i = 0; i < 8; i++) {
      threads.emplace_back([i] {
         for (int round = 0; round < 200; round++) {
            std::string id = "msg.t" + std::to_string(i);
            std::string fmt = "@&!*@*@(" + id + ")t" + std::to_string(i) + " %d";
            // Leaves the 0 line pending, and the post then adds the 1 line and empties the list
            // for the next round.
            Msg_Append(fmt.c_str(), 0);
            Msg_Post(MSG_INFO, fmt.c_str(), 1);
         }
         Msg_ThreadExit();
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   MsgCallback none = {};
   // Done after the joins, so no thread is posting while the table is replaced.
   Msg_SetCallback(&none);
   EXPECT_EQ(wrong.load(), 0);
}

// The console callbacks read standard input; at its end they answer the
// default (question) or "not shown" (hint).
TEST(MsgConsole, QuestionAndHintThroughAPipe) {
   // In the first case 9 is out of range and x is no number, so both are asked again. The 1 is
   // accepted despite the blanks around it, and the 0 answers the hint. The second case ends at
   // once, and the third ends after a refused 5, so both give the default 2 and a hint that was
   // not shown.
   struct Case {
      const char *input;
      const char *expect; // on standard error of the child
   } cases[] = {
      {"9\nx\n 1 \t\r\n0\n", "reply=1 hint=0"},
      {"", "reply=2 hint=2"},
      {"5\n", "reply=2 hint=2"},
   };
   for (const Case &c : cases) {
      basetest::ChildResult r = basetest::RunChild([&] {
         int fds[2];
         // The exit codes 3 and 4 tell a failed setup apart from a wrong answer.
         if (pipe(fds) != 0) {
            _exit(3);
         }
         Msg_Exit(); // back to the console callbacks
         std::string in = c.input;
         // The whole input is written before anything reads it. It is a few bytes and fits the
         // pipe's buffer, so the write does not block.
         if (write(fds[1], in.data(), in.size()) != (ssize_t)in.size()) {
            _exit(4);
         }
         // While a write end stays open the reader sees no end of input, and the cases that run
         // out of answers would wait forever.
         close(fds[1]);
         dup2(fds[0], STDIN_FILENO);
         // Sends the prompts to standard error too, so r.err holds both the prompts and the result
         // line.
         dup2(STDERR_FILENO, STDOUT_FILENO);
         const char *buttons[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No",
                                  "@&!*@*@(button.cancel)Cancel", nullptr};
         unsigned q = Msg_Question(buttons, 2, "@&!*@*@(msg.console)Pick %d", 3);
         MsgHintResult h = Msg_Hint(TRUE, MSG_HINT_OKCANCEL, "@&!*@*@(msg.consoleHint)Note");
         // Pushes out buffered prompts before the result line is written to the same place through
         // another stream.
         fflush(stdout);
         fprintf(stderr, "\nreply=%u hint=%d\n", q, (int)h);
         fflush(stderr);
      });
      EXPECT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.input << "\n" << r.Describe();
      EXPECT_NE(r.err.find("Question:\nPick 3\n"), std::string::npos) << r.err;
      // The console list shows the labels without their shortcut underscores, while the question
      // callback gets them unchanged.
      EXPECT_NE(r.err.find("0) Yes\n1) No\n2) Cancel\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Select a number from 0-2: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Hint:\nNote\n"), std::string::npos) << r.err;
   }
}

TEST(MsgConsole, PostWritesTitleAndText) {
   basetest::ChildResult r = basetest::RunChild(
      [] {
         Msg_Exit();
         Msg_Post(MSG_ERROR, "@&!*@*@(msg.console.post)It broke: %s", "disk"); });
   EXPECT_TRUE(r.Exited(0)) << r.Describe();
   // The search starts with the blank before "Error:", which leaves open what the title line has
   // in front of it.
   EXPECT_NE(r.err.find(" Error:\nIt broke: disk\n\n"), std::string::npos) << r.err;
}

} // namespace
