/*
 * Whole buffers over a stream socket: the calls that a short send or recv
 * (a signal, a full socket buffer, a record cut into pieces) would leave
 * half done are repeated until all of it has passed, and a wait that a
 * signal cuts short (a fuzzer's timer, say) goes on for what is left of it.
 */
#ifndef QV_TESTS_SUPPORT_SOCKETIO_H
#define QV_TESTS_SUPPORT_SOCKETIO_H

#include <stddef.h>

/* Sends all size bytes (no SIGPIPE); false once the peer is gone or the socket fails. */
bool SendFully(int fd, const void *data, size_t size);

/* Receives exactly size bytes; false at the end of the stream or on a failure before all arrived. */
bool RecvFully(int fd, void *into, size_t size);

/* The next connection on a listening socket, within waitMs; -1 where none came or accept failed. */
int AcceptWithin(int listenFd, int waitMs);

#endif
