/*
 * A Logger for tests that keeps every line ("<function>|<level>|<text>") in
 * memory, and a scope that makes it the default logger and sets the global
 * level for its lifetime.
 */
#ifndef QV_TESTS_OBJECT_CAPTURELOGGER_H
#define QV_TESTS_OBJECT_CAPTURELOGGER_H

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "object/objectLog.h"

class CaptureLogger : public Logger {
public:
   explicit CaptureLogger(int level) : level_(level) {}

   /* With level_ 4, level 4 passes and 5 does not. LogV does not ask this itself, so a direct call
      is recorded at any level. */
   bool IsOn(int level) const override { return enabled_ && level <= level_; }
   void LogV(const char *function, int level, const char *format, va_list args) override
   {
      /* Text beyond 2047 characters is cut; vsnprintf still ends it with a NUL. */
      char text[2048];
      vsnprintf(text, sizeof text, format, args);
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(std::string(function) + "|" + std::to_string(level) + "|" + text);
      /* Runs with mutex_ held, so the callback must not call Lines, Contains or Count, which lock
         it again. */
      if (onLine_) {
         onLine_();
      }
   }

   std::vector<std::string> Lines() const
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return lines_;
   }
   bool Contains(const std::string &piece) const
   {
      /* Searches a copy, so other threads can log meanwhile. */
      for (const std::string &line : Lines()) {
         if (line.find(piece) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   size_t Count(const std::string &piece) const
   {
      size_t n = 0;
      for (const std::string &line : Lines()) {
         n += line.find(piece) != std::string::npos;
      }
      return n;
   }

   bool enabled_ = true;
   int level_;
   void (*onLine_)() = nullptr;

private:
   mutable std::mutex mutex_;
   std::vector<std::string> lines_;
};

class DefaultLoggerScope {
public:
   explicit DefaultLoggerScope(int level) : logger_(new CaptureLogger(level))
   {
      /* The source is a plain function without captures, so it finds the logger through the static
         pointer, which must be set first. Only one scope may therefore live at a time. */
      Current() = logger_;
      ObjectLog_SetDefaultLoggerSource([] { return RCPtr<Logger>(Current()); });
      GlobalLogLevel.store(level);
   }
   ~DefaultLoggerScope()
   {
      /* The reverse order of the constructor: the source goes before Current() is emptied, so it
         never hands out a null logger. */
      GlobalLogLevel.store(0);
      ObjectLog_SetDefaultLoggerSource(nullptr);
      Current().Reset();
   }
   CaptureLogger &operator*() const { return *logger_; }
   CaptureLogger *operator->() const { return logger_.Get(); }
   RCPtr<Logger> Get() const { return RCPtr<Logger>(logger_.Get()); }

private:
   static RCPtr<CaptureLogger> &Current()
   {
      static RCPtr<CaptureLogger> current;
      return current;
   }
   RCPtr<CaptureLogger> logger_;
};

#endif
