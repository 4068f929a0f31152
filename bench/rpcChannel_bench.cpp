// Sending one RPC command: encode into a context, invoke it through the
// protocol service stand-in, and decode it at the peer. The reference builds
// the same frame bytes from the same record by hand, into a buffer it reuses,
// and writes them over a socketpair to the same decoder: every sender
// serialises its record on each call, so the ratio is what the codec's calls
// into the library and the stand-in's contexts add to a bare serialiser and
// the bare socket.
//
// Both measure the sender alone. Frames below 64 KiB go out in batches that
// the socket's buffer holds whole, timed, and the benchmark's thread reads
// and decodes them between batches, untimed: a reader thread waiting on the
// socket would be woken by a send, which costs the sender more than the send
// itself, and whether it waits when a frame comes depends on which of the
// two threads is the faster, so the slower sender would pay a wake-up on
// nearly every call and the faster one seldom, and a run would swing between
// the two. Larger frames fill the buffer, so a reader thread takes them as
// they come and the sender waits for room, as it would for a peer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/eventfd.h>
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

/* Decodes the invoke frames of one stream and counts them. */
class InvokeCounter {
public:
   void Feed(const char *data, size_t size)
   {
      parser_.Feed(data, size);
      nqswire::Frame frame;
      while (parser_.Next(frame)) {
         nqswire::Invoke invoke;
         if (frame.kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(frame.body, invoke)) {
            decoded_++;
         }
      }
   }
   uint64_t Decoded() const { return decoded_.load(); }

private:
   nqswire::FrameParser parser_;
   std::atomic<uint64_t> decoded_{0};
};

const size_t kReadBuffer = 1 << 20;

/* Reads what fd holds now into counter, without waiting; false at its end or on an error. */
bool DrainWaiting(int fd, InvokeCounter &counter, std::vector<char> &buffer)
{
   for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
         counter.Feed(buffer.data(), static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
   }
}

/* A thread that reads fd into counter as frames come, until it is destroyed. */
class ReaderThread {
public:
   ReaderThread(int fd, InvokeCounter &counter)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), counter_(counter), thread_([this] { Run(); })
   {
   }
   ~ReaderThread()
   {
      uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
      close(stop_);
   }
   ReaderThread(const ReaderThread &) = delete;
   ReaderThread &operator=(const ReaderThread &) = delete;

private:
   void Run()
   {
      std::vector<char> buffer(kReadBuffer);
      for (;;) {
         pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
         if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
         }
         if (fds[1].revents != 0 || !DrainWaiting(fd_, counter_, buffer)) {
            return;
         }
      }
   }

   int fd_;
   int stop_;
   InvokeCounter &counter_;
   std::thread thread_;
};

/* Frames from this size on are read by a thread while they are sent. */
const int64_t kThreadReadFrom = 64 * 1024;
/* What a queued frame costs the socket's buffer beyond its bytes, at most. */
const size_t kQueuedFrameOverhead = 2048;
const uint64_t kMaxBatch = 64;

/* Frames of this size that the send buffer of fd holds four times over: a batch never waits for room. */
uint64_t FramesPerBatch(int fd, int64_t frameSize)
{
   int sendBuffer = 0;
   socklen_t length = sizeof sendBuffer;
   if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 || sendBuffer <= 0) {
      return 1;
   }
   uint64_t frames = static_cast<uint64_t>(sendBuffer) / 4 / (static_cast<uint64_t>(frameSize) + kQueuedFrameOverhead);
   return frames < 1 ? 1 : frames > kMaxBatch ? kMaxBatch : frames;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/*
 * Times send, which sends one frame of state.range(1) bytes on the socket
 * whose other end is peerFd, and checks that counter decoded every frame; a
 * failed send or a lost frame skips the benchmark with the error.
 */
template <typename Send>
void TimeSends(benchmark::State &state, int peerFd, InvokeCounter &counter, Send send)
{
   uint64_t start = counter.Decoded();
   uint64_t sent = 0;
   if (state.range(1) >= kThreadReadFrom) {
      ReaderThread reader(peerFd, counter);
      for (auto _ : state) {
         auto begin = std::chrono::steady_clock::now();
         if (!send()) {
            state.SkipWithError("the send failed");
            break;
         }
         state.SetIterationTime(SecondsSince(begin));
         sent++;
      }
      while (counter.Decoded() < start + sent) {
         std::this_thread::yield();
      }
      return;
   }
   const uint64_t batch = FramesPerBatch(peerFd, state.range(1));
   std::vector<char> buffer(kReadBuffer);
   while (state.KeepRunningBatch(batch)) {
      auto begin = std::chrono::steady_clock::now();
      for (uint64_t i = 0; i < batch; i++) {
         if (!send()) {
            state.SkipWithError("the send failed");
            return;
         }
      }
      state.SetIterationTime(SecondsSince(begin));
      sent += batch;
      // Every frame of the batch is queued on peerFd by the time its send returned.
      if (!DrainWaiting(peerFd, counter, buffer) || counter.Decoded() != start + sent) {
         state.SkipWithError("the peer did not get every frame");
         return;
      }
   }
}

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
   int peerFd = -1;  // the stand-in's connection, our end
   InvokeCounter counter;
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
         peerFd = fd;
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
   TimeSends(state, s.peerFd, s.counter, [&] {
      NQS_CONTEXT ctx = 0;
      objects->CreateContext(s.object, &ctx);
      EncodeHtml5mmrCmd(ctx, &r.cmd);
      return objects->Invoke(s.object, ctx, nullptr, nullptr);
   });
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
   InvokeCounter counter;
   uint32_t sent = 0;
   TimeSends(state, fds[1], counter, [&] {
      SerialiseInvokeFrame(frame, r.cmd, 1, ++sent);
      return nqswire::WriteAll(fds[0], frame.data(), frame.size());
   });
   close(fds[0]);
   close(fds[1]);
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

BENCHMARK(BM_Invoke_Ours)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_Invoke_Ref)->Apply(Sizes)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
