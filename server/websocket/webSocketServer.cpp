/*
 * Keeps the server's connections from accept to deletion. A socket from the listener enters
 * through OnAccept, is wrapped in a connection object that connections_ owns under the socket id,
 * and leaves through CloseSocket or StopServer, which disconnect and delete it. Closes not wanted
 * at once are queued and carried out by a one-shot poll callback, while a periodic sweep ends
 * connections that stall in their handshake or their closing. Both callbacks carry the server's
 * pointer, so StopServer removes them before the object goes away.
 */
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"

// The server is returned even when it failed to start, so a non-null result does not mean that it
// listens.
WebSocketServer *
WebSocketServer::CreateAndStart(const std::string &host, uint16_t port, bool ownPollThread, SSL_CTX *tlsContext)
{
   WebSocketServerImpl *server = new WebSocketServerImpl(host, port, ownPollThread, tlsContext);
   if (server->StartServer()) {
      WebLog_Plain("Create websocket on port = %d\n", server->GetPort());
   } else {
      WebLog_Plain("Failed to start server.\n");
   }
   return server;
}

WebSocketServerImpl::WebSocketServerImpl(const std::string &host, uint16_t port, bool ownPollThread,
                                         SSL_CTX *tlsContext)
   : LoopbackListener(host, port, tlsContext, WebPeers::OUR_USER),
     pollThread_("Websocket PollThread"),
     ownPollThread_(ownPollThread)
{
   WebLog_Method("WebSocketServerImpl", this, "\n");
}

WebSocketServerImpl::~WebSocketServerImpl()
{
   WebLog_Method("~WebSocketServerImpl", this, "\n");
   StopServer();
}

bool
WebSocketServerImpl::PollThreadMain(void *data, RtThread *)
{
   WebSocketServerImpl *server = static_cast<WebSocketServerImpl *>(data);
   Poll_RunLoop(true, &server->exitPolling_, 0);
   return false;
}

// Also true for a server without its own thread; its sweeps and deferred closes then depend on the
// poll loop being run elsewhere.
bool
WebSocketServerImpl::StartOwnPollThread()
{
   if (!ownPollThread_ || pollThread_.IsRunning()) {
      return true;
   }
   // Cleared before the thread starts: a StopServer right after the start must not be undone by the thread.
   __atomic_store_n(&exitPolling_, false, __ATOMIC_RELEASE);
   if (!pollThread_.Start(PollThreadMain, this, 100, false)) {
      WebLog_Method("StartServer", this, "Failed to start poll\n");
      return false;
   }
   return true;
}

bool
WebSocketServerImpl::StartServer()
{
   // A repeated start ends here, so the sweep is not registered twice.
   if (listenSocket_ != nullptr) {
      return true;  // listening already
   }
   if (!StartOwnPollThread()) {
      return false;
   }
   if (!Listen()) {
      return false;
   }
   WebLog_Method("StartServer", this, "create listening socket [socketId=%d]", AsyncSocket_GetId(listenSocket_));
   if (Poll_AddCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, POLL_FLAG_PERIODIC, Sweep, this, POLL_REALTIME,
                        WEBSOCKET_SWEEP_MICROS, nullptr) == POLL_STATUS_OK) {
      sweepRegistered_ = true;
   }
   return true;
}

bool
WebSocketServerImpl::OnAccept(AsyncSocket *socket)
{
   uint32_t sockId = AsyncSocket_GetId(socket);
   WebLog_Method("OnAccept", this, "[socketId=%d]\n", sockId);
   WebSocketConnImpl *conn = CreateConnection(socket, sockId);
   conn->MarkPeerIsOurUser();
   auto existing = connections_.find(sockId);
   // The map owns its connections, so one still held under this id is deleted before its entry is
   // overwritten.
   if (existing != connections_.end() && existing->second != conn) {
      delete existing->second;
   }
   // Stored before the accept callback runs, so FindConnection works inside it and the CloseSocket
   // below can find the connection.
   connections_[sockId] = conn;

   bool accepted = acceptCallback_ == nullptr || acceptCallback_(conn, acceptUser_);
   if (accepted && conn->Start()) {
      return true;
   }
   if (accepted) {
      WebLog_Method("OnAccept", this, "[sockId=%d] Close due to not started.\n", sockId);
   } else {
      WebLog_Method("OnAccept", this, "[sockId=%d] Close due to not accepted.\n", sockId);
   }
   // Closed by id and not through conn, because a failed Start may already have removed the
   // connection; the lookup then finds nothing and does no harm.
   CloseSocket(sockId, WEBSOCKET_CLOSE_LOCAL, true);
   return false;
}

WebSocketConnImpl *
WebSocketServerImpl::CreateConnection(AsyncSocket *socket, uint32_t sockId)
{
   // For the pipe server host_ holds the pipe's name, which its constructor passed as the host.
   if (IsNamedPipe()) {
      return new WebSocketNamedPipeConnImpl(sockId, socket, this, host_);
   }
   return new WebSocketConnImpl(sockId, socket, this);
}

WebSocketConn *
WebSocketServerImpl::FindConnection(uint32_t sockId)
{
   // This is the id of client-side connections, which belong to no server.
   if (sockId == 0xFFFFFFFFu) {
      return nullptr;
   }
   auto it = connections_.find(sockId);
   return it != connections_.end() ? it->second : nullptr;
}

WebSocketConnImpl *
WebSocketServerImpl::FindConnectionBySocket(AsyncSocket *socket)
{
   if (socket == nullptr) {
      return nullptr;
   }
   auto it = connections_.find(AsyncSocket_GetId(socket));
   return it != connections_.end() ? it->second : nullptr;
}

void
WebSocketServerImpl::SetAcceptCallback(WebSocketAcceptCallback callback, void *user)
{
   acceptCallback_ = callback;
   acceptUser_ = user;
}

void
WebSocketServerImpl::ClearConnectionCallbacks()
{
   acceptCallback_ = nullptr;
   acceptUser_ = nullptr;
   for (auto &entry : connections_) {
      entry.second->ClearCallbacks();
   }
}

bool
WebSocketServerImpl::CloseSocket(uint32_t sockId, int reason, bool sync)
{
   WebLog_Method("CloseSocket", this, "[sockId=%d] Close socket sync = %d.\n", sockId, sync);
   if (!sync) {
      // One registration serves the whole queue: three closes asked for before the next poll turn
      // add one callback and three entries. If registering fails, the flag stays false and the
      // next deferred close tries again.
      if (!deferredRegistered_ &&
          Poll_AddCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, ProcessDeferredCloses, this, POLL_REALTIME, 0,
                           nullptr) == POLL_STATUS_OK) {
         deferredRegistered_ = true;
      }
      deferredCloses_.push_back(new DeferredClose{1, sockId, static_cast<uint64_t>(reason)});
      return true;
   }
   auto it = connections_.find(sockId);
   WebSocketConnImpl *conn = it != connections_.end() ? it->second : nullptr;
   if (it != connections_.end()) {
      // Erased before the close callback runs, so a CloseSocket for the same id from inside it
      // finds nothing and cannot delete the connection twice.
      connections_.erase(it);
   }
   // Reached, for example, when two deferred closes name the same connection: the first deletes
   // it, the second ends here.
   if (conn == nullptr) {
      WebLog_Method("CloseSocket", this, "[sockId=%d] Connection is nullptr.\n", sockId);
      return true;
   }
   WebLog_Method("CloseSocket", this, "[sockId=%d] Close socket.\n", sockId);
   // The owner is told while the connection still has its user data and socket; after the delete
   // no pointer to it may be used.
   conn->NotifyClosed(reason);
   conn->Disconnect();
   delete conn;
   return true;
}

bool
WebSocketServerImpl::CloseSocketOf(AsyncSocket *socket, int reason, bool sync)
{
   return CloseSocket(socket != nullptr ? AsyncSocket_GetId(socket) : 0, reason, sync);
}

void
WebSocketServerImpl::ProcessDeferredCloses(void *data)
{
   WebSocketServerImpl *server = static_cast<WebSocketServerImpl *>(data);
   // The callback is not periodic, so its registration is used up by this call. Clearing the flag
   // first lets a close queued from a close callback register again; the loop below picks up such
   // an entry as well.
   server->deferredRegistered_ = false;
   while (!server->deferredCloses_.empty()) {
      DeferredClose *entry = server->deferredCloses_.front();
      server->deferredCloses_.pop_front();
      if (entry->kind == 1) {
         server->CloseSocket(static_cast<uint32_t>(entry->socketId), static_cast<int>(entry->reason), true);
      }
      delete entry;
   }
}

void
WebSocketServerImpl::Sweep(void *data)
{
   static_cast<WebSocketServerImpl *>(data)->CloseStalled();
}

/*
 * A local peer must not hold descriptors by never finishing its TLS accept or
 * its upgrade, nor keep a closing connection open by not reading.
 */
void
WebSocketServerImpl::CloseStalled()
{
   CloseStalledTls();
   WebSocketClock::time_point now = WebSocketClock::now();
   // Ids are gathered first because closing erases map entries, which would invalidate the
   // iterator of the loop over connections_.
   std::vector<uint32_t> stalled;
   std::vector<uint32_t> drained;
   for (auto &entry : connections_) {
      // With a sweep every 250 ms, an upgrade still open after 10 s is closed at about 10.25 s at
      // the latest if the poll loop is not held up.
      if (!entry.second->IsUpgraded() && now - entry.second->CreatedAt() >= WEBSOCKET_HANDSHAKE_LIMIT) {
         stalled.push_back(entry.first);
      } else if (entry.second->CloseDrainExpired(now)) {
         drained.push_back(entry.first);
      }
   }
   for (uint32_t id : stalled) {
      WebLog_Method("CloseStalled", this, "[sockId=%d] Upgrade not done in time, closing.\n", id);
      CloseSocket(id, WEBSOCKET_CLOSE_HANDSHAKE, true);
   }
   for (uint32_t id : drained) {
      // Looked up again because a callback from an earlier close in this pass may have removed
      // this connection too.
      auto it = connections_.find(id);
      if (it != connections_.end()) {
         WebLog_Method("CloseStalled", this, "[sockId=%d] Queued frames not sent in time, closing.\n", id);
         it->second->Abort(it->second->PendingCloseReason());
      }
   }
}

bool
WebSocketServerImpl::StopServer()
{
   WebLog_Method("StopServer", this, "\n");
   // The own poll thread is stopped first, so it runs no sweep or deferred close while the
   // connections are deleted below.
   if (pollThread_.IsRunning()) {
      __atomic_store_n(&exitPolling_, true, __ATOMIC_RELEASE);
      pollThread_.Stop(0xFFFFFFFFu);
   }
   StopListening();
   std::map<uint32_t, WebSocketConnImpl *> connections;
   // With connections_ already empty, a lookup made during the teardown cannot reach a connection
   // about to be deleted. Unlike CloseSocket, this loop does not call NotifyClosed.
   connections.swap(connections_);
   for (auto &entry : connections) {
      entry.second->Disconnect();
      delete entry.second;
   }
   if (deferredRegistered_) {
      Poll_RemoveCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, 0, ProcessDeferredCloses, this, POLL_REALTIME);
      deferredRegistered_ = false;
   }
   // Closes still queued are dropped unprocessed, as their connections are gone by now.
   for (DeferredClose *entry : deferredCloses_) {
      delete entry;
   }
   deferredCloses_.clear();
   if (sweepRegistered_) {
      Poll_RemoveCallback(ASYNCSOCKET_DEFAULT_CLASS_SET, POLL_FLAG_PERIODIC, Sweep, this, POLL_REALTIME);
      sweepRegistered_ = false;
   }
   return true;
}
