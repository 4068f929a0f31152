/*
 * The log facility of the procedural code. A message has a level (0 "audit"
 * to 23 "debug15") and optionally a module; the facility formats it once,
 * masks every case of the tag "tsy", sends it to standard error and/or the
 * registered outputs by the module's (else the default) levels, and hands it
 * to each output with a record of its metadata.
 *
 * Lines logged before the first output exists, or from inside an output, wait
 * in a 64 KiB ring and are written, oldest first, by the next top-level call.
 * All threads may log; outputs are called under "logLock". Every emitting
 * call leaves errno as it found it.
 */
#ifndef QV_LOG_LOG_H
#define QV_LOG_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

#define LOG_LEVEL_COUNT 24
#define LOG_MODULE_COUNT 314
/* Routing value: module number × 32 + level. */
#define LOG_ROUTE(module, level) ((uint32_t)(module) * 32u + (uint32_t)(level))

enum LogLevel {
   LOG_AUDIT = 0,
   LOG_PANIC = 1,
   LOG_ERROR = 2,
   LOG_WARNING = 3,
   LOG_NOTICE = 4,
   LOG_INFO = 5,
   LOG_VERBOSE = 6,
   LOG_TRIVIA = 7,
   LOG_DEBUG = 8,
};

/* Output kinds; only these take part in registration. */
#define LOG_OUTPUT_TYPE_FILE 0x12345u
#define LOG_OUTPUT_TYPE_2    0x23456u
#define LOG_OUTPUT_TYPE_3    0x34567u
#define LOG_OUTPUT_TYPE_4    0x45678u
#define LOG_OUTPUT_TYPE_5    0x56789u

#define LOG_MAX_OUTPUTS 10

/* Sizes of the formatting buffers. */
#define LOG_SMALL_BUFFER_SIZE 319
#define LOG_LARGE_BUFFER_SIZE 32768
#define LOG_RING_SIZE 65536

#define LOG_THREAD_NAME_SIZE 32
#define LOG_OPID_SIZE 33

typedef struct LogLevelEntry {
   const char *name;
   const char *designator;
   int32_t level;
} LogLevelEntry;

typedef struct LogLevels {
   int32_t fileLevel;
   int32_t stderrLevel;
} LogLevels;

typedef struct LogTimeStamp {
   char dateTime[40];
   char msecs[8];
   char zone[2];
} LogTimeStamp;

/* What every output write receives beside the text. */
typedef struct LogMessageRecord {
   LogLevels levels;               // the levels that admitted the message
   const LogLevelEntry *entry;     // level 24 to 31 shows as level 5
   bool continuation;              // second and later lines of a message written line by line
   char threadName[LOG_THREAD_NAME_SIZE];
   char opId[LOG_OPID_SIZE];
   LogTimeStamp timeStamp;
   bool admittedByModule;          // the module's levels override an output's own threshold
   int32_t level;                  // the message's level number, 0 to 31
} LogMessageRecord;

typedef struct LogFacility LogFacility;
typedef struct LogOutput LogOutput;

struct LogOutput {
   uint32_t header;
   uint32_t type;
   bool wholeMessages;   // false: the output gets a multi-line message line by line
   const char *name;     // outputs of one type differ in it
   LogFacility *facility;
   int32_t level;        // highest level written; negative writes nothing
   int32_t stderrLevel;
   void (*write)(LogOutput *output, const LogMessageRecord *record, size_t length, const char *text);
   /* Called with (output, null, false) on add, (new, old, keepFile) on replace; false refuses. */
   bool (*attach)(LogOutput *output, LogOutput *old, bool keepFile);
   void (*free)(LogOutput *output);
   void (*flush)(LogOutput *output);
};

void Log_Emit(uint32_t routing, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
void Log_EmitV(uint32_t routing, const char *fmt, va_list args);
void Log_Info(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
void Log_Warning(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);

/*
 * Add 1 to *counter and log (at level 5, or 3) only when the new count passes
 * the throttle: every count below 100, then ever fewer.
 */
void Log_InfoThrottled(uint32_t *counter, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
void Log_WarningThrottled(uint32_t *counter, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);

bool Log_AddOutput(LogOutput *output);
/* Replaces (or, with newOutput null, removes) a registered output; the old one is freed. */
bool Log_ReplaceOutput(LogOutput *oldOutput, LogOutput *newOutput, bool keepFile);
/* Frees an output that is not registered; a registered one is refused. */
bool Log_FreeOutput(LogOutput *output);
void Log_DetachAll(void);
void Log_FlushOutputs(void);
int32_t Log_SetOutputLevel(LogOutput *output, int32_t level);
bool Log_HasOutputs(void);
/* Calls visit for each registered output in order, under logLock, until it answers true. */
void Log_ForEachOutput(bool (*visit)(LogOutput *output, void *data), void *data);
bool Log_IsLevelEnabled(uint32_t routing);

int32_t Log_ModuleNumber(const char *moduleName);
const char *Log_ModuleName(int32_t module);
int32_t Log_GetModuleLevel(int32_t module);
int32_t Log_GetModuleStderrLevel(int32_t module);
int32_t Log_SetModuleLevel(int32_t module, int32_t level);
int32_t Log_SetModuleStderrLevel(int32_t module, int32_t level);

typedef bool (*LogOpIdHook)(size_t size, char *buffer);
void Log_SetOpIdHook(LogOpIdHook hook);
void Log_DisableLocking(bool disable);
void Log_SetProductInfo(const char *appName, const char *version, const char *build, const char *option);
void Log_GetProductInfo(const char **appName, const char **version, const char **build, const char **option);
const LogLevelEntry *Log_LevelByName(const char *name);
const LogLevelEntry *Log_LevelEntry(int32_t level);

/*
 * The prefix of one log line into buffer (NUL-terminated): time stamp, level
 * designator ("%s(%02d)%s " with "+" on continuation lines), thread name and
 * operation id ("-" when empty), each when its option is on.
 */
void Log_FormatLinePrefix(bool timeStamps, bool msecs, bool designator, bool threadName, bool opId,
                          const LogMessageRecord *record, char *buffer, size_t size);
/* A fresh UTC time stamp "YYYY-MM-DDTHH:MM:SS[.mmm]Z". */
void Log_TimeStampText(bool withMsecs, char *buffer, size_t size);

/* Message rings: 16-bit length, record, text per message; the oldest are evicted. */
typedef struct LogRing LogRing;
LogRing *LogRing_Create(size_t size);
void LogRing_Free(LogRing *ring);
void LogRing_Reset(LogRing *ring);
void LogRing_Append(LogRing *ring, const LogMessageRecord *record, size_t length, const char *text);
/* Takes the oldest message; text needs room for LOG_LARGE_BUFFER_SIZE bytes. False when empty. */
bool LogRing_Take(LogRing *ring, LogMessageRecord *record, char *text, size_t *length);

#endif
