/*
 * Accepts sockets and keeps one HttpConnection for each in connections_, keyed by socket id; the
 * server owns these objects and deletes them in RemoveConnection or StopServer. Received bytes
 * come in through OnRead, and answers go out through Send as heap copies that OnSent frees. A
 * connection that has to go while its own code may still be running is put in deferredCloses_ by
 * QueueClose and deleted from a later poll callback. The map, the queue and the flags have no
 * lock, so they belong to the thread that runs the poll loop.
 */
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "server/http/httpServerImpl.h"
#include "server/websocket/webLogLine.h"

HttpServer *
HttpServer::CreateAndStart(const std::string &host, uint16_t port, bool ownPollThread, SSL_CTX *tlsContext)
{
   HttpServerImpl *server = new HttpServerImpl(host, port, ownPollThread, tlsContext);
   if (server->StartServer()) {
      WebLog_Plain("HttpServer started on port = %d\n", server->GetPort());
   } else {
      WebLog_Plain("Failed to start server.\n");
   }
   return server;
}

HttpServerImpl::HttpServerImpl(const std::string &host, uint16_t port, bool ownPollThread, SSL_CTX *tlsContext)
   : LoopbackListener(host, port, tlsContext, WebPeers::ANY_LOCAL),
     pollThread_("Http PollThread"),
     ownPollThread_(ownPollThread)
{
}

HttpServerImpl::~HttpServerImpl()
{
   // Poll callbacks and connections hold plain pointers to this server, so they have to go before
   // its members do.
   StopServer();
}

bool
HttpServerImpl::HttpPollThreadMain(void *data, RtThread *)
{
   HttpServerImpl *server = static_cast<HttpServerImpl *>(data);
   __atomic_store_n(&server->stopPolling_, false, __ATOMIC_RELEASE);
   Poll_RunLoop(true, &server->stopPolling_, 0);
   return false;
}

bool
HttpServerImpl::StartServer()
{
   // A poll thread that already runs is kept, so a second call after a failed Listen() does not
   // start another.
   if (ownPollThread_ && !pollThread_.IsRunning() && !pollThread_.Start(HttpPollThreadMain, this, 100, false)) {
      WebLog_Method("StartServer", this, "Failed to start poll\n");
      return false;
   }
   // Sampled before Listen(), because port_ is logged below as the port the system chose and no
   // longer shows the 0.
   bool systemPort = port_ == 0;
   if (!Listen()) {
      return false;
   }
   if (systemPort) {
      WebLog_Method("StartServer", this, "Server listening on %d port.\n", port_);
   }
   // Only a TLS server has accepts that can stall. The sweep runs every 500000 microseconds, twice
   // a second, and sweepRegistered_ tells StopServer whether there is a callback to remove.
   if (tlsContext_ != nullptr &&
       Poll_AddCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, POLL_FLAG_PERIODIC, Sweep, this, POLL_REALTIME,
                        HTTP_SWEEP_MICROS, nullptr) == POLL_STATUS_OK) {
      sweepRegistered_ = true;
   }
   return true;
}

/* A local peer must not hold descriptors by never finishing its TLS accept. */
void
HttpServerImpl::Sweep(void *data)
{
   HttpServerImpl *server = static_cast<HttpServerImpl *>(data);
   server->CloseStalledTls();
}

void
HttpServerImpl::OnAccept(AsyncSocket *socket)
{
   uint32_t socketId = AsyncSocket_GetId(socket);
   HttpConnection *conn = new HttpConnection(socketId, socket, this);
   // Entered before Start(), since the error handler and the close paths reach a connection only
   // by looking up its id here.
   connections_[socketId] = conn;
   conn->Start();
}

int
HttpServerImpl::Subscribe(const std::set<std::string> &paths, HttpRequestCallback callback, void *userData)
{
   WebLog_Method("Subscribe", this, "Subscribe Size: [%d]", static_cast<int>(paths.size()));
   // Paths add up over calls while the callback is replaced: "/a" with f, then "/b" with g, leaves
   // both paths with g.
   subscribedPaths_.insert(paths.begin(), paths.end());
   callback_ = callback;
   userData_ = userData;
   return -1;
}

void
HttpServerImpl::ClearCallback()
{
   callback_ = nullptr;
   userData_ = nullptr;
}

HttpConnection *
HttpServerImpl::FindConnection(uint32_t sockId)
{
   if (sockId == 0xFFFFFFFFu) {
      return nullptr;
   }
   auto it = connections_.find(sockId);
   return it != connections_.end() ? it->second : nullptr;
}

void
HttpServerImpl::RemoveConnection(uint32_t socketId)
{
   auto it = connections_.find(socketId);
   if (it == connections_.end()) {
      return;
   }
   HttpConnection *conn = it->second;
   // Taken out of the map before it is closed, so a nested removal of the same id finds nothing
   // and cannot delete it twice. An unknown id returns above, which makes a repeated or late
   // deferred close harmless.
   connections_.erase(it);
   if (conn != nullptr) {
      conn->CloseSocket();
      delete conn;
   }
}

void
HttpServerImpl::RemoveConnection(AsyncSocket *socket)
{
   RemoveConnection(AsyncSocket_GetId(socket));
}

bool
HttpServerImpl::CloseConnection(AsyncSocket *socket, bool immediately)
{
   // An immediate close deletes the HttpConnection before this returns, so its own methods must
   // not go on using it. The other branch does not wait for sends in flight; CloseDeferred does.
   if (immediately) {
      RemoveConnection(socket);
   } else {
      QueueClose(AsyncSocket_GetId(socket));
   }
   return true;
}

void
HttpServerImpl::QueueClose(uint32_t socketId)
{
   // One registration serves every close queued before it fires. If it fails, the entry is still
   // queued and the next QueueClose tries again.
   if (!deferredRegistered_ &&
       Poll_AddCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, ProcessDeferredCloses, this, POLL_REALTIME, 0, nullptr) ==
          POLL_STATUS_OK) {
      deferredRegistered_ = true;
   }
   deferredCloses_.push_back(DeferredClose{1, socketId});
}

void
HttpServerImpl::ProcessDeferredCloses(void *data)
{
   HttpServerImpl *server = static_cast<HttpServerImpl *>(data);
   // The callback was registered without the periodic flag and is now spent. Clearing the flag
   // first lets a close queued during the loop register a new one.
   server->deferredRegistered_ = false;
   while (!server->deferredCloses_.empty()) {
      // Copied and popped before the removal, which may run code that changes the deque.
      DeferredClose entry = server->deferredCloses_.front();
      server->deferredCloses_.pop_front();
      if (entry.kind == 1) {
         server->RemoveConnection(entry.socketId);
      }
   }
}

bool
HttpServerImpl::StopServer()
{
   // The poll thread ends before anything is torn down, because its callbacks use the same members
   // without a lock.
   if (pollThread_.IsRunning()) {
      __atomic_store_n(&stopPolling_, true, __ATOMIC_RELEASE);
      pollThread_.Stop(0xFFFFFFFFu);
   }
   StopListening();
   std::map<uint32_t, HttpConnection *> connections;
   // Swapped into a local map, so that a RemoveConnection during the closing finds no entry and
   // cannot disturb the loop.
   connections.swap(connections_);
   for (auto &entry : connections) {
      entry.second->CloseSocket();
      delete entry.second;
   }
   // Done after the connections are closed, so a close they queued is dropped too. The arguments
   // repeat those of the registration in QueueClose.
   if (deferredRegistered_) {
      Poll_RemoveCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, ProcessDeferredCloses, this, POLL_REALTIME);
      deferredRegistered_ = false;
   }
   deferredCloses_.clear();
   if (sweepRegistered_) {
      Poll_RemoveCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, POLL_FLAG_PERIODIC, Sweep, this, POLL_REALTIME);
      sweepRegistered_ = false;
   }
   return true;
}

/* --- connections --- */

/* A copy of bytes being sent, with what its completion needs. */
struct HttpSendCopy {
   // Not owned. OnSent uses it even for a cancelled send, so callbacks must be cancelled while the
   // connection still exists, as CloseSocket does.
   HttpConnection *conn;
   int length;
   int pieces;  // the writes gathered into this copy
   // The payload starts here and runs past the declared size: Send allocates the offset of this
   // field plus the length, so one free releases everything.
   char bytes[1];
};

HttpConnection::HttpConnection(uint32_t socketId, AsyncSocket *socket, HttpServerImpl *server)
   : server_(server), socketId_(socketId), socket_(socket), readBuffer_(HTTP_READ_SIZE, 0)
{
   WebLog_Method("HttpConnection", this, "[sockId=%d] Connection created.\n", socketId_);
}

HttpConnection::~HttpConnection()
{
   CloseSocket();
}

bool
HttpConnection::Start()
{
   // Set before the first read, so an error on that read already has a handler.
   if (AsyncSocket_SetErrorHandler(socket_, OnError, this) != ASOCKERR_SUCCESS) {
      WebLog_Method("Start", this, "[sockId=%d] Failed to set error callback.\n", socketId_);
      return false;
   }
   /*
    * An answer goes out from the request callback, without a poll turn of
    * its own; a write that fails still reaches the error handler on the poll
    * loop, never while the receive callback runs.
    */
   AsyncSocket_SetLowLatencySend(socket_, true);
   IssueRead();
   return true;
}

bool
HttpConnection::IssueRead()
{
   // The socket fills readBuffer_ until OnRead runs, so the vector must not be resized or freed
   // meanwhile. A read may bring fewer than HTTP_READ_SIZE bytes, so one head can arrive in
   // several pieces.
   int result = AsyncSocket_RecvSome(socket_, readBuffer_.data(), HTTP_READ_SIZE, OnRead, this);
   if (result != ASOCKERR_SUCCESS) {
      WebLog_Plain("[SID:%d] Issue AsyncSocket read failed err = %d\n", socketId_, result);
      return false;
   }
   return true;
}

void
HttpConnection::OnRead(void *buf, int len, AsyncSocket *socket, void *data)
{
   static_cast<HttpConnection *>(data)->OnAsyncSocketDataReceived(static_cast<const char *>(buf), len, socket);
}

void
HttpConnection::OnError(int error, AsyncSocket *, void *data)
{
   static_cast<HttpConnection *>(data)->OnAsyncSocketError(error);
}

void
HttpConnection::OnAsyncSocketError(int error)
{
   WebLog_Method("OnAsyncSocketError", this, "[sockId=%d] Error number [%d]\n", socketId_, error);
   server_->RemoveConnection(socketId_);  // destroys this connection
}

bool
HttpConnection::WriteData(const char *data, int length)
{
   return Send(data, length, nullptr, 0, 1);
}

bool
HttpConnection::WriteGathered(const char *first, int firstLength, const char *second, int secondLength)
{
   // Send accepts an empty second piece, but would then report two completions for one piece.
   return secondLength > 0 && Send(first, firstLength, second, secondLength, 2);
}

bool
HttpConnection::Send(const char *first, int firstLength, const char *second, int secondLength, int pieces)
{
   // The limit is tested by subtraction, as the sum itself could overflow; secondLength is known
   // not to be negative by then. With 32-bit int, 2147483000 and 1000 are refused, because INT_MAX
   // - 1000 is 2147482647.
   if (socket_ == nullptr || firstLength <= 0 || secondLength < 0 || firstLength > INT_MAX - secondLength) {
      return false;
   }
   int length = firstLength + secondLength;
   HttpSendCopy *copy = static_cast<HttpSendCopy *>(malloc(offsetof(HttpSendCopy, bytes) + length));
   if (copy == nullptr) {
      return false;
   }
   copy->conn = this;
   copy->length = length;
   copy->pieces = pieces;
   memcpy(copy->bytes, first, firstLength);
   if (secondLength > 0) {
      memcpy(copy->bytes + firstLength, second, secondLength);
   }
   // Counted first: a low-latency send may complete before AsyncSocket_SendBuffer returns.
   sendsInFlight_++;
   if (AsyncSocket_SendBuffer(socket_, copy->bytes, length, OnSent, copy) != ASOCKERR_SUCCESS) {
      WebLog_Method("WriteData", this, "[sockId=%d] Fail to send response buffer.\n", socketId_);
      // A refused send is undone here, on the understanding that OnSent will not run for it.
      sendsInFlight_--;
      free(copy);
      return false;
   }
   return true;
}

void
HttpConnection::OnSent(void *, int len, AsyncSocket *, void *data)
{
   HttpSendCopy *copy = static_cast<HttpSendCopy *>(data);
   HttpConnection *conn = copy->conn;
   bool complete = len == copy->length;
   int pieces = copy->pieces;
   free(copy);
   conn->sendsInFlight_--;
   // A cancelled send (the connection is closing) only gives its buffer back.
   if (!complete) {
      return;
   }
   // A gathered write reports twice, like two single writes. The copy is already freed, so null is
   // passed and the free there does nothing.
   for (int i = 0; i < pieces; i++) {
      conn->OnAsyncSocketDataSent(nullptr);
   }
   conn->OnSendDone();
}

void
HttpConnection::OnAsyncSocketDataSent(void *buffer)
{
   free(buffer);
   WebLog_Method("OnAsyncSocketDataSent", this, "[sockId=%d] Response has been sent\n", socketId_);
}

bool
HttpConnection::Close()
{
   // Deletes this connection; the caller must not touch it afterwards.
   server_->RemoveConnection(socketId_);
   return true;
}

bool
HttpConnection::CloseDeferred()
{
   if (!closing_) {
      closing_ = true;
      CloseAfterSends();
   }
   return true;
}

void
HttpConnection::CloseAfterSends()
{
   if (sendsInFlight_ == 0) {
      server_->QueueClose(socketId_);
      return;
   }
   closeWaitsForSends_ = true;
   int64_t bound = std::chrono::duration_cast<std::chrono::microseconds>(HTTP_CLOSE_DRAIN_LIMIT).count();
   if (Poll_AddCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, OnCloseDrainExpired, this, POLL_REALTIME, bound, nullptr) ==
       POLL_STATUS_OK) {
      closeBoundArmed_ = true;
      return;
   }
   // A wait without its bound could last as long as the peer likes: close now.
   closeWaitsForSends_ = false;
   server_->QueueClose(socketId_);
}

void
HttpConnection::OnSendDone()
{
   // With two answers in flight the first completion takes the count from 2 to 1 and nothing
   // happens; the second takes it to 0 and queues the close. It is queued, not carried out,
   // because OnSent may be running inside Send, which still uses this object.
   if (closeWaitsForSends_ && sendsInFlight_ == 0) {
      closeWaitsForSends_ = false;
      CancelCloseBound();
      server_->QueueClose(socketId_);
   }
}

void
HttpConnection::OnCloseDrainExpired(void *data)
{
   HttpConnection *conn = static_cast<HttpConnection *>(data);
   // The timer has fired, so CloseSocket must not try to remove it again.
   conn->closeBoundArmed_ = false;
   WebLog_Method("OnCloseDrainExpired", conn, "[sockId=%d] Queued answer not sent in time, closing.\n",
                 conn->socketId_);
   conn->server_->RemoveConnection(conn->socketId_);  // destroys conn
}

void
HttpConnection::CancelCloseBound()
{
   if (closeBoundArmed_) {
      closeBoundArmed_ = false;
      Poll_RemoveCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, OnCloseDrainExpired, this, POLL_REALTIME);
   }
}

bool
HttpConnection::CloseSocket()
{
   // The timer holds a plain pointer to this connection, so it is cancelled even when the socket
   // is already gone.
   CancelCloseBound();
   if (socket_ != nullptr) {
      AsyncSocket *socket = socket_;
      // Cleared before the cancel, which may run OnSent: Send then refuses new data, and the
      // second call from the destructor does nothing.
      socket_ = nullptr;
      AsyncSocket_CancelCallbacksForClose(socket);
      AsyncSocket_CloseSocket(socket);
   }
   return true;
}
