#include "server/websocket/webListen.h"

#include "server/websocket/peerCheck.h"
#include "server/websocket/webLogLine.h"

static void
OnListenerError(int error, AsyncSocket *socket, void *server)
{
   WebLog_Method("OnListenerError", server, "[socketId=%d] Accept failed with error %d, still listening.\n",
                 AsyncSocket_GetId(socket), error);
}

AsyncSocket *
WebListen_OnLoopback(const std::string &host, uint16_t port, AsyncSocketConnectFn acceptFn, void *server)
{
   // Only this machine's own processes may reach the servers.
   if (!PeerCheck_IsLoopbackHost(host)) {
      WebLog_Method("StartServer", server, "Refusing to listen on [%s], not a loopback host.\n", host.c_str());
      WebLog_Method("StartServer", server, "Failed to listen to the socket.\n");
      return nullptr;
   }
   int error = 0;
   AsyncSocket *listener = AsyncSocket_ListenOnHost(host.c_str(), port, acceptFn, server, nullptr, &error);
   if (listener == nullptr) {
      WebLog_Method("StartServer", server, "Failed to listen to the socket.\n");
      return nullptr;
   }
   // A failed accept (descriptors short, say) must not end the listener.
   AsyncSocket_SetErrorHandler(listener, OnListenerError, server);
   return listener;
}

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
