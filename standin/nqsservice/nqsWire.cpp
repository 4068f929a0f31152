#include "nqsWire.h"

#include <sys/socket.h>

#include <cerrno>
#include <unistd.h>

namespace nqswire {

// A text or blob length that marks a null pointer.
static const uint32_t kNullMarker = 0xFFFFFFFFu;

void PutU32(std::string &body, uint32_t value)
{
   char b[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
   body.append(b, 4);
}

void PutText(std::string &body, const std::string &text)
{
   PutU32(body, static_cast<uint32_t>(text.size()));
   body += text;
}

void AppendFrame(std::string &out, uint8_t kind, const std::string &body)
{
   PutU32(out, static_cast<uint32_t>(body.size() + 1));
   out.push_back(static_cast<char>(kind));
   out += body;
}

std::string EncodeInvoke(const Invoke &invoke)
{
   size_t size = 20;
   for (const Param &p : invoke.params) {
      size += 6 + p.bytes.size();
   }
   std::string body;
   body.reserve(size);
   PutU32(body, invoke.objectId);
   PutU32(body, invoke.contextId);
   PutU32(body, invoke.command);
   PutU32(body, invoke.opsFlag);
   PutU32(body, static_cast<uint32_t>(invoke.params.size()));
   for (const Param &p : invoke.params) {
      body.push_back(static_cast<char>(p.vt & 0xFF));
      body.push_back(static_cast<char>(p.vt >> 8));
      if (p.vt == 30 || p.vt == 65) {
         if (p.isNull) {
            PutU32(body, kNullMarker);
         } else {
            PutText(body, p.bytes);
         }
      } else {
         PutU32(body, p.number);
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
   if (failed_ || body_.size() - pos_ < 4) {
      failed_ = true;
      return 0;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(body_.data() + pos_);
   pos_ += 4;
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

std::string Reader::Bytes(uint32_t count)
{
   if (failed_ || body_.size() - pos_ < count) {
      failed_ = true;
      return std::string();
   }
   std::string out = body_.substr(pos_, count);
   pos_ += count;
   return out;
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
   invoke.params.reserve(count);
   for (uint32_t i = 0; i < count && !r.Failed(); i++) {
      Param p;
      p.vt = r.U16();
      if (p.vt == 30 || p.vt == 65) {
         uint32_t size = r.U32();
         if (size == kNullMarker) {
            p.isNull = true;
         } else {
            p.bytes = r.Bytes(size);
         }
      } else {
         p.number = r.U32();
      }
      invoke.params.push_back(std::move(p));
   }
   return !r.Failed() && r.AtEnd();
}

bool DecodeHello(const std::string &body, Hello &hello)
{
   Reader r(body);
   hello.transport = r.I32();
   hello.sideTypeMask = r.U32();
   hello.objectOptions = r.U32();
   hello.flags = r.U32();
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
   if (length == 0 || length > kMaxFrame) {
      broken_ = true;
      return false;
   }
   if (buffer_.size() - pos_ - 4 < length) {
      return false;
   }
   frame.kind = static_cast<uint8_t>(buffer_[pos_ + 4]);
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
   while (size > 0) {
      // A peer that went away must not raise SIGPIPE in the host process.
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
   }
   return true;
}

} // namespace nqswire
