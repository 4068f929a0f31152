/*
 * Checks the message module from the outside: recording callbacks append a line per call to a
 * shared vector, and the tests compare that vector, the returned values and the captured log with
 * exact text. The callbacks take their answers to questions from a second shared vector, so a test
 * fills it before it asks. The built-in console callbacks run in a child process instead, with a
 * pipe as standard input and the exit status as the answer. A derived fixture puts the preference
 * layers under a scratch folder for the tests of configured answers, quiet modes and catalogues.
 */
#include "user/msg.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "log/fileOutput.h"
#include "misc/panic.h"
#include "misc/thread.h"
#include "productState/productState.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/testLocale.h"
#include "user/msgTestLog.h"

namespace {

/* What the recording callbacks saw, in call order. */
std::vector<std::string> calls;
std::vector<int> replies;  // the question callbacks answer these in turn

// Walks from the head, so the result shows the order in which a callback would meet the elements.
// A null list gives an empty string, which is why an expectation such as "progressList  40" has
// two blanks.
std::string
ListIds(const MsgList *list)
{
   std::string ids;
   for (; list != nullptr; list = list->next) {
      ids += std::string(ids.empty() ? "" : ",") + list->id;
   }
   return ids;
}

void
RecPost(int type, const char *id, const char *text)
{
   calls.push_back("post " + std::to_string(type) + " " + id + " " + text);
}

void
RecPostList(int type, const MsgList *list)
{
   calls.push_back("postList " + std::to_string(type) + " " + ListIds(list));
}

void
RecPostNotify(int type, const MsgList *list)
{
   calls.push_back("postNotify " + std::to_string(type) + " " + ListIds(list));
}

// An exhausted queue answers 0, which is a valid button index. A test that needs a refused answer
// must therefore queue it explicitly.
int
NextReply()
{
   int reply = replies.empty() ? 0 : replies.front();
   if (!replies.empty()) {
      replies.erase(replies.begin());
   }
   return reply;
}

int
RecQuestion(const char *const *names, int def, const char *id, const char *text)
{
   std::string buttons;
   // The names end with a null pointer, not a count. The brackets keep neighbouring names apart
   // and leave any underscore or identifier prefix visible to the comparison.
   for (int i = 0; names[i] != nullptr; i++) {
      buttons += std::string("[") + names[i] + "]";
   }
   calls.push_back("question " + buttons + " " + std::to_string(def) + " " + id + " " + text);
   return NextReply();
}

// Records just the first name, as it came; that is enough to tell a raw name with its identifier
// prefix from a localized one.
int
RecQuestionList(const char *const *names, int def, const MsgList *list)
{
   calls.push_back(std::string("questionList ") + names[0] + " " + std::to_string(def) + " " + ListIds(list));
   return NextReply();
}

// The value differs from the 12 of the list variant, so a test can tell which slot's result
// Msg_Progress hands back. The identifier may be null, when progress is reported without a new
// text.
int32_t
RecProgress(const char *id, const char *text, int percent, bool cancel)
{
   calls.push_back(std::string("progress ") + (id != nullptr ? id : "null") + " '" + text + "' " +
                   std::to_string(percent) + (cancel ? " c" : ""));
   return 11;
}

int32_t
RecProgressList(const MsgList *list, int percent, bool)
{
   calls.push_back("progressList " + ListIds(list) + " " + std::to_string(percent));
   return 12;
}

// Cancels while RecHintList continues, so that with both slots set the returned value shows which
// of the two decided.
int
RecHint(int kind, const char *id, const char *text)
{
   calls.push_back("hint " + std::to_string(kind) + " " + id + " " + text);
   return MSG_HINT_CANCEL;
}

int
RecHintList(int kind, const MsgList *list)
{
   calls.push_back("hintList " + std::to_string(kind) + " " + ListIds(list));
   return MSG_HINT_CONTINUE;
}

// Only its address matters: the lazy callbacks compare the handle they get with it and record "h"
// for a match and "?" for anything else.
int lazyHandle;

void *
RecLazyStart(const char *id, const char *text, bool)
{
   calls.push_back(std::string("lazyStart ") + id + " " + text);
   return &lazyHandle;
}

int32_t
RecLazy(void *handle, const char *id, const char *text, bool, int percent)
{
   calls.push_back(std::string("lazy ") + (handle == &lazyHandle ? "h " : "? ") + (id != nullptr ? id : "null") +
                   " '" + text + "' " + std::to_string(percent));
   return 21;
}

int32_t
RecLazyEnd(void *handle)
{
   calls.push_back(std::string("lazyEnd ") + (handle == &lazyHandle ? "h" : "?"));
   return 22;
}

void
RecBefore(void)
{
   calls.push_back("beforeUnrecoverable");
}

// The callbacks are plain functions with no context argument, so their record has to be global.
// Clearing both vectors here keeps one test's calls and unused replies out of the next.
class MsgTest : public MsgLogTest {
protected:
   void SetUp() override
   {
      MsgLogTest::SetUp();
      calls.clear();
      replies.clear();
   }
};

// questionList and hintList stay null from the zero initialisation; the tests that need them set
// them. A test that changes a slot afterwards passes the table to Msg_SetCallbacks again.
MsgCallbacks
Recording()
{
   MsgCallbacks cb = {};
   cb.post = RecPost;
   cb.postList = RecPostList;
   cb.postNotify = RecPostNotify;
   cb.question = RecQuestion;
   cb.progress = RecProgress;
   cb.progressList = RecProgressList;
   cb.hint = RecHint;
   cb.lazyProgressStart = RecLazyStart;
   cb.lazyProgress = RecLazy;
   cb.lazyProgressEnd = RecLazyEnd;
   cb.beforeUnrecoverable = RecBefore;
   return cb;
}

}  // namespace

// One post reaches three slots in a fixed order: postNotify, postList, post. The lists run from
// the oldest pending message to the newest, while post gets the newest message's identifier and
// the joined text. Each text ends in a single line feed, whether or not its format already had
// one.
TEST_F(MsgTest, PostShowsAndDropsThePendingMessages)
{
   MsgCallbacks cb = Recording();
   Msg_SetCallbacks(&cb);
   Msg_AddPending(MSGID(p.first) "first %s", "one");
   Msg_PostFmt(MSG_WARNING, MSGID(p.second) "second %d\n", 2);
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ((std::vector<std::string>{"postNotify 2 p.first,p.second", "postList 2 p.first,p.second",
                                       "post 2 p.second first one\nsecond 2\n"}),
             calls);
   EXPECT_EQ((std::vector<std::string>{"Msg_Post: Warning\n", "[p.first] first one\n", "[p.second] second 2\n",
                                       "----------------------------------------\n"}),
             Logged());

   // A type without a title logs no blank after the colon; a null identifier leaves the messages pending.
   calls.clear();
   Msg_AddPending(MSGID(p.third) "third");
   Msg_Post(MSG_ERROR, nullptr);
   EXPECT_TRUE(Msg_Present());
   EXPECT_TRUE(calls.empty());
   // Type 6 has no title. Looking at the first logged line also shows that the post with the null
   // identifier logged nothing before it.
   Msg_Post(6, "p.third");
   EXPECT_EQ("Msg_Post:\n", Logged().at(0));
   EXPECT_EQ("post 6 p.third third\n", calls.back());

   // A posted list goes under its first (newest) element's identifier.
   calls.clear();
   MsgList *list = nullptr;
   MsgList_Append(&list, MSGID(l.old) "old");
   MsgList_Append(&list, MSGID(l.new) "new");
   Msg_PostMsgList(MSG_INFO, list);
   // The list stays with the caller after the post, so the test frees it.
   MsgList_Free(list);
   EXPECT_EQ("post 0 l.new old\nnew\n", calls.back());

   // Without post, postList alone shows the messages.
   cb.post = nullptr;
   Msg_SetCallbacks(&cb);
   calls.clear();
   // A format without an identifier is filed under "msg.literal" and is still expanded, so a
   // percent sign must be doubled.
   Msg_PostFmt(MSG_INFO, "plain 100%%");
   EXPECT_EQ((std::vector<std::string>{"postNotify 0 msg.literal", "postList 0 msg.literal"}), calls);
}

// Lookup goes slot by slot: a slot set for the thread wins, otherwise the global one counts, and a
// slot set in neither stays null. Msg_GetThreadCallbacks and Msg_GetCallbacks return one table
// each, while MsgGetCallbacks returns the combined view.
TEST_F(MsgTest, ThreadCallbacksOverrideTheGlobalOnesForTheirThread)
{
   MsgCallbacks global = {};
   global.post = RecPost;
   global.beforeUnrecoverable = RecBefore;
   Msg_SetCallbacks(&global);
   MsgCallbacks mine = {};
   mine.post = [](int, const char *id, const char *) { calls.push_back(std::string("thread post ") + id); };
   mine.hint = RecHint;
   // Set to a function that does nothing rather than left null; with a null slot, falling back to
   // the global function would look the same as ignoring the thread's.
   mine.beforeUnrecoverable = [] {};
   Msg_SetThreadCallbacks(&mine);

   MsgCallbacks got;
   Msg_GetThreadCallbacks(&got);
   EXPECT_EQ(mine.post, got.post);
   MsgGetCallbacks(&got);
   EXPECT_EQ(mine.post, got.post);
   EXPECT_EQ(RecHint, got.hint);
   EXPECT_EQ(RecBefore, got.beforeUnrecoverable);  // only the global table decides that slot
   EXPECT_EQ(nullptr, got.question);

   Msg_PostFmt(MSG_INFO, MSGID(t.here) "here");
   // The new thread has no overrides, so it gets the global post. Joining before the comparison
   // also keeps two threads from touching the vector at once.
   std::thread([] { Msg_PostFmt(MSG_INFO, MSGID(t.there) "there"); }).join();
   EXPECT_EQ((std::vector<std::string>{"thread post t.here", "post 0 t.there there\n"}), calls);

   Msg_GetCallbacks(&got);
   EXPECT_EQ(RecPost, got.post);
   Msg_Exit();  // the built-in table again, and no thread overrides
   MsgGetCallbacks(&got);
   EXPECT_EQ(MsgPostStdio, got.post);
   EXPECT_EQ(MsgQuestionStdio, got.question);
   EXPECT_EQ(MsgProgressStdio, got.progress);
   EXPECT_EQ(MsgHintStdio, got.hint);
   EXPECT_EQ(nullptr, got.postList);
}

TEST_F(MsgTest, QuestionRepostsOnceThenTakesTheDefault)
{
   MsgCallbacks cb = Recording();
   Msg_SetCallbacks(&cb);
   Msg_AddPending(MSGID(q.before) "before");
   // With two buttons the highest valid reply is 1. The 7 is refused and the question put again;
   // the 1 is then accepted, hence two recorded calls.
   replies = {7, 1};
   EXPECT_EQ(1, Msg_Question(Msg_YesNoButtons, 0, MSGID(q.ask) "Go %s?", "on"));
   ASSERT_EQ(2u, calls.size());
   // The earlier pending message is shown above the question, and the names are localized but keep
   // their mnemonic underscore.
   EXPECT_EQ("question [_Yes][_No] 0 q.ask before\nGo on?\n", calls[0]);
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ((std::vector<std::string>{"Msg_Question:\n", "[q.before] before\n", "[q.ask] Go on?\n",
                                       "----------------------------------------\n",
                                       "MsgQuestion: Invalid reply: 7 (max = 1). Reposting question.\n",
                                       "MsgQuestion: q.ask reply=1\n"}),
             Logged());

   // Both replies are out of range. After the second there is no further repost and the default 1
   // is taken. The log prints the reply as unsigned, so -1 appears as 4294967295.
   replies = {2, -1};
   EXPECT_EQ(1, Msg_Question(Msg_OKCancelButtons, 1, MSGID(q.two) "two"));
   std::vector<std::string> logged = Logged();
   EXPECT_EQ("MsgQuestion: Invalid reply: 4294967295 (max = 1).  Using default value.\n", logged.at(logged.size() - 2));

   // The list form gets the untranslated buttons.
   cb.question = nullptr;
   cb.questionList = RecQuestionList;
   Msg_SetCallbacks(&cb);
   calls.clear();
   replies = {0};
   EXPECT_EQ(0, Msg_Question(Msg_RetryAbortButtons, 1, MSGID(q.list) "list"));
   EXPECT_EQ((std::vector<std::string>{"questionList " MSG_ID_PREFIX "button.retry)_Retry 1 q.list"}), calls);

   // With neither question slot set nobody can answer: the reply stays 0 and the maximum is logged
   // as 4294967295, which is -1 printed as an unsigned 32-bit number. Even 0 is then refused, and
   // the default is used.
   MsgCallbacks none = {};
   Msg_SetCallbacks(&none);
   Logged();
   EXPECT_EQ(1, Msg_Question(Msg_OKCancelButtons, 1, MSGID(q.none) "none"));
   logged = Logged();
   EXPECT_EQ("MsgQuestion: Invalid reply: 0 (max = 4294967295).  Using default value.\n", logged.at(logged.size() - 2));
   EXPECT_EQ("MsgQuestion: q.none reply=1\n", logged.back());
}

TEST_F(MsgTest, ProgressReportsThroughBothSlots)
{
   MsgCallbacks cb = Recording();
   Msg_SetCallbacks(&cb);
   // Both slots are called, progress first, and the list slot's 12 is what comes back.
   EXPECT_EQ(12, Msg_Progress(-1, true, MSGID(pr.copy) "Copying %s", "a.txt"));
   // A null format reports a percentage alone: null identifier and empty text for one slot, an
   // empty list for the other.
   EXPECT_EQ(12, Msg_Progress(40, false, nullptr));
   EXPECT_EQ((std::vector<std::string>{"progress pr.copy 'Copying a.txt' -1 c", "progressList pr.copy -1",
                                       "progress null '' 40", "progressList  40"}),
             calls);

   // Maps the percentage within one step onto the whole run. For 50 percent of step 1 of 4,
   // counted from 0, the step starts at 25 and half of its 25 is 12.5, so 37.5 is shown as 37.
   // With steps set, a percentage outside 0 to 100 reports nothing and returns 0; with steps at 0
   // the percentage goes through unchanged, even -1.
   struct Case {
      int percent, step, steps;
      const char *shown;  // null: nothing reported
   } cases[] = {
      {50, 1, 4, "progress null '' 37"}, {0, 0, 3, "progress null '' 0"}, {100, 2, 3, "progress null '' 100"},
      {-1, 1, 4, nullptr},                {101, 1, 4, nullptr},           {-1, 0, 0, "progress null '' -1"},
      {70, 5, 0, "progress null '' 70"},
   };
   // Without the list slot the result of progress itself is returned, so a reported case gives 11.
   cb.progressList = nullptr;
   Msg_SetCallbacks(&cb);
   for (const Case &c : cases) {
      calls.clear();
      int32_t result = Msg_ProgressScaled(c.percent, c.step, c.steps, false);
      if (c.shown == nullptr) {
         EXPECT_TRUE(calls.empty()) << c.percent;
         EXPECT_EQ(0, result);
      } else {
         EXPECT_EQ((std::vector<std::string>{c.shown}), calls) << c.percent << " " << c.step << "/" << c.steps;
         EXPECT_EQ(11, result);
      }
   }

   calls.clear();
   // The handle from the start callback is passed back unchanged to the later calls. A null format
   // again means a percentage without text.
   void *handle = Msg_LazyProgressStart(true, MSGID(lz.start) "Start %d", 3);
   EXPECT_EQ(&lazyHandle, handle);
   EXPECT_EQ(21, Msg_LazyProgress(handle, true, 50, MSGID(lz.step) "Step %s", "b"));
   EXPECT_EQ(21, Msg_LazyProgress(handle, true, 60, nullptr));
   EXPECT_EQ(22, Msg_LazyProgressEnd(handle));
   EXPECT_EQ((std::vector<std::string>{"lazyStart lz.start Start 3", "lazy h lz.step 'Step b' 50", "lazy h null '' 60",
                                       "lazyEnd h"}),
             calls);

   // Without lazy slots the start returns null, and the calls that follow accept that null handle
   // and return 0, so a caller need not check whether progress is shown.
   MsgCallbacks none = {};
   Msg_SetCallbacks(&none);
   EXPECT_EQ(nullptr, Msg_LazyProgressStart(false, MSGID(lz.none) "none"));
   EXPECT_EQ(0, Msg_LazyProgress(nullptr, false, 1, MSGID(lz.none) "none"));
   EXPECT_EQ(0, Msg_LazyProgressEnd(nullptr));
   EXPECT_EQ(0, Msg_Progress(5, false, MSGID(pr.none) "none"));
}

TEST_F(MsgTest, HintUsesTheFirstMessageOnly)
{
   MsgCallbacks cb = Recording();
   Msg_SetCallbacks(&cb);
   MsgList *list = nullptr;
   // MsgList_Append puts the new element at the head, so the message added last is the first one
   // and the only one in the hint. Its text gets no line feed, which is why the logged rule
   // follows "first 1" directly.
   MsgList_Append(&list, MSGID(h.second) "second");
   MsgList_Append(&list, MSGID(h.first) "first %d", 1);
   EXPECT_EQ(MSG_HINT_CANCEL, Msg_HintMsgList(true, MSG_HINTTYPE_OKCANCEL, list));
   EXPECT_EQ((std::vector<std::string>{"hint 1 h.first first 1"}), calls);
   EXPECT_EQ((std::vector<std::string>{"MsgHint: h.first\nfirst 1---------------------------------------\n"}),
             Logged());

   cb.hintList = RecHintList;
   Msg_SetCallbacks(&cb);
   calls.clear();
   // With both slots set both are called, hint before hintList, and the answer of hintList is
   // returned.
   EXPECT_EQ(MSG_HINT_CONTINUE, Msg_Hint(false, MSG_HINTTYPE_OK, MSGID(h.one) "one"));
   EXPECT_EQ((std::vector<std::string>{"hint 0 h.one one", "hintList 0 h.one"}), calls);
   MsgList_Free(list);

   MsgCallbacks none = {};
   Msg_SetCallbacks(&none);
   // With no hint slot the answer is MSG_HINT_NOTSHOWN, which keeps "nobody saw it" apart from a
   // choice by the user. A null list is accepted too.
   EXPECT_EQ(MSG_HINT_NOTSHOWN, Msg_Hint(false, MSG_HINTTYPE_OK, MSGID(h.none) "none"));
   EXPECT_EQ(MSG_HINT_NOTSHOWN, MsgHint(MSG_HINTTYPE_OK, nullptr));
}

TEST_F(MsgTest, TextsWithoutACatalogueAreTheBuiltInOnes)
{
   EXPECT_EQ("Cancel", TakeText(Msg_GetString(Msg_RetryAbortButtons[1])));
   // Msg_GetPlainString drops the mnemonic mark, so "_Retry" becomes "Retry". Msg_GetStringSafe
   // keeps it and also accepts text that carries no identifier.
   EXPECT_EQ("Retry", TakeText(Msg_GetPlainString(Msg_RetryCancelButtons[0])));
   EXPECT_EQ("no id", TakeText(Msg_GetStringSafe("no id")));
   EXPECT_EQ("_Yes", TakeText(Msg_GetStringSafe(Msg_YesNoButtons[0])));
   EXPECT_EQ("7 of 9", TakeText(Msg_Format(MSGID(f.of) "%d of %s", 7, "9")));
   EXPECT_EQ("plain 5", TakeText(Msg_Format("plain %d", 5)));

   // An underscore is removed and the character after it kept as it is, so a doubled one leaves a
   // single underscore. In "___y" the first two give "_" and the third marks the y, giving "_y"; a
   // trailing underscore just disappears.
   struct Case {
      const char *text, *plain;
   } mnemonics[] = {{"_Retry", "Retry"}, {"a__b", "a_b"}, {"__", "_"}, {"x_", "x"}, {"___y", "_y"}, {"", ""}};
   for (const Case &c : mnemonics) {
      EXPECT_EQ(c.plain, TakeText(MsgStripMnemonic(c.text))) << c.text;
   }

   // Localized lists: identifier texts among the arguments show their text, buttons without mnemonics;
   // a malformed identifier in an argument is shown as it stands.
   std::string longArg = std::string(MSG_ID_PREFIX) + std::string(MSG_MAX_ID, 'x') + ")tail";
   MsgList *list = nullptr;
   MsgList_Append(&list, MSGID(a.args) "%s|%s|%s|%s", MSGID(a.inner) "inner", Msg_YesNoButtons[0],
                  MSG_ID_PREFIX "open", longArg.c_str());
   EXPECT_EQ("inner|Yes|" MSG_ID_PREFIX "open|" + longArg + "\n", TakeText(Msg_LocalizeList(list)));
   MsgList_Free(list);
   EXPECT_EQ("", TakeText(Msg_LocalizeList(nullptr)));

   Msg_AddPending(MSGID(g.one) "one");
   Msg_AddPending(MSGID(g.two) "two\n");
   // Reading leaves the messages pending; the second getter returns the same text and empties the
   // list.
   EXPECT_STREQ("one\ntwo\n", Msg_GetMessages());
   EXPECT_TRUE(Msg_Present());
   EXPECT_STREQ("one\ntwo\n", Msg_GetMessagesAndReset());
   EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgTest, SizesInBytes)
{
   // The unit grows by factors of 1024 and stops at TB, so the largest 64-bit value, just under
   // 2^64, shows as 2^64 / 2^40 = 16777216 TB. Whole numbers have no decimal, others one: 1536 /
   // 1024 gives 1.5.
   struct Case {
      uint64_t size;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024 KB"},  // 1023.999: within 0.01 of a whole number
      {(uint64_t)1 << 30, "1 GB"},
      {((uint64_t)1 << 30) * 5 / 2, "2.5 GB"},
      {((uint64_t)1 << 40) + ((uint64_t)1 << 39), "1.5 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.text, TakeText(Msg_FormatSizeInBytes(c.size))) << c.size;
   }
   // The first argument is the number of decimals, so .89 rounds to .9. Outside the German locale
   // below there is no digit grouping.
   EXPECT_EQ("1234567.9", TakeText(MsgFormatNumber(1, 1234567.89)));

   // The skip leaves the test at once, so the checks that need no extra locale come before it.
   if (!TestLocale_Ensure("de_DE.UTF-8")) {
      GTEST_SKIP() << "de_DE.UTF-8 cannot be generated";
   }
   ScopedLocale german("de_DE.UTF-8");
   ASSERT_TRUE(german.ok());
   EXPECT_EQ("1,5 KB", TakeText(Msg_FormatSizeInBytes(1536)));
   EXPECT_EQ("1.234.567,9", TakeText(MsgFormatNumber(1, 1234567.89)));
}

/*
 * The built-in callbacks, in a child whose standard input is a pipe holding
 * the given text (then closed): the end of input must end every prompt.
 */
ChildResult
WithInput(const std::string &input, const std::function<int()> &body)
{
   ChildOptions options;
   // A prompt loop that misses the end of input then shows up as a timeout instead of hanging the
   // whole run.
   options.timeoutSeconds = 20;
   return RunInChild(
      [&] {
         int fds[2];
         // The input is written before anything reads it, so it must fit into the pipe's buffer or
         // the write would block. The longest input used here is 3003 bytes.
         if (pipe(fds) != 0 || write(fds[1], input.data(), input.size()) != (ssize_t)input.size()) {
            _exit(99);
         }
         // The child holds a write end itself. While that is open, a read on the empty pipe waits
         // for more data instead of reporting the end of input.
         close(fds[1]);
         dup2(fds[0], 0);
         close(fds[0]);
         int answer = body();
         // _exit does not flush stdio buffers, so without this the parent could miss output that
         // it compares.
         fflush(nullptr);
         _exit(answer);
      },
      options);
}

TEST_F(MsgTest, StdioQuestionReadsANumberPerLine)
{
   ProductState_SetName("Tester");
   auto ask = [] { return Msg_Question(Msg_YesNoButtons, 0, MSGID(sq.q) "Proceed?"); };
   // The 7 is out of range and brings a second prompt; the blanks, tab and carriage return after
   // the 1 are ignored. Input from a pipe is not echoed, so the two prompts stand side by side in
   // the output.
   ChildResult r = WithInput("7\n1  \t\r\n", ask);
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(1, r.exitStatus);
   const std::string prompt = "Select a number from 0-1: ";
   EXPECT_EQ("\n\nTester Question:\nProceed?\n\n0) _Yes\n1) _No\n\n" + prompt + prompt, r.out);

   // Static, so that the lambda can use the array without capturing it. With three buttons the
   // default 2 differs from the 0 and 1 typed in the cases.
   static const char *const threeButtons[] = {MSGID(button.a) "A", "B", "C", nullptr};
   auto askThree = [] { return Msg_Question(threeButtons, 2, MSGID(sq.three) "Which?"); };
   // A line counts only if it is a number in range, with blanks around it allowed. "1x" is refused
   // and the 0 after it taken, and 99999999999 must not wrap round into a valid index.
   struct Case {
      const char *input;
      int answer;
   } cases[] = {
      {"", 2},            // end of input at once: the default
      {"x\n3\n", 2},      // nothing acceptable before the end
      {"1", 1},           // the last line needs no line feed
      {"1x\n0\n", 0},
      {" 1\n", 1},
      {"-1\n", 2},
      {"99999999999\n1\n", 1},
   };
   for (const Case &c : cases) {
      r = WithInput(c.input, askThree);
      ASSERT_TRUE(r.exited) << c.input << r.err;
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(c.answer, r.exitStatus) << c.input;
   }
   // The overlong line must be used up as one refused answer. The default here is 0, so a result
   // of 1 means that a line was accepted after it.
   r = WithInput(std::string(3000, '1') + "\n1\n", ask);
   EXPECT_EQ(1, r.exitStatus);
}

TEST_F(MsgTest, StdioPostHintAndProgress)
{
   ProductState_SetName("Tester");
   ChildResult r = WithInput("", [] {
      Msg_PostFmt(MSG_ERROR, MSGID(sp.err) "Broken %d", 3);
      return 0;
   });
   // Posts go to standard error, whereas the questions and hints are looked for in standard
   // output.
   EXPECT_EQ("\nTester Error:\nBroken 3\n\n", r.err);

   // Besides the answer, the number of prompts shows whether a line was refused. A hint takes "1
   // trailing" as 1, although a question refuses "1x". With OK alone just 0 is valid, so 1 prompts
   // again and the end of input continues; the unknown kind 7 shows the text without any prompt.
   struct Case {
      int kind;
      const char *input;
      int answer;
      int prompts;
   } cases[] = {
      {MSG_HINTTYPE_OKCANCEL, "5\n1\n", MSG_HINT_CANCEL, 2},
      {MSG_HINTTYPE_OKCANCEL, "abc\n0\n", MSG_HINT_CONTINUE, 2},
      {MSG_HINTTYPE_OKCANCEL, "", MSG_HINT_CONTINUE, 1},
      {MSG_HINTTYPE_OKCANCEL, "1 trailing\n", MSG_HINT_CANCEL, 1},
      {MSG_HINTTYPE_OK, "1\n", MSG_HINT_CONTINUE, 2},  // then the end of input
      {7, "1\n", MSG_HINT_CONTINUE, 0},
   };
   for (const Case &c : cases) {
      int kind = c.kind;
      r = WithInput(c.input, [kind] { return Msg_Hint(true, kind, MSGID(sh.h) "Look"); });
      ASSERT_TRUE(r.exited) << c.input;
      EXPECT_EQ(c.answer, r.exitStatus) << c.input;
      size_t prompts = 0;
      for (size_t at = r.out.find("Select a number"); at != std::string::npos;
           at = r.out.find("Select a number", at + 1)) {
         prompts++;
      }
      EXPECT_EQ((size_t)c.prompts, prompts) << c.input;
      EXPECT_EQ(0u, r.out.find("\n\nTester Hint:\nLook\n")) << r.out;
      if (kind == MSG_HINTTYPE_OKCANCEL) {
         EXPECT_NE(std::string::npos, r.out.find("0) OK\n1) Cancel\n\nSelect a number from 0-1: "));
      }
   }

   // The 100-character label is cut to 64, and the reports without a text reuse it.
   r = WithInput("", [] {
      Msg_Progress(-1, false, MSGID(pg.label) "%s", std::string(100, 'L').c_str());
      Msg_Progress(50, false, nullptr);
      Msg_Progress(101, false, nullptr);
      return 0;
   });
   std::string label(64, 'L');
   // A carriage return redraws the same console line, and padding to 79 columns wipes what a
   // longer text left behind. For "50" the label and " (50%)" take 64 + 6 = 70 columns, so 9
   // blanks follow. The line feed comes once, after the report of 101.
   auto line = [&label](const char *pct) {
      std::string text = label + " (" + pct + "%)";
      return "\r" + text + std::string(79 - text.size(), ' ');
   };
   EXPECT_EQ(line("-1") + line("50") + line("101") + "\n", r.out);
}

namespace {

/* The preference layers under a scratch root; settings go to the non-persistent layer. */
class MsgConfigTest : public MsgTest {
protected:
   void SetUp() override
   {
      MsgTest::SetUp();
      // Preferences that are already loaded are dropped before the roots change, so that the setup
      // below reads from the scratch folders.
      Preference_Teardown();
      for (const char *dir : {"etc", "lib", "home"}) {
         ASSERT_EQ(0, mkdir(root.Join(dir).c_str(), 0755));
      }
      Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
      ASSERT_TRUE(Preference_Setup());
      MsgCallbacks cb = Recording();
      Msg_SetCallbacks(&cb);
   }
   void TearDown() override
   {
      // The preferences go before the roots are reset. The scratch folder object is a member and
      // outlives this call, so its paths are no longer set when it is destroyed.
      Preference_Teardown();
      Preference_SetRootsForTest(nullptr, nullptr, nullptr);
      MsgTest::TearDown();
   }

   void Set(const char *assignment) { Preference_SetAssignment(assignment, true); }

   ScratchDir root;
};

}  // namespace

TEST_F(MsgConfigTest, ConfiguredAnswersShowNothing)
{
   // The key is "answer." plus the message identifier. The post then counts as acknowledged:
   // postNotify still reports it, but neither postList nor post runs.
   Set("answer.c.post=ok");
   Msg_PostFmt(MSG_ERROR, MSGID(c.post) "failed %d", 1);
   EXPECT_EQ((std::vector<std::string>{"postNotify 3 c.post"}), calls);
   EXPECT_TRUE(LoggedLine("MsgIsAnswered: Using config default 'ok' as the answer for 'c.post'\n"));

   // Compared without mnemonics and case; an answer that names no button is not one.
   calls.clear();
   Set("answer.c.q=yES");
   // Returns 0, the index of Yes, although the default is 1, so the configured answer goes before
   // the default.
   EXPECT_EQ(0, Msg_Question(Msg_YesNoButtons, 1, MSGID(c.q) "Sure?"));
   Set("answer.c.q2=maybe");
   replies = {1};
   EXPECT_EQ(1, Msg_Question(Msg_YesNoButtons, 0, MSGID(c.q2) "Sure?"));
   // The one call is the question for c.q2; c.q was answered without showing anything.
   EXPECT_EQ(1u, calls.size());

   Set("answer.c.hint=Cancel");
   EXPECT_EQ(MSG_HINT_CANCEL, Msg_Hint(true, MSG_HINTTYPE_OKCANCEL, MSGID(c.hint) "hint"));
   Set("answer.c.hintOk=OK");
   EXPECT_EQ(MSG_HINT_CONTINUE, Msg_Hint(true, MSG_HINTTYPE_OKCANCEL, MSGID(c.hintOk) "hint"));
   EXPECT_EQ(1u, calls.size());  // no hint was shown
}

TEST_F(MsgConfigTest, AutomaticAnswersTakeTheDefault)
{
   // No answer is configured for these identifiers. The question takes its default button, the
   // hint counts as not shown, and the post gets no further than postNotify.
   Set("msg.autoAnswer=TRUE");
   EXPECT_EQ(1, Msg_Question(Msg_YesNoButtons, 1, MSGID(c.auto) "Sure?"));
   EXPECT_TRUE(LoggedLine("MsgIsAnswered: Using builtin default '_No' as the answer for 'c.auto'\n"));
   EXPECT_EQ(MSG_HINT_NOTSHOWN, Msg_Hint(true, MSG_HINTTYPE_OK, MSGID(c.autoHint) "hint"));
   Msg_PostFmt(MSG_INFO, MSGID(c.autoPost) "info");
   EXPECT_EQ((std::vector<std::string>{"postNotify 0 c.autoPost"}), calls);
}

TEST_F(MsgConfigTest, NoOkShowsOnlyErrors)
{
   Set("msg.noOK=TRUE");
   Msg_PostFmt(MSG_WARNING, MSGID(c.warn) "careful %s", "now");
   std::vector<std::string> logged = Logged();
   // The warning goes to the log in place of the screen. Its text already ends in a line feed and
   // the log line adds another, hence two.
   EXPECT_EQ("MSG: careful now\n\n", logged.back());
   Msg_PostFmt(MSG_ERROR, MSGID(c.err) "broken");
   EXPECT_EQ("post 3 c.err broken\n", calls.back());
   EXPECT_EQ(MSG_HINT_NOTSHOWN, Msg_Hint(true, MSG_HINTTYPE_OK, MSGID(c.h) "hint"));
   EXPECT_TRUE(LoggedLine("MsgHint: Not showing hint c.h (msg.noOK).\n"));

   // msg.noOK is still on. This setting also drops the "MSG:" line, which leaves the closing rule
   // as the last thing logged.
   Set("msg.noOKnoWarning=TRUE");
   calls.clear();
   Msg_PostFmt(MSG_INFO, MSGID(c.info) "quiet");
   logged = Logged();
   EXPECT_EQ("----------------------------------------\n", logged.back());
   EXPECT_EQ((std::vector<std::string>{"postNotify 0 c.info"}), calls);
}

TEST_F(MsgConfigTest, CataloguesComeFromTheLibraryFolder)
{
   ASSERT_EQ(0, mkdir(root.Join("lib/messages").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.Join("lib/messages/fr").c_str(), 0755));
   // The path is built from the library folder, the locale and the name given to Msg_SetLocale.
   // The key in the catalogue is the full message identifier.
   root.WriteFile("lib/messages/fr/app.rtmsg", "msg.c.hello = \"Salut %s\"\n");
   Msg_SetLocale("fr", "app");
   EXPECT_EQ("Salut x", TakeText(Msg_Format(MSGID(msg.c.hello) "Hello %s", "x")));

   Set("libdir=");
   // A locale whose catalogue path cannot be determined is logged and not adopted, so "fr" stays
   // in force.
   Msg_SetLocale("de", "app");
   EXPECT_TRUE(LoggedLine("Cannot determine message file path for locale \"de\".\n"));
   EXPECT_EQ("fr", TakeText(Msg_GetLocale()));
}

TEST_F(MsgTest, UnrecoverableTextPostsOneErrorWithTheSupportTexts)
{
   MsgCallbacks cb = Recording();
   Msg_SetCallbacks(&cb);
   ProductState_SetName("Tester");
   Thread_SetCurrentName("worker");
   // The panic flag is shared state. It is saved here and put back right after the calls, before
   // the ASSERT lines, because a failed ASSERT leaves the test at once.
   bool flag = Panic_GetFlag();

   // Without the panic flag the call has no effect: nothing is shown and nothing is left pending.
   Panic_SetFlag(false);
   Msg_UnrecoverableText("ignored %d", 1);
   EXPECT_TRUE(calls.empty());
   EXPECT_FALSE(Msg_Present());

   Panic_SetFlag(true);
   Msg_AddPending(MSGID(u.before) "before");
   Msg_UnrecoverableText("boom %d", 7);
   Panic_SetFlag(flag);
   // The four calls are beforeUnrecoverable, postNotify, postList and post. The earlier pending
   // message opens the text, and the last support message gives the post its identifier.
   ASSERT_EQ(4u, calls.size());
   EXPECT_EQ("beforeUnrecoverable", calls[0]);
   EXPECT_EQ("postNotify 3 u.before,msg.log.error.unrecoverable,msg.panic.requestSupport.withoutLog,"
             "msg.panic.requestSupport.collectData,msg.panic.response",
             calls[1]);
   const std::string post = calls[3];
   EXPECT_EQ(0u, post.find("post 3 msg.panic.response before\n\nTester unrecoverable error: (worker)\nboom 7\n"
                           "You can request support.  \n"))
      << post;
   EXPECT_NE(std::string::npos, post.find("We will respond on the basis of your support entitlement.\n"));
   EXPECT_EQ(std::string::npos, post.find("A log file is available"));
   EXPECT_FALSE(Msg_Present());

   // With a log file in use the text names it.
   ScratchDir dir;
   std::string logPath = dir.Join("app.log");
   Log_SetFileOutputFolders(dir.Path().c_str(), dir.Path().c_str());
   ASSERT_NE(nullptr, Log_CreateFileOutputAt(nullptr, nullptr, logPath.c_str()));
   calls.clear();
   Panic_SetFlag(true);
   Msg_UnrecoverableText("again");
   Panic_SetFlag(flag);
   EXPECT_NE(std::string::npos, calls.back().find("\nagain\nA log file is available in \"" + logPath +
                                                  "\".  \nYou can request support.  \n"))
      << calls.back();
   // The log file lies in a folder owned by a local object, so the output is detached before that
   // object goes out of scope.
   Log_DetachAll();
   Log_SetFileOutputFolders(nullptr, nullptr);
   Thread_ClearCurrentName();
}
