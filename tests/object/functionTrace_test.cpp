/*
 * Checks the lines a FunctionTrace logs when it is built and when it goes out of scope, as a
 * capture logger installed as the default sees them. TraceLines builds one trace in an inner block
 * and returns what was captured, and two table-like tests drive it with levels and flags. The
 * other two tests build the trace themselves, as they need over-long texts or a logger switched
 * off midway. A captured line reads as function, level number and text, joined by bars.
 */
#include "object/functionTrace.h"

#include <gtest/gtest.h>

#include <string>

#include "object/captureLogger.h"

namespace {

std::vector<std::string>
TraceLines(int loggerLevel, int traceLevel, bool exitText, bool elapsed, bool given)
{
   DefaultLoggerScope defaultLogger(loggerLevel);
   RCPtr<Logger> logger = given ? defaultLogger.Get() : RCPtr<Logger>();
   {
      // No entry text where none is given: an empty format, which takes none of the arguments.
      const char *entryFormat = given ? "%s: nItems(%zd)" : "";
      FunctionTrace trace(traceLevel, "void F()", logger, entryFormat, "items", (ssize_t)3);
      if (exitText) {
         trace.SetExitText(LOGGER_WARN, "done %d", 9);
      }
      // Set once the Enter line is out, so it can change the closing line alone.
      trace.showElapsed = elapsed;
   }
   // Read after the inner block: the closing line comes from the trace's destructor.
   return defaultLogger->Lines();
}

}  // namespace

TEST(FunctionTrace, EnterAndExitLines)
{
   using V = std::vector<std::string>;
   struct Case {
      const char *name;
      int loggerLevel, traceLevel;
      bool exitText, elapsed, given;
      V expected;
   };
   // A closing text is logged at its own level, here 2, so it passes a logger that holds back the
   // trace's level; it then stands without the word Exit.
   const Case cases[] = {
      {"logger below the trace level: nothing", LOGGER_INFO, LOGGER_TRACE, false, false, false, V{}},
      {"logger below the trace level: the closing text alone", LOGGER_INFO, LOGGER_TRACE, true, false, false,
       V{"void F()|2|done 9"}},
      {"plain enter and exit", LOGGER_DEBUG, LOGGER_DEBUG, false, false, false,
       V{"void F()|4|Enter\n", "void F()|4|Exit\n"}},
      {"enter with its text, exit with the closing text", LOGGER_DEBUG, LOGGER_DEBUG, true, false, true,
       V{"void F()|4|Enter - items: nItems(3)", "void F()|2|Exit - done 9"}},
      {"given logger below the level logs nothing", LOGGER_INFO, LOGGER_DEBUG, false, false, true, V{}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.expected, TraceLines(c.loggerLevel, c.traceLevel, c.exitText, c.elapsed, c.given));
   }
}

TEST(FunctionTrace, ElapsedMillisecondsFollowTheWordExit)
{
   for (bool exitText : {false, true}) {
      std::vector<std::string> lines = TraceLines(LOGGER_DEBUG, LOGGER_DEBUG, exitText, true, false);
      ASSERT_EQ(2u, lines.size());
      // The trace's own time: a busy machine can make it a few milliseconds.
      const std::string head = exitText ? "void F()|2|Exit(" : "void F()|4|Exit(";
      const std::string tail = exitText ? "ms) - done 9" : "ms)\n";
      const std::string &line = lines[1];
      // A wrong head gives npos. Otherwise this is the first place behind the digits, and it must
      // lie beyond the head so that at least one digit is there.
      size_t digits = line.compare(0, head.size(), head) == 0 ? line.find_first_not_of("0123456789", head.size())
                                                               : std::string::npos;
      EXPECT_TRUE(digits != std::string::npos && digits > head.size() && line.substr(digits) == tail) << line;
   }
}

TEST(FunctionTrace, LongTextsAreCut)
{
   DefaultLoggerScope logger(LOGGER_DEBUG);
   std::string longText(3000, 'x');
   {
      FunctionTrace trace(LOGGER_DEBUG, "f", RCPtr<Logger>(), "%s", longText.c_str());
      trace.SetExitText(LOGGER_DEBUG, "%s", longText.c_str());
   }
   std::vector<std::string> lines = logger->Lines();
   ASSERT_EQ(2u, lines.size());
   // The cut applies to the caller's text alone: 1023 of the 3000 characters stay, and "Enter - "
   // comes on top.
   EXPECT_EQ("f|4|Enter - " + std::string(1023, 'x'), lines[0]);
   EXPECT_EQ("f|4|Exit - " + std::string(1023, 'x'), lines[1]);
}

TEST(FunctionTrace, ADisabledLoggerIsSilentAtTheEnd)
{
   DefaultLoggerScope logger(LOGGER_DEBUG);
   {
      FunctionTrace trace(LOGGER_DEBUG, "f", RCPtr<Logger>(), nullptr);
      logger->enabled_ = false;
   }
   EXPECT_EQ(std::vector<std::string>{"f|4|Enter\n"}, logger->Lines());
}
