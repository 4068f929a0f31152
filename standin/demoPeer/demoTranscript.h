/*
 * The readable record of a demonstration session: one line per step, frame
 * or report, written at once to standard output and to a file. Lines may
 * come from any thread; each is written whole.
 */
#ifndef QV_STANDIN_DEMOPEER_DEMOTRANSCRIPT_H
#define QV_STANDIN_DEMOPEER_DEMOTRANSCRIPT_H

#include <cstdio>
#include <mutex>
#include <string>

class DemoTranscript {
public:
   /* Truncates path; Ok() is false when it cannot be written. */
   explicit DemoTranscript(const std::string &path);
   ~DemoTranscript();
   DemoTranscript(const DemoTranscript &) = delete;
   DemoTranscript &operator=(const DemoTranscript &) = delete;

   bool Ok() const { return file_ != nullptr; }
   const std::string &Path() const { return path_; }

   void Line(const std::string &text);
   /* A step's heading: "== " and its title. */
   void Step(const std::string &title);
   /* A step that did not come about: "!! " and what was missing. */
   void Failure(const std::string &what);

private:
   std::string path_;
   std::mutex lock_;
   FILE *file_ = nullptr;
};

#endif
