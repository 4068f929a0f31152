/*
 * The log lines of a test, kept in memory: the capture replaces every log
 * output with one in-memory output for its lifetime and detaches all outputs
 * again when it goes.
 */
#ifndef QV_TESTS_SUPPORT_LOGCAPTURE_H
#define QV_TESTS_SUPPORT_LOGCAPTURE_H

#include <string>
#include <vector>

#include "log/log.h"

class LogCapture {
public:
   explicit LogCapture(int32_t level = LOG_INFO);
   ~LogCapture();
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   LogOutput *Output() const { return output_; }
   /* The texts written so far, oldest first. */
   std::vector<std::string> Lines() const;
   bool Contains(const std::string &text) const;
   /*
    * From now on every text is also written to standard output as it comes,
    * so that a parent sees the log of a child (RunInChild) that ends itself.
    */
   void EchoToStdout();

private:
   LogOutput *output_;
};

#endif
