/* Frames as a peer writes them, for the framing tests. */
#ifndef QV_TESTS_WEBSOCKET_FRAMEBYTES_H
#define QV_TESTS_WEBSOCKET_FRAMEBYTES_H

#include <stdint.h>

#include <string>

namespace frames {

// Text fills this by position with opcode, payload and fin, so the order of the fields matters.
struct Spec {
   int opcode;
   std::string payload;
   bool fin = true;
   bool masked = true;
   uint8_t reserved = 0;        // bits 4-6 of the first byte
   // The all-ones value means "use the payload's size", so it cannot itself be declared.
   uint64_t declared = ~0ull;   // length written in the header, when not the payload's
};

inline std::string
Make(const Spec &spec)
{
   std::string out;
   out += static_cast<char>((spec.fin ? 0x80 : 0) | (spec.reserved << 4) | (spec.opcode & 0x0F));
   uint64_t length = spec.declared != ~0ull ? spec.declared : spec.payload.size();
   uint8_t mask = spec.masked ? 0x80 : 0;
   // Picks the shortest length form, high byte first. Unmasked, 125 is the byte 7d, 126 becomes 7e
   // 00 7e, and 65536 becomes 7f followed by eight bytes.
   if (length < 126) {
      out += static_cast<char>(mask | length);
   } else if (length <= 0xFFFF) {
      out += static_cast<char>(mask | 126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length);
   } else {
      out += static_cast<char>(mask | 127);
      for (int i = 7; i >= 0; i--) {
         out += static_cast<char>(length >> (8 * i));
      }
   }
   // A fixed key makes the same frame come out byte for byte each time.
   const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
   if (spec.masked) {
      out.append(reinterpret_cast<const char *>(key), 4);
   }
   for (size_t i = 0; i < spec.payload.size(); i++) {
      out += static_cast<char>(spec.payload[i] ^ (spec.masked ? key[i % 4] : 0));
   }
   return out;
}

inline std::string
Text(const std::string &payload, bool fin = true)
{
   return Make({1, payload, fin});
}

inline std::string
Hex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   // Unsigned, since a negative char would index before the digits.
   for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

}  // namespace frames

#endif
