/*
 * Takes raw bytes from a connection, cuts them into HTTP/1.1 requests without bodies, and sends
 * the answers. Received data gathers in a buffer until a blank line ends a head; the head is
 * parsed line by line, then given to the server, which calls the subscriber or answers 404. A
 * response holds its head back until the first body write, so that both can leave in one write,
 * and the server flushes a head that got no body.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "asyncsocket/asyncsocket.h"
#include "server/http/httpServerImpl.h"
#include "server/websocket/webLogLine.h"

// Leaves value untouched when the header is absent, so the result must be tested before value is
// used.
bool
HttpRequestImpl::GetHeader(const std::string &name, std::string &value)
{
   auto it = headers.find(name);
   if (it == headers.end()) {
      return false;
   }
   value = it->second;
   return true;
}

namespace {

/* A character of an HTTP token: letters, digits and "!#$%&'*+-.^_`|~". */
bool
IsTokenChar(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

// Takes one line without its line break. The first line that is not empty must be the request
// line, and later ones are headers; requestLineParsed records which is due. False means the
// request is malformed.
bool
HttpRequestImpl::ParseLine(const std::string &line)
{
   if (line.empty()) {
      return true;
   }
   if (!requestLineParsed) {
      // The method ends at the first space and the version starts after the last. "GET /a?b=1
      // HTTP/1.1" has them at 3 and 10, giving full path "/a?b=1", path "/a" and query "b=1".
      size_t last = line.rfind(' ');
      if (last == std::string::npos || line.compare(last + 1, std::string::npos, "HTTP/1.1") != 0) {
         return false;
      }
      size_t first = line.find(' ');
      // A single space leaves no room for a target, and a leading one means an empty method.
      if (first == last || first == 0) {
         return false;
      }
      // A method that is no token is refused here, not left empty: an empty one would take the next line for the
      // request line.
      for (size_t i = 0; i < first; i++) {
         if (!IsTokenChar(line[i])) {
            return false;
         }
      }
      requestLineParsed = true;
      method = line.substr(0, first);
      fullPath = line.substr(first + 1, last - first - 1);
      size_t question = fullPath.find('?');
      if (question != std::string::npos) {
         path = fullPath.substr(0, question);
         queryString = fullPath.substr(question + 1);
      } else {
         path = fullPath;
      }
      return true;
   }
   // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
   size_t colon = line.find(':');
   if (colon == std::string::npos) {
      return false;
   }
   // The value starts two characters after the colon, whatever they are; a line ending in its colon has none.
   headers[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
   return true;
}

/* --- responses --- */

void
HttpResponseImpl::SetHeader(const std::string &name, const std::string &value)
{
   // Going through c_str cuts the value at its first NUL byte.
   headers_[name] = std::string(value.c_str());
}

// Builds the head from the status and headers as they stand now, and only stores it; a header set
// afterwards does not reach it. Sending is left to SendBody or FlushHead.
void
HttpResponseImpl::SendResponse()
{
   // A head still held from an earlier call goes out first, or the assignment below would lose it.
   FlushHead();
   heldHead_ = "HTTP/1.1 " + std::to_string(status_) + " " + reasonText_ + "\r\n";
   for (const auto &header : headers_) {
      heldHead_ += header.first + ": " + header.second + "\r\n";
   }
   heldHead_ += "\r\n";
}

void
HttpResponseImpl::FlushHead()
{
   if (heldHead_.empty()) {
      return;
   }
   std::string head;
   // The swap empties heldHead_ before SendBody runs, so SendBody takes its plain path and the
   // head is not sent twice.
   head.swap(heldHead_);
   SendBody(head);
}

void
HttpResponseImpl::SendErrorPage(int status, const char *reason)
{
   status_ = status;
   reasonText_ = reason != nullptr ? reason : "";
   static const char kBody[] = "<html><body>Error</body></html>";
   std::string body = kBody;
   SetHeader("Content-type", "text/html");
   // The length has to match the body sent below, 31 bytes here, because the client uses it to
   // find the end of the page.
   SetHeader("Content-length", std::to_string(body.size()));
   SendResponse();
   SendBody(body);
}

bool
HttpResponseImpl::SendBody(const std::string &body)
{
   return SendBody(body.data(), static_cast<int>(body.size()));
}

bool
HttpResponseImpl::SendBody(const char *data, int length)
{
   // The connection is looked up by id on each call, since it may have gone since the request came
   // in; the result is then false.
   HttpConnection *conn = server_->FindConnection(socketId_);
   if (heldHead_.empty()) {
      return conn != nullptr && conn->WriteData(data, length);
   }
   std::string head;
   head.swap(heldHead_);
   if (conn == nullptr) {
      return false;
   }
   int headLength = static_cast<int>(head.size());
   // Written as a subtraction because headLength + length could overflow an int. A zero length
   // also takes the separate path.
   if (length > 0 && length <= INT_MAX - headLength) {
      return conn->WriteGathered(head.data(), headLength, data, length);
   }
   // Nothing to gather: the head goes alone, and the body's write answers as it would have on its own.
   conn->WriteData(head.data(), headLength);
   return conn->WriteData(data, length);
}

/* --- receiving --- */

bool
HttpConnection::Refuse()
{
   CloseDeferred();
   // The receive is persistent: cancel it, so nothing more is read before the close.
   if (socket_ != nullptr) {
      AsyncSocket_CancelReceiveForce(socket_, nullptr, nullptr, nullptr, true);
   }
   return false;
}

bool
HttpConnection::OnAsyncSocketDataReceived(const char *buffer, int length, AsyncSocket *)
{
   const char *kMethod = "OnAsyncSocketDataReceived";
   if (closing_) {
      return false;
   }
   pending_.append(buffer, length);
   pendingCount_ += length;
   WebLog_Method(kMethod, this, "[sockId=%d] Callback len: %d\n", socketId_, length);
   // pendingCount_ is a second tally of the buffer's size, so every change to pending_ must change
   // it too, as the erase below does.
   if (pendingCount_ != pending_.size()) {
      WebLog_Method(kMethod, this, "[sockId=%d] Close Connecion due to invalid buffer\n", socketId_);
      return Refuse();
   }
   if (pending_.size() > HTTP_MAX_BUFFERED) {
      WebLog_Method(kMethod, this, "[sockId=%d] Closing connection due to request entity too large.\n", socketId_);
      return Refuse();
   }
   // One delivery may hold several requests, or only part of one. Each pass handles one complete
   // head, and the loop ends when the buffer is empty, lacks a full head, or the request is
   // refused.
   for (;;) {
      if (pending_.empty()) {
         IssueRead();
         return true;
      }
      size_t end = pending_.size() > 3 ? pending_.find("\r\n\r\n") : std::string::npos;
      if (end == std::string::npos) {
         WebLog_Method(kMethod, this, "[sockId=%d] End of header delimiter not present.\n", socketId_);
         IssueRead();
         return true;
      }
      HttpRequestImpl *request = new HttpRequestImpl();
      HttpResponseImpl *response = new HttpResponseImpl(server_, socketId_);
      // Two bytes past end keep the last line's own CRLF, so the search below finds an end for
      // every line.
      std::string head = pending_.substr(0, end + 2);
      bool good = true;
      for (size_t start = 0; start < head.size() && good;) {
         size_t lineEnd = head.find("\r\n", start);
         good = request->ParseLine(head.substr(start, lineEnd - start));
         start = lineEnd + 2;
      }
      if (!good) {
         WebLog_Method(kMethod, this, "[sockId=%d] Closing connection due to bad request.\n", socketId_);
         delete request;
         delete response;
         return Refuse();
      }
      // The head and its four delimiter bytes leave the buffer before the request is handled, so
      // the next pass starts at the following request.
      pending_.erase(0, end + 4);
      pendingCount_ -= end + 4;
      if (!pending_.empty()) {
         WebLog_Method(kMethod, this, "[sockId=%d] Buffer remaining, len: %d\n", socketId_,
                       static_cast<int>(pending_.size()));
      }
      std::string contentLength;
      if (request->GetHeader("Content-Length", contentLength)) {
         unsigned long bodySize = strtoul(contentLength.c_str(), nullptr, 10);
         // Bodies are not read: left in the buffer, their bytes would be parsed as the next
         // request's head.
         if (bodySize != 0) {
            WebLog_Method(kMethod, this, "[sockId=%d] Closing connection due to request body present [%lu].\n",
                          socketId_, bodySize);
            delete request;
            delete response;
            return Refuse();
         }
      }
      // Ownership of both objects passes on here; the refusals above had to delete them.
      server_->OnConnectionProcessed(request, response);
   }
}

// Handles one request to its end and deletes both objects before returning, so a callback must
// finish with them during its call and keep neither pointer.
bool
HttpServerImpl::OnConnectionProcessed(HttpRequestImpl *request, HttpResponseImpl *response)
{
   const char *kMethod = "OnConnectionProcessed";
   WebLog_Method(kMethod, this, "Method:[%s] Full path:[%s] Path:[%s] Query String:[%s]\n", request->method.c_str(),
                 request->fullPath.c_str(), request->path.c_str(), request->queryString.c_str());
   // The match is on the path without its query, so "/a?b=1" reaches a subscriber of "/a".
   if (subscribedPaths_.count(request->path) != 0) {
      WebLog_Method(kMethod, this, "Invoking the subscribed request callback for [%s]\n", request->path.c_str());
      if (callback_ != nullptr) {
         callback_(request, response, userData_);
      }
   } else {
      WebLog_Method(kMethod, this, "Send 404 error for [%s]\n", request->path.c_str());
      response->SendErrorPage(404, "Not found");
   }
   // Sends a head whose response never wrote a body; after a body write there is nothing held and
   // this does nothing.
   response->FlushHead();
   delete request;
   delete response;
   return true;
}
