/*
 * The native-messaging host run as the browser runs it, through pipes:
 * hostile frames, the hello rules and the exit status.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/nativeMessaging.h"
#include "public/sanitizerBuild.h"
#include "support/scratchDir.h"

namespace {

// Runs the real host as a child process, feeds it frames through its input, and judges it by its
// answers, its log and its exit status. Tests that only need answers go through one helper that
// starts a host, sends the pieces, closes the input, then reads to the end and waits. The others
// drive the host by hand, because they need its log, its resource usage, or a pipe end closed
// early. Closing the input is what normally ends the host, so it comes before the wait. Most tests
// are tables of rows, and each host gets a scratch folder of its own.
const char kHello[] = "{\"type\":3}";

// Copies the four bytes of the length in the machine's own byte order, which is the order native
// messaging uses. On a little-endian machine Header(10) gives 0a 00 00 00. The length need not
// match what follows, which is how the tests announce more than they send.
std::string
Header(uint32_t length)
{
   return std::string(reinterpret_cast<const char *>(&length), 4);
}

// A host killed by a signal fails WIFEXITED, so a crash never passes for a clean end. A status of
// -1 is turned down before the macros look at it.
bool
ExitedWithZero(int status)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct HostRun {
   std::vector<std::string> answers;
   bool exitedWithZero = false;
};

/* A host of its own gets the pieces (the last in one-byte writes when asked), then the end of its input. */
HostRun
RunHost(const std::vector<std::string> &pieces, bool lastByteByByte = false)
{
   HostRun run;
   ScratchDir scratch;
   BridgeHost host;
   // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
   // a HostRun. After a failed start the remaining steps therefore still run.
   EXPECT_TRUE(host.Start(OwnDisplayOptions(scratch.Path())));
   for (size_t i = 0; i < pieces.size(); i++) {
      // Only the last piece can go out byte by byte; with {bytes, hello} that is the hello, so its
      // four length bytes arrive one at a time too.
      EXPECT_TRUE(host.Send(pieces[i], lastByteByByte && i + 1 == pieces.size()));
   }
   // The host goes on waiting for frames while its input is open, so reading to the end before
   // this would just run into the time limit.
   host.CloseInput();
   run.answers = host.ReadUntilEnd(60000);
   run.exitedWithZero = ExitedWithZero(host.Wait(60000));
   return run;
}

struct HostileRow {
   const char *name;
   std::string bytes;
   bool helloByteByByte;
};

TEST(NativeHost, EveryHostileFrameLeavesTheHostAnsweringTheNextHello)
{
   const std::string big(65u * 1024 * 1024, 'x');
   // The brackets balance, so depth is the only thing wrong with this text: 1500 arrays inside the
   // message's object.
   const std::string deep = std::string(1500, '[') + std::string(1500, ']');
   // Each row is sent ahead of a plain hello. The empty row sends nothing and only turns on the
   // one-byte writes. The NUL row needs its explicit length of 35 (24 bytes of log message, the
   // NUL, 10 bytes of hello); without it the string would stop at the NUL and be a valid message.
   const std::vector<HostileRow> rows = {
      {"length 0", Header(0), false},
      {"65 MiB frame, skipped", Header(static_cast<uint32_t>(big.size())) + big, false},
      {"hello in one-byte writes", "", true},
      {"invalid JSON", FrameOf("{\"type\":3,"), false},
      {"invalid UTF-8", FrameOf("{\"type\":2,\"message\":\"\xff\xfe\xc3\"}"), false},
      {"nesting above 1000", FrameOf("{\"type\":2,\"message\":" + deep + "}"), false},
      {"NUL inside", FrameOf(std::string("{\"type\":2,\"message\":\"a\"}\0{\"type\":3}", 35)), false},
      {"root array", FrameOf("[]"), false},
      {"root text", FrameOf("\"x\""), false},
      {"type as text", FrameOf("{\"type\":\"3\"}"), false},
      {"negative type", FrameOf("{\"type\":-1}"), false},
      {"type above 32 bits", FrameOf("{\"type\":1e20}"), false},
      {"version as array", FrameOf("{\"version\":[1]}"), false},
      {"hello with version as array", FrameOf("{\"type\":3,\"version\":[1],\"browsertype\":2}"), false},
      {"hello with feature as text", FrameOf("{\"type\":3,\"feature\":\"1\",\"browsertype\":2}"), false},
      {"empty object", FrameOf("{}"), false},
   };
   for (const HostileRow &row : rows) {
      SCOPED_TRACE(row.name);
      HostRun run = RunHost({row.bytes, FrameOf(kHello)}, row.helloByteByByte);
      // The hostile frame gets no answer; the hello gets exactly one.
      EXPECT_EQ(std::vector<std::string>{Html5MMRMessage("")}, run.answers);
      EXPECT_TRUE(run.exitedWithZero);
   }
}

TEST(NativeHost, InputThatEndsMidFrameEndsTheHostWithStatusZero)
{
   // Each row promises more than it delivers: 3 of the 4 length bytes, 4 of 10 body bytes, 100000
   // of 67108865, and 9 of 10. The last lacks only the closing brace, so a host that acted on a
   // partial body would be closest to answering there.
   const std::vector<std::pair<const char *, std::string>> rows = {
      {"three bytes of a length", std::string("\x0a\x00\x00", 3)},
      {"body cut short", Header(10) + "{\"ty"},
      {"long frame cut while skipped", Header(64u * 1024 * 1024 + 1) + std::string(100000, ' ')},
      {"hello cut short", Header(10) + "{\"type\":3"},
   };
   for (const auto &row : rows) {
      SCOPED_TRACE(row.first);
      HostRun run = RunHost({row.second});
      EXPECT_TRUE(run.answers.empty());
      EXPECT_TRUE(run.exitedWithZero);
   }
}

TEST(NativeHost, HugeLengthIsNotAllocated)
{
#if QV_SANITIZER_BUILD
   GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
#else
   if (access("/usr/bin/prlimit", X_OK) != 0) {
      GTEST_SKIP() << "prlimit (util-linux) is missing";
   }
   ScratchDir scratch;
   BridgeHost host;
   BridgeOptions options = OwnDisplayOptions(scratch.Path());
   // Caps the address space at 512 MiB. The length sent below is 4294967280, so a host that
   // reserved a buffer of that size would fail here instead of ending with status zero.
   options.wrapper = {"/usr/bin/prlimit", "--as=536870912", "--"};
   ASSERT_TRUE(host.Start(options));
   ASSERT_TRUE(host.Send(Header(0xFFFFFFF0u) + std::string(4096, 'x')));
   host.CloseInput();
   EXPECT_TRUE(host.ReadUntilEnd(10000).empty());
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
#endif
}

/* A log message of exactly size bytes whose text is all 'a'. */
std::string
LogMessageOfSize(size_t size)
{
   const std::string head = "{\"type\":2,\"message\":\"";
   const std::string tail = "\"}";
   // The size must be at least 23, the 21 bytes of head and 2 of tail; a smaller one would wrap
   // around in the unsigned subtraction.
   return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

/* A log message of about size bytes whose "message" is an array of zeros: costly for a JSON reader to take in. */
std::string
StructuredLogMessage(size_t size)
{
   std::string message = "{\"type\":2,\"message\":[";
   // Stops with three or four bytes to spare, and the closing "0]}" takes three, so the result is
   // size or size - 1 bytes long. For 16 MiB it comes out at exactly 16777216.
   while (message.size() + 4 < size) {
      message += "0,";
   }
   return message + "0]}";
}

TEST(NativeHost, AMessageAboveTheBoundIsSkippedCheaplyAndTheNextIsAnswered)
{
   // Far above what a host that holds or parses the message needs (hundreds of MiB for the structured one).
   const long kPeakLimitKiB = 128 * 1024;
   const double kCpuLimitSeconds = 3.0;
   struct Row {
      const char *name;
      std::string message;
      bool skipped;
   };
   // The first two rows sit on either side of the bound, so the limit itself must still be read.
   // In the last row the hello frame is inserted at offset 100, well inside the run of 'a', which
   // makes the body 14 bytes longer than 1 MiB.
   const std::vector<Row> rows = {
      {"a log message of the bound itself is read", LogMessageOfSize(NATIVE_MESSAGE_MAX_READ_BYTES), false},
      {"one byte more is skipped", LogMessageOfSize(NATIVE_MESSAGE_MAX_READ_BYTES + 1), true},
      {"16 MiB of structured JSON", StructuredLogMessage(16u * 1024 * 1024), true},
      // The body holds a whole hello frame: a skip that lost count would answer it.
      {"a skipped body that holds a frame", LogMessageOfSize(1024 * 1024).insert(100, FrameOf(kHello)), true},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      ScratchDir scratch;
      BridgeHost host;
      ASSERT_TRUE(host.Start(OwnDisplayOptions(scratch.Path())));
      ASSERT_TRUE(host.Send(FrameOf(row.message) + FrameOf(kHello)));
      std::string answer;
      ASSERT_TRUE(host.ReadMessage(&answer, 60000));
      EXPECT_EQ(Html5MMRMessage(""), answer);
      long peakKiB = 0;
      double cpuSeconds = 0;
      // Asked after the answer, when the message before the hello has been dealt with, and before
      // the input closes, while the host is still running.
      ASSERT_TRUE(host.Usage(&peakKiB, &cpuSeconds));
      EXPECT_LT(peakKiB, kPeakLimitKiB);
      EXPECT_LT(cpuSeconds, kCpuLimitSeconds);
      host.CloseInput();
      // Nothing may follow the one answer; a second one would mean the hello inside the skipped
      // body had been taken for a frame.
      EXPECT_TRUE(host.ReadUntilEnd(10000).empty());
      EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
      const std::string skipLine = "WaitForMessages: Skipping a message of " + std::to_string(row.message.size()) +
                                   " bytes, above the limit of " + std::to_string(NATIVE_MESSAGE_MAX_READ_BYTES) +
                                   ".";
      std::string log = host.LogText();
      EXPECT_EQ(row.skipped, log.find(skipLine) != std::string::npos) << log.substr(0, 4096);
      // The text of a message that was read is logged, cut.
      EXPECT_EQ(!row.skipped, log.find("aaaa... (") != std::string::npos);
   }
}

TEST(NativeHost, TextsFromTheBrowserCannotForgeALogLine)
{
   struct Row {
      const char *name;
      std::string message;
      const char *logged;  // what the log line shows of it
   };
   // The first row holds both a real newline and a backslash followed by n. They are logged as \n
   // and \\n, so a reader can tell them apart. One literal is split before FORGED because the F
   // would otherwise be read as another digit of the \x80 escape.
   const std::vector<Row> rows = {
      {"log text", "{\"type\":2,\"message\":\"one\\nFORGED two\\r\\tthree\\u0001\\\\n\"}",
       "one\\nFORGED two\\r\\tthree\\x01\\\\n"},
      {"C1 next line in a log text", "{\"type\":2,\"message\":\"four\\u0085FORGED\"}", "four\\xc2\\x85FORGED"},
      {"line and paragraph separators in a log text", "{\"type\":2,\"message\":\"five\\u2028FORGED\\u2029six\"}",
       "five\\xe2\\x80\\xa8FORGED\\xe2\\x80\\xa9six"},
      {"next line and a stray byte in text that is not JSON", "{\"type\":2,\xc2\x85\x80" "FORGED",
       "Failed to parse message [{\"type\":2,\\xc2\\x85\\x80FORGED]."},
      {"version of a hello", "{\"type\":3,\"version\":\"1\\nFORGED\",\"browsertype\":2}",
       "Extension version received: [1\\nFORGED]"},
      {"text that is not JSON", "{\"type\":2,\nFORGED\r", "Failed to parse message [{\"type\":2,\\nFORGED\\r]."},
      {"member of the wrong kind", "{\"type\":2,\"message\":[1]}\nFORGED",
       "Ignored message with a member of the wrong kind [{\"type\":2,\"message\":[1]}\\nFORGED]."},
      {"long log text", "{\"type\":2,\"message\":\"" + std::string(40000, 'b') + "\"}",
       "bbbb... (40000 bytes)"},
   };
   ScratchDir scratch;
   BridgeHost host;
   // One host takes all the rows. None of them is an accepted hello, so there are no answers to
   // read before waiting for the end.
   ASSERT_TRUE(host.Start(OwnDisplayOptions(scratch.Path())));
   for (const Row &row : rows) {
      ASSERT_TRUE(host.SendMessage(row.message)) << row.name;
   }
   host.CloseInput();
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   std::string log = host.LogText();
   for (const Row &row : rows) {
      EXPECT_NE(std::string::npos, log.find(row.logged)) << row.name << "\n" << log;
   }
   // The word may appear in the log, but only behind an escaped break. A raw newline right before
   // it would mean that browser text had begun a line of its own.
   EXPECT_EQ(std::string::npos, log.find("\nFORGED")) << log;
   EXPECT_EQ(std::string::npos, log.find('\r')) << log;
   // No line holds more than a few KiB of a message.
   std::istringstream lines(log);
   std::string line;
   while (std::getline(lines, line)) {
      EXPECT_LT(line.size(), BRIDGE_LOG_TEXT_MAX_BYTES + 512) << line.substr(0, 200);
   }
}

struct HelloRow {
   const char *name;
   std::vector<std::string> sent;
   std::vector<std::string> answers;
};

// An empty list of answers means the host must stay silent. Numbers are cut to whole ones and true
// counts as 1, so type 3.7 is still a hello, while feature 3.9 becomes 3 and gets nothing. A
// refused hello does not use up the one answer, but feature 0 does, though it sends nothing
// itself.
TEST(NativeHost, OnlyTheFirstAcceptedHelloOfASupportedFeatureIsAnswered)
{
   // No port file exists for these displays, so every answer carries the empty port.
   const std::vector<HelloRow> rows = {
      {"no members: feature 1 of browser 1", {kHello}, {Html5MMRMessage("")}},
      {"feature 5 of browser 1", {"{\"type\":3,\"feature\":5,\"browsertype\":1}"}, {BrowserRedirMessage("")}},
      {"feature 5 of browser 0", {"{\"type\":3,\"feature\":5,\"browsertype\":0}"}, {BrowserRedirMessage("")}},
      {"browser 2 refused, then browser 0 accepted",
       {"{\"type\":3,\"browsertype\":2}", "{\"type\":3,\"feature\":5,\"browsertype\":0}"},
       {BrowserRedirMessage("")}},
      {"members as null, true and a fraction",
       {"{\"type\":3.7,\"feature\":true,\"browsertype\":null,\"version\":1.5}"},
       {Html5MMRMessage("")}},
      {"feature 3.9 reads as 3: nothing", {"{\"type\":3,\"feature\":3.9}"}, {}},
      {"the host's own forms: a byte-order mark, '+' numbers and a trailing comma",
       {"\xEF\xBB\xBF{\"type\":+3,\"feature\":+5,\"browsertype\":+1,}"},
       {BrowserRedirMessage("")}},
      {"GPS feature refused", {"{\"type\":3,\"feature\":2}"}, {}},
      {"feature 0 starts the watcher silently, so a later hello is not answered",
       {"{\"type\":3,\"feature\":0}", kHello},
       {}},
      {"second hello unanswered", {kHello, "{\"type\":3,\"feature\":5}"}, {Html5MMRMessage("")}},
      {"log messages and other types unanswered",
       {"{\"type\":2,\"message\":\"hi\"}", "{\"type\":2}", "{\"type\":1}", "{}"},
       {}},
   };
   for (const HelloRow &row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<std::string> frames;
      for (const std::string &message : row.sent) {
         frames.push_back(FrameOf(message));
      }
      HostRun run = RunHost(frames);
      EXPECT_EQ(row.answers, run.answers);
      EXPECT_TRUE(run.exitedWithZero);
   }
}

TEST(NativeHost, LogsWhatTheExtensionSendsAndWhatItRefuses)
{
   ScratchDir scratch;
   BridgeHost host;
   ASSERT_TRUE(host.Start(OwnDisplayOptions(scratch.Path())));
   // The empty object has no type, which the host reads as 0; hence the "[0]" in the expected log
   // line.
   for (const char *message : {"{\"type\":2,\"message\":\"extension says hi\"}", "{\"type\":3,\"browsertype\":2}",
                               "{}", "{\"type\":3,"}) {
      ASSERT_TRUE(host.SendMessage(message));
   }
   host.CloseInput();
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   std::string log = host.LogText();
   for (const char *line : {"The logger was successfully started.", "extension says hi",
                            "ProcessIncomingMessage: Unsupport browser type [2]",
                            "ProcessIncomingMessage: Invalid request type received. [0]",
                            "ProcessIncomingMessage: Failed to parse message [{\"type\":3,].", "Exiting app."}) {
      EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
   }
}

TEST(NativeHost, WithoutDisplayTheHostLingersUnreadThenEndsWithStatusZero)
{
   for (bool emptyDisplay : {false, true}) {
      SCOPED_TRACE(emptyDisplay ? "DISPLAY empty" : "DISPLAY unset");
      ScratchDir scratch;
      BridgeHost host;
      BridgeOptions options;
      options.scratch = scratch.Path();
      options.shortLinger = true;
      options.setDisplay = emptyDisplay;
      ASSERT_TRUE(host.Start(options));
      // The clock starts only after the host does, so the measured time can be a little shorter
      // than the real linger.
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(host.SendMessage(kHello));
      EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
      EXPECT_TRUE(host.ReadUntilEnd(1000).empty());
      EXPECT_NE(std::string::npos, host.LogText().find("GetWebPortPath: DISPLAY is empty."));
   }
}

TEST(NativeHost, BrowserThatClosesItsEndStillSeesStatusZero)
{
   ScratchDir scratch;
   BridgeHost host;
   ASSERT_TRUE(host.Start(OwnDisplayOptions(scratch.Path())));
   // Closed before the hello is sent, so the answer is sure to meet a pipe without a reader. By
   // default such a write kills the process with SIGPIPE, which the status check would catch.
   host.CloseOutput();
   ASSERT_TRUE(host.SendMessage(kHello));
   host.CloseInput();
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   EXPECT_NE(std::string::npos, host.LogText().find("Failed to write message"));
}

}  // namespace
