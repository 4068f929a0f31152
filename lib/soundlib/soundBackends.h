/*
 * What the sound library's core and its backends share: each backend's
 * constructor, and the operations that do nothing, which backends put in the
 * slots they give no behaviour. Not for clients: they go through soundLib.h.
 */
#ifndef QV_SOUNDLIB_SOUNDBACKENDS_H
#define QV_SOUNDLIB_SOUNDBACKENDS_H

#include <mutex>

#include "soundlib/soundLib.h"

/* Each returns a backend whose record starts with the SoundBackend head, or null (and a log line). */
SoundBackend *SoundLib_CreatePipewireBackend(const char *name);
SoundBackend *SoundLib_CreatePulseBackend(const char *name);
SoundBackend *SoundLib_CreateAlsaBackend(const char *name);
SoundBackend *SoundLib_CreateDummyBackend(const char *name);
SoundBackend *SoundLib_CreateAudioFileBackend(const char *name);

/* Slot 5 of the ALSA, PulseAudio and PipeWire streams, and slot 6 of every stream. */
void SoundLib_NoOpAuxiliary(SoundStream *stream, va_list args);
void SoundLib_NoOpControl(SoundStream *stream, va_list args);

/* Backend slots most backends share: info 0, 0, 0, 0, 1; a query that answers 0 and 0; blocks from malloc. */
bool SoundLib_GetPlainInfo(SoundBackend *backend, SoundBackendInfo *info);
bool SoundLib_QueryNothing(SoundBackend *backend, uint64_t *first, uint64_t *second);
void SoundLib_FreeBlock(SoundBackend *backend, void *block);

/*
 * A client library's function table shared by the process: opened by its
 * first user, closed by its last, both under one lock, so that no user takes
 * a table that another is closing.
 */
typedef struct SoundSharedTable {
   std::mutex lock;
   void *table;
   uint32_t users;
} SoundSharedTable;

/* The table with one more user; open() makes it when there is none (null: none is made and null answered). */
void *SoundLib_AcquireTable(SoundSharedTable *shared, void *(*open)(void));
/* Drops one user of table; the last calls close(table). Null, or a table not the shared one, is ignored. */
void SoundLib_ReleaseTable(SoundSharedTable *shared, const void *table, void (*close)(void *table));

/* Fills the common head of a new stream record (not linked, state 0). */
void SoundLib_InitStreamHead(SoundStream *stream, const SoundStreamOps *ops, SoundBackend *backend,
                             const SoundStreamParams *params, MXUserRecLock *lock);

/* Bytes of one frame: (containerBits / 8) x channels. */
static inline uint32_t SoundLib_FrameSize(const SoundStreamParams *params)
{
   return params->containerBits / 8 * params->channels;
}

/* The error event a backend sends when a stream fails for good. */
void SoundLib_ReportError(SoundStream *stream);
/* A data event with the client's lock held around it, if the client gave one. */
void SoundLib_DeliverData(SoundStream *stream, SoundBuffer *buffer);

#endif
