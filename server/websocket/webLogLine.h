/*
 * Log lines of the web servers: one info-level line per event, built with the
 * log facility's line builder. A method's line starts with the thread id, the
 * method name and the object ("[0x%08X][%s] this = 0x%p "); a plain
 * function's line with the thread id alone ("[0x%08X] = ").
 */
#ifndef QV_SERVER_WEBSOCKET_WEBLOGLINE_H
#define QV_SERVER_WEBSOCKET_WEBLOGLINE_H

#include "log/log.h"

void WebLog_Method(const char *method, const void *self, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
void WebLog_Plain(const char *format, ...) QV_PRINTF_FORMAT(1, 2);

#endif
