/*
 * The log lines of a test, kept in memory: the capture replaces every log
 * output with one in-memory output for its lifetime and detaches all outputs
 * again when it goes. It sees what is logged after it was made; lines that the
 * facility held back from before any output existed are not its.
 */
#ifndef QV_TESTS_SUPPORT_LOGCAPTURE_H
#define QV_TESTS_SUPPORT_LOGCAPTURE_H

#include <string>
#include <vector>

#include "log/log.h"

class LogCapture {
public:
   /* A level that lets every line through, debug levels included. */
   static const int32_t kAllLevels = 31;

   explicit LogCapture(int32_t level = LOG_INFO);
   ~LogCapture();
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   LogOutput *Output() const { return output_; }
   /* The texts written so far, oldest first. */
   std::vector<std::string> Lines() const;
   /* The texts written since the last call (since the capture began, the first time). */
   std::vector<std::string> NewLines();
   /* Lines() joined into one text. */
   std::string Text() const;
   bool Contains(const std::string &text) const;
   /* How many of the lines begin with prefix. */
   int CountStartingWith(const std::string &prefix) const;
   /*
    * From now on every text is also written to standard output (or error) as
    * it comes, so that a parent sees the log of a child (RunInChild) that
    * ends itself.
    */
   void EchoToStdout();
   void EchoToStderr();

private:
   std::vector<std::string> LinesFrom(size_t first) const;

   LogOutput *output_;
   size_t start_;
   size_t seen_;
};

#endif
