// The opening handshake as a page sends it and as a server answers it: the
// head splitter, the request check with the owner's verdict on the headers,
// the client's check of an answer, and the loopback test of a listen host.
// The first byte chooses the owner's verdict and whether the client expects
// an accept value; the rest is the head.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "fuzzCheck.h"
#include "log/log.h"
#include "server/websocket/peerCheck.h"
#include "server/websocket/webSocketImpl.h"

namespace {

/* The accept value of the sample key of RFC 6455. */
const char kExpectedAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Verdict {
   bool answer = true;
   int calls = 0;
   WebSocketHeaders seen;
};

bool
OnHeaders(int, WebSocketHeaders *headers, void *user)
{
   Verdict *verdict = static_cast<Verdict *>(user);
   verdict->calls++;
   verdict->seen = *headers;
   return verdict->answer;
}

bool
IsTrimmed(const std::string &text)
{
   return !text.empty() && !isspace(static_cast<unsigned char>(text.front())) &&
          !isspace(static_cast<unsigned char>(text.back()));
}

/* Each header is one trimmed line of its own, and written out again the head splits into the same map. */
void
CheckSplit(const std::string &head, const std::string &firstLine, const WebSocketHeaders &headers)
{
   FuzzCheck(firstLine.find('\n') == std::string::npos && head.compare(0, firstLine.size(), firstLine) == 0);
   std::string again = firstLine + "\r\n";
   for (const auto &header : headers) {
      FuzzCheck(IsTrimmed(header.first) && IsTrimmed(header.second));
      FuzzCheck(header.first.find_first_of(":\n") == std::string::npos);
      FuzzCheck(header.second.find('\n') == std::string::npos);
      again += header.first + ": " + header.second + "\r\n";
   }
   std::string firstAgain;
   WebSocketHeaders headersAgain;
   SplitHttpHead(again + "\r\n", firstAgain, headersAgain);
   FuzzCheck(firstAgain == firstLine + "\r" && headersAgain == headers);
}

std::string
Header(const WebSocketHeaders &headers, const char *name)
{
   auto it = headers.find(name);
   return it != headers.end() ? it->second : std::string();
}

/* A page's request: refused unless it is a GET of HTTP/1.x asking for websocket and the owner agrees. */
void
CheckRequest(const std::string &head, bool ownerAgrees)
{
   std::string firstLine;
   WebSocketHeaders split;
   SplitHttpHead(head, firstLine, split);
   CheckSplit(head, firstLine, split);

   Verdict verdict;
   verdict.answer = ownerAgrees;
   WebSocketConnImpl conn(7, nullptr, nullptr);
   conn.SetCallbacks(&verdict, nullptr, nullptr, nullptr, OnHeaders, nullptr);
   std::string method;
   std::string target;
   WebSocketHeaders headers;
   bool accepted = ParseHttpWebSocketRequestHeader(&conn, head.data(), head.size(), method, target, headers);
   FuzzCheck(headers == split);
   bool wellFormed = method == "GET" && target.size() >= 8 &&
                     (target.find("HTTP/1.1") != std::string::npos || target.find("HTTP/1.0") != std::string::npos) &&
                     strcasecmp(Header(headers, "Upgrade").c_str(), "websocket") == 0 &&
                     Header(headers, "Upgrade").size() == 9;
   FuzzCheck(verdict.calls == (wellFormed ? 1 : 0));
   FuzzCheck(verdict.calls == 0 || verdict.seen == headers);
   FuzzCheck(accepted == (wellFormed && ownerAgrees));
}

/* A server's answer: never taken without the accept value that the key asked for. */
void
CheckAnswer(const std::string &head, bool keySent)
{
   WebSocketConnImpl conn;
   if (keySent) {
      conn.SetExpectedAccept(kExpectedAccept);
   }
   bool accepted = ParseHttpWebSocketResponseHeader(&conn, head.data(), static_cast<uint32_t>(head.size()));
   if (!accepted) {
      return;
   }
   std::string statusLine;
   WebSocketHeaders headers;
   SplitHttpHead(head, statusLine, headers);
   FuzzCheck(keySent && Header(headers, "Sec-WebSocket-Accept") == kExpectedAccept);
   FuzzCheck(statusLine.size() > 18 && statusLine.find("Switching Protocols") != std::string::npos);
}

/*
 * A listen host that is an address: loopback exactly when every address it
 * names is. Names are left out: they would go to the resolver.
 */
void
CheckLoopbackHost(const std::string &text)
{
   std::string host = text.substr(0, text.find_first_of(std::string("\0\r\n", 3)));
   if (host.size() > 64) {
      return;
   }
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_flags = AI_NUMERICHOST;
   struct addrinfo *found = nullptr;
   if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
      return;
   }
   freeaddrinfo(found);
   bool loopback = PeerCheck_IsLoopbackHost(host);
   struct in_addr v4;
   struct in6_addr v6;
   if (inet_aton(host.c_str(), &v4) != 0) {
      FuzzCheck(loopback == ((ntohl(v4.s_addr) >> 24) == 127));
   } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      FuzzCheck(loopback == (IN6_IS_ADDR_LOOPBACK(&v6) != 0));
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = (Log_DetachAll(), true);
   (void)quiet;
   if (size < 1) {
      return 0;
   }
   uint8_t flags = data[0];
   std::string head(reinterpret_cast<const char *>(data + 1), size - 1);
   CheckRequest(head, (flags & 1) != 0);
   CheckAnswer(head, (flags & 2) != 0);
   CheckLoopbackHost(head);
   return 0;
}
