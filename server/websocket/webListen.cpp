#include "server/websocket/webListen.h"

#include "ssl/ssl.h"
#include "server/websocket/peerCheck.h"
#include "server/websocket/webLogLine.h"

static void
CancelAndClose(AsyncSocket *socket)
{
   AsyncSocket_CancelCallbacksForClose(socket);
   AsyncSocket_CloseSocket(socket);
}

void
PendingTlsAccepts::CloseStalled(const void *server)
{
   auto now = std::chrono::steady_clock::now();
   for (auto it = started_.begin(); it != started_.end();) {
      if (now - it->second < WEB_TLS_ACCEPT_LIMIT) {
         ++it;
         continue;
      }
      AsyncSocket *socket = it->first;
      it = started_.erase(it);
      if (stalledLines_.Admit()) {
         WebLog_Method("CloseStalled", server, "[socketId=%d] TLS accept not done in time, closing.\n",
                       AsyncSocket_GetId(socket));
      }
      CancelAndClose(socket);
   }
   stalledLines_.FlushIfDue();
}

void
PendingTlsAccepts::CloseAll(const void *server)
{
   for (auto &entry : started_) {
      WebLog_Method("StopServer", server, "Close pending ssl [socketId=%d]", AsyncSocket_GetId(entry.first));
      CancelAndClose(entry.first);
   }
   started_.clear();
   stalledLines_.Finish();
}

LoopbackListener::LoopbackListener(const std::string &host, uint16_t port, SSL_CTX *tlsContext, WebPeers peers)
   : host_(host.empty() ? "127.0.0.1" : host), tlsContext_(tlsContext), port_(port), peers_(peers)
{
}

bool
LoopbackListener::Listen()
{
   // Only this machine's own processes may reach the servers.
   if (!PeerCheck_IsLoopbackHost(host_)) {
      WebLog_Method("StartServer", this, "Refusing to listen on [%s], not a loopback host.\n", host_.c_str());
      WebLog_Method("StartServer", this, "Failed to listen to the socket.\n");
      return false;
   }
   // Opened before any peer comes: a later shortage of descriptors must not make our user a stranger.
   if (peers_ == WebPeers::OUR_USER && !PeerCheck_Reserve()) {
      WebLog_Method("StartServer", this, "Cannot read the socket table: every peer will be refused.\n");
   }
   int error = 0;
   if (host_ == "localhost") {
      // A browser tries both loopback addresses of "localhost", whatever the hosts file says; held both,
      // neither is left for another user to listen on and take our peers' connections.
      listenSocket_ = AsyncSocket_ListenOnLoopbackPair(port_, OnListenerAccept, this, nullptr, &error);
   } else {
      listenSocket_ = AsyncSocket_ListenOnHost(host_.c_str(), port_, OnListenerAccept, this, nullptr, &error);
   }
   if (listenSocket_ == nullptr) {
      // A caller may try again while the cause lasts: each new cause is told once.
      if (error != lastListenError_) {
         if (host_ == "localhost" && port_ == 0 && error == ASOCKERR_BINDADDRINUSE) {
            WebLog_Method("StartServer", this, "No loopback port is free at both ::1 and 127.0.0.1.\n");
         }
         WebLog_Method("StartServer", this, "Failed to listen to the socket.\n");
         lastListenError_ = error;
      }
      return false;
   }
   lastListenError_ = ASOCKERR_SUCCESS;
   // A failed accept (descriptors short, say) must not end the listener.
   AsyncSocket_SetErrorHandler(listenSocket_, OnListenerError, this);
   if (port_ == 0) {
      port_ = static_cast<uint16_t>(AsyncSocket_GetLocalPort(listenSocket_));
   }
   return true;
}

void
LoopbackListener::StopListening()
{
   if (listenSocket_ != nullptr) {
      WebLog_Method("StopServer", this, "Close listening socket [socketId=%d]", AsyncSocket_GetId(listenSocket_));
      CancelAndClose(listenSocket_);
      listenSocket_ = nullptr;
   }
   pendingTls_.CloseAll(this);
   refusedPeerLines_.Finish();
   failedTlsLines_.Finish();
}

void
LoopbackListener::CloseStalledTls()
{
   pendingTls_.CloseStalled(this);
   refusedPeerLines_.FlushIfDue();
   failedTlsLines_.FlushIfDue();
   SSL_FlushRepeatedLogLines();
}

void
LoopbackListener::HandOver(AsyncSocket *socket)
{
   // Replies are small and answer requests: without this a reply can wait for the peer's delayed ACK.
   AsyncSocket_SetNoDelay(socket, true);
   OnSocketAccepted(socket);
}

void
LoopbackListener::OnListenerError(int error, AsyncSocket *socket, void *listener)
{
   WebLog_Method("OnListenerError", listener, "[socketId=%d] Accept failed with error %d, still listening.\n",
                 AsyncSocket_GetId(socket), error);
}

void
LoopbackListener::OnListenerAccept(AsyncSocket *socket, void *data)
{
   LoopbackListener *listener = static_cast<LoopbackListener *>(data);
   if (listener == nullptr) {
      AsyncSocket_CloseSocket(socket);
      return;
   }
   // Another user's peer is turned away before it costs a handshake or holds a descriptor.
   if (listener->peers_ == WebPeers::OUR_USER && !PeerCheck_IsPeerOurUser(AsyncSocket_GetDescriptor(socket))) {
      if (listener->refusedPeerLines_.Admit()) {
         WebLog_Method("OnListenerAccept", listener, "[sockId=%d] rejected due to different session.\n",
                       AsyncSocket_GetId(socket));
      }
      AsyncSocket_CloseSocket(socket);
      return;
   }
   if (listener->tlsContext_ == nullptr) {
      listener->HandOver(socket);
      return;
   }
   // No connection exists until the TLS accept succeeds; until then the socket is pending here.
   listener->pendingTls_.Add(socket);
   AsyncSocket_BeginSslAccept(socket, listener->tlsContext_, OnTlsAccepted, listener);
}

void
LoopbackListener::OnTlsAccepted(bool ok, AsyncSocket *socket, void *data)
{
   LoopbackListener *listener = static_cast<LoopbackListener *>(data);
   if (listener == nullptr) {
      WebLog_Plain("No client data found.\n");
      AsyncSocket_CloseSocket(socket);
      return;
   }
   listener->pendingTls_.Remove(socket);
   if (ok) {
      listener->HandOver(socket);
      return;
   }
   if (listener->failedTlsLines_.Admit()) {
      WebLog_Plain("Fail to accept ssl connection.\n");
   }
   AsyncSocket_CloseSocket(socket);
}
