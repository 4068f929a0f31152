/* The HTTP server, its connections, requests and responses behind httpServer.h. */
#ifndef QV_SERVER_HTTP_HTTPSERVERIMPL_H
#define QV_SERVER_HTTP_HTTPSERVERIMPL_H

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "object/rtThread.h"
#include "server/http/httpServer.h"
#include "server/websocket/webListen.h"

struct AsyncSocket;

/* Everything buffered on a connection after a receive: one request head at most. */
#define HTTP_MAX_BUFFERED 2047
#define HTTP_READ_SIZE 1024
#define HTTP_SWEEP_MICROS 500000
/* How long a refused connection may wait for the answers it queued before it: the same bound as a WebSocket close. */
#define HTTP_CLOSE_DRAIN_LIMIT WEB_CLOSE_DRAIN_LIMIT

class HttpServerImpl;

class HttpRequestImpl : public HttpRequest {
public:
   const std::string &GetPath() override { return path; }
   const std::string &GetFullPath() override { return fullPath; }
   const std::string &GetMethod() override { return method; }
   const std::string &GetQueryString() override { return queryString; }
   const std::map<std::string, std::string> &GetHeaders() override { return headers; }
   bool GetHeader(const std::string &name, std::string &value) override;
   /* One line of the head, without its "\r\n"; false refuses the request. */
   bool ParseLine(const std::string &line);

   /* Set by the first line that is not empty: every later one is a header line. */
   bool requestLineParsed = false;
   std::string method;
   std::string path;
   std::string fullPath;
   std::string queryString;
   std::map<std::string, std::string> headers;
};

class HttpResponseImpl : public HttpResponse {
public:
   HttpResponseImpl(HttpServerImpl *server, uint32_t socketId) : socketId_(socketId), server_(server) {}
   void SetStatus(int status) override { status_ = status; }
   int GetStatus() override { return status_; }
   void SendErrorPage(int status, const char *reason) override;
   void SetHeader(const std::string &name, const std::string &value) override;
   void SendResponse() override;
   bool SendBody(const std::string &body) override;
   bool SendBody(const char *data, int length) override;
   /* Sends a head that SendResponse left waiting for its body; the server calls it once the callback is done. */
   void FlushHead();

private:
   uint32_t socketId_;
   HttpServerImpl *server_;
   int status_ = 0;
   std::string reasonText_ = "OK";
   std::map<std::string, std::string> headers_;
   /*
    * The head of SendResponse waits here for the first SendBody, so that the
    * two leave in one write: a small answer takes one TLS record and one
    * system call, not two.
    */
   std::string heldHead_;
};

class HttpConnection {
public:
   HttpConnection(uint32_t socketId, AsyncSocket *socket, HttpServerImpl *server);
   virtual ~HttpConnection();

   /* The error handler, the socket's low-latency send and the first read. */
   bool Start();
   bool IssueRead();
   /*
    * Sends a copy of the bytes: written at once as far as the socket takes
    * them, the rest on the poll loop; a failed write reaches the error
    * handler on the poll loop, never from inside this call.
    */
   bool WriteData(const char *data, int length);
   /*
    * Both pieces (each at least one byte, together at most INT_MAX) in one
    * copy and one send, as if written one after the other; its completion
    * counts as the send of each piece. False as WriteData.
    */
   bool WriteGathered(const char *first, int firstLength, const char *second, int secondLength);
   bool OnAsyncSocketDataReceived(const char *buffer, int length, AsyncSocket *socket);
   void OnAsyncSocketDataSent(void *buffer);
   void OnAsyncSocketError(int error);
   bool Close();
   /* Closes at a later turn of the poll loop, once: after what is queued has been sent (CloseAfterSends). */
   bool CloseDeferred();
   /* Closes now: cancels the socket's callbacks (queued sends included) and closes it. */
   bool CloseSocket();
   uint32_t GetSocketId() const { return socketId_; }
   AsyncSocket *Socket() const { return socket_; }
   size_t PendingBytes() const { return pending_.size(); }

private:
   static void OnError(int error, AsyncSocket *socket, void *conn);
   static void OnRead(void *buf, int len, AsyncSocket *socket, void *conn);
   static void OnSent(void *buf, int len, AsyncSocket *socket, void *copy);
   static void OnCloseDrainExpired(void *conn);
   /* Closes as CloseDeferred does, and reads no more. */
   bool Refuse();
   /*
    * A close cancels whatever the socket still has queued, so a deferred
    * close waits until the answers already queued have been sent whole,
    * without blocking the poll loop, or until HTTP_CLOSE_DRAIN_LIMIT has
    * passed.
    */
   void CloseAfterSends();
   void OnSendDone();
   void CancelCloseBound();
   bool Send(const char *first, int firstLength, const char *second, int secondLength, int pieces);

   HttpServerImpl *server_;
   uint32_t socketId_;
   AsyncSocket *socket_;
   bool closing_ = false;
   uint32_t sendsInFlight_ = 0;  // handed to the socket, not yet written whole
   bool closeWaitsForSends_ = false;
   bool closeBoundArmed_ = false;  // OnCloseDrainExpired is registered
   std::vector<char> readBuffer_;
   std::string pending_;
   uint64_t pendingCount_ = 0;
};

class HttpServerImpl : public HttpServer, private LoopbackListener {
public:
   HttpServerImpl(const std::string &host, uint16_t port, bool ownPollThread, SSL_CTX *tlsContext);
   ~HttpServerImpl() override;

   bool StopServer() override;
   uint16_t GetPort() override { return port_; }
   int Subscribe(const std::set<std::string> &paths, HttpRequestCallback callback, void *userData) override;
   void ClearCallback() override;
   HttpConnection *FindConnection(uint32_t sockId) override;

   bool StartServer();
   void OnAccept(AsyncSocket *socket);
   void RemoveConnection(uint32_t socketId);
   void RemoveConnection(AsyncSocket *socket);
   void QueueClose(uint32_t socketId);
   bool CloseConnection(AsyncSocket *socket, bool immediately);
   /* Dispatches one request to the callback or the 404 page, then destroys both objects. Always true. */
   bool OnConnectionProcessed(HttpRequestImpl *request, HttpResponseImpl *response);

   size_t ConnectionCount() const { return connections_.size(); }
   size_t PendingTlsCount() const { return pendingTls_.Count(); }

private:
   struct DeferredClose {
      int kind;  // 1: close
      uint32_t socketId;
   };

   static bool HttpPollThreadMain(void *server, RtThread *thread);
   static void ProcessDeferredCloses(void *server);
   static void Sweep(void *server);
   void OnSocketAccepted(AsyncSocket *socket) override { OnAccept(socket); }

   RtThread pollThread_;
   bool stopPolling_ = false;
   bool ownPollThread_;
   std::deque<DeferredClose> deferredCloses_;
   bool deferredRegistered_ = false;
   bool sweepRegistered_ = false;
   std::set<std::string> subscribedPaths_;
   HttpRequestCallback callback_ = nullptr;
   void *userData_ = nullptr;
   std::map<uint32_t, HttpConnection *> connections_;
};

#endif
