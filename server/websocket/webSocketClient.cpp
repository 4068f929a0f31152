/*
 * The client side of a WebSocket connection: connect out over plain TCP,
 * send the upgrade request, check the server's answer, then exchange masked
 * frames like a server-side connection.
 */
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "asyncsocket/asyncsocket.h"
#include "misc/base64.h"
#include "misc/random.h"
#include "object/utfString.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"

/* The key of the upgrade request: 16 random bytes in base64 (RFC 6455 4.1). */
#define CLIENT_NONCE_BYTES 16

WebSocketConnImpl::WebSocketConnImpl()
   : WebSocketConnImpl(0xFFFFFFFFu, nullptr, nullptr)
{
   client_ = true;
}

WebSocketConn *
WebSocketConn::CreateClient()
{
   return new WebSocketConnImpl();
}

Tt800State *
CreateMaskKeyGenerator()
{
   // The whole generator state comes from the kernel: a seed of the time would let a page foresee the keys.
   Tt800State *generator = Random_Tt800New(0);
   if (!RandomBytesPosix(sizeof generator->x, generator->x)) {
      WebLog_Plain("Failed to seed the masking-key generator.\n");
      free(generator);
      return nullptr;
   }
   return generator;
}

/* The request for the host and port, with the key; see StartClientHttpHandshake. */
static std::string
UpgradeRequest(const std::string &host, uint16_t port, const std::string &key)
{
   return "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version:13\r\nSec-WebSocket-Key:" + key +
          "\r\n\r\n";
}

bool
WebSocketConnImpl::Connect(const std::string &host, uint16_t port, Tt800State *maskGenerator)
{
   if (maskGenerator == nullptr) {
      // RFC 6455 5.1: every frame a client sends is masked.
      WebLog_Method("Connect", this, "Failed to connect %s:%d without a masking-key generator\n", host.c_str(),
                    port);
      return false;
   }
   if (socket_ != nullptr) {
      WebLog_Method("Connect", this, "Failed to connect %s:%d: already connected\n", host.c_str(), port);
      return false;
   }
   if (host.size() > WEBSOCKET_CLIENT_MAX_HOST) {
      WebLog_Method("Connect", this, "Failed to connect: host name of %zu bytes is too long\n", host.size());
      return false;
   }
   host_ = host;
   port_ = port;
   maskGenerator_ = maskGenerator;
   return Start();
}

bool
WebSocketConnImpl::StartClient()
{
   int error = ASOCKERR_SUCCESS;
   AsyncSocket *socket =
      AsyncSocket_ConnectToHost(host_.c_str(), port_, OnClientConnected, this, 0, nullptr, &error);
   if (socket == nullptr) {
      WebLog_Method("Start", this, "Failed to connect %s:%d", host_.c_str(), port_);
      return false;
   }
   if (!AdoptSocket(socket)) {
      Disconnect();
      return false;
   }
   return true;
}

void
WebSocketConnImpl::OnClientConnected(AsyncSocket *socket, void *data)
{
   static_cast<WebSocketConnImpl *>(data)->StartClientHttpHandshake(socket);
}

/* Every failure aborts with reason 1 and returns at once: the socket is closed and the owner told. */
void
WebSocketConnImpl::StartClientHttpHandshake(AsyncSocket *)
{
   unsigned char nonce[CLIENT_NONCE_BYTES];
   if (!RandomBytesPosix(sizeof nonce, nonce)) {
      WebLog_Method("StartClientHttpHandshake", this, "Failed to create updateNonce\n");
      Abort(WEBSOCKET_CLOSE_ERROR);
      return;
   }
   char *encoded = nullptr;
   if (!Base64_EncodeNew(nonce, sizeof nonce, &encoded) || encoded == nullptr) {
      WebLog_Method("StartClientHttpHandshake", this, "Failed to encode updateNonce to base64\n");
      Abort(WEBSOCKET_CLOSE_ERROR);
      return;
   }
   std::string key = encoded;
   free(encoded);
   expectedAccept_ = ComputeWebSocketAccept(key);

   std::string request = UpgradeRequest(host_, port_, key);
   if (request.size() > handshakeBuffer_.size()) {
      WebLog_Method("StartClientHttpHandshake", this, "Failed to send initial connect\n");
      Abort(WEBSOCKET_CLOSE_ERROR);
      return;
   }
   memcpy(handshakeBuffer_.data(), request.data(), request.size());
   clientRequestLength_ = static_cast<int>(request.size());
   if (socket_ == nullptr || AsyncSocket_SendBuffer(socket_, handshakeBuffer_.data(), clientRequestLength_,
                                                    OnClientRequestSent, this) != ASOCKERR_SUCCESS) {
      WebLog_Method("StartClientHttpHandshake", this, "Failed to send initial connect\n");
      Abort(WEBSOCKET_CLOSE_ERROR);
      return;
   }
   sendsInFlight_++;
}

void
WebSocketConnImpl::OnClientRequestSent(void *, int len, AsyncSocket *, void *data)
{
   WebSocketConnImpl *conn = static_cast<WebSocketConnImpl *>(data);
   conn->sendsInFlight_--;
   // A cancelled request (partly written) asks for no answer.
   if (conn->tearingDown_ || len != conn->clientRequestLength_) {
      return;
   }
   conn->IssueRead();
}

bool
WebSocketConnImpl::IssueRead()
{
   if (socket_ == nullptr) {
      return false;
   }
   // The answer lands in the buffer the request went out from: the request is sent by now.
   return AsyncSocket_RecvSome(socket_, handshakeBuffer_.data(), static_cast<int>(handshakeBuffer_.size()),
                               OnClientAnswerRead, this) == ASOCKERR_SUCCESS;
}

void
WebSocketConnImpl::OnClientAnswerRead(void *buf, int len, AsyncSocket *socket, void *data)
{
   static_cast<WebSocketConnImpl *>(data)->OnHttpClientReceiveHandshake(static_cast<const char *>(buf), len, socket);
}

/*
 * The whole head of the answer must be in this first read, as the server
 * wants of a request. Frames a server sends right behind its answer (in the
 * same read) are parsed, not dropped.
 */
void
WebSocketConnImpl::OnHttpClientReceiveHandshake(const char *data, int size, AsyncSocket *)
{
   uint32_t length = size > 0 ? static_cast<uint32_t>(size) : 0;
   std::string text(data, length);
   size_t end = text.find("\r\n\r\n");
   uint32_t headLength = end == std::string::npos ? length : static_cast<uint32_t>(end + 4);
   if (end == std::string::npos || !ParseHttpWebSocketResponseHeader(this, data, headLength)) {
      WebLog_Method("OnHttpClientReceiveHandshake", this, "Invalid response\n");
      Abort(WEBSOCKET_CLOSE_HANDSHAKE);
      return;
   }
   upgraded_ = true;
   uint32_t leftover = length - headLength;
   if (leftover == 0) {
      IssueReadAfterHandshake();
   }
   if (connectedCallback_ != nullptr) {
      connectedCallback_(static_cast<int>(socketId_), callbackUser_);
   }
   if (leftover > 0 && socket_ != nullptr) {
      ReceiveBytes(data + headLength, leftover);  // then reads on
   }
}

/* The header's value lower-cased; a missing header, or one that is not UTF-8, counts as empty. */
static std::string
LowerCaseValue(const WebSocketHeaders &headers, const char *name)
{
   auto it = headers.find(name);
   if (it == headers.end() || !g_utf8_validate(it->second.data(), static_cast<gssize>(it->second.size()), nullptr)) {
      return std::string();
   }
   return utf::string(it->second.c_str()).lowercase().c_str();
}

bool
ParseHttpWebSocketResponseHeader(WebSocketConnImpl *conn, const char *data, uint32_t size)
{
   std::string answer(data, size);
   std::string statusLine;
   WebSocketHeaders headers;
   SplitHttpHead(answer, statusLine, headers);
   if (statusLine.size() <= 18 || statusLine.find("Switching Protocols") == std::string::npos) {
      WebLog_Method("ParseHttpWebSocketResponseHeader", conn, "Parse error: No Switching Protocols\n");
      return false;
   }
   auto accept = headers.find("Sec-WebSocket-Accept");
   // No key was sent (an empty expectation) means no answer can be right.
   bool acceptMatches = accept != headers.end() && !conn->ExpectedAccept().empty() &&
                        accept->second == conn->ExpectedAccept();
   // Exactly "upgrade": a list that names other tokens beside it does not pass.
   if (LowerCaseValue(headers, "Upgrade") != "websocket" || LowerCaseValue(headers, "Connection") != "upgrade" ||
       !acceptMatches) {
      WebLog_Method("ParseHttpWebSocketResponseHeader", conn, "Parse error: %s\n", answer.c_str());
      return false;
   }
   return true;
}
