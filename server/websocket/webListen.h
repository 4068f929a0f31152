/*
 * What the HTTP and WebSocket servers share about listening: a listener on
 * a loopback host only, that logs a failed accept and keeps listening, may
 * let in only our own user's peers, and the TLS accepts under way with their
 * start, so that stalled ones are closed and none calls back after the
 * server stops. Lines that a peer can repeat at will (a refused peer, a
 * failed or stalled TLS accept) are counted (object/repeatedLogLine.h).
 */
#ifndef QV_SERVER_WEBSOCKET_WEBLISTEN_H
#define QV_SERVER_WEBSOCKET_WEBLISTEN_H

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>

#include "asyncsocket/asyncsocket.h"
#include "object/repeatedLogLine.h"

typedef struct ssl_ctx_st SSL_CTX;

/* A TLS accept not done in this time is closed. */
#define WEB_TLS_ACCEPT_LIMIT std::chrono::seconds(10)
/*
 * A closing connection waits this long at most for what it has queued to be
 * sent, so that a peer that does not read cannot hold it open.
 */
#define WEB_CLOSE_DRAIN_LIMIT std::chrono::seconds(2)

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
   RepeatedLogLine stalledLines_{"TLS accept not done in time"};
};

/* Whose peers a listener lets in. */
enum class WebPeers {
   ANY_LOCAL,  // any process of this machine
   OUR_USER,   // only sockets of our own user, checked at the TCP accept before any TLS work
};

/*
 * The listening half of both servers: a listener on a loopback host, a TLS
 * accept on each connection when there is a context, and the sockets whose
 * TLS accept is under way. A server derives from it and gets each
 * connection's socket, ready for its own use, in OnSocketAccepted.
 */
class LoopbackListener {
protected:
   LoopbackListener(const std::string &host, uint16_t port, SSL_CTX *tlsContext, WebPeers peers);
   virtual ~LoopbackListener() {}

   /*
    * Listens on host and port (0: the bound port replaces it); "localhost" on
    * ::1 and 127.0.0.1 at one port (AsyncSocket_ListenOnLoopbackPair). False,
    * logged, when it cannot; it may be called again then, and a failure of
    * the same cause as the one before is not logged again.
    */
   bool Listen();
   /* Closes the listener and every pending TLS socket; none of their callbacks runs after. */
   void StopListening();
   /* Closes the pending TLS sockets that stalled, and writes the counts of repeated lines that are due. */
   void CloseStalledTls();
   /* A new connection's socket (after a good TLS accept when there is a context); the server owns it. */
   virtual void OnSocketAccepted(AsyncSocket *socket) = 0;

   std::string host_;  // "127.0.0.1" for an empty host
   SSL_CTX *tlsContext_;
   uint16_t port_;
   AsyncSocket *listenSocket_ = nullptr;
   PendingTlsAccepts pendingTls_;

private:
   static void OnListenerAccept(AsyncSocket *socket, void *listener);
   static void OnListenerError(int error, AsyncSocket *socket, void *listener);
   static void OnTlsAccepted(bool ok, AsyncSocket *socket, void *listener);
   /* A socket ready for the server (after its TLS accept, when there is one). */
   void HandOver(AsyncSocket *socket);

   WebPeers peers_;
   int lastListenError_ = ASOCKERR_SUCCESS;  // of the last failed Listen; told once
   RepeatedLogLine refusedPeerLines_{"rejected due to different session"};
   RepeatedLogLine failedTlsLines_{"Fail to accept ssl connection"};
};

#endif
