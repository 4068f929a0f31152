/*
 * The WebSocket server and its connections, as their owner sees them.
 *
 * Contract:
 * - Everything runs on the one thread that runs the poll loop serving the
 *   server (the caller's, or the server's own "Websocket PollThread"): every
 *   callback, every deferred close, and every call the owner makes on a
 *   connection. Nothing here takes a lock.
 * - A connection pointer is good only until the connection is closed: keep its
 *   socket id and find the connection again with FindConnection.
 * - The servers listen on loopback addresses only.
 * - Close reasons given to the close callback: WEBSOCKET_CLOSE_LOCAL (0) a
 *   local close or a refused connection, WEBSOCKET_CLOSE_ERROR (1) a socket
 *   error or an unacceptable frame, WEBSOCKET_CLOSE_HANDSHAKE (2) a failed or
 *   stalled handshake, WEBSOCKET_CLOSE_PEER (3) a close frame from the peer.
 *   The close callback runs once per connection, and never after StopServer.
 */
#ifndef QV_SERVER_WEBSOCKET_WEBSOCKET_H
#define QV_SERVER_WEBSOCKET_WEBSOCKET_H

#include <stdint.h>

#include <map>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
struct Tt800State;

enum WebSocketCloseReason {
   WEBSOCKET_CLOSE_LOCAL = 0,
   WEBSOCKET_CLOSE_ERROR = 1,
   WEBSOCKET_CLOSE_HANDSHAKE = 2,
   WEBSOCKET_CLOSE_PEER = 3,
};

class WebSocketConn;

/* Request header names as received, each with its last value. */
typedef std::map<std::string, std::string> WebSocketHeaders;

/* A new connection, before its handshake; false refuses it. */
typedef bool (*WebSocketAcceptCallback)(WebSocketConn *conn, void *user);
/* During the handshake, after the built-in checks; false refuses the upgrade. The map lives for the call. */
typedef bool (*WebSocketHeaderCheckCallback)(int sockId, WebSocketHeaders *headers, void *user);
/* One whole text message; the data is lent for the call and is not NUL-terminated. */
typedef void (*WebSocketTextCallback)(int sockId, const char *data, int length, void *user);
/* Binary payload as it arrives; the end of a message comes as isLast with null data and length 0. */
typedef void (*WebSocketBinaryCallback)(int sockId, bool isLast, const char *data, int length, void *user);
typedef void (*WebSocketCloseCallback)(int sockId, int reason, void *user);
/* The client side's handshake is done. */
typedef void (*WebSocketConnectedCallback)(int sockId, void *user);

class WebSocketConn {
public:
   /*
    * Client side: connects to host and port (plain TCP), sends the upgrade
    * request and checks the answer; the connected callback tells when the
    * handshake is done, the close callback (reason 2) when it is refused.
    * Frames are masked with keys from maskGenerator, which must outlive the
    * connection (null is refused). False when the connect cannot start, the
    * connection has a socket already, or the host name does not fit the
    * request (WEBSOCKET_CLIENT_MAX_HOST). Blocks while the name is resolved.
    */
   virtual bool Connect(const std::string &host, uint16_t port, Tt800State *maskGenerator) = 0;
   virtual ~WebSocketConn() {}
   virtual uint32_t GetSocketId() = 0;
   /* Stops reading and closes once the frames already queued are sent (or after a bound); once. Always true. */
   virtual bool Close() = 0;
   virtual void *GetUserData() = 0;
   virtual void SetUserData(void *data) = 0;
   /* The sends answer false without a socket or when the socket layer refuses the frame. */
   virtual bool SendText(const std::string &text) = 0;
   virtual bool SendText(const char *data, int length) = 0;
   virtual bool SendBinary(const char *data, int length) = 0;
   /* kind 1 a middle fragment, 2 the last, anything else the first. */
   virtual bool SendBinaryFragment(int kind, const char *data, int length) = 0;
   virtual bool SendPing() = 0;
   /* Sends a frame built by the caller (malloc'ed); its ownership passes with the call, whatever the result. */
   virtual bool SendFrame(char *frame, int length) = 0;
   virtual void SetCallbacks(void *user, WebSocketTextCallback text, WebSocketBinaryCallback binary,
                             WebSocketCloseCallback close, WebSocketHeaderCheckCallback headerCheck,
                             WebSocketConnectedCallback connected) = 0;
   virtual void ClearCallbacks() = 0;
   virtual bool IsSocketValid() = 0;
   /* True only when the peer's socket is known to belong to our user. */
   virtual bool IsFromSameSession() = 0;
   virtual bool SendPong() = 0;
   virtual bool SendClose() = 0;
   virtual bool IssueRead() = 0;
   virtual bool Start() = 0;
   virtual bool IssueReadAfterHandshake() = 0;
   virtual bool OnAsyncSocketDataReceived(void *buffer, int size, struct AsyncSocket *socket) = 0;

   /*
    * A client-side connection, not yet connected (socket id 0xFFFFFFFF).
    * The caller owns it and deletes it outside its callbacks. On a client,
    * Close only marks the connection closing, and a close frame from the
    * server is answered and leaves it open: deleting it closes the socket.
    */
   static WebSocketConn *CreateClient();
   /* A named-pipe client; named pipes are not supported, so its Start (and Connect) fails. */
   static WebSocketConn *CreateNamedPipeClient(const std::string &pipeName);
};

/* The longest host name Connect takes: the upgrade request must fit in one 8192-byte buffer. */
#define WEBSOCKET_CLIENT_MAX_HOST 8000

/*
 * A masking-key generator for Connect, seeded wholly from the kernel's random
 * device so that keys cannot be foreseen; null when the device cannot be
 * read. Free it with free() once its connections are gone.
 */
Tt800State *CreateMaskKeyGenerator();

class WebSocketServer {
public:
   virtual ~WebSocketServer() {}
   /* Closes the listener, pending TLS accepts and every connection (without close callbacks). Always true. */
   virtual bool StopServer() = 0;
   virtual uint16_t GetPort() = 0;
   /* The connection of the socket id, or null (always null for 0xFFFFFFFF). */
   virtual WebSocketConn *FindConnection(uint32_t sockId) = 0;
   virtual void SetAcceptCallback(WebSocketAcceptCallback callback, void *user) = 0;
   virtual void ClearConnectionCallbacks() = 0;
   virtual bool StartServer() = 0;
   virtual bool IsNamedPipe() = 0;

   /*
    * A server listening on host (empty: "127.0.0.1"; it must be a loopback
    * host) and port (0: the system chooses; GetPort tells). With a TLS
    * context every connection is accepted over TLS. Never null: a failed
    * start shows in the port and the log, and StartServer may try the listen
    * again (a failure of the cause before is not logged again). The caller
    * deletes it.
    */
   static WebSocketServer *CreateAndStart(const std::string &host, uint16_t port, bool ownPollThread,
                                          SSL_CTX *tlsContext);
   /*
    * The named-pipe server of that name: null for an empty name. Named pipes
    * are not supported, so it never listens (its start fails, logged), but
    * with ownPollThread its poll thread runs until StopServer. The caller
    * deletes it.
    */
   static WebSocketServer *CreateServer(const std::string &name, bool ownPollThread);
};

#endif
