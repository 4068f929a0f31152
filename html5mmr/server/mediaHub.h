/*
 * MediaHub, the web front of mediaHub: a secure WebSocket server on the
 * loopback listen host (and, on request, an HTTPS server for the script
 * files), the port file that publishes its port, the poll thread
 * "MediaHub_PollThread" that runs every socket callback, and the send queue
 * that carries frames and closes from any thread to that poll thread.
 *
 * Contract:
 * - StartServer, StartHttpServer and Stop run on the owner's thread; the
 *   servers, the connections' contexts and the allowed origins are touched
 *   only on the poll thread once it runs.
 * - SendText, SendBinary and CloseConnection may be called from any thread:
 *   the frame is built on the caller's thread and queued; the poll thread
 *   sends queued items in queue order.
 * - Stop drops what is still queued, stops the servers, frees the contexts of
 *   connections still open and removes the port file it wrote. Delete only
 *   after Stop.
 * - When the port file's path cannot be written (a link or another user's
 *   file there, its folder missing), StartServer still succeeds: the server
 *   listens but refuses every connection, and the poll thread writes the file
 *   again every MEDIAHUB_PORT_RETRY_MICROS, logging each new reason once,
 *   until it is written; only then are connections served.
 * - When the WebSocket server cannot listen (every loopback port tried was
 *   taken at ::1 or 127.0.0.1, say), StartServer still succeeds: the poll
 *   thread tries the listen again every MEDIAHUB_LISTEN_RETRY_MICROS, saying
 *   so once, and publishes the port as above once it listens.
 */
#ifndef QV_HTML5MMR_SERVER_MEDIAHUB_H
#define QV_HTML5MMR_SERVER_MEDIAHUB_H

#include <stdint.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "html5mmr/server/serviceCore.h"
#include "html5mmr/server/urlAllowList.h"
#include "object/rtMutex.h"
#include "object/rtThread.h"
#include "server/http/httpServer.h"
#include "server/websocket/webSocket.h"

struct HTML5Context;

/* One queued item: a frame to send (type 1, data malloc'ed) or a close (type 2, no data). */
struct SendQueueItem {
   int32_t type;
   uint32_t socketId;
   char *data;
   int32_t length;
};

/* How often a port file that could not be written is tried again. */
#define MEDIAHUB_PORT_RETRY_MICROS 1000000
/* How often a WebSocket server that could not listen is tried again. */
#define MEDIAHUB_LISTEN_RETRY_MICROS 1000000

const int32_t SEND_QUEUE_FRAME = 1;
const int32_t SEND_QUEUE_CLOSE = 2;

class MediaHub : public HTML5WebSocketServer {
public:
   MediaHub();
   ~MediaHub() override;

   bool StartServer() override;
   bool StartHttpServer(const std::string &host, uint16_t port) override;
   bool Stop() override;
   bool CloseConnection(uint32_t sockId) override;
   bool SendText(uint32_t sockId, const std::string &text) override;
   bool HelperSendWebText(const std::string &text) override;
   bool SendBinary(uint32_t sockId, const char *data, int length) override;

   /* Closes a browser connection at once: frees its context, then closes it. Poll thread only. */
   void Close(uint32_t sockId);

   /* Sends and closes what is queued, in order. Poll thread only. */
   bool ProcessSendQueue();

   /* The web front's per-connection handling; poll thread only. */
   bool OnAcceptWebSocketConn(WebSocketConn *conn);
   void OnWebSocketConnClosed(uint32_t sockId, HTML5Context *context);
   void RetrieveWhitelistedOrigins();
   /* Forgets a context that is being freed (it no longer needs freeing at Stop). */
   void ForgetContext(HTML5Context *context);

   void OnHttpRequest(HttpRequest *request, HttpResponse *response);

   const UrlInfos &AllowedOrigins() const { return allowedOrigins_; }
   /* The URL allow and block lists of HTML5 multimedia redirection (nothing fills them). */
   const UrlInfos &UrlAllowList() const { return urlAllowList_; }
   const UrlInfos &UrlBlockList() const { return urlBlockList_; }
   /* When set, origins on https are tested against the allowed origins like all others. */
   bool ListHttpsOrigins() const { return listHttpsOrigins_; }
   uint16_t WebSocketPort() const { return webSocketPort_.load(); }
   WebSocketServer *GetWebSocketServer() { return webSocketServer_; }
   /* The HTTPS server's port; 0 when it was not started. */
   uint16_t HttpsPort() { return httpServer_ == nullptr ? 0 : httpServer_->GetPort(); }
   /* The folder the served script paths are read from (they begin with "/"); empty by default. */
   void SetScriptDirectory(const std::string &dir) { scriptDir_ = dir; }

private:
   static bool PollThreadMain(void *self, RtThread *thread);
   static void OnSendQueueCb(void *self);
   static void OnPortRetryCb(void *self);
   static bool RefuseUnpublishedCb(WebSocketConn *conn, void *self);
   /* Writes the ports to the port file and serves; false, the reason logged once, while it cannot. */
   bool PublishPorts();
   /* Publishes port and httpsPort, or has the poll thread try the port file again; false when it never can. */
   bool BeginPublishing(uint16_t port, uint16_t httpsPort);
   void StopPortRetry();
   /* Has the poll thread try the WebSocket server's listen again until it listens, then publish (mediaHubListen.cpp). */
   bool WaitForListener(uint16_t httpsPort);
   static void OnListenRetryCb(void *self);
   void StopListenRetry();
   bool QueueSocketItem(int32_t type, uint32_t sockId, char *data, int32_t length);
   bool StartPollThread();
   /* Ends the poll thread's loop and waits for the thread; what is queued stays. */
   void StopPollThread();
   void StopServers();
   void DropQueue();

   WebSocketServer *webSocketServer_ = nullptr;
   HttpServer *httpServer_ = nullptr;
   std::vector<SendQueueItem *> sendQueue_;
   bool pollExit_ = false;  // read and written with __atomic builtins: the poll loop reads it on its thread
   RtMutex queueLock_{false, ""};
   RtThread pollThread_{"MediaHub_PollThread"};
   std::string scriptDir_;
   bool serveScriptFiles_ = false;
   bool listHttpsOrigins_ = true;
   std::atomic<uint16_t> webSocketPort_{0};
   /* The ports the port file is to hold, kept for the retries; poll thread once it runs. */
   uint16_t pendingWebSocketPort_ = 0;
   uint16_t pendingHttpsPort_ = 0;
   std::atomic<bool> portPublished_{false};
   std::atomic<bool> portRetryRegistered_{false};
   std::atomic<bool> listenRetryRegistered_{false};
   std::string lastPortFailure_;
   int portAttempts_ = 0;
   bool startHttps_ = false;
   UrlInfos urlAllowList_;
   UrlInfos urlBlockList_;
   UrlInfos allowedOrigins_;
   /* Contexts of open connections; the server's stop deletes the connections without close callbacks. */
   std::set<HTML5Context *> openContexts_;
};

#endif
