#include "server/websocket/webListen.h"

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
      WebLog_Method("CloseStalled", server, "[socketId=%d] TLS accept not done in time, closing.\n",
                    AsyncSocket_GetId(socket));
      CancelAndClose(socket);
   }
}

void
PendingTlsAccepts::CloseAll(const void *server)
{
   for (auto &entry : started_) {
      WebLog_Method("StopServer", server, "Close pending ssl [socketId=%d]", AsyncSocket_GetId(entry.first));
      CancelAndClose(entry.first);
   }
   started_.clear();
}

LoopbackListener::LoopbackListener(const std::string &host, uint16_t port, SSL_CTX *tlsContext)
   : host_(host.empty() ? "127.0.0.1" : host), tlsContext_(tlsContext), port_(port)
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
   int error = 0;
   listenSocket_ = AsyncSocket_ListenOnHost(host_.c_str(), port_, OnListenerAccept, this, nullptr, &error);
   if (listenSocket_ == nullptr) {
      WebLog_Method("StartServer", this, "Failed to listen to the socket.\n");
      return false;
   }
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
   // Replies are small and answer requests: without this a reply can wait for the peer's delayed ACK.
   AsyncSocket_SetNoDelay(socket, true);
   if (listener->tlsContext_ == nullptr) {
      listener->OnSocketAccepted(socket);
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
      listener->OnSocketAccepted(socket);
      return;
   }
   WebLog_Plain("Fail to accept ssl connection.\n");
   AsyncSocket_CloseSocket(socket);
}
