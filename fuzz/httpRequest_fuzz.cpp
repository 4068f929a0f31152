// Feeds arbitrary bytes to an HTTP connection's receive loop in reads of at
// most 1024 bytes (sizes chosen by the first two bytes) and checks that what
// stays buffered never passes the head limit and that dispatched requests
// keep their parts consistent: a request with a target has a method made of
// token characters, and a query string only where its target holds a "?".
#include <stdint.h>

#include <memory>
#include <string>

#include "fuzzCheck.h"
#include "pollDefault/pollDefault.h"
#include "server/http/httpServerImpl.h"

namespace {

void
OnRequest(HttpRequest *request, HttpResponse *response, void *)
{
   const std::string &full = request->GetFullPath();
   const std::string &method = request->GetMethod();
   FuzzCheck(!method.empty() || full.empty());
   FuzzCheck(method.find_first_not_of("!#$%&'*+-.^_`|~0123456789"
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
   FuzzCheck(full.compare(0, request->GetPath().size(), request->GetPath()) == 0);
   FuzzCheck(request->GetQueryString().empty() || full.find('?') != std::string::npos);
   response->SetStatus(200);
   response->SendResponse();
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool installed = (PollDefault_Install(nullptr), true);
   (void)installed;
   if (size < 2) {
      return 0;
   }
   uint32_t seed = data[0] | (data[1] << 8);
   data += 2;
   size -= 2;
   std::unique_ptr<HttpServerImpl> server(new HttpServerImpl("", 0, false, nullptr));
   server->Subscribe({"/", "/a"}, OnRequest, nullptr);
   std::unique_ptr<HttpConnection> conn(new HttpConnection(1, nullptr, server.get()));
   size_t at = 0;
   while (at < size) {
      seed = seed * 1103515245u + 12345u;
      size_t chunk = 1 + (seed >> 16) % 1024;
      chunk = chunk < size - at ? chunk : size - at;
      bool reading = conn->OnAsyncSocketDataReceived(reinterpret_cast<const char *>(data + at),
                                                     static_cast<int>(chunk), nullptr);
      if (!reading) {
         break;  // refused: the connection closes
      }
      FuzzCheck(conn->PendingBytes() <= HTTP_MAX_BUFFERED);
      at += chunk;
   }
   return 0;
}
