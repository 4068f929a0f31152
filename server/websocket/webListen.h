/*
 * What the HTTP and WebSocket servers share about listening: a listener on
 * a loopback host only, that logs a failed accept and keeps listening, and
 * the TLS accepts under way with their start, so that stalled ones are
 * closed and none calls back after the server stops.
 */
#ifndef QV_SERVER_WEBSOCKET_WEBLISTEN_H
#define QV_SERVER_WEBSOCKET_WEBLISTEN_H

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>

#include "asyncsocket/asyncsocket.h"

/* A TLS accept not done in this time is closed. */
#define WEB_TLS_ACCEPT_LIMIT std::chrono::seconds(10)

/* The listener, or null (logged for the server self as its method "StartServer"). */
AsyncSocket *WebListen_OnLoopback(const std::string &host, uint16_t port, AsyncSocketConnectFn acceptFn,
                                  void *server);

class PendingTlsAccepts {
public:
   void Add(AsyncSocket *socket) { started_[socket] = std::chrono::steady_clock::now(); }
   void Remove(AsyncSocket *socket) { started_.erase(socket); }
   size_t Count() const { return started_.size(); }
   /* Cancels and closes those older than WEB_TLS_ACCEPT_LIMIT; their callbacks never run. */
   void CloseStalled(const void *server);
   /* Cancels and closes them all. */
   void CloseAll(const void *server);

private:
   std::map<AsyncSocket *, std::chrono::steady_clock::time_point> started_;
};

#endif
