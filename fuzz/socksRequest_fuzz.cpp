// Feeds arbitrary bytes to the SOCKS version 4 request parser and checks its
// verdict against the rule (at least 8 bytes, version 4, command CONNECT) and
// that an accepted request's target reads back as the bytes it came from.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzzCheck.h"
#include "server/proxy/proxyManager.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SocketConn conn(nullptr);
   bool expected = size >= 8 && data[0] == 4 && data[1] == 1;
   bool parsed = conn.ParseSocksCmd(static_cast<uint32_t>(size), size > 0 ? data : nullptr);
   FuzzCheck(parsed == expected);
   if (!parsed) {
      return 0;
   }
   FuzzCheck(conn.GetTargetPort() == data[2] * 256 + data[3]);
   const char *host = reinterpret_cast<const char *>(conn.GetTargetHost());
   FuzzCheck(memchr(host, 0, SocketConn::kTargetHostSize) != nullptr);
   unsigned a, b, c, d;
   char rest;
   FuzzCheck(sscanf(host, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4);
   FuzzCheck(a == data[4] && b == data[5] && c == data[6] && d == data[7]);
   return 0;
}
