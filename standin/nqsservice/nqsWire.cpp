/*
 * Packs invokes and hellos into little-endian bodies, wraps bodies in frames, cuts a received
 * stream back into frames and pushes bytes out through a socket. Encoders append to a string in a
 * fixed field order that the matching decoder repeats, so the two must change together. Decoders
 * walk a body through a Reader, whose failure flag stays set, which lets them read several fields
 * and check once. FrameParser keeps its place between calls, so a frame may arrive in pieces.
 */
#include "nqsWire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <unistd.h>

namespace nqswire {

// A text or blob length that marks a null pointer.
static const uint32_t kNullMarker = 0xFFFFFFFFu;

// Shifting out each byte makes the result independent of the host's byte order: 0x01020304 is
// written as 04 03 02 01.
static void WriteU32(char *out, uint32_t value)
{
   out[0] = static_cast<char>(value);
   out[1] = static_cast<char>(value >> 8);
   out[2] = static_cast<char>(value >> 16);
   out[3] = static_cast<char>(value >> 24);
}

void PutU32(std::string &body, uint32_t value)
{
   char b[4];
   WriteU32(b, value);
   body.append(b, 4);
}

void PutText(std::string &body, const std::string &text)
{
   PutU32(body, static_cast<uint32_t>(text.size()));
   body += text;
}

void AppendFrame(std::string &out, uint8_t kind, const std::string &body)
{
   // The kind byte counts, so even an empty body has length 1. A body must stay below kMaxFrame
   // bytes, or FrameParser::Next refuses the frame.
   PutU32(out, static_cast<uint32_t>(body.size() + 1));
   out.push_back(static_cast<char>(kind));
   out += body;
}

void WriteInvokeHead(char (&head)[kInvokeHeadSize], uint32_t objectId, uint32_t contextId, uint32_t command,
                     uint32_t opsFlag, uint32_t count)
{
   WriteU32(head, objectId);
   WriteU32(head + 4, contextId);
   WriteU32(head + 8, command);
   WriteU32(head + 12, opsFlag);
   WriteU32(head + 16, count);
}

std::string EncodeInvokeHead(uint32_t objectId, uint32_t contextId, uint32_t command, uint32_t opsFlag,
                             uint32_t count)
{
   char head[kInvokeHeadSize];
   WriteInvokeHead(head, objectId, contextId, command, opsFlag, count);
   return std::string(head, sizeof head);
}

/* A parameter's type and its number or byte count, appended in one step. */
static void PutParamHead(std::string &body, uint16_t vt, uint32_t value)
{
   char b[6] = {static_cast<char>(vt & 0xFF), static_cast<char>(vt >> 8)};
   WriteU32(b + 2, value);
   body.append(b, sizeof b);
}

void PutNumberParam(std::string &body, uint16_t vt, uint32_t number)
{
   PutParamHead(body, vt, number);
}

void PutBytesParam(std::string &body, uint16_t vt, const char *data, uint32_t size)
{
   // Null and empty stay distinct: null is the marker with nothing after it, empty is size 0.
   if (data == nullptr) {
      PutParamHead(body, vt, kNullMarker);
      return;
   }
   PutParamHead(body, vt, size);
   body.append(data, size);
}

std::string EncodeInvoke(const Invoke &invoke)
{
   // Summed first so the appends need not regrow the string: a number and a 10-byte text give 20 +
   // 6 + 16 = 42.
   size_t size = kInvokeHeadSize;
   for (const Param &p : invoke.params) {
      size += 6 + p.bytes.size();
   }
   std::string body = EncodeInvokeHead(invoke.objectId, invoke.contextId, invoke.command, invoke.opsFlag,
                                       static_cast<uint32_t>(invoke.params.size()));
   body.reserve(size);
   for (const Param &p : invoke.params) {
      if (CarriesBytes(p.vt)) {
         PutBytesParam(body, p.vt, p.isNull ? nullptr : p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
      } else {
         PutNumberParam(body, p.vt, p.number);
      }
   }
   return body;
}

std::string EncodeHello(const Hello &hello)
{
   std::string body;
   PutU32(body, static_cast<uint32_t>(hello.transport));
   PutU32(body, hello.sideTypeMask);
   PutU32(body, hello.objectOptions);
   PutU32(body, hello.flags);
   return body;
}

uint32_t Reader::U32()
{
   // A failed read leaves pos_ where it was and makes later reads fail too. The subtraction is
   // unsigned, so pos_ must never pass the body's end.
   if (failed_ || body_.size() - pos_ < 4) {
      failed_ = true;
      return 0;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(body_.data() + pos_);
   pos_ += 4;
   // The top byte is widened first because shifting 0x80 or more by 24 would overflow a signed
   // int.
   return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Reader::U16()
{
   if (failed_ || body_.size() - pos_ < 2) {
      failed_ = true;
      return 0;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(body_.data() + pos_);
   pos_ += 2;
   return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The pointer is borrowed from the body and lasts only while that is unchanged. A count of 0 at
// the end succeeds with a non-null pointer.
const char *Reader::View(uint32_t count)
{
   if (failed_ || body_.size() - pos_ < count) {
      failed_ = true;
      return nullptr;
   }
   const char *here = body_.data() + pos_;
   pos_ += count;
   return here;
}

std::string Reader::Bytes(uint32_t count)
{
   const char *here = View(count);
   return here == nullptr ? std::string() : std::string(here, count);
}

bool ReadParam(Reader &r, ParamView &param)
{
   // DecodeInvoke reuses one view, so without this reset a number after a text would keep the
   // text's data pointer.
   param = ParamView();
   param.vt = r.U16();
   if (!CarriesBytes(param.vt)) {
      param.number = r.U32();
      return !r.Failed();
   }
   uint32_t size = r.U32();
   if (size == kNullMarker) {
      param.isNull = true;
   } else {
      param.size = size;
      param.data = r.View(size);
   }
   return !r.Failed();
}

bool DecodeInvoke(const std::string &body, Invoke &invoke)
{
   Reader r(body);
   invoke.objectId = r.U32();
   invoke.contextId = r.U32();
   invoke.command = r.U32();
   invoke.opsFlag = r.U32();
   uint32_t count = r.U32();
   invoke.params.clear();
   // Each parameter takes at least six bytes, so the count is checked against
   // what is left before anything is reserved for it.
   if (r.Failed() || count > body.size() / 6) {
      return false;
   }
   // The bound includes the head, so it is loose: a bare 20-byte body passes a count of 3, and the
   // first ReadParam then fails.
   invoke.params.reserve(count);
   ParamView view;
   for (uint32_t i = 0; i < count && ReadParam(r, view); i++) {
      Param p;
      p.vt = view.vt;
      p.number = view.number;
      p.isNull = view.isNull;
      if (view.data != nullptr) {
         p.bytes.assign(view.data, view.size);
      }
      invoke.params.push_back(std::move(p));
   }
   // Leftover bytes also reject the body, and on false invoke may be partly filled.
   return !r.Failed() && r.AtEnd();
}

bool DecodeHello(const std::string &body, Hello &hello)
{
   Reader r(body);
   hello.transport = r.I32();
   hello.sideTypeMask = r.U32();
   hello.objectOptions = r.U32();
   hello.flags = r.U32();
   // Unlike DecodeInvoke, this accepts extra bytes after the last field.
   return !r.Failed();
}

bool FrameParser::Next(Frame &frame)
{
   if (broken_) {
      return false;
   }
   if (buffer_.size() - pos_ < 4) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(buffer_.data() + pos_);
   uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
   // Checked before waiting for the body, so an oversized length is refused at once instead of
   // being buffered for. Nothing clears broken_ afterwards.
   if (length == 0 || length > kMaxFrame) {
      broken_ = true;
      return false;
   }
   // pos_ still points at the length, so the next call starts this frame again.
   if (buffer_.size() - pos_ - 4 < length) {
      return false;
   }
   frame.kind = static_cast<uint8_t>(buffer_[pos_ + 4]);
   // With length 3 the body is the 2 bytes after the kind, and pos_ moves on by 7.
   frame.body.assign(buffer_, pos_ + 5, length - 1);
   pos_ += 4 + length;
   // Drop consumed bytes once they dominate the buffer, so it stays bounded.
   if (pos_ > 4096 && pos_ * 2 > buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
   }
   return true;
}

bool WriteAll(int fd, const char *data, size_t size)
{
   iovec part{const_cast<char *>(data), size};
   return WriteAllParts(fd, &part, 1);
}

bool WriteAllParts(int fd, iovec *parts, size_t count)
{
   for (;;) {
      // Skipping empty parts means sendmsg always has bytes to send, and it also steps over a part
      // just finished.
      while (count > 0 && parts->iov_len == 0) {
         parts++;
         count--;
      }
      if (count == 0) {
         return true;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      // A peer that went away must not raise SIGPIPE in the host process.
      ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      // With parts of 20 and 100 bytes and 50 sent, the first is used up and the second keeps 70.
      for (size_t written = static_cast<size_t>(n); written > 0;) {
         size_t step = written < parts->iov_len ? written : parts->iov_len;
         parts->iov_base = static_cast<char *>(parts->iov_base) + step;
         parts->iov_len -= step;
         written -= step;
         if (parts->iov_len == 0 && written > 0) {
            parts++;
            count--;
         }
      }
   }
}

} // namespace nqswire
