/*
 * A log writer for tests that keeps every text it is asked to write, in
 * order, and notices when two threads write through it at once. Made by
 * Logger::AddWriter for the file writer's type while a RecordingWriterScope
 * lives.
 */
#ifndef QV_TESTS_OBJECT_RECORDINGWRITER_H
#define QV_TESTS_OBJECT_RECORDINGWRITER_H

#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "object/logWriter.h"
#include "object/logWriters.h"

class RecordingWriter : public LogWriter {
public:
   explicit RecordingWriter(bool buffered) : LogWriter(LOG_WRITER_FILE)
   {
      if (buffered) {
         TurnOnBuffering();
      }
   }

   bool OpenOutput() override { return opens_++ >= 0 && openResult_; }
   bool CloseOutput() override
   {
      closes_++;
      return true;
   }
   bool WriteOutput(const RCPtr<LogMessage> &message) override
   {
      if (inside_.exchange(true)) {
         overlaps_++;
      }
      if (onWrite_) {
         onWrite_(message->GetText());
      }
      {
         std::lock_guard<std::mutex> guard(mutex_);
         texts_.push_back(message->GetText());
      }
      inside_ = false;
      return true;
   }

   std::vector<std::string> Texts() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return texts_;
   }
   /* The texts that contain piece. */
   std::vector<std::string> Matching(const std::string &piece) const
   {
      std::vector<std::string> found;
      for (const std::string &text : Texts()) {
         if (text.find(piece) != std::string::npos) {
            found.push_back(text);
         }
      }
      return found;
   }
   size_t Count() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return texts_.size();
   }
   bool WaitForCount(size_t count, int timeoutMs = 10000) const
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (Count() < count) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         usleep(2000);
      }
      return true;
   }

   using LogWriter::TurnOnBuffering;

   bool openResult_ = true;
   std::atomic<int> opens_{0};
   std::atomic<int> closes_{0};
   std::atomic<int> overlaps_{0};
   std::function<void(const char *)> onWrite_;

private:
   std::atomic<bool> inside_{false};
   mutable std::mutex mutex_;
   std::vector<std::string> texts_;
};

/* While it lives, AddWriter(LOG_WRITER_FILE) makes recording writers (buffered or not). */
class RecordingWriterScope {
public:
   explicit RecordingWriterScope(bool buffered)
   {
      Buffered() = buffered;
      LogWriter_RegisterFactory(LOG_WRITER_FILE, [](int) { return RCPtr<LogWriter>(new RecordingWriter(Buffered())); });
   }
   ~RecordingWriterScope() { LogWriter_RegisterFactory(LOG_WRITER_FILE, nullptr); }

private:
   static bool &Buffered()
   {
      static bool buffered = false;
      return buffered;
   }
};

/* Whether text matches the POSIX extended regular expression: the oracle of the line tests. */
inline bool
Matches(const std::string &text, const std::string &pattern)
{
   regex_t re;
   if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      return false;
   }
   bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
   regfree(&re);
   return matched;
}

inline RecordingWriter *
AsRecording(const RCPtr<LogWriter> &writer)
{
   return dynamic_cast<RecordingWriter *>(writer.Get());
}

#endif
