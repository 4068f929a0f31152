/*
 * Tests log writers from the logger down to their output: buffering and flushes, headers and
 * trailers, dropped lines, batch mode, removal under load, and the proxy and socket writers. Most
 * tests put a recording writer in place of the file writer, log through LogPrintf and then look at
 * the recorded texts. Settings are made before Start, and Shutdown ends each test that has a
 * logger, since the default logger is shared by the whole process. Tests on buffered output wait
 * for a count of texts, as a flush comes at a time of its own.
 */
#include "object/logWriter.h"

#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "object/logWriters.h"
#include "object/objectLog.h"
#include "recordingWriter.h"

namespace {

/* A default logger with one buffered recording writer, not yet started. */
struct BufferedLogger {
   // Declared first, so it is in place before the writer is made and goes last, after the handles.
   // It makes AddWriter return a recording writer where a file writer is asked for.
   RecordingWriterScope scope{true};
   RCPtr<Logger> logger;
   RCPtr<LogWriter> writer;
   // Holds no reference of its own; the writer handle above keeps the object alive, also after
   // Shutdown, when the tests still read the texts.
   RecordingWriter *recording;

   explicit BufferedLogger(const std::string &name)
   {
      logger = LoggerManager::GetLogger(name, "app", true);
      writer = logger->AddWriter(LOG_WRITER_FILE);
      recording = AsRecording(writer);
   }
   // Runs before the members are destroyed. Tests that shut down themselves cause a second call
   // here, so Shutdown has to bear being repeated.
   ~BufferedLogger() { LoggerManager::Shutdown(); }
};

/* Ends the test program when a deadlock keeps a test from finishing. */
class Watchdog {
public:
   explicit Watchdog(int seconds) : thread_([this, seconds] {
      // Looks at the flag ten times a second, so a limit of 90 seconds is 900 rounds and a
      // finished test waits about a tenth of a second at most.
      for (int i = 0; i < seconds * 10 && !done_; i++) {
         usleep(100000);
      }
      if (!done_) {
         fprintf(stderr, "watchdog: the test hung\n");
         // Leaves without running destructors or exit handlers, which could block on the very
         // locks that hang.
         _exit(3);
      }
   })
   {
   }
   ~Watchdog()
   {
      // Must come before the join, which would otherwise wait until the time is up and the program
      // is ended.
      done_ = true;
      thread_.join();
   }

private:
   // Has to stay ahead of thread_: members are initialised in the order of their declaration, and
   // the thread reads this flag as soon as it runs.
   std::atomic<bool> done_{false};
   std::thread thread_;
};

} // namespace

TEST(LogWriter, BufferedLinesComeWithTheFlushAndShutdownWritesTheRest)
{
   BufferedLogger log("buffered");
   ASSERT_TRUE(log.writer->SetTrailer("*** the end ***"));
   ASSERT_TRUE(log.logger->Start());
   for (int i = 0; i < 50; i++) {
      LogPrintf("void F()", LOGGER_ERROR, "queued %d", i);
   }
   EXPECT_EQ(log.recording->Matching("queued").size(), 0u) << "buffered lines were written at once";
   ASSERT_TRUE(log.recording->WaitForCount(54, 5000)) << "the flush did not come";
   // No wait follows these lines, so Shutdown has to write whatever part of them is still queued.
   for (int i = 0; i < 20; i++) {
      LogPrintf("void F()", LOGGER_ERROR, "late %d", i);
   }
   RCPtr<LogWriter> writer = log.writer;
   LoggerManager::Shutdown();
   LogPrintf("void F()", LOGGER_ERROR, "after");
   std::vector<std::string> queued = log.recording->Matching("queued");
   std::vector<std::string> late = log.recording->Matching("late");
   ASSERT_EQ(queued.size(), 50u);
   ASSERT_EQ(late.size(), 20u);
   for (int i = 0; i < 50; i++) {
      // The newline in the search text keeps "queued 1" from matching "queued 10".
      EXPECT_NE(queued[i].find("queued " + std::to_string(i) + "\n"), std::string::npos);
   }
   std::vector<std::string> texts = log.recording->Texts();
   EXPECT_NE(texts.back().find("Shutdown: *** the end ***\n"), std::string::npos) << texts.back();
   EXPECT_NE(late.back().find("late 19"), std::string::npos);
   EXPECT_EQ(log.recording->Matching("*** the end ***").size(), 1u);
   EXPECT_EQ(log.recording->Matching("after").size(), 0u);
   EXPECT_FALSE(writer->IsOpen());
}

TEST(LogWriter, HeaderIsWrittenOnceAtTheFirstOpen)
{
   BufferedLogger log("header");
   EXPECT_FALSE(log.writer->SetHeader(""));
   ASSERT_TRUE(log.writer->SetHeader("hello header"));
   // Open is called directly here and not through the logger, so the test takes the log mutex
   // itself.
   RtMutexLock guard(GetLogMutex());
   ASSERT_TRUE(log.writer->Open());
   // A second Open on an open writer succeeds but neither opens the output again nor repeats the
   // header.
   ASSERT_TRUE(log.writer->Open());
   EXPECT_EQ(log.recording->opens_, 1);
   ASSERT_EQ(log.recording->Count(), 1u);
   EXPECT_NE(log.recording->Texts()[0].find(" A Header: hello header\n"), std::string::npos)
      << log.recording->Texts()[0];
}

TEST(LogWriter, DisabledWriterCountsDropsAndReportsThemOnResume)
{
   RecordingWriterScope unbuffered(false);
   RCPtr<Logger> logger = LoggerManager::GetLogger("dropping", "", true);
   RCPtr<LogWriter> writer = logger->AddWriter(LOG_WRITER_FILE);
   RecordingWriter *recording = AsRecording(writer);
   // Only errors count: the poll thread says at INFO that it started, at a
   // moment of its own, and would be dropped with the lines of the test.
   ASSERT_TRUE(logger->SetLevel(LOGGER_ERROR));
   ASSERT_TRUE(logger->Start());
   ASSERT_TRUE(writer->SetEnabled(false));
   for (int i = 0; i < 3; i++) {
      LogPrintf("void F()", LOGGER_ERROR, "lost %d", i);
   }
   // Drops are counted per queue, so the active one is asked.
   EXPECT_EQ(writer->DroppedCount(writer->ActiveQueue()), 3);
   ASSERT_TRUE(writer->SetEnabled(true));
   LogPrintf("void F()", LOGGER_ERROR, "back");
   // The writer is unbuffered, so the texts can be read right after LogPrintf with no flush to
   // wait for. The report of the drops stands directly ahead of the first line that gets through.
   std::vector<std::string> texts = recording->Texts();
   ASSERT_GE(texts.size(), 2u);
   EXPECT_EQ(texts[texts.size() - 2], "\n******* Dropped 3 messages *******\n\n");
   EXPECT_NE(texts.back().find("back"), std::string::npos);
   EXPECT_EQ(recording->Matching("lost").size(), 0u);
   LoggerManager::Shutdown();
}

TEST(LogWriter, BatchModeWritesOnTheLoggingThreadUntilTheNextFlush)
{
   BufferedLogger log("batch");
   // Long enough to fill the queue before a flush empties it; a flush in between would keep batch
   // mode from starting.
   ASSERT_TRUE(log.writer->SetFlushInterval(3000));
   ASSERT_TRUE(log.logger->Start());
   ASSERT_EQ(log.recording->Count(), 0u);
   int i = 0;
   // The bound ends the loop if batch mode does not come, and the assertion below then fails
   // instead of the test hanging.
   while (!log.writer->InBatchMode() && i < 2 * LOG_WRITER_QUEUE_LIMIT) {
      LogPrintf("void F()", LOGGER_ERROR, "line %d", ++i);
   }
   ASSERT_TRUE(log.writer->InBatchMode());
   EXPECT_EQ(log.writer->QueuedCount(log.writer->ActiveQueue()), LOG_WRITER_QUEUE_LIMIT);
   std::vector<std::string> texts = log.recording->Texts();
   ASSERT_EQ(texts.size(), 1u) << "the banner comes ahead of every queued line";
   EXPECT_EQ(texts.back(), "\n***** BATCH MODE ENABLED *****\n\n");
   // Runs one short of the step: these 99 messages write nothing, and the one after the loop is
   // the 100th, which sets off the write. The line that switched the mode on is not counted.
   for (int step = 1; step < LOG_WRITER_BATCH_STEP; step++) {
      LogPrintf("void F()", LOGGER_ERROR, "line %d", ++i);
   }
   EXPECT_EQ(log.recording->Count(), 1u);
   LogPrintf("void F()", LOGGER_ERROR, "line %d", ++i);
   EXPECT_EQ(log.recording->Count(), 1u + LOG_WRITER_BATCH_WRITE) << "the 100th message in batch mode writes 200";
   // What was written, less the banner, and what still waits make up all lines so far. Taking off
   // the i lines of this test leaves those the logger queued by itself.
   size_t queued = log.recording->Count() - 1 + log.writer->QueuedCount(log.writer->ActiveQueue());
   size_t before = queued - static_cast<size_t>(i);  // start-up lines queued ahead of ours
   // The next flush ends batch mode and writes the rest: no line waits for the shutdown.
   ASSERT_TRUE(log.recording->WaitForCount(1 + before + static_cast<size_t>(i), 8000));
   EXPECT_FALSE(log.writer->InBatchMode());
   std::vector<std::string> lines = log.recording->Matching(": line ");
   ASSERT_EQ(lines.size(), static_cast<size_t>(i));
   // Checks a sample, the lines at 0, 997, 1994 and so on. This i hides the outer counter, and the
   // logged numbers start at 1, hence i + 1.
   for (size_t i = 0; i < lines.size(); i += 997) {
      EXPECT_NE(lines[i].find(": line " + std::to_string(i + 1) + "\n"), std::string::npos) << lines[i];
   }
   EXPECT_EQ(log.recording->overlaps_, 0);
}

TEST(LogWriter, ManyThreadsWhileWritersAreSuspendedBatchedAndRemoved)
{
   // Declared before the logger and so destroyed after it, which keeps the watch on during the
   // logger's own shutdown.
   Watchdog watchdog(90);
   BufferedLogger log("soak");
   RCPtr<LogWriter> proxy = log.logger->AddWriter(LOG_WRITER_PROXY);
   // The threads log 6 * 2500 = 15000 lines, far more than a queue of 400 holds, and the short
   // flush interval keeps the flushing thread busy alongside them.
   ASSERT_TRUE(log.writer->SetQueueLimit(400));
   ASSERT_TRUE(log.writer->SetFlushInterval(20));
   ASSERT_TRUE(log.logger->Start());
   const int kThreads = 6, kLines = 2500;
   std::atomic<bool> stop{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < kLines; i++) {
            LogPrintf("void Soak()", LOGGER_ERROR, "t%d n%d", t, i);
         }
      });
   }
   std::thread toggler([&] {
      for (int round = 0; !stop; round++) {
         // Buffering is on in odd rounds and the proxy is off in every third. The recording writer
         // is never disabled, so none of its lines may be missing at the end.
         log.writer->SetBuffering(round % 2 == 1);
         proxy->SetEnabled(round % 3 != 0);
         log.writer->Flush();
         usleep(500);
      }
   });
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Set only after the logging threads are done, so the settings keep changing for as long as
   // they log.
   stop = true;
   toggler.join();
   // Removal: the logger's writers go while a late thread still logs.
   std::thread late([] {
      for (int i = 0; i < 2000; i++) {
         LogPrintf("void Late()", LOGGER_ERROR, "late %d", i);
      }
   });
   // Races with the late thread on purpose. How many of its lines get through is open, so they are
   // not counted below.
   LoggerManager::Shutdown();
   late.join();

   // Holds the number expected next from each thread. Order is promised only within a thread;
   // lines of different threads may mix freely.
   std::vector<int> next(kThreads, 0);
   for (const std::string &text : log.recording->Matching("Soak(): t")) {
      int t = -1, n = -1;
      ASSERT_EQ(sscanf(text.substr(text.find("Soak(): t")).c_str(), "Soak(): t%d n%d", &t, &n), 2) << text;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(n, next[t]) << "thread " << t << " lost or reordered a line";
      // Goes on from the number found, so one lost line gives one failure and not one for every
      // line after it.
      next[t] = n + 1;
   }
   for (int t = 0; t < kThreads; t++) {
      // Finds lines lost at the end of a thread, which the running check above cannot see.
      EXPECT_EQ(next[t], kLines) << "thread " << t;
   }
   EXPECT_EQ(log.recording->overlaps_, 0) << "two threads wrote at once";
   std::vector<std::string> texts = log.recording->Texts();
   EXPECT_NE(texts.back().find("LOG FILE COMPLETE"), std::string::npos) << "a line came after the trailer";
}

namespace {
struct ProxyCall {
   std::string function;
   int level;
   std::string text;
};
// Global because the callback is a plain function with no argument to carry a place for its
// results.
std::vector<ProxyCall> gCalls;
void
Record(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // Formatted at once, since the arguments are valid only during the call.
   char text[512];
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   gCalls.push_back({function, level, text});
}
} // namespace

TEST(ProxyWriter, RecoversFunctionAndLevelFromItsPrefix)
{
   RCPtr<ProxyWriter> writer(new ProxyWriter());
   RCPtr<LogMessageManager> messages = LoggerManager::GetMessageManager();
   auto Write = [&](const char *text) {
      return writer->WriteOutput(messages->NewMessage(LOGGER_INFO, text, -1));
   };
   EXPECT_FALSE(Write("@PROXY/3Foo()/hello")) << "no callback";
   writer->SetCallback(Record);
   gCalls.clear();
   EXPECT_TRUE(Write("@PROXY/3Foo()/hello"));
   // A line without the proxy's own prefix is still passed on whole, with an empty function, level
   // 0 and the leading blanks removed.
   EXPECT_TRUE(Write("   2025-01-02 03:04:05.678 <0000002A> [1F00] W Foo::Bar(): text"));
   // With no slash behind the function there is nothing to split at, so the write fails and the
   // callback is not called.
   EXPECT_FALSE(Write("@PROXY/3NoSlash"));
   ASSERT_EQ(gCalls.size(), 2u);
   EXPECT_EQ(gCalls[0].function, "Foo()");
   EXPECT_EQ(gCalls[0].level, 3);
   EXPECT_EQ(gCalls[0].text, "hello\n");
   EXPECT_EQ(gCalls[1].function, "");
   EXPECT_EQ(gCalls[1].level, 0);
   EXPECT_EQ(gCalls[1].text, "2025-01-02 03:04:05.678 <0000002A> [1F00] W Foo::Bar(): text\n");
   char prefix[64];
   // 7 characters of "@PROXY/", the level digit, 14 of the function and the closing slash make 23.
   EXPECT_EQ(writer->FormatPrefix(prefix, sizeof prefix, "bool X::Y(int)", LOGGER_WARN), 23);
   EXPECT_STREQ(prefix, "@PROXY/2bool X::Y(int)/");
}

TEST(SocketWriter, SendsSyslogDatagramsToALoopbackPeer)
{
   RCPtr<RtSocket> listener(new RtSocket());
   ASSERT_TRUE(listener->Init(SOCK_DGRAM, IPPROTO_UDP));
   // Port 0 lets the system choose a free port, which is then read back for the writer.
   ASSERT_TRUE(listener->Bind("127.0.0.1", 0));
   uint16_t port = 0;
   ASSERT_TRUE(listener->GetLocalPort(port));
   // A receive gives up after ten seconds, so a lost datagram fails the test instead of blocking
   // it.
   struct timeval wait = {10, 0};
   listener->SetOption(SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

   RCPtr<Logger> logger = LoggerManager::GetLogger("syslog", "", true);
   RCPtr<LogWriter> writer = logger->AddWriter(LOG_WRITER_SOCKET);
   ASSERT_TRUE(writer->IsBuffering());
   std::string value;
   ASSERT_TRUE(writer->GetProperty("remotePort", value));
   EXPECT_EQ(value, "514");
   // Property names are matched without regard to case, and 70000 - 65536 = 4464 is what remains
   // in 16 bits.
   ASSERT_TRUE(writer->SetProperty("REMOTEPORT", "70000"));
   ASSERT_TRUE(writer->GetProperty("remotePort", value));
   EXPECT_EQ(value, "4464") << "ports are cut to 16 bits";
   ASSERT_TRUE(writer->SetProperty("remotePort", std::to_string(port)));
   EXPECT_FALSE(writer->SetProperty("remotePort", ""));
   ASSERT_TRUE(writer->SetProperty("remoteAddress", "127.0.0.1"));
   ASSERT_TRUE(logger->Start());
   EXPECT_FALSE(writer->SetProperty("remotePort", "1")) << "refused once the logger runs";
   LogPrintf("void F()", LOGGER_ERROR, "over the wire");

   std::string found;
   char datagram[2048];
   // Other lines of the logger may arrive first, so up to ten datagrams are looked through.
   for (int i = 0; i < 10 && found.empty(); i++) {
      std::string from;
      uint16_t fromPort;
      int n = listener->RecvFrom(datagram, sizeof datagram - 1, from, fromPort);
      ASSERT_GT(n, 0) << "no datagram came";
      std::string text(datagram, static_cast<size_t>(n));
      if (text.find("over the wire") != std::string::npos) {
         found = text;
      }
   }
   // The text follows the header directly: the function given to LogPrintf does not appear in the
   // datagram.
   EXPECT_TRUE(Matches(found, "^<1>1 [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z [^ ]+ - - - "
                              "over the wire\n$"))
      << found;
   LoggerManager::Shutdown();
}

TEST(SocketWriter, RefusesPeersOutsideTheLoopbackNetwork)
{
   RCPtr<Logger> logger = LoggerManager::GetLogger("remoteSyslog", "app", false);
   RCPtr<LogWriter> writer = logger->AddWriter(LOG_WRITER_SOCKET);
   // A documentation address: the connect of a UDP socket sends nothing.
   ASSERT_TRUE(writer->SetProperty("remoteAddress", "192.0.2.1"));
   // The address is accepted as a property; the refusal comes when the logger starts, and it makes
   // the whole start fail.
   EXPECT_FALSE(logger->Start());
   LoggerManager::Shutdown();
}
