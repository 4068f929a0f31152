/*
 * The log file output: each process's own log file, plugged into the log
 * facility (log/log.h) as an output of kind LOG_OUTPUT_TYPE_FILE.
 *
 * Settings are read once, when the output is created, from a dictionary and
 * from a table of configuration accessors: for every key the accessor answer
 * for "<prefix>.<key>" beats the one for "<key>", which beats the
 * dictionary's value, which beats the built-in default.
 *
 * The file is opened by the facility's first attach, never through a symbolic
 * link, and is not inherited by child processes. A generated name in the safe
 * temporary directory is opened relative to that directory as it was checked,
 * so a swap of the directory's name (by whoever owns the folder above it)
 * cannot send the file elsewhere. It is rotated by size into
 * numbered old copies, a process that logs more than its byte rate is
 * throttled, and bytes a full disk swallowed are reported by the next line
 * that could be written. Every function of the output runs under the
 * facility's lock.
 */
#ifndef QV_LOG_FILEOUTPUT_H
#define QV_LOG_FILEOUTPUT_H

#include <stdint.h>

#include "file/fileIO.h"
#include "log/log.h"

typedef struct Dictionary Dictionary;

/* The word every log file name starts with. */
#define LOG_FILE_NAME_PREFIX "meridia"
/* The log folder of the system area (log.systemAreaTemp). */
#define LOG_FILE_SYSTEM_AREA "/var/log/quorvane"

#define LOG_FILE_DEFAULT_KEEP_OLD 3
#define LOG_FILE_MIN_ROTATE_SIZE 100000
#define LOG_FILE_DEFAULT_PERMISSIONS 0640
/* The bits log.permissions may keep: read and write, and no write for others. */
#define LOG_FILE_PERMITTED_MODE 0664
#define LOG_FILE_DEFAULT_THROTTLE_THRESHOLD 1000000
#define LOG_FILE_DEFAULT_THROTTLE_BPS 1000
/* Seconds between rate checks of the throttle, while writing and while throttled. */
#define LOG_FILE_THROTTLE_WINDOW_US 5000000
#define LOG_FILE_THROTTLED_WINDOW_US 60000000
#define LOG_FILE_RING_SIZE 65536
#define LOG_FILE_PREFIX_MAX 160
#define LOG_FILE_HEADER_LINE_SIZE 289
#define LOG_FILE_COPY_CHUNK 16384

/*
 * Where the log code asks the configuration: slot 0 (string getter, a new
 * text or null), slot 7 (32-bit integer getter) and slot 11 (boolean
 * getter). The other slots keep the shape of the table; nothing calls them.
 */
typedef struct LogConfigAccessors LogConfigAccessors;
struct LogConfigAccessors {
   uintptr_t reserved[2];
   char *(*getString)(const LogConfigAccessors *table, const char *def, const char *key);
   char *(*copyText1)(const LogConfigAccessors *table, const char *text);
   char *(*copyText2)(const LogConfigAccessors *table, const char *text);
   void (*unused3)(const LogConfigAccessors *table);
   void (*unused4)(const LogConfigAccessors *table);
   void (*unused5)(const LogConfigAccessors *table);
   char *(*copyText6)(const LogConfigAccessors *table, const char *text);
   int32_t (*getInt32)(const LogConfigAccessors *table, int32_t def, const char *key);
   void (*unused8)(const LogConfigAccessors *table);
   intptr_t (*identityPointer9)(const LogConfigAccessors *table, intptr_t value);
   void (*unused10)(const LogConfigAccessors *table);
   bool (*getBool)(const LogConfigAccessors *table, bool def, const char *key);
   int32_t (*identity12)(const LogConfigAccessors *table, int32_t value);
   int32_t (*identity13)(const LogConfigAccessors *table, int32_t value);
   void (*unused14)(const LogConfigAccessors *table);
   void (*unused15)(const LogConfigAccessors *table);
   void (*unused16)(const LogConfigAccessors *table);
   void (*unused17)(const LogConfigAccessors *table);
   void (*unused18)(const LogConfigAccessors *table);
   void (*unused19)(const LogConfigAccessors *table);
   bool (*isUnset)(const LogConfigAccessors *table, const char *key);
   int (*zero21)(const LogConfigAccessors *table);
   int (*zero22)(const LogConfigAccessors *table);
   int (*zero23)(const LogConfigAccessors *table);
   int (*zero24)(const LogConfigAccessors *table);
   int (*zero25)(const LogConfigAccessors *table);
};

/* The table backed by the process configuration (config/config.h). Static; never freed. */
const LogConfigAccessors *Log_DefaultConfigAccessors(void);

/*
 * Reads the settings, chooses the name and folder, optionally prunes the logs
 * that dead processes left (pruneOld), registers the output (which opens the
 * file) and applies the per-module filter keys. prefix, dictionary and
 * accessors may each be null. Null when any step fails; the caller then runs
 * without a log file.
 */
LogOutput *Log_CreateFileOutput(const char *prefix, Dictionary *dictionary, const LogConfigAccessors *accessors,
                                bool pruneOld);
/* The same with log.fileName set to fileName (no pruning). */
LogOutput *Log_CreateFileOutputAt(const char *prefix, const LogConfigAccessors *accessors, const char *fileName);

/* A new, unregistered file output with every setting read, or null. */
LogOutput *LogFileVariables(const char *prefix, const char *typeName, Dictionary *dictionary,
                            const LogConfigAccessors *accessors);

/*
 * Removes the oldest log files of processes that are gone so that keep-old of
 * them remain; only for an output whose name was generated. nameTest (null for
 * the default pattern) picks the entries of the output's folder that are log
 * files and gives their process id. True when at least one file was removed.
 */
typedef bool (*LogFileNameTest)(const char *entryName, void *data, int *pid);
bool LogFilePruneOld(LogOutput *output, LogFileNameTest nameTest, void *data);

/* The output's file path when it is a file output, else null. Owned by the output. */
const char *Log_GetFileOutputPath(LogOutput *output);
/*
 * True and a copy of the open file's record when it is a file output with an
 * open file. The output still owns the file: the copy is for reading, never
 * for closing.
 */
bool Log_GetFileOutputDescriptor(LogOutput *output, FileIODescriptor *file);

typedef struct LogFileOutputSettings {
   int32_t keepOld;
   int32_t rotateSize;
   int32_t throttleThreshold;
   int32_t throttleBytesPerSec;
   bool useTimeStamps;
   bool useMilliseconds;
   bool useThreadName;
   bool useLevelDesignator;
   bool useOpId;
   bool append;
   bool syncAfterWrite;
   bool fastRotation;
} LogFileOutputSettings;

bool Log_GetFileOutputSettings(LogOutput *output, LogFileOutputSettings *settings);

/* The path of the first registered log file output, or null. Valid while that output lives. */
const char *Log_GetFileName(void);

/*
 * Seams for tests. Folders: the system area and the folder that takes the
 * place of the safe temporary directory (null restores each default). Clock:
 * the monotonic microseconds the throttle reads (null restores the real one).
 */
void Log_SetFileOutputFolders(const char *systemArea, const char *tempArea);
void Log_SetFileOutputClock(uint64_t (*monotonicMicros)(void));

#endif
