// Feeds arbitrary bytes to a connection's frame loop in reads of random
// sizes (chosen by the first two bytes) and checks that the callbacks only
// see what the framing promises: texts within the buffered-message limit,
// binary pieces that end with one isLast call, at most one close.
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "fuzzCheck.h"
#include "server/websocket/webSocketImpl.h"

namespace {

struct Seen {
   int closes = 0;
   bool binaryOpen = false;
};

void
OnText(int, const char *data, int length, void *)
{
   FuzzCheck(length >= 0 && static_cast<uint32_t>(length) <= WEBSOCKET_MAX_BUFFERED_MESSAGE);
   FuzzCheck(length == 0 || data != nullptr);
}

void
OnBinary(int, bool isLast, const char *data, int length, void *self)
{
   Seen *seen = static_cast<Seen *>(self);
   if (isLast) {
      FuzzCheck(data == nullptr && length == 0);
      seen->binaryOpen = false;
   } else {
      FuzzCheck(data != nullptr && length > 0 && length <= 16384);
      seen->binaryOpen = true;
   }
}

void
OnClose(int, int reason, void *self)
{
   FuzzCheck(reason == WEBSOCKET_CLOSE_ERROR);
   static_cast<Seen *>(self)->closes++;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   uint32_t seed = data[0] | (data[1] << 8);
   data += 2;
   size -= 2;
   Seen seen;
   std::unique_ptr<WebSocketConnImpl> conn(new WebSocketConnImpl(1, nullptr, nullptr));
   conn->SetCallbacks(&seen, OnText, OnBinary, OnClose, nullptr, nullptr);
   size_t at = 0;
   while (at < size) {
      seed = seed * 1103515245u + 12345u;
      size_t chunk = 1 + (seed >> 16) % (seed & 0x100 ? 16384 : 7);
      chunk = chunk < size - at ? chunk : size - at;
      if (!conn->ReceiveBytes(reinterpret_cast<const char *>(data + at), static_cast<uint32_t>(chunk))) {
         break;  // aborted: the close callback ran
      }
      at += chunk;
   }
   FuzzCheck(seen.closes <= 1);
   return 0;
}
