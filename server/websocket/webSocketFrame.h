/*
 * WebSocket frames: the record of a frame being parsed, and the builders of
 * outgoing frames. Builders touch no shared state, so any thread may build a
 * frame ahead and hand it to the poll thread to send.
 */
#ifndef QV_SERVER_WEBSOCKET_WEBSOCKETFRAME_H
#define QV_SERVER_WEBSOCKET_WEBSOCKETFRAME_H

#include <stdint.h>

#include <string>
#include <vector>

struct Tt800State;

enum WebSocketOpcode {
   WEBSOCKET_OP_CONTINUATION = 0,
   WEBSOCKET_OP_TEXT = 1,
   WEBSOCKET_OP_BINARY = 2,
   WEBSOCKET_OP_CLOSE = 8,
   WEBSOCKET_OP_PING = 9,
   WEBSOCKET_OP_PONG = 10,
};

/* Parse states, in the order a frame passes them (4 and 8 only when present). */
enum WebSocketFrameState : uint32_t {
   FRAME_NEW = 0,
   FRAME_FIRST_BYTE = 1,
   FRAME_SECOND_BYTE = 2,
   FRAME_EXTENDED_LENGTH = 4,
   FRAME_MASKING_KEY = 8,
   FRAME_PAYLOAD = 16,
   FRAME_COMPLETE = 32,
};

/* The largest text message (and any other buffered payload) a connection takes. */
#define WEBSOCKET_MAX_BUFFERED_MESSAGE (16u * 1024 * 1024)
/*
 * The most frames a buffered message may come in: each saved fragment costs
 * a frame record, so a message of tiny or empty fragments is bounded too.
 * A 16 MiB message still fits in fragments of 256 bytes.
 */
#define WEBSOCKET_MAX_MESSAGE_FRAGMENTS 65536u

struct WebSocketFrame {
   uint32_t state = FRAME_NEW;
   uint32_t needed = 0;            // bytes still needed for the current header item
   std::vector<uint8_t> scratch;   // the header item being read
   uint8_t fin = 0;
   uint8_t opcode = 0;
   uint8_t masked = 0;
   uint8_t maskingKey[4] = {0, 0, 0, 0};
   uint32_t payloadLength = 0;
   uint32_t payloadToCome = 0;
   std::vector<char> payload;      // buffered frames only
   uint32_t delivered = 0;         // payload bytes handed to the binary callback
   /*
    * Binary payload is not buffered: each parse step unmasks the bytes in the
    * read buffer and leaves them here for the binary callback.
    */
   bool streamed = false;
   const char *fresh = nullptr;
   uint32_t freshLength = 0;
};

/* A frame in a new malloc'ed buffer (the caller frees it); false and nothing built when memory runs out. */
bool BuildWebSocketFrame(int opcode, const char *data, uint32_t length, bool fin, char **frameOut, int *sizeOut,
                         Tt800State *maskGenerator);
bool BuildWebSocketTextFrame(const std::string &text, char **frameOut, int *sizeOut, Tt800State *maskGenerator);
bool BuildWebSocketBinaryFrame(const char *data, int length, char **frameOut, int *sizeOut,
                               Tt800State *maskGenerator);
/* kind 1 a middle fragment (opcode 0, FIN clear), 2 the last (opcode 0, FIN set), any other the first. */
bool BuildWebSocketBinaryFragment(int kind, const char *data, int length, char **frameOut, int *sizeOut,
                                  Tt800State *maskGenerator);
void FreeWebSocketFrame(char *frame);

#endif
