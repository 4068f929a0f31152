/*
 * Defines the shared log switch word, with all switches off.
 */
#include "server/websocket/traceLogFlags.h"

uint32_t TraceLogFlags = 0;
