/*
 * Carries a WebSocket connection from its start through the handshake and framed sends to its
 * close. A server connection reads the upgrade request into one buffer and, once the answer is
 * wholly sent, reads frames into another. Outgoing frames pass through AsyncSend, which counts
 * them until OnFrameSent frees them; those counts decide when a waiting close is queued and when
 * paused reading resumes. A server connection closes through its server by socket id, while a
 * client connection tears itself down in Abort.
 */
#include <stdlib.h>

#include <algorithm>

#include "asyncsocket/asyncsocket.h"
#include "server/websocket/peerCheck.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"

// Both buffers get their full size here because socket reads write straight into them; resizing
// one during a read would leave that read with a dangling pointer.
WebSocketConnImpl::WebSocketConnImpl(uint32_t sockId, AsyncSocket *socket, WebSocketServerImpl *server)
   : server_(server),
     socketId_(sockId),
     socket_(socket),
     handshakeBuffer_(WEBSOCKET_HANDSHAKE_BUFFER_SIZE, 0),
     readBuffer_(WEBSOCKET_READ_BUFFER_SIZE, 0),
     createdAt_(WebSocketClock::now())
{
   WebLog_Method("WebSocketConnImpl", this, "\n");
}

WebSocketConnImpl::~WebSocketConnImpl()
{
   WebLog_Method("~WebSocketConnImpl", this, "\n");
   // Pending socket callbacks hold this object as their data, so they must be cancelled before it
   // goes. The owner's close callback is not run.
   Disconnect();
}

void
WebSocketConnImpl::SetCallbacks(void *user, WebSocketTextCallback text, WebSocketBinaryCallback binary,
                                WebSocketCloseCallback close, WebSocketHeaderCheckCallback headerCheck,
                                WebSocketConnectedCallback connected)
{
   callbackUser_ = user;
   textCallback_ = text;
   binaryCallback_ = binary;
   closeCallback_ = close;
   headerCheckCallback_ = headerCheck;
   connectedCallback_ = connected;
}

void
WebSocketConnImpl::ClearCallbacks()
{
   SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool
WebSocketConnImpl::IsFromSameSession()
{
   // A value below 0 means not looked up yet. The first answer is kept, so later calls cost no
   // further lookup.
   if (sameSession_ < 0) {
      sameSession_ = socket_ != nullptr && PeerCheck_IsPeerOurUser(AsyncSocket_GetDescriptor(socket_)) ? 1 : 0;
   }
   return sameSession_ == 1;
}

bool
WebSocketConnImpl::CheckHeaders(WebSocketHeaders *headers)
{
   // With no callback set, the headers pass.
   return headerCheckCallback_ == nullptr || headerCheckCallback_(static_cast<int>(socketId_), headers, callbackUser_);
}

void
WebSocketConnImpl::NotifyClosed(int reason)
{
   if (!closeNotified_ && closeCallback_ != nullptr) {
      // Set before the call, so that a callback which closes the connection again is not told
      // twice.
      closeNotified_ = true;
      closeCallback_(static_cast<int>(socketId_), reason, callbackUser_);
   }
}

bool
WebSocketConnImpl::AdoptSocket(AsyncSocket *socket)
{
   socket_ = socket;
   // A client's placeholder id 0xFFFFFFFF gives way to the real one here. The socket is kept even
   // when the error handler cannot be set, so a later Disconnect closes it.
   socketId_ = AsyncSocket_GetId(socket);
   if (AsyncSocket_SetErrorHandler(socket_, OnError, this) != ASOCKERR_SUCCESS) {
      WebLog_Method("Start", this, "[sockId=%d] Failed to set error callback.\n", socketId_);
      return false;
   }
   return true;
}

bool
WebSocketConnImpl::Start()
{
   if (client_) {
      return StartClient();
   }
   if (socket_ == nullptr) {
      WebLog_Method("Start", this, "Failed to start with NULL asyncSocket.\n");
      return false;
   }
   if (!AdoptSocket(socket_)) {
      return false;
   }
   // Takes whatever arrives first, up to the buffer's size, instead of waiting for the buffer to
   // fill.
   if (AsyncSocket_RecvSome(socket_, handshakeBuffer_.data(), WEBSOCKET_HANDSHAKE_BUFFER_SIZE, OnHandshakeRead, this) !=
       ASOCKERR_SUCCESS) {
      WebLog_Method("Start", this, "Failed to read partial %d.\n", socketId_);
      return false;
   }
   return true;
}

void
WebSocketConnImpl::OnError(int, AsyncSocket *, void *data)
{
   static_cast<WebSocketConnImpl *>(data)->Abort(WEBSOCKET_CLOSE_ERROR);
}

void
WebSocketConnImpl::OnHandshakeRead(void *buf, int len, AsyncSocket *socket, void *data)
{
   static_cast<WebSocketConnImpl *>(data)->OnHandshake(static_cast<const char *>(buf), len, socket);
}

void
WebSocketConnImpl::OnHandshakeSent(void *buf, int len, AsyncSocket *socket, void *data)
{
   WebSocketConnImpl *conn = static_cast<WebSocketConnImpl *>(data);
   free(buf);
   conn->sendsInFlight_--;
   // A cancelled answer (partly written) only gives its buffer back.
   if (conn->tearingDown_ || len != conn->handshakeAnswerLength_) {
      return;
   }
   conn->upgraded_ = true;
   // An echo or answer to a frame goes out from the receive callback, without a poll turn of its own.
   AsyncSocket_SetLowLatencySend(socket, true);
   conn->IssueReadAfterHandshake();
}

bool
WebSocketConnImpl::IssueReadAfterHandshake()
{
   // This check lets ResumeReading call in without asking whether a close has begun meanwhile.
   if (readingStopped_ || socket_ == nullptr) {
      return false;
   }
   int result = AsyncSocket_RecvSome(socket_, readBuffer_.data(), WEBSOCKET_READ_BUFFER_SIZE, OnFrameRead, this);
   if (result != ASOCKERR_SUCCESS) {
      WebLog_Plain("[SID:%d] Issue AsyncSocket read failed err = %d\n", socketId_, result);
      return false;
   }
   return true;
}

void
WebSocketConnImpl::OnFrameRead(void *buf, int len, AsyncSocket *socket, void *data)
{
   static_cast<WebSocketConnImpl *>(data)->OnAsyncSocketDataReceived(buf, len, socket);
}

/* No more frames are read: after a close nothing the peer sends is acted on. */
void
WebSocketConnImpl::StopReading()
{
   if (!readingStopped_ && socket_ != nullptr) {
      // Unlike a pause, this is final: nothing here clears the flag, and IssueReadAfterHandshake
      // refuses while it is set.
      readingStopped_ = true;
      AsyncSocket_CancelReceiveForce(socket_, nullptr, nullptr, nullptr, true);
   }
}

/*
 * Reading waits while the peer leaves too much unsent: whatever it sends
 * then (pings, commands) stays in the socket buffers instead of adding
 * answers to the queue.
 */
void
WebSocketConnImpl::PauseReading()
{
   if (!readPaused_ && !readingStopped_ && socket_ != nullptr) {
      readPaused_ = true;
      readPauses_++;
      AsyncSocket_CancelReceiveForce(socket_, nullptr, nullptr, nullptr, true);
   }
}

void
WebSocketConnImpl::ResumeReading()
{
   readPaused_ = false;
   IssueReadAfterHandshake();
}

/* Frames that would leave more than the bound unsent close the connection: its peer does not read. */
void
WebSocketConnImpl::CloseUnread()
{
   if (server_ == nullptr) {
      return;  // a client connection only refuses the frame
   }
   // This close does not wait for the queued frames, since the peer is not taking them. The flag
   // makes AsyncSend refuse more frames until the deferred close comes.
   unreadClosing_ = true;
   closing_ = true;
   closeReason_ = WEBSOCKET_CLOSE_ERROR;
   StopReading();
   QueueClose();
}

bool
WebSocketConnImpl::CloseDrainExpired(WebSocketClock::time_point now) const
{
   // Only a close still waiting for its sends can expire; one already queued is left alone.
   return closeWaitsForSends_ && !closeQueued_ && now >= closeDeadline_;
}

void
WebSocketConnImpl::QueueClose()
{
   // A close waiting for its sends can be overtaken by CloseUnread, and OnFrameSent may then ask
   // again; the server is told once. Callers must have made sure that server_ is not null.
   if (!closeQueued_) {
      closeQueued_ = true;
      server_->CloseSocket(socketId_, closeReason_, false);
   }
}

/*
 * A deferred close cancels whatever is still queued on the socket, so the
 * close waits until the frames already queued (a close echo, a last reply)
 * have gone out, or until the drain bound passes.
 */
void
WebSocketConnImpl::CloseAfterSends(int reason)
{
   closeReason_ = reason;
   StopReading();
   // With nothing in flight, no OnFrameSent will come to queue the close, so it is queued now.
   if (sendsInFlight_ == 0) {
      QueueClose();
      return;
   }
   closeWaitsForSends_ = true;
   closeDeadline_ = WebSocketClock::now() + WEBSOCKET_CLOSE_DRAIN_LIMIT;
}

bool
WebSocketConnImpl::Close()
{
   if (closing_) {
      return true;
   }
   closing_ = true;
   WebLog_Method("Close", this, "\n");
   if (server_ != nullptr) {
      CloseAfterSends(WEBSOCKET_CLOSE_LOCAL);
   }
   return true;
}

void
WebSocketConnImpl::Abort(int reason)
{
   WebLog_Method("Abort", this, "\n");
   if (server_ != nullptr) {
      server_->CloseSocket(socket_ != nullptr ? AsyncSocket_GetId(socket_) : 0, reason, true);
      return;
   }
   WebLog_Method("Abort", this, "[sockId=%d] Closed reason = %d\n", socketId_, reason);
   // The socket goes first, so the owner's close callback finds a connection without one, and a
   // send from inside it answers false.
   Disconnect();
   NotifyClosed(reason);
}

bool
WebSocketConnImpl::Disconnect()
{
   // Set before the cancel: cancelled sends come back through OnFrameSent or OnHandshakeSent,
   // which then free their buffers and go no further. A second Disconnect finds no socket and
   // closes nothing.
   tearingDown_ = true;
   if (socket_ != nullptr) {
      AsyncSocket *socket = socket_;
      AsyncSocket_CancelCallbacksForClose(socket);
      AsyncSocket_CloseSocket(socket);
      socket_ = nullptr;
   }
   ClearFrames();
   return true;
}

bool
WebSocketConnImpl::SendWebSocket(int opcode, const char *data, int length, bool fin)
{
   if (socket_ == nullptr) {
      WebLog_Method("SendWebSocket", this, "Invalid socket.\n");
      return false;
   }
   // The cast below would turn -1 into a length of 4294967295.
   if (length < 0) {
      return false;
   }
   char *frame = nullptr;
   int size = 0;
   if (!BuildWebSocketFrame(opcode, data, static_cast<uint32_t>(length), fin, &frame, &size, maskGenerator_)) {
      return false;
   }
   return AsyncSend(frame, static_cast<uint32_t>(size));
}

bool
WebSocketConnImpl::AsyncSend(char *frame, uint32_t length)
{
   // The frame is owned from here on: each refusal frees it on the spot, and an accepted one is
   // freed in OnFrameSent.
   if (frame == nullptr || length == 0) {
      free(frame);
      return false;
   }
   if (socket_ == nullptr || tearingDown_ || unreadClosing_) {
      free(frame);
      return false;
   }
   // The new frame counts too. Were the bound 1000 bytes with 900 unsent, a frame of 100 would
   // still go, and one of 101 would close a server connection.
   if (unsentBytes_ + length > WEBSOCKET_MAX_UNSENT_BYTES) {
      WebLog_Method("AsyncSend", this, "[sockId=%d] %llu bytes still unsent and %u more: the peer does not read.\n",
                    socketId_, static_cast<unsigned long long>(unsentBytes_), length);
      free(frame);
      CloseUnread();
      return false;
   }
   // Counted first: a send may complete before AsyncSocket_SendBuffer returns.
   sendsInFlight_++;
   unsentBytes_ += length;
   int result = AsyncSocket_SendBuffer(socket_, frame, static_cast<int>(length), OnFrameSent, this);
   if (result != ASOCKERR_SUCCESS) {
      WebLog_Method("AsyncSend", this, "[sockId=%d] Fail to send data, buffer= 0x%p, len = %d\n", socketId_,
                    static_cast<void *>(frame), static_cast<int>(length));
      // Both counts are taken back, or a later close would wait for a send that never completes.
      sendsInFlight_--;
      unsentBytes_ -= length;
      free(frame);
      return false;
   }
   return true;
}

void
WebSocketConnImpl::OnFrameSent(void *buf, int len, AsyncSocket *, void *data)
{
   WebSocketConnImpl *conn = static_cast<WebSocketConnImpl *>(data);
   free(buf);
   conn->sendsInFlight_--;
   if (conn->tearingDown_) {
      return;  // cancelled with the connection: len is what went, and nothing is counted any more
   }
   // The clamp keeps the unsigned count from wrapping: with 50 counted and a len of 80, 50 is
   // subtracted and 0 remains. A negative len subtracts nothing.
   conn->unsentBytes_ -= std::min<uint64_t>(conn->unsentBytes_, len > 0 ? static_cast<uint64_t>(len) : 0);
   // A waiting close comes before resuming, as its reading has already stopped for good.
   if (conn->closeWaitsForSends_ && conn->sendsInFlight_ == 0) {
      conn->QueueClose();
   } else if (conn->readPaused_ && conn->unsentBytes_ <= WEBSOCKET_UNSENT_RESUME_BYTES) {
      conn->ResumeReading();
   }
}

bool
WebSocketConnImpl::SendText(const std::string &text)
{
   return SendWebSocket(WEBSOCKET_OP_TEXT, text.data(), static_cast<int>(text.size()), true);
}

bool
WebSocketConnImpl::SendText(const char *data, int length)
{
   return SendWebSocket(WEBSOCKET_OP_TEXT, data, length, true);
}

bool
WebSocketConnImpl::SendBinary(const char *data, int length)
{
   return SendWebSocket(WEBSOCKET_OP_BINARY, data, length, true);
}

bool
WebSocketConnImpl::SendBinaryFragment(int kind, const char *data, int length)
{
   // A message in three parts uses kinds 0, 1 and 2: a binary frame without fin, a continuation
   // without fin, then a continuation with fin.
   int opcode = kind == 1 || kind == 2 ? WEBSOCKET_OP_CONTINUATION : WEBSOCKET_OP_BINARY;
   return SendWebSocket(opcode, data, length, kind == 2);
}

bool
WebSocketConnImpl::SendPing()
{
   return SendWebSocket(WEBSOCKET_OP_PING, nullptr, 0, true);
}

bool
WebSocketConnImpl::SendPong()
{
   return SendWebSocket(WEBSOCKET_OP_PONG, nullptr, 0, true);
}

bool
WebSocketConnImpl::SendClose()
{
   // The frame carries no status code, and sending it does not close the connection; Close does
   // that.
   return SendWebSocket(WEBSOCKET_OP_CLOSE, nullptr, 0, true);
}

bool
WebSocketConnImpl::SendFrame(char *frame, int length)
{
   // A length of zero or less becomes 0, which AsyncSend refuses after freeing the frame.
   return AsyncSend(frame, length > 0 ? static_cast<uint32_t>(length) : 0);
}
