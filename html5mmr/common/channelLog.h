/*
 * The client channel's log lines: each is one line of the system log facility
 * at info level, with the prefix that tells where it comes from. Lines of an
 * operation on an object carry "[0x%08X][%s] this = 0x%p " (the caller's
 * thread id, the operation, the object); lines without an object carry
 * "[0x%08X] = ".
 */
#ifndef QV_HTML5MMR_COMMON_CHANNELLOG_H
#define QV_HTML5MMR_COMMON_CHANNELLOG_H

#include "misc/panicRoutine.h"

void ChannelLog_Object(const char *operation, const void *self, const char *format, ...)
   QV_PRINTF_FORMAT(3, 4);
void ChannelLog_Plain(const char *format, ...) QV_PRINTF_FORMAT(1, 2);

/* A table entry that the protocol service library left empty: "%s not
 * initialized\n" with the entry's name. */
void ChannelLog_NotInitialized(const char *entry);

#endif
