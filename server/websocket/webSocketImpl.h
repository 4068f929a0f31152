/*
 * The WebSocket server and server-side connection behind webSocket.h, for the
 * modules of this folder (server, connection I/O, handshake, framing) and
 * their tests.
 */
#ifndef QV_SERVER_WEBSOCKET_WEBSOCKETIMPL_H
#define QV_SERVER_WEBSOCKET_WEBSOCKETIMPL_H

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "object/rtThread.h"
#include "server/websocket/webListen.h"
#include "server/websocket/webSocket.h"
#include "server/websocket/webSocketFrame.h"

struct AsyncSocket;

typedef std::chrono::steady_clock WebSocketClock;

/* An upgrade not done in this time is closed (as is a TLS accept, WEB_TLS_ACCEPT_LIMIT). */
#define WEBSOCKET_HANDSHAKE_LIMIT std::chrono::seconds(10)
/* A closing connection waits this long at most for its queued frames to be sent. */
#define WEBSOCKET_CLOSE_DRAIN_LIMIT WEB_CLOSE_DRAIN_LIMIT
/* A connection's buffers: the handshake (the whole head of a request or answer) and frame reads. */
#define WEBSOCKET_HANDSHAKE_BUFFER_SIZE 8192
#define WEBSOCKET_READ_BUFFER_SIZE 16384
/*
 * The bytes a connection may leave unsent. At the pause bound it stops
 * reading frames until its queue has drained to the resume bound, so a peer
 * that sends without reading the answers (pongs, replies) holds no more than
 * that; frames queued from elsewhere (the service's replies) are not held
 * back, and past the close bound the connection is closed instead.
 */
#define WEBSOCKET_UNSENT_PAUSE_BYTES (1u << 20)
#define WEBSOCKET_UNSENT_RESUME_BYTES (WEBSOCKET_UNSENT_PAUSE_BYTES / 2)
#define WEBSOCKET_MAX_UNSENT_BYTES (64ull << 20)
/* How often the server looks for stalled handshakes and closes. */
#define WEBSOCKET_SWEEP_MICROS 250000

struct DeferredClose {
   int kind;  // 1: close
   uint64_t socketId;
   uint64_t reason;
};

class WebSocketServerImpl;

class WebSocketConnImpl : public WebSocketConn {
public:
   WebSocketConnImpl(uint32_t sockId, AsyncSocket *socket, WebSocketServerImpl *server);
   /* The client side: socket id 0xFFFFFFFF, no socket, no server. */
   WebSocketConnImpl();
   ~WebSocketConnImpl() override;

   bool Connect(const std::string &host, uint16_t port, Tt800State *maskGenerator) override;
   uint32_t GetSocketId() override { return socketId_; }
   bool Close() override;
   void *GetUserData() override { return userData_; }
   void SetUserData(void *data) override { userData_ = data; }
   bool SendText(const std::string &text) override;
   bool SendText(const char *data, int length) override;
   bool SendBinary(const char *data, int length) override;
   bool SendBinaryFragment(int kind, const char *data, int length) override;
   bool SendPing() override;
   bool SendFrame(char *frame, int length) override;
   void SetCallbacks(void *user, WebSocketTextCallback text, WebSocketBinaryCallback binary,
                     WebSocketCloseCallback close, WebSocketHeaderCheckCallback headerCheck,
                     WebSocketConnectedCallback connected) override;
   void ClearCallbacks() override;
   bool IsSocketValid() override { return true; }
   bool IsFromSameSession() override;
   bool SendPong() override;
   bool SendClose() override;
   bool IssueRead() override;
   bool Start() override;
   bool IssueReadAfterHandshake() override;
   bool OnAsyncSocketDataReceived(void *buffer, int size, AsyncSocket *socket) override;

   /* Closes at once (deleting the connection on the server side) with the reason. */
   void Abort(int reason);
   /* Cancels the socket's callbacks, closes it, forgets it and clears the frames. */
   bool Disconnect();
   bool SendWebSocket(int opcode, const char *data, int length, bool fin);
   bool AsyncSend(char *frame, uint32_t length);

   /* Handshake (server side). */
   bool OnHandshake(const char *data, int size, AsyncSocket *socket);
   /* The owner's verdict on the request headers: true without a header-check callback. */
   bool CheckHeaders(WebSocketHeaders *headers);

   /* Handshake (client side). */
   void StartClientHttpHandshake(AsyncSocket *socket);
   void OnHttpClientReceiveHandshake(const char *data, int size, AsyncSocket *socket);
   bool IsClient() const { return client_; }
   /* The Sec-WebSocket-Accept value the answer must carry (set with the key of the request). */
   const std::string &ExpectedAccept() const { return expectedAccept_; }
   void SetExpectedAccept(const std::string &accept) { expectedAccept_ = accept; }

   /* Framing. */
   /* Copies bytes into the read buffer (at most its size) and runs the frame loop, as a completed read does. */
   bool ReceiveBytes(const char *data, uint32_t size);
   bool ParseFrame(WebSocketFrame *frame);
   WebSocketFrame *DeliverFrame(WebSocketFrame *frame);
   WebSocketFrame *DeliverFragment(WebSocketFrame *frame);
   void FireCallback(int kind, const char *data, uint32_t length);
   void ClearFrames();

   /* Server bookkeeping. */
   AsyncSocket *Socket() const { return socket_; }
   bool IsUpgraded() const { return upgraded_; }
   WebSocketClock::time_point CreatedAt() const { return createdAt_; }
   /* True when a close waits for queued frames and its bound has passed. */
   bool CloseDrainExpired(WebSocketClock::time_point now) const;
   int PendingCloseReason() const { return closeReason_; }
   /* The close callback, once. */
   void NotifyClosed(int reason);
   /* Called by the server before it cancels the socket: send completions then only free their buffers. */
   void BeginTeardown() { tearingDown_ = true; }
   /* The bytes of frames handed to the socket and not yet written whole. */
   uint64_t UnsentBytes() const { return unsentBytes_; }
   bool ReadPaused() const { return readPaused_; }
   /* How often reading has paused for unsent bytes: a pause may end within one poll pass. */
   uint32_t ReadPauses() const { return readPauses_; }
   void ForgetSocket() { socket_ = nullptr; }
   /* The listener let the peer in after finding it is our own user's. */
   void MarkPeerIsOurUser() { sameSession_ = 1; }

protected:
   /* Takes the socket and its id, and aborts with reason 1 on any error it reports. */
   bool AdoptSocket(AsyncSocket *socket);
   bool ReadingStopped() const { return readingStopped_; }

   static void OnError(int error, AsyncSocket *socket, void *conn);
   static void OnHandshakeRead(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnHandshakeSent(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnFrameRead(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnFrameSent(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnClientConnected(AsyncSocket *socket, void *conn);
   static void OnClientRequestSent(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnClientAnswerRead(void *buf, int len, AsyncSocket *socket, void *conn);

   bool StartClient();
   void StopReading();
   void PauseReading();
   void ResumeReading();
   void CloseUnread();
   /* Closes with the reason once every queued frame has been sent, or after the drain bound. */
   void CloseAfterSends(int reason);
   void QueueClose();
   WebSocketFrame *DeliverBinaryPiece(WebSocketFrame *frame);
   uint32_t MessageKind(const WebSocketFrame *frame) const;
   bool AcceptLength(WebSocketFrame *frame, uint64_t length);
   /* Appends a fragment of the message in progress and counts its bytes. */
   void SaveFragment(WebSocketFrame *frame);

   WebSocketServerImpl *server_;
   uint32_t socketId_;
   void *userData_ = nullptr;
   AsyncSocket *socket_;
   bool closing_ = false;
   std::vector<char> handshakeBuffer_;
   std::vector<char> readBuffer_;
   uint32_t readSize_ = 0;
   uint32_t readIndex_ = 0;
   WebSocketFrame *frame_ = nullptr;
   std::vector<WebSocketFrame *> fragments_;
   uint64_t savedBytes_ = 0;  // the payload bytes of fragments_, kept as they are saved
   void *callbackUser_ = nullptr;
   WebSocketTextCallback textCallback_ = nullptr;
   WebSocketBinaryCallback binaryCallback_ = nullptr;
   WebSocketCloseCallback closeCallback_ = nullptr;
   WebSocketHeaderCheckCallback headerCheckCallback_ = nullptr;
   WebSocketConnectedCallback connectedCallback_ = nullptr;
   Tt800State *maskGenerator_ = nullptr;  // null on the server side: server frames are unmasked
   bool client_ = false;
   std::string host_;
   uint16_t port_ = 0;
   std::string expectedAccept_;
   int clientRequestLength_ = 0;

   WebSocketClock::time_point createdAt_;
   bool upgraded_ = false;
   int handshakeAnswerLength_ = 0;
   uint32_t sendsInFlight_ = 0;
   uint64_t unsentBytes_ = 0;
   bool readPaused_ = false;
   uint32_t readPauses_ = 0;
   bool unreadClosing_ = false;
   bool tearingDown_ = false;
   bool closeNotified_ = false;
   bool readingStopped_ = false;
   bool closeWaitsForSends_ = false;
   bool closeQueued_ = false;
   int closeReason_ = WEBSOCKET_CLOSE_LOCAL;
   WebSocketClock::time_point closeDeadline_;
   int sameSession_ = -1;  // -1 not yet asked
};

class WebSocketServerImpl : public WebSocketServer, private LoopbackListener {
public:
   WebSocketServerImpl(const std::string &host, uint16_t port, bool ownPollThread, SSL_CTX *tlsContext);
   ~WebSocketServerImpl() override;

   bool StopServer() override;
   uint16_t GetPort() override { return port_; }
   WebSocketConn *FindConnection(uint32_t sockId) override;
   void SetAcceptCallback(WebSocketAcceptCallback callback, void *user) override;
   void ClearConnectionCallbacks() override;
   bool StartServer() override;
   bool IsNamedPipe() override { return false; }

   /* Closes the connection now (sync) or at the next turn of the poll loop. Always true. */
   bool CloseSocket(uint32_t sockId, int reason, bool sync);
   bool CloseSocketOf(AsyncSocket *socket, int reason, bool sync);
   WebSocketConnImpl *FindConnectionBySocket(AsyncSocket *socket);
   bool OnAccept(AsyncSocket *socket);
   WebSocketConnImpl *CreateConnection(AsyncSocket *socket, uint32_t sockId);

   size_t ConnectionCount() const { return connections_.size(); }
   size_t PendingTlsCount() const { return pendingTls_.Count(); }

protected:
   /* Starts the own poll thread when the server has one and it is not running; false, logged, when it fails. */
   bool StartOwnPollThread();
   const std::string &Host() const { return host_; }

private:
   static bool PollThreadMain(void *server, RtThread *thread);
   static void ProcessDeferredCloses(void *server);
   static void Sweep(void *server);

   void CloseStalled();
   void OnSocketAccepted(AsyncSocket *socket) override { OnAccept(socket); }

   std::map<uint32_t, WebSocketConnImpl *> connections_;
   RtThread pollThread_;
   std::deque<DeferredClose *> deferredCloses_;
   bool deferredRegistered_ = false;
   bool sweepRegistered_ = false;
   bool exitPolling_ = false;
   bool ownPollThread_;
   WebSocketAcceptCallback acceptCallback_ = nullptr;
   void *acceptUser_ = nullptr;
};

/* Splits the request into method, target and headers and checks it; false refuses the upgrade. */
bool ParseHttpWebSocketRequestHeader(WebSocketConnImpl *conn, const char *text, size_t size, std::string &method,
                                     std::string &target, WebSocketHeaders &headers);
/* The Sec-WebSocket-Accept value of a key; empty for an empty key. */
std::string ComputeWebSocketAccept(const std::string &key);

/*
 * Splits an HTTP head line by line at line feeds: the first line, then the
 * header lines (split at the first ':', both sides trimmed, both non-empty,
 * the last value of a name wins).
 */
void SplitHttpHead(const std::string &head, std::string &firstLine, WebSocketHeaders &headers);
/* Checks a server's answer to the client's upgrade request; false (logged) refuses it. */
bool ParseHttpWebSocketResponseHeader(WebSocketConnImpl *conn, const char *data, uint32_t size);

/*
 * The named-pipe variants. Named pipes are not supported: the server never
 * listens and a client never connects, but a connection given a socket runs
 * its handshake on what it reads, buffering the answer's head over several
 * reads on the client side.
 */
class WebSocketNamedPipeServerImpl : public WebSocketServerImpl {
public:
   WebSocketNamedPipeServerImpl(const std::string &name, bool ownPollThread);
   bool StartServer() override;
   bool IsNamedPipe() override { return true; }
};

class WebSocketNamedPipeConnImpl : public WebSocketConnImpl {
public:
   /* A server-side connection of the pipe's server. */
   WebSocketNamedPipeConnImpl(uint32_t sockId, AsyncSocket *socket, WebSocketServerImpl *server,
                              const std::string &pipeName);
   /* A client-side connection to the pipe. */
   explicit WebSocketNamedPipeConnImpl(const std::string &pipeName);
   ~WebSocketNamedPipeConnImpl() override;

   bool IsSocketValid() override;
   bool IssueRead() override;
   bool Start() override;
   bool IssueReadAfterHandshake() override { return true; }
   bool OnAsyncSocketDataReceived(void *buffer, int size, AsyncSocket *socket) override;

   /*
    * Gives a client-side connection its socket (the pipe's stream) and the
    * generator its frames are masked with; the caller then calls IssueRead.
    */
   bool AttachSocket(AsyncSocket *socket, Tt800State *maskGenerator)
   {
      maskGenerator_ = maskGenerator;
      return AdoptSocket(socket);
   }
   const std::string &PipeName() const { return pipeName_; }

private:
   static void OnPipeRead(void *buf, int len, AsyncSocket *socket, void *conn);
   bool ClientHandshake(const char *data, uint32_t size);
   void LogReceived(const char *data, uint32_t size);

   std::string pipeName_;
   bool serverSide_;
   bool handshakeDone_ = false;
   uint32_t buffered_ = 0;
};

#endif
