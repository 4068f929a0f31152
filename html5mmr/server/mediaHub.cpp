/*
 * Runs the WebSocket server and the optional HTTPS script server on one poll thread, and announces
 * their ports through a port file. StartServer creates the listeners, and BeginPublishing writes
 * the file or registers a periodic retry; until the file is written, new connections are refused.
 * Outgoing frames and queued closes go through a locked queue, which a poll callback drains, so
 * the sender does not touch the connection itself. Stop ends the poll thread first and only then
 * frees the servers, the contexts and the port file.
 */
#include "html5mmr/server/mediaHub.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/html5Context.h"
#include "html5mmr/server/serviceStartup.h"
#include "html5mmr/server/webPortFile.h"
#include "pollDefault/poll.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketFrame.h"

namespace {

void
OnHttpRequestCb(HttpRequest *request, HttpResponse *response, void *user)
{
   if (user != nullptr) {
      static_cast<MediaHub *>(user)->OnHttpRequest(request, response);
   }
}

/* Does nothing: registered only to end the poll loop's current wait. */
void
WakePollLoop(void * /*unused*/)
{
}

// Frees whatever data an item still holds. ProcessSendQueue sets data to null once a connection
// has taken the frame, and free ignores null.
void
FreeItems(std::vector<SendQueueItem *> &items)
{
   for (SendQueueItem *item : items) {
      free(item->data);
      delete item;
   }
   items.clear();
}

}  // namespace

HTML5WebSocketServer *
CreateMediaHub(void)
{
   return new MediaHub();
}

MediaHub::MediaHub()
{
   WebLog_Method("MediaHub", this, "\n");
   // Filled before a server exists, so the first header check already finds the list.
   RetrieveWhitelistedOrigins();
}

// Removes only what could still call back into this object. The servers, the contexts and the poll
// thread are ended by Stop, which has to run first.
MediaHub::~MediaHub()
{
   WebLog_Method("~MediaHub", this, "\n");
   // Items queued after Stop would leave a drain callback that names a freed object; so would a retry.
   DropQueue();
   StopPortRetry();
   StopListenRetry();
}

bool
MediaHub::StartServer()
{
   // Set only when this call creates the server; zero is also what a failed listen reports.
   uint16_t port = 0;
   bool listening = true;
   if (webSocketServer_ == nullptr) {
      SSL_CTX *context = GetSslCtx();
      if (context == nullptr) {
         // Without a context the server would take plain TCP from any page; refuse instead.
         WebLog_Method("StartServer", this, "Can not load certificate for %s", MEDIAHUB_LISTEN_HOST);
         return false;
      }
      // Port 0 lets the system choose a free port, so the real number has to be read back with
      // GetPort.
      webSocketServer_ = WebSocketServer::CreateAndStart(MEDIAHUB_LISTEN_HOST, 0, false, context);
      port = webSocketServer_->GetPort();
      WebLog_Method("StartServer", this, "Websocket port number is %d\n", port);
      // Nothing is served before the port file names this port (PublishPorts).
      webSocketServer_->SetAcceptCallback(RefuseUnpublishedCb, this);
      // The listen failed: publishing port 0 would tell the extension a start that did not happen.
      listening = port != 0;
   }
   uint16_t httpsPort = 0;
   // startHttps_ is set by StartHttpServer, so without that call no HTTPS server is made here.
   if (httpServer_ == nullptr && startHttps_) {
      httpServer_ = HttpServer::CreateAndStart(MEDIAHUB_LISTEN_HOST, 0, false, GetSslCtx());
      httpsPort = httpServer_->GetPort();
      WebLog_Method("StartServer", this, "Http port number is %d\n", httpsPort);
      httpServer_->Subscribe(ServedScriptPaths(), OnHttpRequestCb, this);
   }
   // A repeated start must not begin a second round: BeginPublishing would overwrite the pending
   // ports that the retry is still trying to write.
   if (portRetryRegistered_.load() || listenRetryRegistered_.load()) {
      return true;  // the poll thread keeps trying the port file, or the listen
   }
   if (!listening) {
      // The poll thread starts only when the step before it succeeded.
      return WaitForListener(httpsPort) && StartPollThread();
   }
   return BeginPublishing(port, httpsPort) && StartPollThread();
}

bool
MediaHub::BeginPublishing(uint16_t port, uint16_t httpsPort)
{
   // The retry callback gets nothing but the object, so the ports wait in members. The attempt
   // count and last failure are reset so that this round logs afresh.
   pendingWebSocketPort_ = port;
   pendingHttpsPort_ = httpsPort;
   portAttempts_ = 0;
   lastPortFailure_.clear();
   bool noPath = GetWebPortPath().empty();
   if (noPath || !PublishPorts()) {
      if (noPath) {
         // Without DISPLAY there never is a path: nothing to wait for.
         WebLog_Method("StartServer", this, "Failed to write port to registry.");
         return false;
      }
      // Registered before the poll thread starts, so the first retry cannot be missed.
      if (Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, OnPortRetryCb, this, POLL_REALTIME,
                           MEDIAHUB_PORT_RETRY_MICROS, nullptr) != POLL_STATUS_OK) {
         return false;
      }
      // Set only after the registration succeeded, so StopPortRetry removes a callback only if
      // there is one.
      portRetryRegistered_.store(true);
   }
   return true;
}

bool
MediaHub::PublishPorts()
{
   portAttempts_++;
   std::string failure;
   if (!WriteWebPortFile(pendingWebSocketPort_, pendingHttpsPort_, &failure)) {
      // Logs a reason once and again only when it changes; otherwise each periodic attempt would
      // add the same line.
      if (failure != lastPortFailure_) {
         WebLog_Method("StartServer", this, "Failed to write port to registry. %s; trying again every %d ms.\n",
                       failure.c_str(), MEDIAHUB_PORT_RETRY_MICROS / 1000);
         lastPortFailure_ = failure;
      }
      return false;
   }
   if (portAttempts_ > 1) {
      WebLog_Method("StartServer", this, "Port %d written to the port file at attempt %d.\n", pendingWebSocketPort_,
                    portAttempts_);
   }
   webSocketPort_.store(pendingWebSocketPort_);
   // The first successful write replaces the refusing callback with the real one. The exchange
   // makes this happen once, and portPublished_ later tells Stop that the port file is this
   // object's to remove.
   if (!portPublished_.exchange(true) && webSocketServer_ != nullptr) {
      webSocketServer_->SetAcceptCallback(OnAcceptWebSocketConnCb, this);
   }
   return true;
}

void
MediaHub::StopPortRetry()
{
   // The exchange lets one caller do the removal; a second call, or one with no retry registered,
   // does nothing.
   if (portRetryRegistered_.exchange(false)) {
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, OnPortRetryCb, this, POLL_REALTIME);
   }
}

void
MediaHub::OnPortRetryCb(void *self)
{
   MediaHub *hub = static_cast<MediaHub *>(self);
   // The retry removes itself after the first success; until then it runs again each period.
   if (hub->PublishPorts()) {
      hub->StopPortRetry();
   }
}

bool
MediaHub::RefuseUnpublishedCb(WebSocketConn *conn, void *self)
{
   WebLog_Method("OnAcceptWebSocketConn", self, "[sockId=%d] rejected: the port is not published yet.\n",
                 conn != nullptr ? static_cast<int>(conn->GetSocketId()) : -1);
   return false;
}

bool
MediaHub::StartHttpServer(const std::string &host, uint16_t port)
{
   // When the server already exists, host and port are ignored and the call only makes sure that
   // the poll thread runs.
   if (httpServer_ == nullptr) {
      startHttps_ = true;
      std::string listenHost = host.empty() ? std::string(MEDIAHUB_LISTEN_HOST) : host;
      SSL_CTX *context = GetSslCtx();
      if (context == nullptr) {
         WebLog_Method("StartHttpServer", this, "Can not load certificate for %s", listenHost.c_str());
         return false;
      }
      // A running poll thread must not see the new server's sockets and paths while they are set up.
      StopPollThread();
      httpServer_ = HttpServer::CreateAndStart(listenHost, port, false, context);
      WebLog_Method("StartHttpServer", this, "Create server %s, http port number is %d\n", listenHost.c_str(),
                    httpServer_->GetPort());
      serveScriptFiles_ = true;
      httpServer_->Subscribe(ServedScriptPaths(), OnHttpRequestCb, this);
   }
   return StartPollThread();
}

bool
MediaHub::StartPollThread()
{
   if (!pollThread_.IsRunning()) {
      // StopPollThread leaves this flag true, so without the reset a restarted loop would see the
      // old request to exit.
      __atomic_store_n(&pollExit_, false, __ATOMIC_RELEASE);
      if (!pollThread_.Start(PollThreadMain, this, 100, false)) {
         WebLog_Method("StartServer", this, "Failed to start poll\n");
         return false;
      }
   }
   return true;
}

bool
MediaHub::PollThreadMain(void *self, RtThread * /*thread*/)
{
   MediaHub *hub = static_cast<MediaHub *>(self);
   WebLog_Plain("Websocket poll thread Enter\n");
   Poll_RunLoop(true, &hub->pollExit_, 0);
   WebLog_Plain("Websocket poll thread Exit\n");
   return false;
}

void
MediaHub::DropQueue()
{
   std::vector<SendQueueItem *> items;
   {
      // The lock covers only the swap; the items are freed outside it.
      RtMutexLock lock(queueLock_);
      items.swap(sendQueue_);
   }
   if (!items.empty()) {
      // QueueSocketItem registers the drain when the queue stops being empty, so a non-empty queue
      // is the sign that a callback may be pending.
      Poll_RemoveCallback(POLL_CS_MAIN, 0, OnSendQueueCb, this, POLL_REALTIME);
      FreeItems(items);
   }
}

void
MediaHub::StopPollThread()
{
   if (pollThread_.IsRunning()) {
      // The flag has to be set before the wake-up, or the loop could wake, find it still false and
      // go back to waiting.
      __atomic_store_n(&pollExit_, true, __ATOMIC_RELEASE);
      // Wake the loop now rather than at the end of its current wait.
      Poll_AddCallback(POLL_CS_MAIN, 0, WakePollLoop, this, POLL_REALTIME, 0, nullptr);
      pollThread_.Stop(RT_INFINITE);
      // The loop may exit without having run the wake-up, which would leave a callback holding
      // this pointer.
      Poll_RemoveCallback(POLL_CS_MAIN, 0, WakePollLoop, this, POLL_REALTIME);
   }
}

void
MediaHub::StopServers()
{
   // The thread goes first, so no drain runs while the queue is dropped. Frames still queued are
   // freed unsent.
   StopPollThread();
   DropQueue();
}

bool
MediaHub::Stop()
{
   // Joins the poll thread before anything else; the teardown below frees connections and contexts
   // that its callbacks use.
   StopServers();
   StopPortRetry();
   StopListenRetry();
   if (webSocketServer_ != nullptr) {
      webSocketServer_->StopServer();
      delete webSocketServer_;
      webSocketServer_ = nullptr;
   }
   // The server's stop deleted the open connections without their close callbacks.
   for (HTML5Context *context : openContexts_) {
      // Without this the context's destructor would call into the deleted connection.
      context->connection = nullptr;
      delete context;
   }
   openContexts_.clear();
   if (httpServer_ != nullptr) {
      httpServer_->StopServer();
      delete httpServer_;
      httpServer_ = nullptr;
   }
   // A file this object did not write (a link, another user's file) is left alone.
   if (portPublished_.exchange(false)) {
      RemoveWebPortFile();
   }
   webSocketPort_.store(0);
   return true;
}

// Takes ownership of data, which must come from malloc because FreeItems releases it with free.
// The result is true once the item is queued and says nothing about delivery.
bool
MediaHub::QueueSocketItem(int32_t type, uint32_t sockId, char *data, int32_t length)
{
   SendQueueItem *item = new SendQueueItem{type, sockId, data, length};
   RtMutexLock lock(queueLock_);
   // One callback serves a whole batch: three items queued before the drain runs register it once,
   // and ProcessSendQueue takes all three. Registering and pushing under the same lock means a
   // drain that starts in between waits and then finds the item.
   if (sendQueue_.empty()) {
      Poll_AddCallback(POLL_CS_MAIN, 0, OnSendQueueCb, this, POLL_REALTIME, 0, nullptr);
   }
   sendQueue_.push_back(item);
   return true;
}

void
MediaHub::OnSendQueueCb(void *self)
{
   if (self != nullptr) {
      static_cast<MediaHub *>(self)->ProcessSendQueue();
   }
}

bool
MediaHub::ProcessSendQueue()
{
   std::vector<SendQueueItem *> items;
   {
      RtMutexLock lock(queueLock_);
      // Taking the whole queue leaves it empty, so an item queued while these are sent registers a
      // new drain.
      items.swap(sendQueue_);
   }
   for (SendQueueItem *&item : items) {
      // Looked up for each item, since the connection may have gone after queueing or through an
      // earlier close in this batch. An item without a connection is dropped and freed below.
      WebSocketConn *conn = webSocketServer_ == nullptr ? nullptr : webSocketServer_->FindConnection(item->socketId);
      if (item->type == SEND_QUEUE_FRAME && conn != nullptr) {
         conn->SendFrame(item->data, item->length);
         // The frame now belongs to the connection; the null keeps FreeItems from freeing it too.
         item->data = nullptr;
      } else if (item->type == SEND_QUEUE_CLOSE && conn != nullptr) {
         conn->Close();
      }
   }
   FreeItems(items);
   return true;
}

bool
MediaHub::SendText(uint32_t sockId, const std::string &text)
{
   char *frame = nullptr;
   int size = 0;
   // The frame is built before queueing, so false means that it could not be built and nothing was
   // queued.
   if (!BuildWebSocketTextFrame(text, &frame, &size, nullptr) || frame == nullptr) {
      return false;
   }
   return QueueSocketItem(SEND_QUEUE_FRAME, sockId, frame, size);
}

bool
MediaHub::SendBinary(uint32_t sockId, const char *data, int length)
{
   char *frame = nullptr;
   int size = 0;
   if (length < 0 || !BuildWebSocketBinaryFrame(data, length, &frame, &size, nullptr) || frame == nullptr) {
      return false;
   }
   return QueueSocketItem(SEND_QUEUE_FRAME, sockId, frame, size);
}

bool
MediaHub::CloseConnection(uint32_t sockId)
{
   // Shares the queue with the frames, so those queued earlier for this connection are handed over
   // before it closes.
   return QueueSocketItem(SEND_QUEUE_CLOSE, sockId, nullptr, 0);
}

bool
MediaHub::HelperSendWebText(const std::string & /*text*/)
{
   WebLog_Method("HelperSendWebText", this, "Unsupport HelperSendWebText.\n");
   return false;
}

// Acts at once, unlike CloseConnection, so frames still queued for the socket find no open
// connection to go to once it is gone.
void
MediaHub::Close(uint32_t sockId)
{
   WebSocketConn *conn = webSocketServer_ == nullptr ? nullptr : webSocketServer_->FindConnection(sockId);
   if (conn == nullptr) {
      WebLog_Method("Close", this, "Invalid connection object.\n");
      return;
   }
   HTML5Context *context = static_cast<HTML5Context *>(conn->GetUserData());
   if (context == nullptr) {
      WebLog_Method("Close", this, "Invalid context object.\n");
      return;
   }
   ForgetContext(context);
   // Deleted before the close on purpose: the destructor clears the callbacks, so the close cannot
   // reach OnCloseCb with a freed context.
   delete context;
   conn->Close();
}

void
MediaHub::OnHttpRequest(HttpRequest *request, HttpResponse *response)
{
   // Only the fixed script paths go further, so a request can't add any other path to scriptDir_.
   if (!startHttps_ || ServedScriptPaths().count(request->GetPath()) == 0) {
      return;
   }
   std::string body;
   bool loaded = false;
   if (serveScriptFiles_) {
      std::ifstream file(scriptDir_ + request->GetPath(), std::ios::binary);
      if (file) {
         body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
         // An empty file counts as not loaded.
         loaded = !body.empty();
      }
   }
   if (!loaded) {
      WebLog_Method("OnHttpRequest", this, "Failed to load response from resource.\n");
   }
   response->SetStatus(200);
   response->SetHeader("Content-type", "application/javascript");
   // Taken from the bytes actually read, so the header agrees with the body sent after it.
   response->SetHeader("Content-length", std::to_string(body.size()));
   response->SendResponse();
   response->SendBody(body.data(), static_cast<int>(body.size()));
}
