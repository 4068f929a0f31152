/*
 * The sound library: one interface over pluggable audio backends (PipeWire,
 * PulseAudio, ALSA, a dummy device and a WAV-file device, optionally wrapped
 * by the mux that fans a stream's data out to consumers).
 *
 * Order of use: create a backend (SoundLib_CreateBackendMulti), create
 * callback-driven streams on it, start, optionally pause and start again, stop
 * or abort, destroy each stream, destroy the backend (which also destroys the
 * streams still linked to it).
 *
 * Threads: the client calls the functions of one backend and its streams from
 * one thread. Callbacks arrive on the backend's own thread (PipeWire's loop
 * thread, PulseAudio's main-loop thread, or the poll loop for the ALSA, dummy
 * and file devices). When the client passes a lock, every SOUND_EVENT_DATA and
 * SOUND_EVENT_LEVEL callback runs with it held; without one the callback must
 * be safe to run concurrently with the client's threads.
 *
 * Failures are a false or null result plus a log line ("SOUNDLIB: ..."); no
 * function throws.
 */
#ifndef QV_SOUNDLIB_SOUNDLIB_H
#define QV_SOUNDLIB_SOUNDLIB_H

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

typedef struct MXUserRecLock MXUserRecLock;

/* API bits: a request names exactly one of them. */
enum SoundApi : uint32_t {
   SOUND_API_AUTO = 1,               // PipeWire on Wayland, else PulseAudio then ALSA; wrapped by the mux
   SOUND_API_DUMMY = 2,              // paced silence, no device
   SOUND_API_ALSA = 16,
   SOUND_API_PULSE = 64,             // falls back to ALSA
   SOUND_API_FILE = 512,             // WAV files, base name "AudioFile" by default
   SOUND_API_AUTO_UNWRAPPED = 1024,  // the automatic choice, never wrapped
   SOUND_API_PIPEWIRE = 16384,
};

/* The OR of every supported bit. */
#define SOUND_API_SUPPORTED_MAP 0x4653u

/* What a stream does with its data. */
enum SoundStreamMode : uint32_t {
   PLAY = 1,            // the client supplies data for the default (or named) sink
   RECORD = 2,          // capture from the default (or named) source
   PLAY_TO_SOURCE = 3,  // output aimed at the default source; PipeWire only
   RECORD_MONITOR = 4,  // capture what the default sink plays
};

/* Sample format codes; only the PipeWire backend reads them. */
enum SoundSampleFormat : uint32_t {
   SOUND_FORMAT_U8 = 1,
   SOUND_FORMAT_S8 = 2,
   SOUND_FORMAT_S16_LE = 3,
   SOUND_FORMAT_S20_LE = 4,  // 20 significant bits in 24-bit containers
   SOUND_FORMAT_S24_LE = 5,  // 24- or 32-bit containers
   SOUND_FORMAT_S32_LE = 6,
};

/*
 * Stream parameters, copied whole into every stream. The frame size every
 * backend uses is (containerBits / 8) x channels bytes.
 */
typedef struct SoundStreamParams {
   uint32_t rate;           // frames per second
   uint32_t sampleBits;     // significant bits of one sample
   uint32_t containerBits;  // bits one sample occupies; a multiple of 8, at least sampleBits
   uint32_t channels;       // samples per frame, interleaved
   uint32_t mode;           // a SoundStreamMode
   uint32_t format;         // a SoundSampleFormat
   uint32_t reserved;       // read by no backend; set it to 0
} SoundStreamParams;

/* Callback kinds. */
enum SoundEvent : uint32_t {
   /*
    * data is a SoundBuffer. Recording: it holds size captured bytes, valid only
    * during the call. Playing: the client fills up to size bytes and sets size to
    * the number it wrote, never more than it was given.
    */
   SOUND_EVENT_DATA = 0,
   /* data is a uint32_t (starting at 0) in which the client writes how many bytes it holds buffered. */
   SOUND_EVENT_LEVEL = 1,
   /* data is a uint32_t holding 1: the stream failed and delivers no more data; stop and destroy it. */
   SOUND_EVENT_ERROR = 2,
};

typedef struct SoundBuffer {
   void *buffer;
   uint64_t size;  // in bytes
} SoundBuffer;

/* kind is a SoundEvent; size is the size of the record that data designates. */
typedef void (*SoundStreamCallback)(uint32_t kind, void *data, uint64_t size, void *clientData);

/* Stream states, set by the library before it calls the stream's operation. */
enum SoundStreamState : uint32_t {
   SOUND_STREAM_DESTROYING = 0,
   SOUND_STREAM_CREATED = 1,
   SOUND_STREAM_STARTED = 2,
   SOUND_STREAM_PAUSED = 3,
   SOUND_STREAM_STOPPED = 4,
};

typedef struct SoundBackend SoundBackend;
typedef struct SoundStream SoundStream;

/* What a backend reports about itself; opaque, no caller reads the fields. */
typedef struct SoundBackendInfo {
   uint32_t word0;
   uint32_t word1;
   uint8_t flag0;
   uint8_t flag1;
   uint8_t flag2;
} SoundBackendInfo;

/* The operations every backend fills, in slot order. */
typedef struct SoundBackendOps {
   uint32_t (*getApi)(SoundBackend *backend);  // the backend's SoundApi bit
   bool (*getInfo)(SoundBackend *backend, SoundBackendInfo *info);
   bool (*query)(SoundBackend *backend, uint64_t *first, uint64_t *second);
   void (*freeBlock)(SoundBackend *backend, void *block);  // a block the backend handed out
   /* A new stream with the common head filled (but not linked), or null. */
   SoundStream *(*createStream)(SoundBackend *backend, const SoundStreamParams *params, uint64_t bufferSize,
                                uint32_t count, MXUserRecLock *lock, void *clientData);
   void (*destroy)(SoundBackend *backend);  // releases everything the backend owns and frees it
} SoundBackendOps;

/* The operations of a stream, in slot order; each takes the stream first. */
typedef struct SoundStreamOps {
   bool (*start)(SoundStream *stream);
   void (*pause)(SoundStream *stream);
   void (*stop)(SoundStream *stream);   // lets queued output finish where the backend can
   void (*abort)(SoundStream *stream);  // stops at once, discarding what is queued
   void (*destroy)(SoundStream *stream);  // frees the stream's resources and the record
   void (*auxiliary)(SoundStream *stream, va_list args);
   void (*control)(SoundStream *stream, va_list args);
} SoundStreamOps;

/* The head of every backend record; the backend's own fields follow it. */
struct SoundBackend {
   const SoundBackendOps *ops;
   SoundStream *streams;  // anchor of a circular, doubly linked list, or null
};

/* The head of every stream record; the backend's own fields follow it. */
struct SoundStream {
   const SoundStreamOps *ops;
   SoundBackend *backend;
   std::atomic<uint32_t> state;  // a SoundStreamState; backend threads read it
   SoundStreamParams params;
   SoundStreamCallback callback;
   void *clientData;
   SoundStream *next;
   SoundStream *prev;
   MXUserRecLock *lock;  // the client's lock, or null
};

/* Writes SOUND_API_SUPPORTED_MAP; false (and a warning) without an out word. */
bool SoundLib_GetSupportedAPIs(uint32_t *apis);
uint32_t SoundLib_GetDefaultAPI(void);

/*
 * A backend for one API bit, or null. name goes to the backend: the ALSA
 * device (default "default"), the PulseAudio playback device, the PipeWire
 * target of PLAY and RECORD streams, the base name of the WAV files (default
 * "AudioFile"); the dummy device ignores it.
 */
SoundBackend *SoundLib_CreateBackendMulti(uint32_t api, const char *name);

/*
 * Creates a stream in state SOUND_STREAM_CREATED and stores it in *stream.
 * bufferSize is the chunk the dummy and file devices hand over per tick; count
 * is read by no backend. Both must be non-zero. lock may be null.
 */
bool SoundLib_CreateSyncSoundStream(SoundBackend *backend, const SoundStreamParams *params, uint64_t bufferSize,
                                    uint32_t count, SoundStreamCallback callback, void *clientData,
                                    MXUserRecLock *lock, SoundStream **stream);
bool SoundLib_CreateSyncSoundStreamNoLock(SoundBackend *backend, const SoundStreamParams *params,
                                          uint64_t bufferSize, uint32_t count, SoundStreamCallback callback,
                                          void *clientData, SoundStream **stream);

/* True when the stream runs; a failed start leaves it stopped (it may be started again or destroyed). */
bool SoundLib_StartSoundStream(SoundStream *stream);
/* Pausing, stopping or aborting a stream that is not running only changes its state. */
void SoundLib_PauseSoundStream(SoundStream *stream);
void SoundLib_StopSoundStream(SoundStream *stream);
void SoundLib_AbortSoundStream(SoundStream *stream);
/* Aborts a running stream, unlinks it and frees it. */
void SoundLib_DestroySoundStream(SoundStream *stream);
/* Destroys every stream still linked to the backend, then the backend. */
void SoundLib_DestroyBackend(SoundBackend *backend);
/* Passes its arguments unchanged to the stream's control operation. */
void SoundLib_SoundStreamControl(SoundStream *stream, ...);

#endif
