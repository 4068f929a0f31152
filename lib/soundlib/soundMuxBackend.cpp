/*
 * The mux backend and its channels. A channel's lock is made the first time
 * the channel is set up and kept for the life of the process: a backend's data
 * thread may be notifying while another thread destroys the channel, so the
 * lock must outlive every notifier. Whether the channel is set up is a flag
 * read under that lock.
 */
#include "soundlib/soundMuxBackend.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "log/log.h"
#include "misc/hostinfoPosix.h"
#include "public/verify.h"
#include "soundlib/soundBackends.h"

// Puts a wrapper around another backend so that audio passing through its streams is also reported
// to listeners on a numbered channel. SoundMux_WrapBackend returns a backend whose operations
// forward to the wrapped one, and its streams hand SoundMuxStreamCB to the underlying stream as
// the data callback. That callback serves the client first and then calls SoundMux_Notify, which
// walks the channel's list under its lock. The channel table is the shared state: a channel must
// be set up before a consumer is added or a backend wrapped, or those calls have no effect on it.
struct SoundMuxConsumer {
   SoundMuxConsumer *next;
   SoundMuxConsumer *prev;
   void *data;
   SoundMuxConsumerCallback callback;
   // Compared for equality in SoundMux_Notify, so one registration hears exactly one mode.
   uint32_t mode;
};

namespace {

struct SoundMuxChannel {
   // Null until the first SoundMux_InitChannel. It is atomic because it is read before there is a
   // lock to hold.
   std::atomic<MXUserExclLock *> lock;
   bool setUp;                 // under lock
   // Only next and prev of the anchor are used. An empty list is the anchor linked to itself, so
   // no link is null once the channel has been set up.
   SoundMuxConsumer consumers;  // the anchor of the circular list; under lock
};

// head must stay the first member: callers hold a pointer to it, and AsMuxBackend casts that
// pointer back to the whole object.
struct SoundMuxBackend {
   SoundBackend head;
   SoundBackend *wrapped;
   uint32_t channel;
};

// head must stay first here too, for AsMuxStream. The object is also the client data of the
// underlying stream, so it has to outlive that stream.
struct SoundMuxStream {
   SoundStream head;
   SoundStream *underlying;
   uint32_t channel;
};

}  // namespace

// Static storage starts zeroed, so before any setup each lock is null and each setUp is false.
static SoundMuxChannel gSoundMuxChannels[SOUND_MUX_CHANNEL_COUNT];

// Channel 7 passes the check and channel 8 ends the process, so the index never leaves the table.
static SoundMuxChannel *SoundMuxGetChannel(uint32_t channel)
{
   VERIFY(channel < SOUND_MUX_CHANNEL_COUNT);
   return &gSoundMuxChannels[channel];
}

/* The channel's lock, held, or null when the channel was never set up. */
static MXUserExclLock *SoundMuxLockChannel(SoundMuxChannel *muxChannel)
{
   // Acquire pairs with the release half of the exchange in SoundMux_InitChannel, so a thread that
   // sees the pointer also sees the finished lock behind it.
   MXUserExclLock *lock = muxChannel->lock.load(std::memory_order_acquire);
   if (lock != nullptr) {
      MXUser_AcquireExclLock(lock);
   }
   return lock;
}

// The rank counts only when this call makes the lock. Setting a channel up again after
// SoundMux_DestroyChannel reuses the first lock with its first rank, whatever rank is passed then.
void SoundMux_InitChannel(uint32_t channel, MX_Rank rank)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = muxChannel->lock.load(std::memory_order_acquire);
   if (lock == nullptr) {
      MXUserExclLock *made = MXUser_CreateExclLock("SoundMuxConsumerLock", rank);
      if (muxChannel->lock.compare_exchange_strong(lock, made, std::memory_order_acq_rel)) {
         lock = made;
      } else {
         MXUser_DestroyExclLock(made);  // another thread made it first; lock holds its lock now
      }
   }
   MXUser_AcquireExclLock(lock);
   bool wasSetUp = muxChannel->setUp;
   if (!wasSetUp) {
      muxChannel->setUp = true;
      muxChannel->consumers.next = &muxChannel->consumers;
      muxChannel->consumers.prev = &muxChannel->consumers;
   }
   MXUser_ReleaseExclLock(lock);
   // Checked after the release, so the lock is not held if the process ends here. Of two threads
   // that set up the same channel at once, the later one to take the lock fails this check.
   VERIFY(!wasSetUp);
}

void SoundMux_InitDefaultChannel(MX_Rank rank)
{
   SoundMux_InitChannel(0, rank);
}

// Holding the lock makes this wait for a running SoundMux_Notify, so no consumer is freed while
// its callback runs. Handles from SoundMux_AddConsumer are dangling afterwards.
void SoundMux_DestroyChannel(uint32_t channel)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = SoundMuxLockChannel(muxChannel);
   if (lock == nullptr) {
      return;
   }
   if (muxChannel->setUp) {
      SoundMuxConsumer *anchor = &muxChannel->consumers;
      for (SoundMuxConsumer *consumer = anchor->next; consumer != anchor;) {
         // Read before the delete, because the link lives in the object being freed.
         SoundMuxConsumer *next = consumer->next;
         delete consumer;
         consumer = next;
      }
      anchor->next = anchor;
      anchor->prev = anchor;
      muxChannel->setUp = false;
   }
   MXUser_ReleaseExclLock(lock);
}

void SoundMux_DestroyDefaultChannel(void)
{
   SoundMux_DestroyChannel(0);
}

SoundMuxConsumer *SoundMux_AddConsumer(uint32_t channel, void *consumerData, SoundMuxConsumerCallback callback,
                                       uint32_t mode)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = SoundMuxLockChannel(muxChannel);
   if (lock == nullptr) {
      return nullptr;
   }
   SoundMuxConsumer *consumer = nullptr;
   if (muxChannel->setUp) {
      consumer = new SoundMuxConsumer{nullptr, nullptr, consumerData, callback, mode};
      SoundMuxConsumer *anchor = &muxChannel->consumers;
      consumer->next = anchor;
      consumer->prev = anchor->prev;
      // Must come before the next line, since it needs the old tail. With one consumer A in the
      // list, A's next becomes the new one; in an empty list the old tail is the anchor itself, so
      // the anchor's next is set.
      anchor->prev->next = consumer;
      anchor->prev = consumer;
   }
   MXUser_ReleaseExclLock(lock);
   return consumer;
}

SoundMuxConsumer *SoundMux_AddDefaultConsumer(void *consumerData, SoundMuxConsumerCallback callback, uint32_t mode)
{
   return SoundMux_AddConsumer(0, consumerData, callback, mode);
}

void SoundMux_RemoveConsumer(uint32_t channel, SoundMuxConsumer *consumer)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = SoundMuxLockChannel(muxChannel);
   if (lock == nullptr) {
      return;
   }
   // A destroyed channel has freed its consumers already.
   if (muxChannel->setUp && consumer != nullptr) {
      // The anchor stands at both ends of the list, so the first and last consumers need no
      // special case.
      consumer->prev->next = consumer->next;
      consumer->next->prev = consumer->prev;
      delete consumer;
   }
   MXUser_ReleaseExclLock(lock);
}

void SoundMux_RemoveDefaultConsumer(SoundMuxConsumer *consumer)
{
   SoundMux_RemoveConsumer(0, consumer);
}

// The lock is held across the callbacks, so a slow consumer delays every other user of the
// channel. In return, once SoundMux_RemoveConsumer has returned, the removed callback is neither
// running nor called again.
void SoundMux_Notify(uint32_t channel, uint32_t rate, uint32_t sampleBits, uint32_t containerBits,
                     uint32_t channels, uint64_t timeStampMicros, const void *data, uint32_t size, uint32_t mode)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = SoundMuxLockChannel(muxChannel);
   if (lock == nullptr) {
      return;
   }
   if (muxChannel->setUp) {  // a destroyed channel is skipped
      SoundMuxConsumer *anchor = &muxChannel->consumers;
      for (SoundMuxConsumer *consumer = anchor->next; consumer != anchor; consumer = consumer->next) {
         if (consumer->mode == mode) {
            consumer->callback(consumer->data, rate, sampleBits, containerBits, channels, timeStampMicros, data,
                               size);
         }
      }
   }
   MXUser_ReleaseExclLock(lock);
}

void SoundMux_NotifyDefault(uint32_t rate, uint32_t sampleBits, uint32_t containerBits, uint32_t channels,
                            uint64_t timeStampMicros, const void *data, uint32_t size, uint32_t mode)
{
   SoundMux_Notify(0, rate, sampleBits, containerBits, channels, timeStampMicros, data, size, mode);
}

// The division rounds down: 1999 ns gives 1 microsecond.
static uint64_t SoundMuxNowMicros(void)
{
   return Hostinfo_MonotonicNanos() / 1000;
}

static SoundMuxStream *AsMuxStream(SoundStream *stream)
{
   return reinterpret_cast<SoundMuxStream *>(stream);
}

static SoundMuxBackend *AsMuxBackend(SoundBackend *backend)
{
   return reinterpret_cast<SoundMuxBackend *>(backend);
}

static void SoundMuxNotifyFormat(SoundMuxStream *stream, bool stopping)
{
   const SoundStreamParams &params = stream->head.params;
   if (stopping) {
      // The stream's real mode is still passed, so the consumers that heard the start also hear
      // this all-zero format.
      SoundMux_Notify(stream->channel, 0, 0, 0, 0, SoundMuxNowMicros(), nullptr, 0, params.mode);
   } else {
      SoundMux_Notify(stream->channel, params.rate, params.sampleBits, params.containerBits, params.channels,
                      SoundMuxNowMicros(), nullptr, 0, params.mode);
   }
}

// The client goes first because on playback it fills the buffer; consumers then see the bytes and
// the size it left there. Events of other kinds reach the client alone.
static void SoundMuxStreamCB(uint32_t kind, void *data, uint64_t size, void *clientData)
{
   SoundMuxStream *stream = static_cast<SoundMuxStream *>(clientData);
   if (stream->head.callback != nullptr) {
      stream->head.callback(kind, data, size, stream->head.clientData);
   }
   if (kind == SOUND_EVENT_DATA) {
      const SoundBuffer *buffer = static_cast<const SoundBuffer *>(data);
      const SoundStreamParams &params = stream->head.params;
      SoundMux_Notify(stream->channel, params.rate, params.sampleBits, params.containerBits, params.channels,
                      SoundMuxNowMicros(), buffer->buffer, (uint32_t)buffer->size, params.mode);
   }
}

static bool SoundMuxStartStream(SoundStream *head)
{
   SoundMuxStream *stream = AsMuxStream(head);
   // Sent before the underlying stream starts, so consumers know the format ahead of the first
   // data.
   SoundMuxNotifyFormat(stream, false);
   return SoundLib_StartSoundStream(stream->underlying);
}

static void SoundMuxPauseStream(SoundStream *head)
{
   SoundLib_PauseSoundStream(AsMuxStream(head)->underlying);
}

static void SoundMuxStopStream(SoundStream *head)
{
   SoundMuxStream *stream = AsMuxStream(head);
   SoundLib_StopSoundStream(stream->underlying);
   SoundMuxNotifyFormat(stream, true);
}

static void SoundMuxDestroyStream(SoundStream *head)
{
   SoundMuxStream *stream = AsMuxStream(head);
   // The underlying stream goes first, because its callback uses this object as client data.
   SoundLib_DestroySoundStream(stream->underlying);
   delete stream;
}

static void SoundMuxAuxiliary(SoundStream *head, va_list args)
{
   SoundStream *underlying = AsMuxStream(head)->underlying;
   underlying->ops->auxiliary(underlying, args);
}

// Both stop slots share one function, so either way of stopping announces the all-zero format.
static const SoundStreamOps kSoundMuxStreamOps = {
   SoundMuxStartStream,   SoundMuxPauseStream, SoundMuxStopStream,   SoundMuxStopStream,
   SoundMuxDestroyStream, SoundMuxAuxiliary,   SoundLib_NoOpControl,
};

static SoundStream *SoundMuxCreateSoundStream(SoundBackend *head, const SoundStreamParams *params,
                                              uint64_t bufferSize, uint32_t count, MXUserRecLock *lock, void *)
{
   SoundMuxBackend *backend = AsMuxBackend(head);
   SoundMuxStream *stream = new (std::nothrow) SoundMuxStream();
   if (stream == nullptr) {
      return nullptr;
   }
   // The head and channel are filled in before the underlying stream exists, since
   // SoundMuxStreamCB reads both. The caller's lock goes to the underlying stream, and this head
   // gets none.
   SoundLib_InitStreamHead(&stream->head, &kSoundMuxStreamOps, head, params, nullptr);
   stream->channel = backend->channel;
   if (!SoundLib_CreateSyncSoundStream(backend->wrapped, params, bufferSize, count, SoundMuxStreamCB, stream, lock,
                                       &stream->underlying)) {
      Log_Info("SOUNDLIB: %s: Failed to create underlying sound stream.\n", "SoundMuxCreateSoundStream");
      delete stream;
      return nullptr;
   }
   return &stream->head;
}

static uint32_t SoundMuxGetApi(SoundBackend *head)
{
   // The wrapped backend is passed as its own first argument here and in the next three functions;
   // its operations would misread the mux object.
   SoundBackend *wrapped = AsMuxBackend(head)->wrapped;
   return wrapped->ops->getApi(wrapped);
}

static bool SoundMuxGetInfo(SoundBackend *head, SoundBackendInfo *info)
{
   SoundBackend *wrapped = AsMuxBackend(head)->wrapped;
   return wrapped->ops->getInfo(wrapped, info);
}

static bool SoundMuxQuery(SoundBackend *head, uint64_t *first, uint64_t *second)
{
   SoundBackend *wrapped = AsMuxBackend(head)->wrapped;
   return wrapped->ops->query(wrapped, first, second);
}

static void SoundMuxFreeBlock(SoundBackend *head, void *block)
{
   SoundBackend *wrapped = AsMuxBackend(head)->wrapped;
   wrapped->ops->freeBlock(wrapped, block);
}

// Destroys the wrapped backend as well, so whoever wrapped it must not destroy it separately.
static void SoundMuxDestroyBackend(SoundBackend *head)
{
   SoundMuxBackend *backend = AsMuxBackend(head);
   SoundLib_DestroyBackend(backend->wrapped);
   delete backend;
}

static const SoundBackendOps kSoundMuxBackendOps = {
   SoundMuxGetApi,    SoundMuxGetInfo,           SoundMuxQuery,
   SoundMuxFreeBlock, SoundMuxCreateSoundStream, SoundMuxDestroyBackend,
};

// Does not report failure: when memory runs out the caller also gets its own backend back,
// unwatched. The caller can use and destroy the result the same way in each case.
SoundBackend *SoundMux_WrapBackend(uint32_t channel, SoundBackend *backend)
{
   SoundMuxChannel *muxChannel = SoundMuxGetChannel(channel);
   MXUserExclLock *lock = SoundMuxLockChannel(muxChannel);
   if (lock == nullptr) {
      return backend;
   }
   bool setUp = muxChannel->setUp;
   // Released before allocating. If the channel is destroyed after this point, the new mux still
   // works and its notifications reach nobody.
   MXUser_ReleaseExclLock(lock);
   if (!setUp) {
      return backend;
   }
   SoundMuxBackend *mux = new (std::nothrow) SoundMuxBackend();
   if (mux == nullptr) {
      return backend;
   }
   mux->head.ops = &kSoundMuxBackendOps;
   mux->wrapped = backend;
   mux->channel = channel;
   return &mux->head;
}

SoundBackend *SoundMux_WrapDefaultBackend(SoundBackend *backend)
{
   return SoundMux_WrapBackend(0, backend);
}
