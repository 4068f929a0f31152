/*
 * The service's word of log switches. It is settled once at start-up (the
 * service core sets it from its configuration) and only read afterwards, so
 * readers take no lock. Bit 0 turns on the WebSocket frame trace.
 */
#ifndef QV_SERVER_WEBSOCKET_TRACELOGFLAGS_H
#define QV_SERVER_WEBSOCKET_TRACELOGFLAGS_H

#include <cstdint>

extern uint32_t TraceLogFlags;

#endif
