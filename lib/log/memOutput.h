/*
 * An output that keeps what it is given in memory, for tests and for code
 * that wants to look at its own log lines. Each write is kept as one entry:
 * its record and its text, and the full line with every prefix option on.
 */
#ifndef QV_LOG_MEMOUTPUT_H
#define QV_LOG_MEMOUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include "log/log.h"

/* type must be one of the LOG_OUTPUT_TYPE_ kinds. Freed by the facility or Log_FreeOutput. */
LogOutput *MemOutput_Create(uint32_t type, const char *name, int32_t level, bool wholeMessages);
/* Called inside every write, under logLock, after the entry is kept. */
void MemOutput_SetWriteHook(LogOutput *output, void (*hook)(LogOutput *output, const char *text, void *data),
                            void *data);

/* Readers may run while other threads log. */
size_t MemOutput_Count(LogOutput *output);
/* A copy of the entry's text (caller frees), or null past the end. */
char *MemOutput_Text(LogOutput *output, size_t index);
/* A copy of the entry's prefix and text (caller frees), or null past the end. */
char *MemOutput_Line(LogOutput *output, size_t index);
bool MemOutput_Record(LogOutput *output, size_t index, LogMessageRecord *record);

#endif
