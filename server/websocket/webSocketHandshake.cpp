/*
 * Answers the HTTP request that opens a WebSocket connection. OnHandshake takes the first read as
 * text, has ParseHttpWebSocketRequestHeader split and check it, and sends back a 101 answer
 * carrying the accept value computed from the client's key. A request that fails a check is logged
 * and the connection aborted. Once the answer is handed to the socket, OnHandshakeSent is the
 * callback for its completion.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "asyncsocket/asyncsocket.h"
#include "misc/base64.h"
#include "misc/sha1.h"
#include "misc/utilMem.h"
#include "object/stringUtils.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"
#include "string/str.h"

// The fixed GUID that RFC 6455 appends to the client's key; with any other text clients would
// reject the accept value.
static const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Hashes the key and the GUID with SHA-1 and encodes the 20 raw digest bytes, not their hex form,
// as 28 base64 characters. The result is empty for an empty key, or when joining or encoding
// fails.
std::string
ComputeWebSocketAccept(const std::string &key)
{
   std::string accept;
   if (key.empty()) {
      return accept;
   }
   size_t joinedLength = 0;
   char *joined = Str_FormatAlloc(&joinedLength, "%s%s", key.c_str(), kWebSocketGuid);
   if (joined == nullptr) {
      return accept;
   }
   Sha1Context context;
   uint8_t digest[SHA1_HASH_LEN];
   Sha1_Start(&context);
   Sha1_Feed(&context, joined, joinedLength);
   Sha1_Finish(digest, &context);
   free(joined);
   size_t size = Base64_EncodedSize(digest, sizeof digest);
   char *text = static_cast<char *>(Util_CallocOrDie(1, size));
   if (Base64_EncodeTo(digest, sizeof digest, text, size, nullptr)) {
      accept = text;
   }
   free(text);
   return accept;
}

static bool
EqualsIgnoringAsciiCase(const std::string &a, const char *b)
{
   // strcasecmp stops at a NUL byte, so the sizes are compared too; otherwise a value with more
   // text after a NUL would match.
   return strcasecmp(a.c_str(), b) == 0 && a.size() == strlen(b);
}

// Lines are cut at '\n' alone, so the first line keeps its '\r', and the last line may lack a
// '\n'. Lines without a colon and headers with an empty name or value are skipped; when a name
// repeats, the later value replaces the earlier.
void
SplitHttpHead(const std::string &head, std::string &firstLine, WebSocketHeaders &headers)
{
   size_t lineStart = 0;
   bool first = true;
   while (lineStart < head.size()) {
      size_t lineEnd = head.find('\n', lineStart);
      if (lineEnd == std::string::npos) {
         lineEnd = head.size();
      }
      std::string line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 1;
      if (first) {
         first = false;
         firstLine = line;
         continue;
      }
      // Only the first colon separates: "Host: a:80" gives the name "Host" and the value "a:80".
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
         continue;
      }
      std::string name = StringUtils::Trim(line.substr(0, colon));
      std::string value = StringUtils::Trim(line.substr(colon + 1));
      if (!name.empty() && !value.empty()) {
         headers[name] = value;
      }
   }
}

bool
ParseHttpWebSocketRequestHeader(WebSocketConnImpl *conn, const char *text, size_t size, std::string &method,
                                std::string &target, WebSocketHeaders &headers)
{
   std::string requestLine;
   SplitHttpHead(std::string(text, size), requestLine, headers);
   // The split is at the first space only: "GET /chat HTTP/1.1" gives the method "GET" and the
   // target "/chat HTTP/1.1", so target still holds the protocol that is looked for below. With no
   // space both keep what the caller passed in; OnHandshake passes empty strings, which fail the
   // method check.
   size_t space = requestLine.find(' ');
   if (space != std::string::npos) {
      method = StringUtils::Trim(requestLine.substr(0, space));
      target = StringUtils::Trim(requestLine.substr(space + 1));
   }

   uint32_t sockId = conn->GetSocketId();
   if (method != "GET") {
      WebLog_Method("ParseHttpWebSocketRequestHeader", conn, "[sockId=%d] Unexpected http method, %s\n", sockId,
                    method.c_str());
      return false;
   }
   if (target.size() < 8 ||
       (target.find("HTTP/1.1") == std::string::npos && target.find("HTTP/1.0") == std::string::npos)) {
      WebLog_Method("ParseHttpWebSocketRequestHeader", conn, "[sockId=%d] Unexpected http protocol, %s\n", sockId,
                    target.c_str());
      return false;
   }
   // A missing Upgrade header becomes an empty string and is refused by the same comparison as a
   // wrong value.
   auto upgrade = headers.find("Upgrade");
   std::string upgradeValue = upgrade != headers.end() ? upgrade->second : std::string();
   if (!EqualsIgnoringAsciiCase(upgradeValue, "websocket")) {
      WebLog_Method("ParseHttpWebSocketRequestHeader", conn, "[sockId=%d] Unexpected upgrade request, %s\n", sockId,
                    upgradeValue.c_str());
      return false;
   }
   if (!conn->CheckHeaders(&headers)) {
      WebLog_Method("ParseHttpWebSocketRequestHeader", conn, "[sockId=%d] Connection requested to be closed.\n",
                    sockId);
      return false;
   }
   return true;
}

bool
WebSocketConnImpl::OnHandshake(const char *data, int size, AsyncSocket *)
{
   // The request is the text of this first read, up to a NUL byte; it must hold the whole head.
   size_t length = strnlen(data, size > 0 ? static_cast<size_t>(size) : 0);
   std::string request(data, length);
   if (request.find("\r\n\r\n") == std::string::npos) {
      WebLog_Method("OnHandshake", this, "[sockId=%d] Invalid header received, abort\n", socketId_);
      Abort(WEBSOCKET_CLOSE_HANDSHAKE);
      return false;  // the connection is gone
   }
   std::string method;
   std::string target;
   WebSocketHeaders headers;
   if (!ParseHttpWebSocketRequestHeader(this, request.data(), request.size(), method, target, headers)) {
      WebLog_Method("OnHandshake", this, "[sockId=%d] Unexpected header received. abort\n", socketId_);
      Abort(WEBSOCKET_CLOSE_HANDSHAKE);
      return false;
   }

   std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
   auto key = headers.find("Sec-WebSocket-Key");
   if (key != headers.end() && !key->second.empty()) {
      answer += "Sec-WebSocket-Accept: " + ComputeWebSocketAccept(key->second) + "\r\n";
   }
   // The empty line ends the HTTP head; what the client reads after it is taken as frames.
   answer += "\r\n";

   // Frames are read only once the answer is out: the handshake buffer is not armed again.
   AsyncSocket_CancelReceiveForce(socket_, nullptr, nullptr, nullptr, true);
   // The answer is copied to the heap because the send may finish after this method has returned
   // and its string is gone.
   char *buffer = static_cast<char *>(malloc(answer.size()));
   if (buffer == nullptr) {
      return false;
   }
   memcpy(buffer, answer.data(), answer.size());
   handshakeAnswerLength_ = static_cast<int>(answer.size());
   // An accepted send still needs the buffer, so it is freed here only when the send is refused.
   if (AsyncSocket_SendBuffer(socket_, buffer, handshakeAnswerLength_, OnHandshakeSent, this) != ASOCKERR_SUCCESS) {
      WebLog_Method("OnHandshake", this, "[sockId=%d] Fail to send handshake response.\n", socketId_);
      free(buffer);
      return false;
   }
   // Counted only once the send is accepted, so a refused one leaves the count unchanged.
   sendsInFlight_++;
   return true;
}
