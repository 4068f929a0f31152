/*
 * Checks message lists from building and linking to text and log output, along with the pending
 * list that each thread keeps for itself. A list built through a MsgList pointer grows at its head
 * and so runs from newest to oldest, while the pending list runs from oldest to newest. Lists that
 * a test creates or takes over are its own to free; the pending list is only borrowed through
 * Msg_GetMsgList and stays with the module until it is taken, reset or dropped with its thread.
 * Faulty formats end the process, so their texts are read through PanicCapture_TextOf.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "misc/err.h"
#include "support/panicCapture.h"
#include "user/msg.h"
#include "user/msgTestLog.h"

namespace {

// Keeps the order of the links, so a comparison also checks which way a list runs. A null list
// gives an empty vector.
std::vector<std::string>
Ids(const MsgList *list)
{
   std::vector<std::string> ids;
   for (; list != nullptr; list = list->next) {
      ids.push_back(list->id);
   }
   return ids;
}

class MsgListTest : public MsgLogTest {};

}  // namespace

TEST_F(MsgListTest, AppendPutsNewestFirstAndPendingKeepsOldestFirst)
{
   MsgList *list = nullptr;
   MsgList_Append(&list, MSGID(t.one) "first %d", 1);
   MsgList_Append(&list, MSGID(t.two) "second %s\n", "x");
   MsgList_AppendStr(&list, MSGID(t.three) "third");
   EXPECT_EQ((std::vector<std::string>{"t.three", "t.two", "t.one"}), Ids(list));
   // The list's identifier is that of its oldest message, at the tail, not of the head.
   EXPECT_STREQ("t.one", MsgList_GetMsgID(list));
   // Each message ends in exactly one line break: it is added to "first 1" and "third" but not
   // doubled for "second x\n".
   EXPECT_EQ("third\nsecond x\nfirst 1\n", TakeText(MsgList_ToString(list)));

   MsgList_Emit(list);
   EXPECT_EQ((std::vector<std::string>{"[t.three] third\n", "[t.two] second x\n", "[t.one] first 1\n"}), Logged());

   Msg_AddPending(MSGID(t.zero) "zero");
   // The messages arrive in turned order behind t.zero. The list itself stays with the test, which
   // still copies and frees it below.
   Msg_AppendMsgList(list);
   EXPECT_EQ((std::vector<std::string>{"t.zero", "t.one", "t.two", "t.three"}), Ids(Msg_GetMsgList()));

   MsgList *copy = MsgList_Copy(list);
   // The original goes first, so the copy's text must come from storage of its own.
   MsgList_Free(list);
   EXPECT_EQ("third\nsecond x\nfirst 1\n", TakeText(MsgList_ToString(copy)));
   MsgList_Free(copy);

   EXPECT_EQ(nullptr, MsgList_GetMsgID(nullptr));
   EXPECT_EQ(nullptr, MsgList_ToString(nullptr));
   EXPECT_FALSE(MsgList_Present(nullptr));
}

TEST_F(MsgListTest, AppendMsgListLinksTheOtherListInFront)
{
   MsgList *list = MsgList_Create(MSGID(a.old) "old");
   MsgList *other = nullptr;
   MsgList_Append(&other, MSGID(b.older) "b1");
   MsgList_Append(&other, MSGID(b.newer) "b2");
   // The nodes of the other list now belong to this one, so the single free at the end covers all
   // three.
   MsgList_AppendMsgList(&list, other);
   EXPECT_EQ((std::vector<std::string>{"b.newer", "b.older", "a.old"}), Ids(list));
   MsgList_AppendMsgList(&list, nullptr);
   EXPECT_EQ(3u, Ids(list).size());
   MsgList_Free(list);

   // Without a list to link into, the other list is freed (the sanitizers see a leak otherwise).
   MsgList_AppendMsgList(nullptr, MsgList_Create(MSGID(c.x) "x"));
   MsgList_Append(nullptr, MSGID(c.y) "%s", "ignored");
   MsgList_AppendStr(nullptr, "ignored");
}

/* Texts without a well-formed identifier keep their "%" signs; their identifier is "msg.literal". */
TEST_F(MsgListTest, TextsWithoutIdentifierAreLiteral)
{
   const std::string longId = std::string(MSG_ID_PREFIX) + std::string(MSG_MAX_ID, 'i') + ")text";
   // The expected texts include the line break that MsgList_ToString adds. With an identifier "%%"
   // shrinks to "%", while a literal text keeps its percent signs as written.
   struct Case {
      std::string text;
      const char *id;
      const char *shown;
   } cases[] = {
      {"50% done %s %n", MSG_LITERAL_ID, "50% done %s %n\n"},
      {"ends in %", MSG_LITERAL_ID, "ends in %\n"},
      {MSG_ID_PREFIX "no.close %d", MSG_LITERAL_ID, MSG_ID_PREFIX "no.close %d\n"},
      {longId, MSG_LITERAL_ID, nullptr},
      // An identifier text without arguments keeps its identifier; its conversions stay literal.
      {MSGID(t.pct) "at 100%%", "t.pct", "at 100%\n"},
      {MSGID(t.conv) "at %d%s", "t.conv", "at %d%s\n"},
   };
   // All three ways of storing a plain text must agree on its identifier and its shown form.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      MsgList *viaStr = nullptr;
      MsgList_AppendStr(&viaStr, c.text.c_str());
      MsgList *created = MsgList_CreateStr(c.text.c_str());
      Msg_AddPendingStr(c.text.c_str());
      // The casts give the braced list one element type, which the loop needs to deduce it.
      for (const MsgList *l : {(const MsgList *)viaStr, (const MsgList *)created, Msg_GetMsgList()}) {
         ASSERT_NE(nullptr, l);
         EXPECT_STREQ(c.id, l->id);
         // The overlong identifier has no expected text; for it only the fallback to the literal
         // identifier is checked.
         if (c.shown != nullptr) {
            EXPECT_EQ(c.shown, TakeText(MsgList_ToString(l)));
         }
      }
      MsgList_Free(viaStr);
      MsgList_Free(created);
      // Empties the pending list, which would otherwise show the first case's message again in the
      // next round.
      Msg_Reset(false);
   }

   // The same through the formatting calls: a text without identifier is not used as a format.
   MsgList *list = nullptr;
   const char *plain = "100%";
   // Used as a format, the lone "%" at the end would be an incomplete conversion. The text is
   // stored as it is and the 7 goes unused.
   MsgList_Append(&list, plain, 7);
   EXPECT_STREQ(MSG_LITERAL_ID, list->id);
   EXPECT_EQ("100%\n", TakeText(MsgList_ToString(list)));
   MsgList_Free(list);
}

TEST_F(MsgListTest, ArgumentsAreCapturedAtOnce)
{
   char name[] = "before";
   const char *errText = Err_ErrnoToText(2);
   Msg_AddPending(MSGID(t.cap) "%s|%5.1f|%lld|%s", name, 2.5, -5LL, errText);
   // Overwrites the buffer after the call; both words have six letters, so it fits. The list must
   // still say "before", which proves that the string was copied and not just pointed to.
   strcpy(name, "after!");
   // Taking the list empties the pending one and passes ownership to the caller, hence the free
   // below.
   MsgList *list = Msg_GetMsgListAndReset();
   EXPECT_FALSE(Msg_Present());
   ASSERT_NE(nullptr, list);
   EXPECT_EQ(4, list->numArgs);
   EXPECT_EQ(std::string("before|  2.5|-5|") + errText + "\n", TakeText(MsgList_ToString(list)));
   MsgList_Free(list);
}

TEST_F(MsgListTest, ResetLogsAndDropsPendingMessages)
{
   Msg_AddPending(MSGID(r.one) "one %d\n", 1);
   Msg_AddPendingStr("two");
   EXPECT_TRUE(Msg_Present());
   Msg_Reset(true);
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ((std::vector<std::string>{"Msg_Reset:\n", "[r.one] one 1\n", "[msg.literal] two\n",
                                       "----------------------------------------\n"}),
             Logged());
   // The heading and the closing rule are logged even when nothing is pending.
   Msg_Reset(true);
   EXPECT_EQ((std::vector<std::string>{"Msg_Reset:\n", "----------------------------------------\n"}), Logged());

   Msg_AddPending(MSGID(r.three) "three");
   // Logs the messages without that frame.
   Msg_LogAndReset();
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ((std::vector<std::string>{"[r.three] three\n"}), Logged());
   EXPECT_EQ(nullptr, Msg_GetMsgListAndReset());
}

TEST_F(MsgListTest, PendingMessagesBelongToTheirThread)
{
   Msg_AddPending(MSGID(main.one) "main");
   const int kThreads = 8;
   const int kRounds = 200;
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // The thread number is captured by value because the loop goes on changing t. Failures are
      // counted in an atomic shared by all the threads and checked once they are joined.
      threads.emplace_back([t, &failures] {
         if (Msg_Present()) {
            failures++;
         }
         for (int i = 0; i < kRounds; i++) {
            Msg_AddPending(MSGID(thr.msg) "%d/%d", t, i);
         }
         MsgList *mine = Msg_GetMsgListAndReset();
         int i = 0;
         for (const MsgList *l = mine; l != nullptr; l = l->next, i++) {
            // The pending list runs from oldest to newest, so node i must hold round i. A message
            // from another thread would show in the first argument, a lost or swapped one in the
            // second.
            if (l->args[0].v.signed32 != t || l->args[1].v.signed32 != i) {
               failures++;
            }
         }
         // After the loop i is the length of the list.
         if (i != kRounds) {
            failures++;
         }
         MsgList_Free(mine);
         // Messages a thread leaves behind go with it.
         Msg_AddPending(MSGID(thr.left) "left by %d", t);
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   EXPECT_EQ(0, failures.load());
   EXPECT_EQ((std::vector<std::string>{"main.one"}), Ids(Msg_GetMsgList()));

   // A thread started after all of them ended starts empty, whatever identifier it gets.
   bool inherited = true;
   // Starts as true so that only a real look by the thread can clear it. The join ends before the
   // value is read, so a plain bool is enough.
   std::thread([&inherited] { inherited = Msg_Present(); }).join();
   EXPECT_FALSE(inherited);
}

TEST_F(MsgListTest, ThreadEndDropsTheThreadsMessages)
{
   Msg_AddPending(MSGID(e.one) "one");
   // Beginning a thread's list drops what this thread had pending.
   Msg_BeginThreadList();
   EXPECT_FALSE(Msg_Present());
   Msg_AddPending(MSGID(e.two) "two");
   Msg_ThreadExit();
   EXPECT_FALSE(Msg_Present());

   // Msg_Exit drops every thread's messages: another thread finds none on its next use.
   std::atomic<int> stage{0};
   bool presentAfterExit = true;
   std::thread other([&] {
      Msg_AddPending(MSGID(e.other) "other");
      stage = 1;
      while (stage.load() != 2) {
         std::this_thread::yield();
      }
      presentAfterExit = Msg_Present();
   });
   while (stage.load() != 1) {
      std::this_thread::yield();
   }
   Msg_AddPending(MSGID(e.three) "three");
   Msg_Exit();
   EXPECT_FALSE(Msg_Present());
   Msg_BeginThreadList();  // the module is not set up: nothing
   stage = 2;
   other.join();
   EXPECT_FALSE(presentAfterExit);

   // The module sets itself up again on its next use.
   Msg_AddPending(MSGID(e.four) "four");
   // Only the new message is there; nothing from before Msg_Exit has come back.
   EXPECT_EQ((std::vector<std::string>{"e.four"}), Ids(Msg_GetMsgList()));
}

// googletest runs suites whose names end in DeathTest ahead of the others.
TEST(MsgListDeathTest, FormatFaultsEndTheProcess)
{
   // A format whose arguments cannot be captured: the capture's error and the format are named.
   const std::string gap = MSGID(d.gap) "%2$s";
   // "%2$s" leaves the first argument without a conversion, so its type is unknown and the second
   // cannot be reached. The process ends inside MsgList_Create, before the free.
   std::string text = PanicCapture_TextOf([&gap] { MsgList_Free(MsgList_Create(gap.c_str(), "a", "b")); });
   EXPECT_EQ(0u, text.find("MsgList_VAppend error: "));
   EXPECT_NE(std::string::npos, text.find("\nformat <" + gap + ">\n"));

   // An identifier of 128 bytes in a format of the code is a check.
   std::string longFmt = std::string(MSG_ID_PREFIX) + std::string(MSG_MAX_ID, 'i') + ")%d";
   // MsgList_AppendStr takes such an identifier as literal text, but in a formatting call it ends
   // the process.
   text = PanicCapture_TextOf([&longFmt] { Msg_AddPending(longFmt.c_str(), 1); });
   EXPECT_EQ(0u, text.find("VERIFY lib/user/msgList:"));
}
