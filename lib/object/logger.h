/*
 * Logger: the object logger as the log front end (objectLog.h) and function
 * tracing see it. The logger module implements it and registers the default
 * logger's source with ObjectLog_SetDefaultLoggerSource.
 */
#ifndef QV_OBJECT_LOGGER_H
#define QV_OBJECT_LOGGER_H

#include <stdarg.h>

#include "object/rcObject.h"

class Logger : public RCObject {
public:
   /* Whether the logger is enabled and its level admits level; read without a lock. */
   virtual bool IsOn(int level) const = 0;
   /*
    * Writes one line through the logger's writers. Called with the log mutex
    * held and after the re-entry test; the implementation takes neither.
    */
   virtual void LogV(const char *function, int level, const char *format, va_list args) = 0;
};

#endif
