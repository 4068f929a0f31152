/*
 * Sends each line to standard output and the file, flushing both; headings and failures are plain
 * lines with a prefix.
 */
#include "demoPeer/demoTranscript.h"

DemoTranscript::DemoTranscript(const std::string &path)
   : path_(path), file_(fopen(path.c_str(), "w"))
{
}

DemoTranscript::~DemoTranscript()
{
   if (file_ != nullptr) {
      fclose(file_);
   }
}

void DemoTranscript::Line(const std::string &text)
{
   // Held across both writes, so the two outputs keep the same order.
   std::lock_guard<std::mutex> hold(lock_);
   printf("%s\n", text.c_str());
   fflush(stdout);
   if (file_ != nullptr) {
      fprintf(file_, "%s\n", text.c_str());
      fflush(file_);
   }
}

void DemoTranscript::Step(const std::string &title)
{
   Line("== " + title);
}

void DemoTranscript::Failure(const std::string &what)
{
   Line("!! " + what);
}
