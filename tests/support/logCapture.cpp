#include "support/logCapture.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "log/memOutput.h"

LogCapture::LogCapture(int32_t level)
{
   Log_DetachAll();
   output_ = MemOutput_Create(LOG_OUTPUT_TYPE_3, "capture", level, true);
   if (!Log_AddOutput(output_)) {
      throw std::runtime_error("LogCapture: the output was refused");
   }
}

LogCapture::~LogCapture()
{
   Log_DetachAll();
}

std::vector<std::string>
LogCapture::Lines() const
{
   std::vector<std::string> lines;
   for (size_t i = 0; i < MemOutput_Count(output_); i++) {
      char *text = MemOutput_Text(output_, i);
      lines.push_back(text);
      free(text);
   }
   return lines;
}

bool
LogCapture::Contains(const std::string &text) const
{
   for (const std::string &line : Lines()) {
      if (line == text) {
         return true;
      }
   }
   return false;
}

static void
WriteToStdout(LogOutput *, const char *text, void *)
{
   // Unbuffered, so that nothing is lost when the process ends with _exit.
   size_t length = strlen(text);
   while (length > 0) {
      ssize_t n = write(STDOUT_FILENO, text, length);
      if (n <= 0) {
         return;
      }
      text += n;
      length -= (size_t)n;
   }
}

void
LogCapture::EchoToStdout()
{
   MemOutput_SetWriteHook(output_, WriteToStdout, nullptr);
}
