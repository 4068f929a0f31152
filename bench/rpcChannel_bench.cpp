// Sending one RPC command: encode into a context, invoke it through the
// protocol service stand-in, and decode it at the peer. The reference builds
// the same frame bytes from the same record by hand, into a buffer it reuses,
// and writes them over a socketpair to the same decoding reader: every sender
// serialises its record on each call, so the ratio is what the codec's calls
// into the library and the stand-in's contexts add to a bare serialiser and
// the bare socket.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "nqsservice/nqsWire.h"

namespace {

/* Reads frames from fd and decodes every invoke, counting them. */
class DecodingReader {
public:
   explicit DecodingReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
   ~DecodingReader()
   {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
      close(fd_);
   }
   void WaitFor(uint64_t count)
   {
      while (decoded_.load() < count) {
         std::this_thread::yield();
      }
   }
   uint64_t Decoded() const { return decoded_.load(); }

private:
   void Run()
   {
      nqswire::FrameParser parser;
      std::vector<char> buffer(1 << 20);
      for (;;) {
         ssize_t n = read(fd_, buffer.data(), buffer.size());
         if (n <= 0) {
            return;
         }
         parser.Feed(buffer.data(), static_cast<size_t>(n));
         nqswire::Frame frame;
         while (parser.Next(frame)) {
            nqswire::Invoke invoke;
            if (frame.kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(frame.body, invoke)) {
               decoded_++;
            }
         }
      }
   }

   int fd_;
   std::atomic<uint64_t> decoded_{0};
   std::thread thread_;
};

struct Record {
   HTML5MMRCMD cmd;
   std::vector<uint8_t> bytes;
   std::string text;
   HTML5MMRScreenItem item;
};

void MakeRecord(Record &r, uint32_t type, size_t size)
{
   memset(&r.cmd, 0, sizeof r.cmd);
   r.cmd.type = type;
   r.bytes.assign(size, 0x5A);
   r.text.assign(size, 'j');
   uint32_t n = static_cast<uint32_t>(size);
   switch (type) {
   case 22: r.cmd.webText = {1, 0, 17, &r.text[0]}; break;
   case 23: r.cmd.binaryData = {1, 0, 1, 1, n, r.bytes.data()}; break;
   case 24: r.cmd.overlayUpdate = {1, 0, 1, 1, 0, 0, 0, 640, 360, 1, static_cast<int32_t>(n), r.bytes.data()}; break;
   case 28:
      r.item = {1, 2, 0, 0, 284, 160, n, r.bytes.data()};
      r.cmd.screens = {1, 0, const_cast<char *>("{}"), 1, &r.item};
      break;
   }
}

/* The reference's serialiser: the invoke frame of the record, written as a
 * hand-made sender would, field by field into out (cleared first). */
void PutU32Param(std::string &out, uint32_t value) { nqswire::PutNumberParam(out, 19, value); }
void PutI32Param(std::string &out, int32_t value) { nqswire::PutNumberParam(out, 3, static_cast<uint32_t>(value)); }
void PutTextParam(std::string &out, const char *text)
{
   nqswire::PutBytesParam(out, 30, text, static_cast<uint32_t>(strlen(text)));
}
void PutBlobParam(std::string &out, const uint8_t *data, uint32_t size)
{
   nqswire::PutBytesParam(out, 65, reinterpret_cast<const char *>(data), size);
}

void SerialiseInvokeFrame(std::string &out, const HTML5MMRCMD &cmd, uint32_t objectId, uint32_t contextId)
{
   out.clear();
   out.append(5, '\0');  // the frame's length and kind, filled in at the end
   size_t head = out.size();
   out.append(nqswire::kInvokeHeadSize, '\0');
   uint32_t count = 0;
   switch (cmd.type) {
   case 22:
      PutU32Param(out, cmd.webText.instanceId);
      PutU32Param(out, cmd.webText.reserved);
      PutU32Param(out, cmd.webText.webCommandId);
      PutTextParam(out, cmd.webText.jsonText);
      count = 4;
      break;
   case 23: {
      const Html5mmrBinaryData &b = cmd.binaryData;
      for (uint32_t v : {b.instanceId, b.reserved, b.kind, b.isLast, b.dataSize}) {
         PutU32Param(out, v);
      }
      PutBlobParam(out, b.data, b.dataSize);
      count = 6;
      break;
   }
   case 24: {
      const Html5mmrOverlayUpdate &o = cmd.overlayUpdate;
      for (uint32_t v : {o.instanceId, o.videoId, uint32_t{o.enable}, uint32_t{o.visible}, o.reserved}) {
         PutU32Param(out, v);
      }
      for (int32_t v : {o.left, o.top, o.width, o.height, o.regionCount, o.regionDataSize}) {
         PutI32Param(out, v);
      }
      PutBlobParam(out, o.regionData, static_cast<uint32_t>(o.regionDataSize));
      count = 12;
      break;
   }
   case 28: {
      const Html5mmrScreensPayload &p = cmd.screens;
      PutU32Param(out, p.instanceId);
      PutU32Param(out, p.reserved);
      PutTextParam(out, p.text);
      PutU32Param(out, p.itemCount);
      count = 4;
      for (uint32_t k = 0; k < p.itemCount; k++) {
         const HTML5MMRScreenItem &i = p.items[k];
         for (uint32_t v : {i.displayId, i.format, i.originY, i.originX, i.width, i.height, i.imageSize}) {
            PutU32Param(out, v);
         }
         PutBlobParam(out, i.imageData, i.imageSize);
         count += 8;
      }
      break;
   }
   }
   char headBytes[nqswire::kInvokeHeadSize];
   nqswire::WriteInvokeHead(headBytes, objectId, contextId, cmd.type, 0, count);
   out.replace(head, sizeof headBytes, headBytes, sizeof headBytes);
   uint32_t length = static_cast<uint32_t>(out.size() - 4);
   char frameHead[5] = {static_cast<char>(length), static_cast<char>(length >> 8),
                        static_cast<char>(length >> 16), static_cast<char>(length >> 24),
                        static_cast<char>(nqswire::KIND_INVOKE)};
   out.replace(0, sizeof frameHead, frameHead, sizeof frameHead);
}

/* The stand-in, connected to a listener of ours, and the object to send on. */
struct StandIn {
   std::string path = "/tmp/qvbench-rpc-" + std::to_string(getpid());
   int listenFd = -1;
   DecodingReader *reader = nullptr;
   NQS_HANDLE object = 0;

   StandIn()
   {
      listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      unlink(path.c_str());
      bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      listen(listenFd, 1);
      setenv("NQS_STANDIN_SOCKET", path.c_str(), 1);
      std::thread hello([this] {
         int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
         std::string frame;
         nqswire::AppendFrame(frame, nqswire::KIND_HELLO, nqswire::EncodeHello(nqswire::Hello()));
         nqswire::WriteAll(fd, frame.data(), frame.size());
         reader = new DecodingReader(fd);
      });
      NQSServiceInfo info{};
      NQSService_ServerInit2(0, "HTML5MMR", &info, nullptr);
      BindServiceInterfaces(info.value, info.query);
      hello.join();
      GetChannelObjectInterfaceTable()->CreateChannelObject("bench", nullptr, nullptr, 0, &object);
   }
};

StandIn &TheStandIn()
{
   static StandIn *standIn = new StandIn();
   return *standIn;
}

void SetBytes(benchmark::State &state)
{
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Invoke_Ours(benchmark::State &state)
{
   StandIn &s = TheStandIn();
   const NQSChannelObjectInterface *objects = GetChannelObjectInterfaceTable();
   Record r;
   MakeRecord(r, static_cast<uint32_t>(state.range(0)), static_cast<size_t>(state.range(1)));
   uint64_t start = s.reader->Decoded();
   for (auto _ : state) {
      NQS_CONTEXT ctx = 0;
      objects->CreateContext(s.object, &ctx);
      EncodeHtml5mmrCmd(ctx, &r.cmd);
      if (!objects->Invoke(s.object, ctx, nullptr, nullptr)) {
         state.SkipWithError("invoke failed");
         break;
      }
   }
   if (state.error_occurred()) {
      return;  // what was not sent is never decoded
   }
   s.reader->WaitFor(start + state.iterations());
   SetBytes(state);
   // Blobs from 64 KiB are copied into the context and into the frame besides the write both sides make.
   state.counters["target"] = state.range(1) >= 64 * 1024 ? 3.0 : 2.0;
}

void BM_Invoke_Ref(benchmark::State &state)
{
   TheStandIn();  // binds the variant and context tables
   Record r;
   MakeRecord(r, static_cast<uint32_t>(state.range(0)), static_cast<size_t>(state.range(1)));
   // The frame the stand-in would send for this record, which the serialiser must match.
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
   EncodeHtml5mmrCmd(ctx, &r.cmd);
   char *body = nullptr;
   size_t size = 0;
   NQSStandIn_ContextTakeInvokeBody(ctx, 1, &body, &size);
   std::string expected;
   nqswire::AppendFrame(expected, nqswire::KIND_INVOKE, std::string(body, size));
   free(body);
   std::string frame;
   SerialiseInvokeFrame(frame, r.cmd, 1, static_cast<uint32_t>(ctx));
   if (frame != expected) {
      state.SkipWithError("the reference's frame differs from the stand-in's");
      return;
   }

   int fds[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
   uint64_t sent = 0;
   {
      DecodingReader reader(fds[1]);
      for (auto _ : state) {
         SerialiseInvokeFrame(frame, r.cmd, 1, static_cast<uint32_t>(sent + 1));
         nqswire::WriteAll(fds[0], frame.data(), frame.size());
         sent++;
      }
      reader.WaitFor(sent);
   }
   close(fds[0]);
   SetBytes(state);
}

void Sizes(benchmark::internal::Benchmark *b)
{
   for (int type : {22, 23, 24, 28}) {
      for (int size : {200, 4096, 64 * 1024, 1024 * 1024}) {
         b->Args({type, size});
      }
   }
}

BENCHMARK(BM_Invoke_Ours)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_Invoke_Ref)->Apply(Sizes)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
