/*
 * Checks process-level helpers against exact answers: thread ids, atomics, panic exit, system
 * texts, text conversion and the channel-table adapter. Cases that need a fresh process or end it
 * run in a child through RunInChild, and the parent judges the exit status and captured output.
 * Cases that expect log lines create a DefaultLoggerScope first, so that it is in place when the
 * tested call logs. HOME and the locale belong to the whole process, so the tests that change them
 * put them back at the end.
 */
#include "object/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <set>
#include <thread>
#include <vector>

#include "object/captureLogger.h"
#include "object/rtThread.h"
#include "object/ternVChanApi.h"
#include "support/runInChild.h"

TEST(Platform, ThreadIdsFollowTheProcessFormula)
{
   // A fresh child: no thread has asked yet, so the first two numbers are 12 and 13.
   ChildResult r = RunInChild([] {
      // The factor is odd and so never 0. With pid 70000, 70000 & 0xFFFF is 4464, the factor is
      // 8929, and the first id is 12 * 8929 = 107148.
      uint64_t factor = 2 * ((uint64_t)getpid() & 0xFFFF) + 1;
      uint64_t first = CurrentThreadId();
      uint64_t second = 0;
      std::thread([&] { second = CurrentThreadId(); }).join();
      if (first != 12 * factor || second != 13 * factor || CurrentThreadId() != first) {
         _exit(1);
      }
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.exitStatus);
}

TEST(Platform, ThreadIdsAreDistinctAcrossConcurrentFirstCalls)
{
   std::vector<uint64_t> ids(16);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < ids.size(); i++) {
      // Each thread writes only its own slot and the vector never grows meanwhile, so no lock is
      // needed.
      threads.emplace_back([&ids, i] { ids[i] = CurrentThreadId(); });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // A set drops duplicates, so equal sizes mean 16 different ids.
   EXPECT_EQ(ids.size(), std::set<uint64_t>(ids.begin(), ids.end()).size());
   EXPECT_EQ(getpid(), CurrentProcessId());
}

TEST(Platform, AtomicsAnswerTheNewValue)
{
   volatile int64_t counter = 41;
   EXPECT_EQ(42, AtomicIncrement(&counter));
   EXPECT_EQ(41, AtomicDecrement(&counter));
   int a = 1, b = 2;
   int *slot = &a;
   // Unlike the two counters, the exchange answers the old value; the new one is read from slot.
   EXPECT_EQ(&a, AtomicExchangePointer(&slot, &b));
   EXPECT_EQ(&b, slot);
}

static void
WriteExitMarker()
{
   fputs("exit handler\n", stdout);
}

static bool
SpinWhileHoldingLocks(void *, RtThread *)
{
   // Keeps the object runtime's process-wide locks busy while the process exits.
   RCPtr<RtEvent> event(new RtEvent(false, false, ""));
   event->Set();
   // Takes the signal just set with a zero timeout, so the spinner never blocks here.
   event->Wait(0);
   LogPrintf("f", LOGGER_INFO, "spin");
   return true;
}

TEST(Platform, PanicExitEndsWith255WhileThreadsStillRun)
{
   ChildResult r = RunInChild([] {
      atexit(WriteExitMarker);
      std::vector<RtThread *> threads;
      for (int i = 0; i < 4; i++) {
         threads.push_back(new RtThread("spinner"));
         threads.back()->Start(SpinWhileHoldingLocks, nullptr, 0, false);
      }
      // The spinners are not joined: the exit has to succeed while they run. The marker must still
      // reach stdout, and the child must end by exiting, not by a signal.
      PanicExit("VERIFY %s:%d\n", "lib/object/x", 1);
   });
   EXPECT_TRUE(r.exited) << "signal " << r.signal;
   EXPECT_EQ(255, r.exitStatus);
   EXPECT_EQ("exit handler\n", r.out);
   EXPECT_EQ("", r.err);
}

TEST(ProcessUtils, BuildAndSystemTexts)
{
   EXPECT_EQ("", ProcessUtils::GetModuleName(true));
   std::string version = ProcessUtils::GetVersionString("a");
   EXPECT_EQ(ProcessUtils::kVersionStringLength, version.size());
   EXPECT_EQ(0u, version.find("version="));
   EXPECT_NE(std::string::npos, version.find(" build-"));
   EXPECT_EQ(')', version.back());
   EXPECT_EQ(version, ProcessUtils::GetVersionString(""));
   struct utsname names;
   ASSERT_EQ(0, uname(&names));
   std::string expected = std::string(names.sysname) + ", " + names.release + ", " + names.version;
   // substr cuts only what exceeds the limit, so a shorter text is compared whole.
   EXPECT_EQ(expected.substr(0, ProcessUtils::kOSVersionMaxLength), ProcessUtils::GetOSVersion());
   EXPECT_EQ(7u, ProcessUtils::ResolveSessionId(1, 7));
   EXPECT_FALSE(ProcessUtils::IsValidSessionId(7, true));
}

TEST(ProcessUtils, HomePathJoinsWithOneSlash)
{
   DefaultLoggerScope logger(LOGGER_ERROR);
   const char *saved = getenv("HOME");
   // Copies the text because setenv may invalidate the pointer from getenv. Afterwards saved only
   // tells whether HOME was set.
   std::string keep = saved != nullptr ? saved : "";
   const std::pair<const char *, const char *> cases[] = {{"/home/u", "/home/u/a/b"}, {"/home/u/", "/home/u/a/b"}};
   for (const auto &c : cases) {
      setenv("HOME", c.first, 1);
      EXPECT_EQ(c.second, ProcessUtils::GetHomePath("a/b"));
   }
   unsetenv("HOME");
   EXPECT_EQ("", ProcessUtils::GetHomePath("a"));
   EXPECT_TRUE(logger->Contains("std::string ProcessUtils::GetHomePath(const std::string&)|1|Home folder not found"));
   // If HOME was unset at the start, the unsetenv above has already restored that state.
   if (saved != nullptr) {
      setenv("HOME", keep.c_str(), 1);
   }
}

TEST(Conversions, MultiByteToWideStr)
{
   DefaultLoggerScope logger(LOGGER_ERROR);
   // The input below is UTF-8, so the conversion needs a UTF-8 character type.
   ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
   size_t length = 0;
   wchar_t *wide = MultiByteToWideStr("a\xC3\xA9z", &length);
   ASSERT_NE(nullptr, wide);
   // Four bytes make three characters, as C3 A9 is one. The length leaves out the terminator, and
   // the caller frees the buffer.
   EXPECT_EQ(3u, length);
   EXPECT_EQ(std::wstring(L"a\u00E9z"), wide);
   free(wide);
   // C3 opens a two-byte sequence, but '(' cannot continue it, so the conversion answers null and
   // logs once.
   EXPECT_EQ(nullptr, MultiByteToWideStr("bad \xC3(", &length));
   EXPECT_EQ(1u, logger->Count("|1|Invalid Multi-Byte Sequence!\n"));
   setlocale(LC_CTYPE, "C");
}

TEST(Conversions, WidenBytesAndSmallQueries)
{
   // The filler shows in wide[3] that nothing is written past the third character.
   uint16_t wide[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
   size_t size = 0;
   EXPECT_TRUE(WidenBytes(wide, "ab\x80", 3, &size));
   // The size is in bytes: 3 characters * 2.
   EXPECT_EQ(6u, size);
   EXPECT_EQ('a', wide[0]);
   // 0x80 must widen as unsigned; sign extension would give 0xFF80.
   EXPECT_EQ(0x80, wide[2]);
   EXPECT_EQ(0xFFFF, wide[3]);
   EXPECT_FALSE(WidenBytes(nullptr, "a", 1, &size));
   EXPECT_FALSE(WidenBytes(wide, nullptr, 1, &size));
   EXPECT_NE(0u, GetTimeOfDayMs());
   EXPECT_EQ(nullptr, OpenSharedLibrary("/nonexistent/lib.so"));
   void *handle = OpenSharedLibrary("libc.so.6");
   EXPECT_NE(nullptr, handle);
}

TEST(TernVChanAPI, KeepsTheTablesItIsGivenUntilReset)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   TernVChanInterface api;
   TernVChanInterfaceEx apiEx;
   for (int i = 0; i < TERN_VCHAN_INTERFACE_ENTRIES; i++) {
      // Each entry holds its own address, so every value is distinct and a swapped or dropped
      // entry fails the memcmp.
      api.entries[i] = &api.entries[i];
   }
   for (int i = 0; i < TERN_VCHAN_INTERFACE_EX_ENTRIES; i++) {
      apiEx.entries[i] = &apiEx.entries[i];
   }
   {
      // The inner scope ends the adapter before the log is read, so its destructor's line is
      // included.
      TernVChanAPI adapter;
      EXPECT_EQ(-1, adapter.GetSessionId());
      adapter.Init(&api);
      adapter.InitEx(9, &apiEx);
      EXPECT_EQ(9, adapter.GetSessionId());
      EXPECT_TRUE(adapter.IsExtended());
      EXPECT_EQ(0, memcmp(&api, &adapter.GetInterface(), sizeof api));
      EXPECT_EQ(0, memcmp(&apiEx, &adapter.GetInterfaceEx(), sizeof apiEx));
      adapter.Reset();
      EXPECT_EQ(-1, adapter.GetSessionId());
      EXPECT_FALSE(adapter.IsExtended());
      EXPECT_EQ(nullptr, adapter.GetInterfaceEx().entries[27]);
   }
   std::vector<std::string> lines = logger->Lines();
   ASSERT_EQ(4u, lines.size());
   EXPECT_EQ(0u, lines[0].find("virtual void TernVChanAPI::Init(TernVChanInterface*)|3|api(0x"));
   EXPECT_EQ(0u, lines[1].find("virtual void TernVChanAPI::InitEx(DWORD, TernVChanInterfaceEx*)|3|sessionID(9)  api(0x"));
   // Reset logs the session before clearing it: 9 here, then -1 when the destructor resets again.
   EXPECT_EQ("virtual void TernVChanAPI::Reset()|3|sessionID(9)", lines[2]);
   EXPECT_EQ("virtual void TernVChanAPI::Reset()|3|sessionID(-1)", lines[3]);  // the destructor
}
