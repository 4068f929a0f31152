/*
 * One browser connection of the web front: its context, made when the server
 * accepts the connection and freed when it closes, and the callbacks that the
 * connection calls with it. Poll thread only.
 */
#ifndef QV_HTML5MMR_SERVER_HTML5CONTEXT_H
#define QV_HTML5MMR_SERVER_HTML5CONTEXT_H

#include <stdint.h>

#include <string>

#include "server/websocket/webSocket.h"

class MediaHub;

struct HTML5Context {
   HTML5Context(uint32_t sockId, MediaHub *service, WebSocketConn *conn);
   /* Clears the connection's callbacks, so that none reaches a freed context. */
   virtual ~HTML5Context();

   uint32_t socketId;
   MediaHub *service;
   WebSocketConn *connection;
   bool firstFlag = false;
   bool clientScreens = false;
   std::string origin;
   std::string mainWindow;
};

bool OnAcceptWebSocketConnCb(WebSocketConn *conn, void *user);
void OnTextCb(int sockId, const char *data, int length, void *user);
void OnBinaryCb(int sockId, bool isLast, const char *data, int length, void *user);
void OnCloseCb(int sockId, int reason, void *user);
bool OnCheckHeaderCb(int sockId, WebSocketHeaders *headers, void *user);

/* The upgrade's "Origin" header (exact name), kept in the context, against the service's allowed origins. */
bool IsOriginAllowed(HTML5Context *context, uint32_t sockId, WebSocketHeaders *headers);

#endif
