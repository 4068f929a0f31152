// One frame from a stream buffer to the parent's socket: cut and packed out
// of a memfd buffer (ProcessBuffer), handed through the frame queue
// (TakeScreenFrame), written as a record with its pixels (SendScreenFrame)
// into a socket pair that a reader thread drains, and its buffer given back
// for the next frame (ReturnScreenFrame), as captureEvent does. The
// reference does the least such a path can: the packed pixels copied into
// one buffer (one memcpy, or one per row when the rows are padded) and the
// same writev.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>

#include <atomic>
#include <thread>
#include <vector>

#include "screenTap/captureEvent.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"

namespace {

/* A socket pair whose far end a thread reads and discards. */
class DrainedSocket {
public:
   DrainedSocket() {
      socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
      int big = 4 << 20;
      setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      socket.fd = pair_[0];
      reader_ = std::thread([this] {
         std::vector<uint8_t> sink(1 << 20);
         while (read(pair_[1], sink.data(), sink.size()) > 0) {
         }
      });
   }
   ~DrainedSocket() {
      shutdown(pair_[0], SHUT_WR);
      reader_.join();
      close(pair_[0]);
      close(pair_[1]);
   }
   RemoteSocket socket;

private:
   int pair_[2];
   std::thread reader_;
};

const uint8_t kPixelByte = 0x5a;
const uint8_t kPaddingByte = 0xa5;

/*
 * A memfd-backed stream buffer of height rows of stride bytes, as PipeWire
 * maps one; the padding at the end of each row is kPaddingByte, which no
 * packed frame may carry.
 */
struct MemfdBuffer {
   MemfdBuffer(uint32_t width, uint32_t height, uint32_t stride) : size((size_t)stride * height) {
      fd = memfd_create("frame", MFD_CLOEXEC);
      if (ftruncate(fd, (off_t)size) != 0) {
         abort();
      }
      memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      memset(memory, kPixelByte, size);
      for (uint32_t y = 0; y < height && stride > width * 4; y++) {
         memset(static_cast<uint8_t *>(memory) + (size_t)y * stride + width * 4, kPaddingByte, stride - width * 4);
      }
      chunk.offset = 0;
      chunk.size = (uint32_t)size;
      chunk.stride = (int32_t)stride;
      data.type = SPA_DATA_MemFd;
      data.maxsize = (uint32_t)size;
      data.data = memory;
      data.chunk = &chunk;
      buffer.n_datas = 1;
      buffer.datas = &data;
   }
   ~MemfdBuffer() {
      munmap(memory, size);
      close(fd);
   }
   size_t size;
   int fd;
   void *memory;
   spa_chunk chunk = {};
   spa_data data = {};
   spa_buffer buffer = {};
};

void
FramePathOurs(benchmark::State &state, uint32_t width, uint32_t height, uint32_t padding)
{
   MemfdBuffer source(width, height, width * 4 + padding);
   DrainedSocket sink;
   CaptureContext context;
   snprintf(context.connector, sizeof context.connector, "Meta-0");
   CaptureContext_ResetQueues(&context);
   CaptureContext_SetGeometry(&context, width, height);
   ScreenFrameSlot frame;
   auto oneFrame = [&] {
      ProcessBuffer(&context, &source.buffer);
      if (TakeScreenFrame(&context, &frame) != 1 || SendScreenFrame(&sink.socket, &frame) != 0) {
         return false;
      }
      ReturnScreenFrame(&context, &frame);
      return true;
   };
   // The first frame sizes the queue's buffer, as the reference's is sized before its loop.
   if (!oneFrame()) {
      state.SkipWithError("frame lost");
      return;
   }
   for (auto _ : state) {
      if (!oneFrame()) {
         state.SkipWithError("frame lost");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * width * height * 4);
   state.counters["copies"] = 1;   // rows into the buffer just sent; the queue swaps buffers
   state.counters["target"] = 1.2;
}

void
FramePathRef(benchmark::State &state, uint32_t width, uint32_t height, uint32_t padding)
{
   MemfdBuffer source(width, height, width * 4 + padding);
   DrainedSocket sink;
   const size_t row = (size_t)width * 4;
   const size_t stride = row + padding;
   const size_t packed = row * height;
   std::vector<uint8_t> pixels(packed);
   RemoteMessage record = RemoteMessage_Make(REMOTE_SCREEN_BUFFER);
   const uint8_t *from = static_cast<const uint8_t *>(source.memory);
   auto oneFrame = [&] {
      if (stride == row) {
         memcpy(pixels.data(), from, packed);
      } else {
         for (uint32_t y = 0; y < height; y++) {
            memcpy(pixels.data() + y * row, from + y * stride, row);
         }
      }
      struct iovec parts[2] = {{&record, sizeof record}, {pixels.data(), packed}};
      return RemoteSocket_SendParts(&sink.socket, parts, 2);
   };
   // One untimed frame, as ours has: the socket's first send and the buffer's first touch.
   if (!oneFrame()) {
      state.SkipWithError("send failed");
      return;
   }
   for (auto _ : state) {
      if (!oneFrame()) {
         state.SkipWithError("send failed");
         break;
      }
   }
   if (memchr(pixels.data(), kPaddingByte, packed) != nullptr) {
      state.SkipWithError("the reference sent row padding as pixels");
   }
   state.SetBytesProcessed((int64_t)state.iterations() * packed);
   state.counters["copies"] = 1;
}

void BM_FramePath1080p_Ours(benchmark::State &state) { FramePathOurs(state, 1920, 1080, 0); }
void BM_FramePath1080p_Ref(benchmark::State &state) { FramePathRef(state, 1920, 1080, 0); }
void BM_FramePath1080pPadded_Ours(benchmark::State &state) { FramePathOurs(state, 1920, 1080, 256); }
void BM_FramePath1080pPadded_Ref(benchmark::State &state) { FramePathRef(state, 1920, 1080, 256); }
void BM_FramePath2160p_Ours(benchmark::State &state) { FramePathOurs(state, 3840, 2160, 0); }
void BM_FramePath2160p_Ref(benchmark::State &state) { FramePathRef(state, 3840, 2160, 0); }

// A frame is milliseconds of memory traffic: each repetition takes enough of them that one slow one does not decide it.
const double kFrameMinSeconds = 0.5;
BENCHMARK(BM_FramePath1080p_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);
BENCHMARK(BM_FramePath1080p_Ref)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);
BENCHMARK(BM_FramePath1080pPadded_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);
BENCHMARK(BM_FramePath1080pPadded_Ref)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);
BENCHMARK(BM_FramePath2160p_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);
BENCHMARK(BM_FramePath2160p_Ref)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kFrameMinSeconds);

}  // namespace

BENCHMARK_MAIN();
