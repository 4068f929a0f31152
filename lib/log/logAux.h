/*
 * Helpers on top of the log facility: a line builder for messages assembled
 * in pieces, hex dumps, timing and histogram lines.
 */
#ifndef QV_LOG_LOGAUX_H
#define QV_LOG_LOGAUX_H

#include <stddef.h>
#include <stdint.h>

#include "log/log.h"

typedef struct LogLine LogLine;

LogLine *LogLine_Create(void);
/* Appends formatted text; a failure ends the process. */
void LogLine_Append(LogLine *line, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* Logs the text as one message and frees the builder. */
void LogLine_Emit(LogLine *line, uint32_t routing);

/* Per 16 bytes one line "<prefix> <offset>: <hex groups><printable text>". */
void Log_HexDump(uint32_t routing, const char *prefix, const void *data, size_t length);
void Log_HexDumpInfo(const char *prefix, const void *data, size_t length);

/*
 * Stores the monotonic clock in microseconds in *stamp and, for n >= 1, logs
 * the time elapsed since the stamp's old value (divided by n when n > 1).
 */
void Log_Timing(uint64_t *stamp, int32_t n, const char *name);

/*
 * Counts value in bucket floor(log2 value) (cut to the last one); every
 * interval samples logs the buckets, four to a line, and starts again.
 */
void Log_Histogram(uint32_t value, uint32_t *buckets, uint32_t bucketCount, const char *name, uint32_t *samples,
                   uint32_t interval);

#endif
