/*
 * The named-pipe variants of the WebSocket server and connection. Named pipes
 * are not supported here: the server never listens and a client never
 * connects. A connection that is given a socket runs its handshake on what
 * it reads; the client side buffers the answer's head over several reads.
 */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "object/objectLog.h"
#include "object/valueFormat.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"

static const char kReceiveFunction[] =
   "virtual Bool WebSocketNamedPipeConnImpl::OnAsyncSocketDataReceived(void*, int, AsyncSocket*)";
/* The received bytes are hex-dumped at the debug level in pieces of this many bytes. */
#define PIPE_DUMP_PIECE 160
/* The most handshake bytes a connection keeps (one less than its buffer, as a text would). */
#define PIPE_HANDSHAKE_ROOM (WEBSOCKET_HANDSHAKE_BUFFER_SIZE - 1)

WebSocketServer *
WebSocketServer::CreateServer(const std::string &name, bool ownPollThread)
{
   if (name.empty()) {
      WebLog_Plain("missing server name..\n");
      return nullptr;
   }
   WebSocketNamedPipeServerImpl *server = new WebSocketNamedPipeServerImpl(name, ownPollThread);
   if (!server->StartServer() && IsLogLevelEnabled(LOGGER_WARN)) {
      LogPrintf("static WebSocketServer* WebSocketServer::CreateServer(const std::string&, Bool)", LOGGER_WARN,
                "Failed to start server.\n");
   }
   return server;
}

WebSocketNamedPipeServerImpl::WebSocketNamedPipeServerImpl(const std::string &name, bool ownPollThread)
   : WebSocketServerImpl(name, 0, ownPollThread, nullptr)
{
}

bool
WebSocketNamedPipeServerImpl::StartServer()
{
   if (!StartOwnPollThread()) {
      return false;
   }
   WebLog_Method("StartServer", this, "Unsupported.\n");
   return false;
}

WebSocketConn *
WebSocketConn::CreateNamedPipeClient(const std::string &pipeName)
{
   return new WebSocketNamedPipeConnImpl(pipeName);
}

WebSocketNamedPipeConnImpl::WebSocketNamedPipeConnImpl(uint32_t sockId, AsyncSocket *socket,
                                                       WebSocketServerImpl *server, const std::string &pipeName)
   : WebSocketConnImpl(sockId, socket, server), pipeName_(pipeName), serverSide_(true)
{
}

WebSocketNamedPipeConnImpl::WebSocketNamedPipeConnImpl(const std::string &pipeName)
   : WebSocketConnImpl(), pipeName_(pipeName), serverSide_(false)
{
}

WebSocketNamedPipeConnImpl::~WebSocketNamedPipeConnImpl()
{
   pipeName_.clear();
}

bool
WebSocketNamedPipeConnImpl::IsSocketValid()
{
   if (socket_ == nullptr) {
      WebLog_Plain("AsyncSocket is invalid.\n");
      return false;
   }
   return true;
}

bool
WebSocketNamedPipeConnImpl::IssueRead()
{
   if (socket_ == nullptr || ReadingStopped()) {
      return false;
   }
   return AsyncSocket_RecvSome(socket_, readBuffer_.data(), static_cast<int>(readBuffer_.size()), OnPipeRead,
                               this) == ASOCKERR_SUCCESS;
}

/* Every read goes through here; the next is asked for while the connection lives and reads. */
void
WebSocketNamedPipeConnImpl::OnPipeRead(void *buf, int len, AsyncSocket *socket, void *data)
{
   WebSocketNamedPipeConnImpl *conn = static_cast<WebSocketNamedPipeConnImpl *>(data);
   bool server = conn->serverSide_;
   bool alive = conn->OnAsyncSocketDataReceived(buf, len, socket);
   // A server-side connection that failed is deleted by now; a client-side one only closed.
   if ((alive || !server) && conn->socket_ != nullptr) {
      conn->IssueRead();
   }
}

bool
WebSocketNamedPipeConnImpl::Start()
{
   if (!serverSide_) {
      buffered_ = 0;
      WebLog_Method("Start", this, "unsupported");
      WebLog_Method("Start", this, "Failed to connect %s:%d error=%d", pipeName_.c_str(), port_, -1);
      return false;
   }
   if (socket_ == nullptr) {
      WebLog_Method("Start", this, "Failed to start with NULL asyncSocket.\n");
      return false;
   }
   if (!AdoptSocket(socket_)) {
      return false;
   }
   if (!IssueRead()) {
      WebLog_Method("Start", this, "Failed to read partial %d.\n", socketId_);
      return false;
   }
   return true;
}

void
WebSocketNamedPipeConnImpl::LogReceived(const char *data, uint32_t size)
{
   for (uint32_t offset = 0; offset < size; offset += PIPE_DUMP_PIECE) {
      int piece = static_cast<int>(std::min<uint32_t>(PIPE_DUMP_PIECE, size - offset));
      int needed = StringUtils::HexDump(nullptr, 0, data + offset, piece, 16, 0);
      std::vector<char> dump(static_cast<size_t>(needed) + 1, 0);
      StringUtils::HexDump(dump.data(), static_cast<int>(dump.size()), data + offset, piece, 16, 0);
      if (offset == 0) {
         LogPrintf(kReceiveFunction, LOGGER_INFO, "Recv %d bytes\n  %s", static_cast<int>(size), dump.data());
      } else {
         LogPrintf(kReceiveFunction, LOGGER_INFO, "Continue from 0x%x\n  %s", offset, dump.data());
      }
   }
}

/*
 * The answer's head may come over several reads: the bytes are kept until an
 * empty line ends it. The head ends at the first empty line, so frame bytes
 * behind it that happen to hold one stay frame bytes.
 */
bool
WebSocketNamedPipeConnImpl::ClientHandshake(const char *data, uint32_t size)
{
   if (buffered_ + size > PIPE_HANDSHAKE_ROOM) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kReceiveFunction, LOGGER_WARN, "Error: too much data(%d+%d).", buffered_, size);
         LogPrintf(kReceiveFunction, LOGGER_WARN, "Error: %s handshake failed.\n", "client");
      }
      buffered_ = 0;
      Abort(WEBSOCKET_CLOSE_HANDSHAKE);
      return false;
   }
   if (IsLogLevelEnabled(LOGGER_DEBUG)) {
      LogReceived(data, size);
   }
   memcpy(handshakeBuffer_.data() + buffered_, data, size);
   uint32_t searchFrom = buffered_ >= 3 ? buffered_ - 3 : 0;
   buffered_ += size;
   std::string held(handshakeBuffer_.data(), buffered_);
   size_t end = held.find("\r\n\r\n", searchFrom);
   if (end == std::string::npos) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kReceiveFunction, LOGGER_WARN, "Incomplete http header(%d).", buffered_);
      }
      return true;
   }
   uint32_t headLength = static_cast<uint32_t>(end + 4);
   uint32_t leftover = buffered_ - headLength;
   handshakeDone_ = ParseHttpWebSocketResponseHeader(this, handshakeBuffer_.data(), headLength);
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf(kReceiveFunction, LOGGER_INFO, "Handshake header=%d recved=%d leftover=%d.", headLength, buffered_,
                leftover);
   }
   buffered_ = 0;
   if (!handshakeDone_) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kReceiveFunction, LOGGER_WARN, "Error: %s handshake failed.\n", "client");
      }
      Abort(WEBSOCKET_CLOSE_HANDSHAKE);
      return false;
   }
   upgraded_ = true;
   if (connectedCallback_ != nullptr) {
      connectedCallback_(static_cast<int>(socketId_), callbackUser_);
   }
   if (leftover > 0 && socket_ != nullptr) {
      if (IsLogLevelEnabled(LOGGER_INFO)) {
         LogPrintf(kReceiveFunction, LOGGER_INFO, "Process %d bytes after http header.", leftover);
      }
      memcpy(readBuffer_.data(), handshakeBuffer_.data() + headLength, leftover);
      return WebSocketConnImpl::OnAsyncSocketDataReceived(readBuffer_.data(), static_cast<int>(leftover), socket_);
   }
   return true;
}

bool
WebSocketNamedPipeConnImpl::OnAsyncSocketDataReceived(void *buffer, int size, AsyncSocket *socket)
{
   if (handshakeDone_) {
      return WebSocketConnImpl::OnAsyncSocketDataReceived(buffer, size, socket);
   }
   uint32_t length = size > 0 ? static_cast<uint32_t>(size) : 0;
   if (length > PIPE_HANDSHAKE_ROOM) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kReceiveFunction, LOGGER_WARN, "Warn: Handleshake data %d is too large.", size);
      }
      return false;
   }
   const char *data = static_cast<const char *>(buffer);
   if (!serverSide_) {
      return ClientHandshake(data, length);
   }
   memcpy(handshakeBuffer_.data(), data, length);
   handshakeBuffer_[length] = 0;
   // A refused request has deleted this connection: nothing may be touched after.
   if (!OnHandshake(handshakeBuffer_.data(), static_cast<int>(length), socket)) {
      return false;
   }
   handshakeDone_ = true;
   return true;
}
