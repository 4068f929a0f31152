/*
 * Builds outgoing WebSocket frames, each in one malloc'ed block: a header of 2 to 14 bytes
 * followed by a copy of the payload. The text, binary and fragment builders only choose the opcode
 * and the FIN bit and leave the rest to the general builder. A mask generator makes a masked
 * frame, as clients send them; null makes an unmasked one. Masking works on the copy, so the
 * caller's data stays as it was.
 */
#include "server/websocket/webSocketFrame.h"

#include <stdlib.h>
#include <string.h>

#include "misc/random.h"

bool
BuildWebSocketFrame(int opcode, const char *data, uint32_t length, bool fin, char **frameOut, int *sizeOut,
                    Tt800State *maskGenerator)
{
   // The longest header has 2 fixed bytes, 8 of extended length and 4 of masking key.
   uint8_t header[14];
   size_t headerSize = 2;
   header[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
   uint8_t maskBit = maskGenerator != nullptr ? 0x80 : 0;
   // The length takes the shortest form that holds it: 125 sits in the second byte itself, 300
   // becomes 126 followed by 0x01 0x2C, and 65536 needs the 127 form.
   if (length < 126) {
      header[1] = static_cast<uint8_t>(maskBit | length);
   } else if (length <= 0xFFFF) {
      header[1] = maskBit | 126;
      header[2] = static_cast<uint8_t>(length >> 8);
      header[3] = static_cast<uint8_t>(length);
      headerSize = 4;
   } else {
      // The 64-bit form: the high half is always zero, a frame is at most 4 GiB less one.
      header[1] = maskBit | 127;
      memset(header + 2, 0, 4);
      for (int i = 0; i < 4; i++) {
         header[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
      }
      headerSize = 10;
   }
   uint8_t key[4];
   if (maskGenerator != nullptr) {
      // The header and the XOR below use the same four key bytes, so the machine's byte order
      // makes no difference to the receiver.
      uint32_t word = Random_Tt800Next(maskGenerator);
      memcpy(key, &word, 4);
      memcpy(header + headerSize, key, 4);
      headerSize += 4;
   }
   size_t total = headerSize + length;
   char *frame = static_cast<char *>(malloc(total));
   if (frame == nullptr) {
      return false;
   }
   memcpy(frame, header, headerSize);
   char *payload = frame + headerSize;
   if (data != nullptr && length > 0) {
      memcpy(payload, data, length);
   }
   if (maskGenerator != nullptr) {
      for (uint32_t j = 0; j < length; j++) {
         payload[j] = static_cast<char>(payload[j] ^ key[j % 4]);
      }
   }
   // Without frameOut the frame is freed here, while sizeOut still gets its size.
   if (frameOut != nullptr) {
      *frameOut = frame;
   } else {
      free(frame);
   }
   if (sizeOut != nullptr) {
      *sizeOut = static_cast<int>(total);
   }
   return true;
}

bool
BuildWebSocketTextFrame(const std::string &text, char **frameOut, int *sizeOut, Tt800State *maskGenerator)
{
   return BuildWebSocketFrame(WEBSOCKET_OP_TEXT, text.data(), static_cast<uint32_t>(text.size()), true, frameOut,
                              sizeOut, maskGenerator);
}

bool
BuildWebSocketBinaryFrame(const char *data, int length, char **frameOut, int *sizeOut, Tt800State *maskGenerator)
{
   return BuildWebSocketFrame(WEBSOCKET_OP_BINARY, data, static_cast<uint32_t>(length), true, frameOut, sizeOut,
                              maskGenerator);
}

bool
BuildWebSocketBinaryFragment(int kind, const char *data, int length, char **frameOut, int *sizeOut,
                             Tt800State *maskGenerator)
{
   int opcode = kind == 1 || kind == 2 ? WEBSOCKET_OP_CONTINUATION : WEBSOCKET_OP_BINARY;
   return BuildWebSocketFrame(opcode, data, static_cast<uint32_t>(length), kind == 2, frameOut, sizeOut,
                              maskGenerator);
}

void
FreeWebSocketFrame(char *frame)
{
   free(frame);
}
