/*
 * The web front's wait for its listener: a WebSocket server that could not
 * listen at its start (another user holding every loopback port it tried,
 * say) is tried again on the poll thread at intervals, without a line for
 * each try, and its port is published once it listens. The session's user
 * services go on meanwhile.
 */
#include "html5mmr/server/mediaHub.h"
#include "html5mmr/server/webPortFile.h"
#include "pollDefault/poll.h"
#include "server/websocket/webLogLine.h"

bool
MediaHub::WaitForListener(uint16_t httpsPort)
{
   if (GetWebPortPath().empty()) {
      // Without DISPLAY there never is a path to publish in: nothing to wait for.
      WebLog_Method("StartServer", this, "Failed to write port to registry.");
      return false;
   }
   pendingHttpsPort_ = httpsPort;
   // Registered before the poll thread starts, so the first try cannot be missed.
   if (Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, OnListenRetryCb, this, POLL_REALTIME,
                        MEDIAHUB_LISTEN_RETRY_MICROS, nullptr) != POLL_STATUS_OK) {
      WebLog_Method("StartServer", this, "Websocket server did not start listening.\n");
      return false;
   }
   listenRetryRegistered_.store(true);
   WebLog_Method("StartServer", this, "Websocket server did not start listening; trying again every %d ms.\n",
                 MEDIAHUB_LISTEN_RETRY_MICROS / 1000);
   return true;
}

void
MediaHub::StopListenRetry()
{
   if (listenRetryRegistered_.exchange(false)) {
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, OnListenRetryCb, this, POLL_REALTIME);
   }
}

void
MediaHub::OnListenRetryCb(void *self)
{
   MediaHub *hub = static_cast<MediaHub *>(self);
   // The server logs a failure only when its cause changes.
   if (hub->webSocketServer_ == nullptr || !hub->webSocketServer_->StartServer()) {
      return;
   }
   hub->StopListenRetry();
   uint16_t port = hub->webSocketServer_->GetPort();
   WebLog_Method("StartServer", hub, "Websocket port number is %d\n", port);
   hub->BeginPublishing(port, hub->pendingHttpsPort_);
}
