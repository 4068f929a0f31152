// Sending one RPC command: encode into a context, invoke it through the
// protocol service stand-in, and decode it at the peer. The reference sends
// the same frame bytes over a socketpair to the same decoding reader, so the
// ratio is what the codec and the stand-in add to the bare socket.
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
   // The frame the stand-in would send for this record.
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
   EncodeHtml5mmrCmd(ctx, &r.cmd);
   char *body = nullptr;
   size_t size = 0;
   NQSStandIn_ContextTakeInvokeBody(ctx, 1, &body, &size);
   std::string frame;
   nqswire::AppendFrame(frame, nqswire::KIND_INVOKE, std::string(body, size));
   free(body);

   int fds[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
   uint64_t sent = 0;
   {
      DecodingReader reader(fds[1]);
      for (auto _ : state) {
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
