/*
 * Routes the log into a memory output for as long as the object lives and answers queries about
 * the lines written since. Two positions in that output drive it: a fixed start, from which the
 * whole-capture queries read, and a moving mark for incremental reads. Echoing adds a write hook
 * that also copies text to a descriptor.
 */
#include "support/logCapture.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "log/memOutput.h"
#include "support/takeText.h"

LogCapture::LogCapture(int32_t level)
{
   Log_DetachAll();
   output_ = MemOutput_Create(LOG_OUTPUT_TYPE_3, "capture", level, true);
   if (!Log_AddOutput(output_)) {
      throw std::runtime_error("LogCapture: the output was refused");
   }
   // Lines the output already holds once attached are left out of the results.
   start_ = MemOutput_Count(output_);
   seen_ = start_;
}

LogCapture::~LogCapture()
{
   // Detaches every output, including any added after construction.
   Log_DetachAll();
}

std::vector<std::string>
LogCapture::LinesFrom(size_t first) const
{
   std::vector<std::string> lines;
   for (size_t i = first; i < MemOutput_Count(output_); i++) {
      lines.push_back(TakeText(MemOutput_Text(output_, i)));
   }
   return lines;
}

std::vector<std::string>
LogCapture::Lines() const
{
   return LinesFrom(start_);
}

std::vector<std::string>
LogCapture::NewLines()
{
   std::vector<std::string> lines = LinesFrom(seen_);
   // Advances by the lines returned, not by a fresh count, so a line logged in between is kept for
   // the next call: 3 seen plus 2 returned gives 5.
   seen_ += lines.size();
   return lines;
}

std::string
LogCapture::Text() const
{
   std::string text;
   for (const std::string &line : Lines()) {
      text += line;
   }
   return text;
}

bool
LogCapture::Contains(const std::string &text) const
{
   for (const std::string &line : Lines()) {
      // Only a whole line matches, not part of one.
      if (line == text) {
         return true;
      }
   }
   return false;
}

int
LogCapture::CountStartingWith(const std::string &prefix) const
{
   int n = 0;
   for (const std::string &line : Lines()) {
      // A line shorter than the prefix does not count; an empty prefix counts every line.
      n += line.compare(0, prefix.size(), prefix) == 0;
   }
   return n;
}

static void
WriteToDescriptor(LogOutput *, const char *text, void *data)
{
   // Unbuffered, so that nothing is lost when the process ends with _exit.
   int fd = (int)(intptr_t)data;
   size_t length = strlen(text);
   while (length > 0) {
      ssize_t n = write(fd, text, length);
      if (n <= 0) {
         return;
      }
      // A write may be partial: if 4 of 10 bytes go out, the next pass sends the other 6.
      text += n;
      length -= (size_t)n;
   }
}

void
LogCapture::EchoToStdout()
{
   MemOutput_SetWriteHook(output_, WriteToDescriptor, (void *)(intptr_t)STDOUT_FILENO);
}

void
LogCapture::EchoToStderr()
{
   MemOutput_SetWriteHook(output_, WriteToDescriptor, (void *)(intptr_t)STDERR_FILENO);
}
