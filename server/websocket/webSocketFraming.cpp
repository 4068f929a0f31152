/*
 * Turns the bytes of each socket read into frames and acts on them. OnAsyncSocketDataReceived
 * loops over the read buffer: ParseFrame takes one frame as far as the bytes allow, then
 * DeliverFrame or DeliverFragment either uses it up or gives it back, to wait in frame_ for the
 * next read. Binary payload goes to its callback piece by piece, straight from the read buffer,
 * while other payload is collected, across fragments_ if need be, and reaches FireCallback whole.
 * A frame has one owner at a time: the loop, frame_ or fragments_.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "server/websocket/traceLogFlags.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"

static bool
FrameTraceOn()
{
   return (TraceLogFlags & 1u) != 0;
}

bool
WebSocketConnImpl::OnAsyncSocketDataReceived(void *, int size, AsyncSocket *)
{
   readSize_ = size > 0 ? static_cast<uint32_t>(size) : 0;
   readIndex_ = 0;
   // A close frame stops reading: what follows it in the same read is not acted on.
   while (readIndex_ < readSize_ && !readingStopped_) {
      WebSocketFrame *frame = frame_ != nullptr ? frame_ : new WebSocketFrame();
      // frame_ is emptied while the frame is in hand, because ClearFrames deletes frame_ and may
      // run during delivery; a frame still held there would be freed twice.
      frame_ = nullptr;
      if (!ParseFrame(frame)) {
         delete frame;
         Abort(WEBSOCKET_CLOSE_ERROR);
         return false;  // the connection is gone
      }
      // A message that fits in one frame, control frames included, bypasses fragments_, so a ping
      // between two fragments leaves the message in progress as it was. A continuation goes to
      // DeliverFragment even with FIN set, since it ends a saved message.
      if (frame->state < FRAME_SECOND_BYTE || (frame->fin && frame->opcode != WEBSOCKET_OP_CONTINUATION)) {
         frame_ = DeliverFrame(frame);
      } else {
         frame_ = DeliverFragment(frame);
      }
   }
   if (readingStopped_) {
      return true;
   }
   if (unsentBytes_ >= WEBSOCKET_UNSENT_PAUSE_BYTES) {
      PauseReading();  // the send completions read again once the queue has drained
   } else {
      IssueReadAfterHandshake();
   }
   return true;
}

// Feeds bytes through the same path as a socket read. They are copied into readBuffer_ first
// because ParseFrame reads from there and unmasks in place; bytes beyond the buffer's size are cut
// off.
bool
WebSocketConnImpl::ReceiveBytes(const char *data, uint32_t size)
{
   size = std::min<uint32_t>(size, static_cast<uint32_t>(readBuffer_.size()));
   memcpy(readBuffer_.data(), data, size);
   return OnAsyncSocketDataReceived(readBuffer_.data(), static_cast<int>(size), socket_);
}

/* The kind of message a frame belongs to: its opcode, or for a continuation that of the first saved fragment. */
uint32_t
WebSocketConnImpl::MessageKind(const WebSocketFrame *frame) const
{
   // Only a continuation looks at the saved fragments, so a control frame arriving between them
   // keeps its own opcode.
   if (frame->opcode == WEBSOCKET_OP_CONTINUATION && !fragments_.empty()) {
      return fragments_.front()->opcode;
   }
   return frame->opcode;
}

void
WebSocketConnImpl::SaveFragment(WebSocketFrame *frame)
{
   fragments_.push_back(frame);
   // savedBytes_ is the sum of the saved payload sizes and must change together with fragments_:
   // AcceptLength adds it to the size it checks, and DeliverFragment allocates the joined buffer
   // by it.
   savedBytes_ += frame->payload.size();
}

/*
 * Sets the payload up once the length is known. Binary payload streams
 * through the read buffer; every other payload is buffered, and a buffered
 * message may not pass WEBSOCKET_MAX_BUFFERED_MESSAGE bytes nor
 * WEBSOCKET_MAX_MESSAGE_FRAGMENTS frames.
 */
bool
WebSocketConnImpl::AcceptLength(WebSocketFrame *frame, uint64_t length)
{
   // Checked before the length is narrowed: 0x100000005 would otherwise be stored as 5, and the
   // rest of the payload would be parsed as new frames.
   if (length > 0xFFFFFFFFull) {
      WebLog_Method("ParseFrame", this, "[sockId=%d] Frame length %llu beyond 32 bits, abort\n", socketId_,
                    static_cast<unsigned long long>(length));
      return false;
   }
   uint32_t kind = MessageKind(frame);
   frame->streamed = kind == WEBSOCKET_OP_BINARY;
   if (!frame->streamed) {
      // Every frame that is not a whole message on its own joins the saved fragments.
      bool fragment = !frame->fin || frame->opcode == WEBSOCKET_OP_CONTINUATION;
      if (fragment && fragments_.size() >= WEBSOCKET_MAX_MESSAGE_FRAGMENTS) {
         WebLog_Method("ParseFrame", this, "[sockId=%d] Message in more than %u fragments, abort\n", socketId_,
                       WEBSOCKET_MAX_MESSAGE_FRAGMENTS);
         return false;
      }
      // A fragment counts with what is already saved: 10 MiB saved and 7 MiB announced make 17
      // MiB, which is refused. A frame that is a message by itself counts alone.
      uint64_t message = length + (fragment ? savedBytes_ : 0);
      if (message > WEBSOCKET_MAX_BUFFERED_MESSAGE) {
         WebLog_Method("ParseFrame", this, "[sockId=%d] Message of %llu bytes too large, abort\n", socketId_,
                       static_cast<unsigned long long>(message));
         return false;
      }
      // Sized once, so that ParseFrame can copy each piece to its position. The limits above have
      // to come first, or a header alone could claim almost 4 GiB.
      frame->payload.resize(length);
   }
   frame->payloadLength = static_cast<uint32_t>(length);
   frame->payloadToCome = frame->payloadLength;
   frame->delivered = 0;
   if (frame->masked) {
      frame->state = FRAME_MASKING_KEY;
      frame->needed = 4;
      frame->scratch.assign(4, 0);
   } else {
      // Without a mask no key follows the length, so the key state is skipped.
      frame->state = FRAME_PAYLOAD;
   }
   return true;
}

// Runs the frame's state machine over the unread part of readBuffer_ and moves readIndex_ past
// what it uses. True means that the frame is complete or that the read is used up, which the
// caller tells apart by the frame's state; false means that the frame is refused and the
// connection is to be aborted. Progress is kept in the frame, so a header or payload cut at any
// byte resumes with the next read.
bool
WebSocketConnImpl::ParseFrame(WebSocketFrame *frame)
{
   // A piece from an earlier call points into a buffer that may have been refilled since, so it is
   // forgotten first.
   frame->fresh = nullptr;
   frame->freshLength = 0;
   for (;;) {
      uint32_t available = readSize_ - readIndex_;
      const uint8_t *in = reinterpret_cast<const uint8_t *>(readBuffer_.data()) + readIndex_;
      if (frame->state == FRAME_NEW) {
         frame->state = FRAME_FIRST_BYTE;
         frame->needed = 1;
         frame->scratch.assign(1, 0);
         continue;
      }
      if (frame->state == FRAME_COMPLETE) {
         return true;
      }
      if (frame->state == FRAME_PAYLOAD) {
         if (frame->payloadToCome > 0) {
            if (available == 0) {
               return true;
            }
            uint32_t n = std::min(available, frame->payloadToCome);
            // The offset within the whole payload keeps the mask in step across reads: with a
            // length of 10 and 7 still to come, position is 3 and the next byte is unmasked with
            // maskingKey[3].
            uint32_t position = frame->payloadLength - frame->payloadToCome;
            char *bytes = readBuffer_.data() + readIndex_;
            if (frame->masked) {
               for (uint32_t i = 0; i < n; i++) {
                  bytes[i] = static_cast<char>(bytes[i] ^ frame->maskingKey[(position + i) % 4]);
               }
            }
            if (frame->streamed) {
               // One call yields at most one piece, since it returns either when the read runs out
               // or when the payload is complete. No copy is made, so the piece must be delivered
               // before the next read.
               frame->fresh = bytes;
               frame->freshLength = n;
            } else {
               memcpy(frame->payload.data() + position, bytes, n);
            }
            frame->payloadToCome -= n;
            readIndex_ += n;
            if (frame->payloadToCome > 0) {
               return true;
            }
         }
         // An empty payload completes here, without waiting for another byte.
         frame->state = FRAME_COMPLETE;
         if (FrameTraceOn()) {
            WebLog_Method("ParseFrame", this,
                          "[sockId=%d] end frame fin = %d, opCode = %d, frame buffer size = %d, packetSize = %d, "
                          "packetIndex=%d\n",
                          socketId_, frame->fin, frame->opcode, frame->payloadLength, readSize_, readIndex_);
         }
         return true;
      }

      // A header item: gather the bytes it still needs, which may come over several reads.
      if (frame->needed > 0) {
         if (available == 0) {
            return true;
         }
         uint32_t n = std::min(available, frame->needed);
         // Writing resumes where the last read stopped: for an 8-byte length with 5 bytes still
         // needed, the next byte goes to offset 3.
         memcpy(frame->scratch.data() + (frame->scratch.size() - frame->needed), in, n);
         frame->needed -= n;
         readIndex_ += n;
         if (frame->needed > 0) {
            return true;
         }
      }
      const uint8_t *item = frame->scratch.data();
      switch (frame->state) {
      case FRAME_FIRST_BYTE:
         frame->fin = item[0] >> 7;
         frame->opcode = item[0] & 0x0F;
         // Dropping bit 3 tests data and control opcodes together: 0 to 2 and 8 to 10 leave at
         // most 2 and pass, while 3 to 7 and 11 to 15 leave 3 or more and are refused.
         if ((frame->opcode & 0x07) > 2) {
            WebLog_Method("ParseFrame", this, "Received unknown websocket data fin = %d, opCode = %d\n", frame->fin,
                          frame->opcode);
            return false;
         }
         frame->state = FRAME_SECOND_BYTE;
         frame->needed = 1;
         frame->scratch.assign(1, 0);
         break;
      case FRAME_SECOND_BYTE: {
         frame->masked = item[0] >> 7;
         uint32_t length = item[0] & 0x7F;
         if (length == 126 || length == 127) {
            frame->state = FRAME_EXTENDED_LENGTH;
            // 126 announces a 2-byte length and 127 an 8-byte one; a smaller value is the length
            // itself.
            frame->needed = length == 126 ? 2 : 8;
            frame->scratch.assign(frame->needed, 0);
            break;
         }
         if (FrameTraceOn()) {
            WebLog_Method("ParseFrame", this,
                          "[sockId=%d], frame fin = %d, opCode = %d, total size = %d, packetSize = %d, "
                          "packetIndex=%d\n",
                          socketId_, frame->fin, frame->opcode, length, readSize_, readIndex_);
         }
         if (!AcceptLength(frame, length)) {
            return false;
         }
         break;
      }
      case FRAME_EXTENDED_LENGTH: {
         uint64_t length = 0;
         // The highest byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300. The loop serves both
         // widths because scratch holds exactly 2 or 8 bytes here.
         for (uint8_t b : frame->scratch) {
            length = (length << 8) | b;
         }
         if (FrameTraceOn()) {
            WebLog_Method("ParseFrame", this,
                          "[sockId=%d] frame fin = %d, opCode = %d, total size = %d, packetSize = %d, "
                          "packetIndex=%d\n",
                          socketId_, frame->fin, frame->opcode, static_cast<int>(length), readSize_, readIndex_);
         }
         if (!AcceptLength(frame, length)) {
            return false;
         }
         break;
      }
      case FRAME_MASKING_KEY:
         memcpy(frame->maskingKey, item, 4);
         frame->state = FRAME_PAYLOAD;
         break;
      default:
         return false;
      }
   }
}

/* Hands the binary bytes of this parse step to the callback. */
WebSocketFrame *
WebSocketConnImpl::DeliverBinaryPiece(WebSocketFrame *frame)
{
   if (frame->freshLength > 0) {
      uint32_t n = frame->freshLength;
      // Cleared before the callback so that the same bytes are not handed over twice. The data
      // lies in readBuffer_, so a callback that wants to keep it must copy it.
      frame->freshLength = 0;
      frame->delivered += n;
      FireCallback(WEBSOCKET_OP_BINARY, frame->fresh, n);
   }
   return frame;
}

WebSocketFrame *
WebSocketConnImpl::DeliverFrame(WebSocketFrame *frame)
{
   if (frame->state < FRAME_PAYLOAD) {
      return frame;
   }
   if (frame->opcode == WEBSOCKET_OP_BINARY) {
      // The last piece goes out before the end call below; an empty binary message produces the
      // end call alone.
      DeliverBinaryPiece(frame);
      if (frame->state < FRAME_COMPLETE) {
         return frame;
      }
      delete frame;
      FireCallback(WEBSOCKET_OP_BINARY, nullptr, 0);
      return nullptr;
   }
   if (frame->state < FRAME_COMPLETE) {
      return frame;
   }
   int kind = frame->opcode;
   std::vector<char> payload;
   // Swapping the payload out keeps it alive for the callback after the frame itself is deleted.
   payload.swap(frame->payload);
   delete frame;
   FireCallback(kind, payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()));
   return nullptr;
}

WebSocketFrame *
WebSocketConnImpl::DeliverFragment(WebSocketFrame *frame)
{
   // Worked out before SaveFragment or ClearFrames changes fragments_, on which the answer
   // depends.
   uint32_t kind = MessageKind(frame);
   if (kind == WEBSOCKET_OP_BINARY) {
      if (frame->state < FRAME_PAYLOAD) {
         return frame;
      }
      DeliverBinaryPiece(frame);
      if (frame->state < FRAME_COMPLETE) {
         return frame;
      }
      // The last binary fragment is not saved, so it is deleted on its own. ClearFrames then
      // removes the marker, and without that the next continuation would still count as part of
      // this message.
      if (frame->fin) {
         delete frame;
         ClearFrames();
         FireCallback(WEBSOCKET_OP_BINARY, nullptr, 0);
         return nullptr;
      }
      // The first one, kept empty, marks the message in progress as binary; the others hold nothing more.
      if (!fragments_.empty()) {
         delete frame;
         return nullptr;
      }
      frame->payload.clear();
      frame->payloadToCome = 0;
      frame->delivered = 0;
      SaveFragment(frame);
      return nullptr;
   }
   if (frame->state < FRAME_COMPLETE) {
      return frame;
   }
   // From here fragments_ owns the frame, and the ClearFrames below frees it with the others.
   SaveFragment(frame);
   if (!frame->fin) {
      return nullptr;
   }
   // Payloads are joined in order of arrival: fragments of 3, 0 and 4 bytes give one buffer of 7.
   // When all are empty no buffer is made, and the callback gets null with length 0.
   uint64_t total = savedBytes_;
   char *joined = total > 0 ? static_cast<char *>(malloc(total)) : nullptr;
   if (joined != nullptr) {
      size_t offset = 0;
      for (const WebSocketFrame *saved : fragments_) {
         if (!saved->payload.empty()) {
            memcpy(joined + offset, saved->payload.data(), saved->payload.size());
            offset += saved->payload.size();
         }
      }
   }
   ClearFrames();
   FireCallback(static_cast<int>(kind), joined, joined != nullptr ? static_cast<uint32_t>(total) : 0);
   // The joined text lives only for the length of the callback, which must copy what it wants to
   // keep.
   free(joined);
   return nullptr;
}

void
WebSocketConnImpl::FireCallback(int kind, const char *data, uint32_t length)
{
   switch (kind) {
   case WEBSOCKET_OP_TEXT:
      if (textCallback_ != nullptr) {
         textCallback_(static_cast<int>(socketId_), data, static_cast<int>(length), callbackUser_);
      }
      break;
   case WEBSOCKET_OP_BINARY:
      if (binaryCallback_ != nullptr) {
         // The second argument marks the end of a message. Five bytes split over two reads may
         // come as calls of 3 and 2 bytes with the flag false, then one with null, length 0 and
         // the flag true.
         binaryCallback_(static_cast<int>(socketId_), data == nullptr || length == 0, data, static_cast<int>(length),
                         callbackUser_);
      }
      break;
   case WEBSOCKET_OP_CLOSE:
      // A close is answered once: if closing_ is already set, a further close frame is only
      // logged.
      if (closing_) {
         WebLog_Method("FireCallback", this, "Skip close due to already in close\n");
         break;
      }
      closing_ = true;
      SendClose();
      if (server_ != nullptr) {
         WebLog_Method("FireCallback", this, "[sockId=%d] Close frame received.\n", socketId_);
         CloseAfterSends(WEBSOCKET_CLOSE_PEER);
      }
      break;
   case WEBSOCKET_OP_PING:
      // Clients match a pong to their ping by its data (RFC 6455 5.5.3), so a ping's data of a
      // control frame's size comes back; a longer one gets an empty pong.
      SendWebSocket(WEBSOCKET_OP_PONG, data, length <= 125 ? static_cast<int>(length) : 0, true);
      break;
   case WEBSOCKET_OP_PONG:
      break;
   // A last continuation with no message in progress ends up here with kind 0, and its payload is
   // dropped.
   default:
      WebLog_Method("FireCallback", this, "Unexpected code %d\n", kind);
      break;
   }
}

// Also deletes a half-parsed frame_, not only the saved fragments. savedBytes_ returns to 0 with
// them, or the old bytes would count against the next message's limit.
void
WebSocketConnImpl::ClearFrames()
{
   for (WebSocketFrame *saved : fragments_) {
      delete saved;
   }
   fragments_.clear();
   savedBytes_ = 0;
   delete frame_;
   frame_ = nullptr;
}
