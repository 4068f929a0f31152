/*
 * The wire between the protocol service stand-in and its client peer: a Unix
 * stream socket carrying frames [u32 length][u8 kind][body], little-endian,
 * where length counts the kind byte and the body. Both ends use this module,
 * so it holds only the byte layout; what a frame means is each end's own.
 */
#ifndef QV_STANDIN_NQSSERVICE_NQSWIRE_H
#define QV_STANDIN_NQSSERVICE_NQSWIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct iovec;

namespace nqswire {

enum Kind : uint8_t {
   KIND_HELLO = 1,          // peer -> service: transport, side-type mask, object options, flags
   KIND_CONNECT = 2,        // service -> peer
   KIND_DISCONNECT = 3,     // service -> peer
   KIND_CHANNEL_STATE = 4,  // peer -> service: i32
   KIND_CREATE_OBJECT = 5,  // service -> peer: objId, options, name
   KIND_DESTROY_OBJECT = 6, // service -> peer: objId
   KIND_OBJECT_STATE = 7,   // peer -> service: objId, i32
   KIND_REQUEST_SIDE = 8,   // service -> peer: objId, type, name
   KIND_INVOKE = 9,         // both ways
   KIND_INVOKE_DONE = 10,   // peer -> service: ctxId
};

/* Frames larger than this are refused: a broken or hostile length field must
 * not make either end allocate without bound. */
const uint32_t kMaxFrame = 64u << 20;

/* One RPC parameter as carried: its variant type and either the number
 * (3, 19 and unknown types) or the bytes (30 text, 65 blob; isNull when the
 * pointer was null). */
struct Param {
   uint16_t vt = 0;
   uint32_t number = 0;
   bool isNull = false;
   std::string bytes;
};

/* One parameter where it lies in a body: data points into the body (null
 * for numbers and null pointers). */
struct ParamView {
   uint16_t vt = 0;
   uint32_t number = 0;
   bool isNull = false;
   const char *data = nullptr;
   uint32_t size = 0;
};

/* Whether parameters of this variant type carry bytes (30 text, 65 blob)
 * rather than a number. */
inline bool CarriesBytes(uint16_t vt)
{
   return vt == 30 || vt == 65;
}

struct Invoke {
   uint32_t objectId = 0;
   uint32_t contextId = 0;
   uint32_t command = 0;
   uint32_t opsFlag = 0;
   std::vector<Param> params;
};

struct Hello {
   int32_t transport = 0;
   uint32_t sideTypeMask = 0;
   uint32_t objectOptions = 0;
   uint32_t flags = 0;
};

struct Frame {
   uint8_t kind = 0;
   std::string body;
};

/* Writers: each appends one whole frame to out. */
void AppendFrame(std::string &out, uint8_t kind, const std::string &body);
void PutU32(std::string &body, uint32_t value);
void PutText(std::string &body, const std::string &text);
std::string EncodeInvoke(const Invoke &invoke);
std::string EncodeHello(const Hello &hello);

/* An invoke body is its head (object id, context id, command, ops flag,
 * parameter count) followed by the parameters, each written by one of these. */
const size_t kInvokeHeadSize = 20;
std::string EncodeInvokeHead(uint32_t objectId, uint32_t contextId, uint32_t command, uint32_t opsFlag,
                             uint32_t count);
/* The same head written into head, for a sender that keeps it on its stack. */
void WriteInvokeHead(char (&head)[kInvokeHeadSize], uint32_t objectId, uint32_t contextId, uint32_t command,
                     uint32_t opsFlag, uint32_t count);
void PutNumberParam(std::string &body, uint16_t vt, uint32_t number);
/* data null: the parameter carries a null pointer. */
void PutBytesParam(std::string &body, uint16_t vt, const char *data, uint32_t size);

/* Reads fields from a body in order; any read past the end sets failed. */
class Reader {
public:
   explicit Reader(const std::string &body, size_t start = 0) : body_(body), pos_(start) {}
   uint32_t U32();
   int32_t I32() { return static_cast<int32_t>(U32()); }
   uint16_t U16();
   std::string Bytes(uint32_t count);
   /* The next count bytes where they lie in the body; null past its end. */
   const char *View(uint32_t count);
   std::string Text() { return Bytes(U32()); }
   bool Failed() const { return failed_; }
   bool AtEnd() const { return pos_ == body_.size(); }
   size_t Position() const { return pos_; }

private:
   const std::string &body_;
   size_t pos_ = 0;
   bool failed_ = false;
};

/* Reads one parameter (as a Put*Param wrote it); false past the body's end. */
bool ReadParam(Reader &r, ParamView &param);
bool DecodeInvoke(const std::string &body, Invoke &invoke);
bool DecodeHello(const std::string &body, Hello &hello);

/* Collects stream bytes and cuts them into frames. */
class FrameParser {
public:
   void Feed(const char *data, size_t size) { buffer_.append(data, size); }
   /* True with the next whole frame; false when more bytes are needed or the
    * stream is broken (Broken() tells which). */
   bool Next(Frame &frame);
   bool Broken() const { return broken_; }

private:
   std::string buffer_;
   size_t pos_ = 0;
   bool broken_ = false;
};

/* Writes all of data to the socket fd, retrying on EINTR and short writes;
 * a closed peer gives false, never SIGPIPE. */
bool WriteAll(int fd, const char *data, size_t size);
/* The same for pieces that go out one after the other, without joining
 * them first; the pieces are advanced as they are written. */
bool WriteAllParts(int fd, struct iovec *parts, size_t count);

} // namespace nqswire

#endif
