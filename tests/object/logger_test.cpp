/*
 * Checks the text a logger produces and its life cycle from set-up to shutdown. In most tests a
 * RecordingWriter takes the place of the file writer: TestLogger sets it up, starts the logger and
 * waits for a pass of the poll thread, then the test logs and compares the recorded texts with
 * patterns. Proxied collects what a second writer gets, to show that both share one prefix and one
 * masked message. The stream writers are tested in a child process, where real standard output can
 * be captured. The logger manager and GlobalLogLevel are shared by the whole process, so a test
 * must leave everything shut down for the next one.
 */
#include "object/logger.h"

#include <stdarg.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "object/logWriter.h"
#include "object/objectLog.h"
#include "object/platform.h"
#include "pollPass.h"
#include "recordingWriter.h"
#include "support/runInChild.h"

namespace {

/* A started default logger with one recording writer; everything is shut down at the end. */
struct TestLogger {
   // Must exist before AddWriter, so that asking for a file writer yields the recording one. As
   // the first member it is also destroyed last.
   RecordingWriterScope scope;
   RCPtr<Logger> logger;
   RCPtr<LogWriter> writer;
   RecordingWriter *recording = nullptr;

   // Pass start as false to add writers or change level and header first; a running logger refuses
   // these calls.
   explicit TestLogger(const std::string &name, bool start = true, bool buffered = false) : scope(buffered)
   {
      logger = LoggerManager::GetLogger(name, "testApp", true);
      writer = logger->AddWriter(LOG_WRITER_FILE);
      recording = AsRecording(writer);
      if (start) {
         EXPECT_TRUE(logger->Start());
         WaitForScheduler();
      }
   }
   /* The poll thread may log its start; tests that look at separators wait until it has. */
   void WaitForScheduler() { EXPECT_TRUE(WaitForPollPass(LoggerManager::GetPollThread())); }
   // Runs before the members go, so writer and recording are still valid while the closing lines
   // are written.
   ~TestLogger() { LoggerManager::Shutdown(); }
};

// Upper-case hex, zero-padded to at least width digits: 255 with width 4 gives "00FF". Longer
// numbers are not cut.
std::string
Hex(unsigned long value, int width)
{
   char text[32];
   snprintf(text, sizeof text, "%0*lX", width, value);
   return text;
}

// Local stamps have a blank between date and time and no zone mark; UTC stamps have "T" there and
// end in "Z".
const char kLocalStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
const char kUtcStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";
// With its newline this makes 40 characters, the length the hex dump test skips.
const std::string kSeparator(39, '-');

} // namespace

TEST(Logger, LineLayoutWithThreadSeparators)
{
   TestLogger log("layout");
   std::string pid = " \\[" + Hex(static_cast<unsigned long>(getpid()), 4) + "\\] ";
   std::string self = " <" + Hex(static_cast<unsigned long>(CurrentThreadId()), 8) + ">";
   LogPrintf("void Foo::Bar(int)", LOGGER_WARN, "first %d", 1);
   std::string other;
   // Two lines from a second thread: only the first may get a separator, because the second has
   // the same thread as the line before it. The id is taken inside the thread, as CurrentThreadId
   // describes its caller.
   std::thread([&] {
      other = " <" + Hex(static_cast<unsigned long>(CurrentThreadId()), 8) + ">";
      // A name starting with "@" is printed as it stands without "()", while a signature is cut to
      // its qualified name, so the next one becomes "Klass::Method()". The newline in this message
      // must not be doubled.
      LogPrintf("@Other Label", LOGGER_INFO, "second\n");
      LogPrintf("static bool Klass::Method(const char*, int)", LOGGER_ERROR, "third");
   }).join();
   LogPrintf("int main()", LOGGER_ALWAYS, "fourth");

   std::vector<std::string> texts = log.recording->Texts();
   // The first dash of a stamp follows the four-digit year, at index 4. A separator would put it
   // at index 0.
   EXPECT_EQ(texts[0].find('-'), 4u) << "no separator before a writer's first line";
   // Skips the start-up lines and whatever the poll thread logged before the first line of this
   // test.
   size_t first = 0;
   while (first < texts.size() && texts[first].find("first 1") == std::string::npos) {
      first++;
   }
   ASSERT_EQ(texts.size(), first + 4);
   // The separator is optional here, since the line before it may come from this thread or from
   // the poll thread.
   EXPECT_TRUE(Matches(texts[first], "^(" + kSeparator + "\n)?" + kLocalStamp + self + pid + "W Foo::Bar\\(\\): first 1\n$"))
      << texts[first];
   EXPECT_TRUE(Matches(texts[first + 1], "^" + kSeparator + "\n" + kLocalStamp + other + pid + "I Other Label: second\n$"))
      << texts[first + 1];
   EXPECT_TRUE(Matches(texts[first + 2], std::string("^") + kLocalStamp + other + pid + "E Klass::Method\\(\\): third\n$"))
      << texts[first + 2];
   EXPECT_TRUE(Matches(texts[first + 3], "^" + kSeparator + "\n" + kLocalStamp + self + pid + "A main\\(\\): fourth\n$"))
      << texts[first + 3];
}

TEST(Logger, LevelLettersUtcStampsAndBlankPrefixes)
{
   TestLogger log("letters", false);
   ASSERT_TRUE(log.logger->SetUseLocalTime(false));
   // With NEVER, the highest level, as the limit, all eight levels from 0 to 7 get through.
   ASSERT_TRUE(log.logger->SetLevel(LOGGER_NEVER));
   ASSERT_TRUE(log.logger->Start());
   log.WaitForScheduler();
   EXPECT_STREQ(log.logger->GetLevelName(), "NEVER");
   // Indexed by level: letters[2] is "W" for LOGGER_WARN.
   const char letters[] = "AEWIDTVN";
   for (int level = 0; level <= LOGGER_NEVER; level++) {
      LogPrintf("void F()", level, "level %d", level);
   }
   std::vector<std::string> lines = log.recording->Matching(": level ");
   ASSERT_EQ(lines.size(), 8u);
   for (int level = 0; level <= LOGGER_NEVER; level++) {
      EXPECT_TRUE(Matches(lines[level], "^(" + kSeparator + "\n)?" + kUtcStamp + " <[0-9A-F]{8,}> \\[[0-9A-F]{4,}\\] " +
                                           letters[level] + " F\\(\\): level " + std::to_string(level) + "\n$"))
         << lines[level];
   }
   // An empty function name means a continuation: the prefix is replaced by as many blanks as the
   // line before it used.
   LogPrintf("", LOGGER_INFO, "continued");
   std::string last = log.recording->Texts().back();
   // A recorded text may begin with a separator line. Searching back from before the final newline
   // finds the start of its last line; without a separator the search gives npos, and npos + 1 is
   // 0, the whole text.
   std::string previous = lines[7].substr(lines[7].find_last_of('\n', lines[7].size() - 2) + 1);
   // 6 is the length of " F(): ", so the blanks reach exactly to where the previous message began.
   EXPECT_EQ(last, std::string(previous.find(" F(): ") + 6, ' ') + "continued\n");
   EXPECT_STREQ(Logger::LevelName(8), "UNKNOWN");
}

TEST(Logger, GlobalLevelFollowsTheRunningDefaultLogger)
{
   // Holds only if the tests before this one shut their loggers down.
   EXPECT_EQ(GlobalLogLevel.load(), 0);
   LogPrintf("void F()", LOGGER_ALWAYS, "before any set-up writes nothing");
   TestLogger log("lifecycle", false);
   EXPECT_FALSE(LoggerManager::GetLogger("lifecycle", "other", true)) << "a name in use";
   EXPECT_EQ(LoggerManager::GetDefaultLogger(), log.logger);
   EXPECT_FALSE(LoggerManager::GetLogger("", "x", false));
   EXPECT_FALSE(log.logger->AddWriter(LOG_WRITER_FILE)) << "a second writer of one type";
   EXPECT_FALSE(log.logger->AddWriter(6));
   EXPECT_FALSE(log.logger->AddWriter(-1));

   RCPtr<Logger> empty = LoggerManager::GetLogger("noWriters", "", false);
   EXPECT_FALSE(empty->Start());
   EXPECT_EQ(GlobalLogLevel.load(), 0);

   // A start in which no writer opens must leave the level at 0 and the logger usable: the same
   // logger starts below once opening works.
   log.recording->openResult_ = false;
   EXPECT_FALSE(log.logger->Start()) << "no writer opened";
   EXPECT_EQ(GlobalLogLevel.load(), 0);
   log.recording->openResult_ = true;
   ASSERT_TRUE(log.logger->Start());
   log.WaitForScheduler();
   EXPECT_EQ(GlobalLogLevel.load(), LOGGER_INFO);
   // Counted after the wait, or a line from the poll thread could slip in and look like one from
   // the second Start.
   size_t count = log.recording->Count();
   EXPECT_TRUE(log.logger->Start());
   EXPECT_EQ(log.recording->Count(), count) << "a second Start logs nothing";
   EXPECT_FALSE(log.logger->AddWriter(LOG_WRITER_STDERR));
   EXPECT_FALSE(log.logger->SetLevel(LOGGER_DEBUG));
   EXPECT_FALSE(log.writer->SetHeader("late"));

   EXPECT_FALSE(IsLogLevelEnabled(LOGGER_DEBUG));
   LogPrintf("void F()", LOGGER_DEBUG, "too verbose");
   LogPrintf("void F()", LOGGER_WARN, "written");
   EXPECT_EQ(log.recording->Matching("too verbose").size(), 0u);
   EXPECT_EQ(log.recording->Matching("written").size(), 1u);

   // Shut down by hand to look at the closing lines. The writer reference in log keeps the
   // recording alive, and the later Shutdown in the destructor finds nothing left to close.
   LoggerManager::Shutdown();
   EXPECT_EQ(GlobalLogLevel.load(), 0);
   LogPrintf("void F()", LOGGER_ALWAYS, "after shutdown");
   EXPECT_EQ(log.recording->Matching("after shutdown").size(), 0u);
   std::vector<std::string> texts = log.recording->Texts();
   EXPECT_NE(texts.back().find(" A Shutdown: *** LOG FILE COMPLETE ***\n"), std::string::npos) << texts.back();
   EXPECT_EQ(log.recording->Matching("LOG FILE COMPLETE").size(), 1u);
   EXPECT_EQ(log.recording->closes_, 1);
}

// The first four texts must be these in this order; lines from the poll thread can only follow
// them.
TEST(Logger, StartUpLinesNameBuildSystemClockAndLevel)
{
   TestLogger log("startup");
   std::vector<std::string> texts = log.recording->Texts();
   ASSERT_GE(texts.size(), 4u);
   EXPECT_NE(texts[0].find(" A Logger::LogStartupInfo(): version="), std::string::npos) << texts[0];
   EXPECT_NE(texts[0].find("/64-bit\n"), std::string::npos);
   EXPECT_NE(texts[1].find(" A OS Version: "), std::string::npos);
   // The UTC time is printed in the UTC form although the stamps of this logger are local.
   EXPECT_TRUE(Matches(texts[2], std::string(" A Time Zone: .*, UTC time is ") + kUtcStamp + "\n$")) << texts[2];
   EXPECT_NE(texts[3].find(" A Log Level: INFO (read from )\n"), std::string::npos) << texts[3];
}

TEST(Logger, NestedLogCallsAreDropped)
{
   TestLogger log("reentry");
   {
      // The poll thread may be logging its start: the hook changes under the log mutex.
      RtMutexLock guard(GetLogMutex());
      // The hook logs from inside the write of a line. Were the inner call not dropped, it would
      // reach the hook again and never end.
      log.recording->onWrite_ = [](const char *) { LogPrintf("void Inner()", LOGGER_ERROR, "inner"); };
   }
   LogPrintf("void Outer()", LOGGER_ERROR, "outer");
   EXPECT_EQ(log.recording->Matching("outer").size(), 1u);
   EXPECT_EQ(log.recording->Matching("inner").size(), 0u);
}

namespace {
std::vector<std::string> gProxied;
// Builds the same "function|level|text" form as its format, cut at 1023 characters.
void
Proxied(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char text[1024];
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   gProxied.push_back(std::string(function) + "|" + std::to_string(level) + "|" + text);
}
} // namespace

TEST(Logger, FirstOpenWriterMakesThePrefixForAll)
{
   TestLogger log("shared", false);
   RCPtr<LogWriter> proxy = log.logger->AddWriter(LOG_WRITER_PROXY);
   ASSERT_TRUE(proxy);
   static_cast<ProxyWriter *>(proxy.Get())->SetCallback(Proxied);
   ASSERT_TRUE(log.logger->Start());
   log.WaitForScheduler();
   // Removes the start-up lines, so that exactly one entry is expected after the next call.
   gProxied.clear();
   LogPrintf("void Foo::Bar(int)", LOGGER_WARN, "both");
   ASSERT_EQ(gProxied.size(), 1u);
   std::string file = log.recording->Texts().back();
   // The prefix is already part of the text, so the callback gets an empty function name and level
   // 0 even though the line was logged as a warning.
   EXPECT_EQ(gProxied[0], "|0|" + file) << "the proxy writer got the file writer's line whole";
}

// Twenty bytes make two rows, sixteen at 0x0000 and four at 0x0010. The second must be indented by
// the width of the first row's prefix, not counting the separator line.
TEST(Logger, HexDumpLinesUpAfterTheSeparator)
{
   TestLogger log("hexdump");
   unsigned char data[20];
   for (int i = 0; i < 20; i++) {
      data[i] = static_cast<unsigned char>('A' + i);
   }
   // Logged from a new thread so that a separator is certain to come first.
   std::thread([&] { LogHexDump("void Dump()", LOGGER_INFO, data, 20); }).join();
   std::string text = log.recording->Texts().back();
   ASSERT_EQ(text.compare(0, 40, kSeparator + "\n"), 0) << text;
   std::string body = text.substr(40);
   // The offset of the first row label is the length of the prefix.
   size_t width = body.find("0x0000: ");
   size_t second = body.find('\n') + 1;
   EXPECT_EQ(body.find("0x0010: ", second), second + width) << body;
   EXPECT_EQ(body.substr(second, width), std::string(width, ' '));
}

// The debug writer also writes to standard output, so both it and the stdout writer are refused
// while the stream is reserved; stderr is not affected. The flag belongs to the manager, not to
// this logger, and has to be cleared again for later tests.
TEST(Logger, StdoutReservedRefusesStdoutWriters)
{
   RCPtr<Logger> logger = LoggerManager::GetLogger("reserved", "", false);
   LoggerManager::SetStdoutReserved(true);
   EXPECT_FALSE(logger->AddWriter(LOG_WRITER_DEBUG));
   EXPECT_FALSE(logger->AddWriter(LOG_WRITER_STDOUT));
   EXPECT_TRUE(logger->AddWriter(LOG_WRITER_STDERR));
   LoggerManager::SetStdoutReserved(false);
   EXPECT_TRUE(logger->AddWriter(LOG_WRITER_STDOUT));
   LoggerManager::Shutdown();
}

/*
 * The lines of text without the lines that other threads logged: a prefixed
 * line belongs to the thread in its "[tid]" field, unprefixed lines (what the
 * code wrote itself) are kept, thread separator lines dropped.
 */
static std::string
LinesOfThreadThatLogged(const std::string &text, const std::string &marker)
{
   auto threadOf = [](const std::string &line) {
      size_t open = line.find("> [");
      size_t close = open == std::string::npos ? open : line.find(']', open);
      // The 3 skips "> [". A line without that field gives an empty string, and the loop below
      // keeps such lines.
      return close == std::string::npos ? std::string() : line.substr(open + 3, close - open - 3);
   };
   std::vector<std::string> lines;
   std::string thread;
   for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      // Each piece keeps its newline; a last line without one ends at the end of the text.
      end = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(start, end - start));
      if (thread.empty() && lines.back().find(marker) != std::string::npos) {
         thread = threadOf(lines.back());
      }
      start = end;
   }
   std::string kept;
   for (const std::string &line : lines) {
      std::string owner = threadOf(line);
      if (line == LOG_WRITER_THREAD_SEPARATOR || (!owner.empty() && owner != thread)) {
         continue;
      }
      kept += line;
   }
   return kept;
}

TEST(Logger, StandardStreamWritersWriteInCallOrder)
{
   ChildResult result = RunInChild([] {
      RCPtr<Logger> logger = LoggerManager::GetLogger("streams", "", true);
      logger->AddWriter(LOG_WRITER_STDERR);
      logger->AddWriter(LOG_WRITER_DEBUG);
      logger->Start();
      for (int i = 0; i < 3; i++) {
         LogPrintf("void F()", LOGGER_ERROR, "line %d", i);
         // Written straight to the stream between log calls: it lands after each line only if the
         // writer has written that line before LogPrintf returns.
         fputs("between\n", stderr);
      }
      // An empty message must not break standard output for what follows.
      RCPtr<LogWriter> debug = logger->GetWriter(LOG_WRITER_DEBUG);
      debug->WriteOutput(logger->NewMessage(LOGGER_INFO, "", 0));
      fputs("still there\n", stdout);
      // Flushed here so that the text does not depend on how the child ends.
      fflush(stdout);
   });
   ASSERT_TRUE(result.exited);
   // Threads the logger starts log their own start whenever they are scheduled: only this thread's order counts.
   std::string ours = LinesOfThreadThatLogged(result.err, "F(): line 0");
   EXPECT_NE(ours.find("F(): line 0\nbetween\n"), std::string::npos) << result.err;
   EXPECT_NE(ours.find("F(): line 2\nbetween\n"), std::string::npos) << result.err;
   EXPECT_NE(result.out.find("E F(): line 2\n"), std::string::npos) << result.out;
   EXPECT_NE(result.out.find("still there\n"), std::string::npos) << result.out;
}

// The first letter of a masked word stays and each further letter becomes an asterisk, so the
// length is kept: "Tessary" gives "T******" and "tsyare" gives "t*****". Both writers must show
// the masked form.
TEST(Logger, TagWordsAreMaskedOnceForEveryWriter)
{
   TestLogger log("masked", false);
   RCPtr<LogWriter> proxy = log.logger->AddWriter(LOG_WRITER_PROXY);
   ASSERT_TRUE(proxy);
   static_cast<ProxyWriter *>(proxy.Get())->SetCallback(Proxied);
   ASSERT_TRUE(log.logger->Start());
   log.WaitForScheduler();
   gProxied.clear();
   LogPrintf("void Foo::Bar(int)", LOGGER_WARN, "Tessary agent on tsyare host");
   ASSERT_EQ(gProxied.size(), 1u);
   EXPECT_NE(log.recording->Texts().back().find("T****** agent on t***** host"), std::string::npos);
   EXPECT_NE(gProxied[0].find("T****** agent on t***** host"), std::string::npos);
}
