/*
 * The capture agent's audio path to its parent.
 *
 * AudioChunk: one 4096-byte chunk through SendAudioData to a parent thread
 * that reads the header and the PCM bytes; the reference is one blocking
 * writev of the same header and bytes to the same reader.
 *
 * Click: a click played by our PLAY stream into a null sink of a PipeWire
 * daemon of our own, timed until the parent thread sees it; ours records the
 * sink's monitor through the sound library's RECORD_MONITOR stream and
 * SendAudioData, the reference through pw-record writing raw samples to a
 * pipe. Both captures run at the same 1024-frame quantum. A click that the
 * daemon drops on a loaded machine is counted (lost_clicks) and played again.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "screenTap/remoteAudio.h"
#include "screenTap/remoteContext.h"
#include "screenTap/remoteMessage.h"
#include "soundlib/soundLib.h"
#include "support/childProcess.h"
#include "support/pipewireServer.h"
#include "support/scratchDir.h"

namespace {

const size_t kChunkBytes = 4096;
const int kClickFrames = 240;       // 5 ms at 48 kHz
const int16_t kClickLevel = 20000;
const int kQuietFrames = 2400;      // 50 ms of silence ends a click
// Both only guard against a hang: a click normally counts within milliseconds,
// but on a loaded machine the recorder or the daemon can be kept off a core for seconds.
const int kClickWaitMs = 30000;
const int kLinkWaitMs = 60000;
// A click whose playback buffer the daemon dropped (late under load) never arrives: after this long it is
// counted as lost and played again, once this much fresh audio has passed that a late one would have shown in.
const int kLostClickMs = 2000;
const uint64_t kLateClickFrames = 48000;

/*
 * Finds clicks in interleaved 16-bit stereo: an onset is a loud sample after
 * at least kQuietFrames of silence. Bytes may come in any split.
 */
class ClickDetector {
public:
   void Feed(const uint8_t *bytes, size_t size)
   {
      uint64_t frames = 0;
      for (size_t i = 0; i < size; i++) {
         pending_[pendingBytes_++] = bytes[i];
         if (pendingBytes_ < sizeof pending_) {
            continue;
         }
         pendingBytes_ = 0;
         int16_t left;
         memcpy(&left, pending_, sizeof left);
         if (left > kClickLevel / 2 || left < -kClickLevel / 2) {
            // Not quiet before the onset shows: a reader that sees the onset must not see the old quiet.
            quiet_.store(false);
            if (quietFrames_ >= kQuietFrames) {
               onsets_++;
            }
            quietFrames_ = 0;
         } else if (quietFrames_ < kQuietFrames) {
            quietFrames_++;
         }
         frames++;
      }
      quiet_.store(quietFrames_ >= kQuietFrames);
      frames_.fetch_add(frames);
   }
   uint64_t Onsets() const { return onsets_.load(); }
   bool Quiet() const { return quiet_.load(); }
   uint64_t Frames() const { return frames_.load(); }

private:
   uint8_t pending_[4];   // one frame: left, right
   size_t pendingBytes_ = 0;
   int quietFrames_ = 0;
   std::atomic<uint64_t> onsets_{0};
   std::atomic<uint64_t> frames_{0};
   std::atomic<bool> quiet_{false};
};

bool
ReadFully(int fd, void *into, size_t size)
{
   uint8_t *to = static_cast<uint8_t *>(into);
   while (size > 0) {
      ssize_t got = read(fd, to, size);
      if (got <= 0) {
         return false;
      }
      to += got;
      size -= (size_t)got;
   }
   return true;
}

/* The parent's end of an audio socket, on a thread of its own: header, then PCM, per chunk. */
class ParentAudioReader {
public:
   explicit ParentAudioReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
   ~ParentAudioReader()
   {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
      close(fd_);
   }
   uint64_t Chunks() const { return chunks_.load(std::memory_order_acquire); }
   const ClickDetector &Clicks() const { return clicks_; }

private:
   void Run()
   {
      std::vector<uint8_t> pcm;
      RemoteAudioHeader header;
      while (ReadFully(fd_, &header, sizeof header) && header.type == REMOTE_AUDIO_DATA) {
         pcm.resize(header.byteCount);
         if (!ReadFully(fd_, pcm.data(), pcm.size())) {
            return;
         }
         clicks_.Feed(pcm.data(), pcm.size());
         chunks_.fetch_add(1, std::memory_order_release);
      }
   }

   int fd_;
   ClickDetector clicks_;
   std::atomic<uint64_t> chunks_{0};
   std::thread thread_;
};

void
WaitForChunk(const ParentAudioReader &reader, uint64_t count)
{
   while (reader.Chunks() < count) {
      std::this_thread::yield();
   }
}

/* The agent's audio socket: blocking, a parent thread on the other end. */
struct AudioLink {
   RemoteContext context;
   std::unique_ptr<ParentAudioReader> reader;

   AudioLink()
   {
      int fds[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      context.audioSocket.fd.store(fds[0]);
      context.audioRunning.store(true);
      reader = std::make_unique<ParentAudioReader>(fds[1]);
   }
   ~AudioLink()
   {
      int fd = context.audioSocket.fd.exchange(-1);
      reader.reset();
      close(fd);
   }
};

void
BM_AudioChunk_Ours(benchmark::State &state)
{
   AudioLink link;
   std::vector<uint8_t> pcm(kChunkBytes, 0x11);
   uint64_t sent = 0;
   for (auto _ : state) {
      SoundBuffer chunk = {pcm.data(), pcm.size()};
      SendAudioData(SOUND_EVENT_DATA, &chunk, sizeof chunk, &link.context);
      WaitForChunk(*link.reader, ++sent);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kChunkBytes));
   state.counters["target"] = 1.2;
}
BENCHMARK(BM_AudioChunk_Ours);

void
BM_AudioChunk_Ref(benchmark::State &state)
{
   AudioLink link;
   std::vector<uint8_t> pcm(kChunkBytes, 0x11);
   int fd = link.context.audioSocket.fd.load();
   uint64_t sent = 0;
   for (auto _ : state) {
      RemoteAudioHeader header = RemoteAudioHeader_Make((uint32_t)pcm.size());
      struct iovec parts[2] = {{&header, sizeof header}, {pcm.data(), pcm.size()}};
      if (writev(fd, parts, 2) != (ssize_t)(sizeof header + pcm.size())) {
         state.SkipWithError("writev");
         break;
      }
      WaitForChunk(*link.reader, ++sent);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_AudioChunk_Ref);

/* A PipeWire daemon of our own with a null sink as the default, for the whole run. */
struct ClickServer {
   ScratchDir dir;
   PipewireServer server{dir.Path()};
   bool ready = false;

   ClickServer()
   {
      ready = server.Start() && server.AddNullSink("qvbench");
      if (ready) {
         setenv("PIPEWIRE_RUNTIME_DIR", server.RuntimeDir().c_str(), 1);
         unsetenv("PIPEWIRE_REMOTE");
      }
   }
};

ClickServer &
TheClickServer()
{
   static ClickServer server;
   return server;
}

/* Our PLAY stream into the default sink: silence, and one click each time it is armed. */
class ClickPlayer {
public:
   ClickPlayer()
   {
      backend_ = SoundLib_CreateBackendMulti(SOUND_API_PIPEWIRE, nullptr);
      SoundStreamParams params = {48000, 16, 16, 2, PLAY, SOUND_FORMAT_S16_LE, 0};
      ok_ = backend_ != nullptr &&
            SoundLib_CreateSyncSoundStreamNoLock(backend_, &params, 4096, 1, Fill, this, &stream_) &&
            SoundLib_StartSoundStream(stream_);
   }
   ~ClickPlayer()
   {
      if (backend_ != nullptr) {
         SoundLib_DestroyBackend(backend_);
      }
   }
   bool Ok() const { return ok_; }
   void Arm() { armed_.store(true); }

private:
   static void Fill(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      if (kind != SOUND_EVENT_DATA) {
         return;
      }
      ClickPlayer *player = static_cast<ClickPlayer *>(clientData);
      SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
      int16_t *samples = static_cast<int16_t *>(buffer->buffer);
      size_t count = (size_t)buffer->size / sizeof *samples;
      memset(samples, 0, count * sizeof *samples);
      if (player->armed_.exchange(false)) {
         for (size_t i = 0; i < count && i < 2 * (size_t)kClickFrames; i++) {
            samples[i] = kClickLevel;
         }
      }
   }

   SoundBackend *backend_ = nullptr;
   SoundStream *stream_ = nullptr;
   std::atomic<bool> armed_{false};
   bool ok_ = false;
};

/*
 * Arms one click once the capture is quiet; true when detector counted it
 * within timeoutMs, with the seconds from arming to counting in *took. A
 * click lost on the way is counted in *lost and played again.
 */
bool
Click(ClickPlayer &player, const ClickDetector &detector, int timeoutMs, double *took, int *lost)
{
   using Clock = std::chrono::steady_clock;
   const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
   auto msLeft = [&] {
      return (int)std::max<int64_t>(
         0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
   };
   for (;;) {
      if (!WaitUntil(msLeft(), [&] { return detector.Quiet(); })) {
         return false;
      }
      uint64_t before = detector.Onsets();
      auto began = Clock::now();
      player.Arm();
      auto givenUp = std::min(until, began + std::chrono::milliseconds(kLostClickMs));
      while (detector.Onsets() == before && Clock::now() < givenUp) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (detector.Onsets() != before) {
         *took = std::chrono::duration<double>(Clock::now() - began).count();
         return true;
      }
      if (Clock::now() >= until) {
         return false;
      }
      ++*lost;
      // A click only late must show before the next is armed, or it would be timed as the next one.
      uint64_t frames = detector.Frames();
      if (!WaitUntil(msLeft(), [&] { return detector.Frames() >= frames + kLateClickFrames; })) {
         return false;
      }
   }
}

/*
 * Times clicks from arming until detector counts them. A first, untimed click
 * waits for the daemon to link the streams.
 */
void
TimeClicks(benchmark::State &state, ClickPlayer &player, const ClickDetector &detector)
{
   double took;
   int lost = 0;
   if (!Click(player, detector, kLinkWaitMs, &took, &lost)) {
      state.SkipWithError("the first click did not arrive");
      return;
   }
   lost = 0;
   for (auto _ : state) {
      if (!Click(player, detector, kClickWaitMs, &took, &lost)) {
         state.SkipWithError("a click did not arrive");
         return;
      }
      state.SetIterationTime(took);
   }
   state.counters["lost_clicks"] = lost;
}

void
BM_Click_Ours(benchmark::State &state)
{
   if (!TheClickServer().ready) {
      state.SkipWithError("PipeWire did not come up");
      return;
   }
   ClickPlayer player;
   AudioLink link;
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_PIPEWIRE, nullptr);
   SoundStreamParams params = {48000, 16, 16, 2, RECORD_MONITOR, SOUND_FORMAT_S16_LE, 0};
   SoundStream *monitor = nullptr;
   if (!player.Ok() || backend == nullptr ||
       !SoundLib_CreateSyncSoundStreamNoLock(backend, &params, 96000, 1, SendAudioData, &link.context, &monitor) ||
       !SoundLib_StartSoundStream(monitor)) {
      state.SkipWithError("the streams did not start");
   } else {
      TimeClicks(state, player, link.reader->Clicks());
      state.counters["target"] = 1.2;
   }
   if (backend != nullptr) {
      SoundLib_DestroyBackend(backend);
   }
}
BENCHMARK(BM_Click_Ours)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

/* pw-record's standard output ("-"): the raw samples in the format asked for, no header. */
class PipeReader {
public:
   explicit PipeReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
   ~PipeReader()
   {
      thread_.join();
      close(fd_);
   }
   const ClickDetector &Clicks() const { return clicks_; }

private:
   void Run()
   {
      uint8_t buffer[8192];
      ssize_t got;
      while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
         clicks_.Feed(buffer, (size_t)got);
      }
   }

   int fd_;
   ClickDetector clicks_;
   std::thread thread_;
};

void
BM_Click_Ref(benchmark::State &state)
{
   ClickServer &click = TheClickServer();
   if (!click.ready) {
      state.SkipWithError("PipeWire did not come up");
      return;
   }
   ClickPlayer player;
   int pipeFds[2];
   if (!player.Ok() || pipe2(pipeFds, O_CLOEXEC) != 0) {
      state.SkipWithError("the player did not start");
      return;
   }
   ChildProcess recorder;
   ChildSpawn spawn;
   spawn.env = click.server.ClientEnv();
   spawn.stdoutFd = pipeFds[1];
   spawn.stderrPath = click.dir.Join("pw-record.log");
   bool started = recorder.Start({"pw-record", "-P", "{ stream.capture.sink=true }", "--latency", "1024", "--rate",
                                  "48000", "--channels", "2", "--format", "s16", "-"},
                                 spawn);
   close(pipeFds[1]);
   {
      PipeReader reader(pipeFds[0]);
      if (!started) {
         state.SkipWithError("pw-record did not start");
      } else {
         TimeClicks(state, player, reader.Clicks());
      }
      recorder.Stop(SIGINT);   // ends its output, and with it the reader
   }
}
BENCHMARK(BM_Click_Ref)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
