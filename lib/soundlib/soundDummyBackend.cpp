/*
 * The dummy and WAV-file devices: one chunk buffer per stream, exchanged with
 * the client on every tick of a one-shot poll timer that re-arms itself. The
 * poll loop runs each tick with the stream's lock held.
 */
#include "soundlib/soundDummyBackend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "file/fileIO.h"
#include "lock/mxuser.h"
#include "pollDefault/poll.h"
#include "public/verify.h"
#include "soundlib/soundBackends.h"

// Paces audio streams from a timer, with no audio hardware behind them. Creating a stream
// allocates its chunk and may open a WAV file; starting it works out the tick length and level
// threshold, then arms the first tick. A tick moves one chunk between the file and the client
// callback, asks how much the client has buffered, and arms the next tick at the full or half
// interval while the state is still started. Destroying a PLAY stream returns to the start of its
// file to fill in the header, because the byte count is final only then.
static_assert(sizeof(SoundWavHeader) == SOUND_WAV_HEADER_SIZE, "the WAV header is 68 bytes");
// The header struct is written and read as raw bytes with no swapping, so a big-endian build has
// to stop here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the WAV header is stored in host order");

// Shared by the header writer and the header check, so a file written here passes the sub-format
// comparison when it is played back.
static const uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

/* Level threshold: 100 ms of audio. */
#define SOUND_DUMMY_LEVEL_MILLIS 100

namespace {

// head must stay the first member: the backend operations receive a SoundBackend pointer and cast
// it back to this type.
struct SoundDummyBackend {
   SoundBackend head;
   char *baseName;  // null for the dummy device
   uint32_t fileCounter;
   // Tells the two devices apart; files are opened only for SOUND_API_FILE.
   uint32_t api;
};

// head must stay first here too, both for the cast in AsDummy and because the timer is armed with
// this record's address but removed with the head's.
struct SoundDummyStream {
   SoundStream head;
   // Owned by the stream and reused on each tick, so what the client sees in it is valid only
   // during the callback.
   uint8_t *chunk;
   uint64_t chunkSize;
   // The nominal interval, computed at start; a tick may halve its own delay but leaves this value
   // alone.
   int32_t tickMicros;
   FileIODescriptor file;
   uint32_t dataBytes;  // written to a PLAY file; wraps past 4 GiB as the header's field does
   uint32_t levelThreshold;
};

}  // namespace

static SoundDummyStream *AsDummy(SoundStream *stream)
{
   return reinterpret_cast<SoundDummyStream *>(stream);
}

SoundWavHeader SoundWav_MakeHeader(const SoundStreamParams *params, uint32_t dataBytes)
{
   uint32_t frameSize = SoundLib_FrameSize(params);
   SoundWavHeader header;
   memcpy(header.riffId, "RIFF", 4);
   // The RIFF size leaves out the first 8 bytes, the tag and the size field itself. With 192000
   // data bytes it is 192000 + 60 = 192060.
   header.riffSize = dataBytes + (SOUND_WAV_HEADER_SIZE - 8);
   memcpy(header.waveId, "WAVE", 4);
   memcpy(header.fmtId, "fmt ", 4);
   header.fmtSize = 40;
   header.formatTag = 0xFFFE;
   header.channels = (uint16_t)params->channels;
   header.sampleRate = params->rate;
   // For 48000 frames per second, 2 channels and 16-bit containers the frame is 4 bytes and this
   // is 192000.
   header.byteRate = params->rate * frameSize;
   header.blockAlign = (uint16_t)frameSize;
   header.bitsPerSample = (uint16_t)params->containerBits;
   header.extensionSize = 22;
   header.validBits = (uint16_t)params->sampleBits;
   header.channelMask = 0xFFFFFFFFu;
   memcpy(header.subFormat, kPcmSubFormat, sizeof kPcmSubFormat);
   memcpy(header.dataId, "data", 4);
   header.dataSize = dataBytes;
   return header;
}

// Samples go from the file to the client without conversion, so a different rate, channel count or
// sample width rejects the file. The data tag is expected at its fixed offset, so a file with
// another chunk between the format and the data is rejected as well.
bool SoundWav_HeaderMatches(const SoundWavHeader *header, const SoundStreamParams *params)
{
   uint32_t frameSize = SoundLib_FrameSize(params);
   return memcmp(header->riffId, "RIFF", 4) == 0 && memcmp(header->waveId, "WAVE", 4) == 0 &&
          memcmp(header->fmtId, "fmt ", 4) == 0 && memcmp(header->dataId, "data", 4) == 0 &&
          header->fmtSize == 40 && header->extensionSize == 22 && header->channelMask == 0xFFFFFFFFu &&
          memcmp(header->subFormat, kPcmSubFormat, sizeof kPcmSubFormat) == 0 &&
          header->validBits == params->sampleBits && header->channels == params->channels &&
          header->sampleRate == params->rate && header->bitsPerSample == params->containerBits &&
          header->byteRate == params->rate * frameSize && header->blockAlign == frameSize;
}

// Time the chunk lasts at the stream's byte rate: 19200 bytes at 192000 bytes per second give
// 100000 microseconds.
int32_t SoundDummy_TickMicros(const SoundStreamParams *params, uint64_t bufferSize)
{
   double bytesPerSecond = (double)params->rate * SoundLib_FrameSize(params);
   double micros = (double)bufferSize / bytesPerSecond * 1000000.0;
   // Written as a negation so that a NaN, for which comparisons are false, also ends up at the
   // minimum.
   if (!(micros >= SOUND_DUMMY_MIN_TICK_MICROS)) {
      return SOUND_DUMMY_MIN_TICK_MICROS;
   }
   // Tested before the cast, because converting a double outside the int32_t range is undefined.
   if (micros >= (double)SOUND_DUMMY_MAX_TICK_MICROS) {
      return SOUND_DUMMY_MAX_TICK_MICROS;
   }
   return (int32_t)micros;
}

static void SoundDummyPollCB(void *clientData);

/* The stream goes on without its file; RECORD then hands out silence, not the last chunk again. */
static void SoundDummyDropFile(SoundDummyStream *stream)
{
   FileIO_CloseRecord(&stream->file);
   memset(stream->chunk, 0, stream->chunkSize);
}

static uint32_t SoundDummyAskLevel(SoundDummyStream *stream)
{
   uint32_t level = 0;
   stream->head.callback(SOUND_EVENT_LEVEL, &level, sizeof level, stream->head.clientData);
   return level;
}

/* Hands the client the chunk; the bytes it took or wrote, never more than offered. */
static uint64_t SoundDummyExchange(SoundDummyStream *stream)
{
   // The client gets a local record, so changing its pointer has no effect on the stream. A client
   // that leaves size alone counts as having used the whole chunk.
   SoundBuffer buffer = {stream->chunk, stream->chunkSize};
   stream->head.callback(SOUND_EVENT_DATA, &buffer, sizeof buffer, stream->head.clientData);
   return buffer.size < stream->chunkSize ? buffer.size : stream->chunkSize;
}

static void SoundDummyRecordTick(SoundDummyStream *stream, uint32_t *level)
{
   *level = SoundDummyAskLevel(stream);
   // Stays 0 without a file, which also rules out the seek back below.
   size_t read = 0;
   if (FileIO_IsOpen(&stream->file)) {
      FileIOResult result = FileIO_ReadSome(&stream->file, stream->chunk, stream->chunkSize, &read);
      if (result == FILEIO_READ_ERROR_EOF) {
         // Past the end of the file this clears the entire chunk, so the stream carries on with
         // silence.
         memset(stream->chunk + read, 0, stream->chunkSize - read);
      } else if (result != FILEIO_SUCCESS) {
         SoundDummyDropFile(stream);
      }
   }
   uint64_t taken = SoundDummyExchange(stream);
   /*
    * Bytes of the file the client left come again next time. Only file bytes
    * count: past the end the chunk was padded with zeros, which are not in the
    * file and must not move the position back into data already delivered.
    */
   if (FileIO_IsOpen(&stream->file) && taken < read) {
      // If 1000 bytes were read and the client took 600, the position moves back by 400. If it
      // took 1000 or more, padding included, the position stays.
      if (FileIO_SeekTo(&stream->file, -(int64_t)(read - taken), FILEIO_SEEK_CURRENT) < 0) {
         SoundDummyDropFile(stream);
      }
   }
}

static void SoundDummyPlayTick(SoundDummyStream *stream, uint32_t *level)
{
   // The level is asked after the exchange here, so it shows what the client still holds once this
   // chunk is gone. Recording asks first, to see how low the client ran before being fed.
   uint64_t written = SoundDummyExchange(stream);
   if (FileIO_IsOpen(&stream->file) && written > 0) {
      if (FileIO_WriteAll(&stream->file, stream->chunk, written, nullptr) == FILEIO_SUCCESS) {
         stream->dataBytes += (uint32_t)written;
      } else {
         // Later ticks still take the client's data at the same pace but drop it.
         FileIO_CloseRecord(&stream->file);
      }
   }
   *level = SoundDummyAskLevel(stream);
}

// One tick. The stream is read again after the client's callback returns, so the record must
// outlive the call. The delay is chosen anew each time: with a 100000 microsecond tick, a client
// on the wrong side of the threshold is served again after 50000.
static void SoundDummyPollCB(void *clientData)
{
   SoundDummyStream *stream = static_cast<SoundDummyStream *>(clientData);
   uint32_t level = 0;
   int32_t next = stream->tickMicros;
   switch (stream->head.params.mode) {
   case RECORD:
      SoundDummyRecordTick(stream, &level);
      if (level < stream->levelThreshold) {
         next /= 2;  // the client runs dry: feed it faster
      }
      break;
   case PLAY:
      SoundDummyPlayTick(stream, &level);
      if (level > stream->levelThreshold) {
         next /= 2;  // the client piles up data: drain it faster
      }
      break;
   default:
      VERIFY(false);
   }
   VERIFY(stream->tickMicros != -1);
   // A client that stopped the stream from inside its callback removed the timer already.
   if (stream->head.state.load() == SOUND_STREAM_STARTED) {
      Poll_AddTimer(SoundDummyPollCB, stream, next, false, stream->head.lock);
   }
}

static bool SoundDummyStartStream(SoundStream *head)
{
   SoundDummyStream *stream = AsDummy(head);
   uint32_t frameSize = SoundLib_FrameSize(&head->params);
   double bytesPerSecond = (double)head->params.rate * frameSize;
   uint64_t threshold = (uint64_t)(bytesPerSecond * SOUND_DUMMY_LEVEL_MILLIS / 1000.0);
   // Rounds up to whole frames: 11025 frames per second of 16-bit mono give 2205 bytes, which
   // become 2206.
   threshold = (threshold + frameSize - 1) / frameSize * frameSize;
   // Clamped because the client reports its level in 32 bits.
   stream->levelThreshold = threshold > UINT32_MAX ? UINT32_MAX : (uint32_t)threshold;
   stream->tickMicros = SoundDummy_TickMicros(&head->params, stream->chunkSize);
   // Armed last, since the tick reads both values set above. A delay of 0 makes the first exchange
   // due at once instead of one interval later.
   return Poll_AddTimer(SoundDummyPollCB, stream, 0, false, head->lock) == POLL_STATUS_OK;
}

/* Pause, stop and abort: with the lock held no tick is running while the timer goes. */
static void SoundDummyStopStream(SoundStream *head)
{
   // The lock is recursive, so a client callback that already holds it can stop its own stream
   // from here.
   if (head->lock != nullptr) {
      MXUser_AcquireRecLock(head->lock);
   }
   // Callback, client data and the non-periodic flag must be the same as when the timer was added,
   // or it would not be found.
   Poll_RemoveTimer(SoundDummyPollCB, head, false);
   if (head->lock != nullptr) {
      MXUser_ReleaseRecLock(head->lock);
   }
}

static void SoundDummyDestroySoundStream(SoundStream *head)
{
   SoundDummyStream *stream = AsDummy(head);
   if (FileIO_IsOpen(&stream->file)) {
      // The header goes into the space kept free when the file was opened. RECORD files are just
      // closed.
      if (head->params.mode == PLAY && FileIO_SeekTo(&stream->file, 0, FILEIO_SEEK_BEGIN) == 0) {
         SoundWavHeader header = SoundWav_MakeHeader(&head->params, stream->dataBytes);
         FileIO_WriteAll(&stream->file, &header, sizeof header, nullptr);
      }
      FileIO_CloseRecord(&stream->file);
   }
   free(stream->chunk);
   delete stream;
}

static void SoundDummyAuxiliary(SoundStream *, va_list)
{
}

// Pause, stop and abort share one function, because this device queues nothing that would have to
// be drained or discarded.
static const SoundStreamOps kSoundDummyStreamOps = {
   SoundDummyStartStream, SoundDummyStopStream,         SoundDummyStopStream, SoundDummyStopStream,
   SoundDummyDestroySoundStream, SoundDummyAuxiliary, SoundLib_NoOpControl,
};

static void SoundDummyOpenPlayFile(SoundDummyBackend *backend, SoundDummyStream *stream)
{
   char *path = nullptr;
   // The counter advances for each attempt, even if the open then fails, so a number is not reused
   // within a backend. Counter 7 gives "007", 1000 gives "1000".
   if (asprintf(&path, "%s%.3u.wav", backend->baseName, backend->fileCounter++) < 0) {
      return;
   }
   // Skips the header's 68 bytes so that samples can be appended right away. If the seek fails the
   // file is closed, since samples would otherwise land where the header belongs.
   if (FileIO_OpenMode(&stream->file, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY, 0600) ==
          FILEIO_SUCCESS &&
       FileIO_SeekTo(&stream->file, SOUND_WAV_HEADER_SIZE, FILEIO_SEEK_BEGIN) != SOUND_WAV_HEADER_SIZE) {
      FileIO_CloseRecord(&stream->file);
   }
   free(path);
}

static void SoundDummyOpenRecordFile(SoundDummyBackend *backend, SoundDummyStream *stream)
{
   char *path = nullptr;
   if (asprintf(&path, "%s.wav", backend->baseName) < 0) {
      return;
   }
   if (FileIO_OpenMode(&stream->file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0) == FILEIO_SUCCESS) {
      SoundWavHeader header;
      // Reading the header also leaves the position on the first sample, where the first tick goes
      // on. A file too short for a header is closed like one that does not match.
      if (FileIO_ReadSome(&stream->file, &header, sizeof header, nullptr) != FILEIO_SUCCESS ||
          !SoundWav_HeaderMatches(&header, &stream->head.params)) {
         FileIO_CloseRecord(&stream->file);
      }
   }
   free(path);
}

// Returns the stream unlinked and without a callback; SoundLib_CreateSyncSoundStream adds both.
// Failing to open a file is not an error here, the stream then runs without one.
static SoundStream *SoundDummyCreateSoundStream(SoundBackend *head, const SoundStreamParams *params,
                                                uint64_t bufferSize, uint32_t, MXUserRecLock *lock, void *)
{
   SoundDummyBackend *backend = reinterpret_cast<SoundDummyBackend *>(head);
   SoundDummyStream *stream = new (std::nothrow) SoundDummyStream();
   if (stream == nullptr) {
      return nullptr;
   }
   // Head and file record are set up before anything can test whether the file is open.
   SoundLib_InitStreamHead(&stream->head, &kSoundDummyStreamOps, head, params, lock);
   FileIO_InitRecord(&stream->file);
   stream->chunkSize = bufferSize;
   // Zeroed memory is what a RECORD stream without a file hands out as silence.
   stream->chunk = static_cast<uint8_t *>(calloc(1, bufferSize));
   if (stream->chunk == nullptr) {
      delete stream;
      return nullptr;
   }
   if (backend->api == SOUND_API_FILE) {
      switch (params->mode) {
      case PLAY:
         SoundDummyOpenPlayFile(backend, stream);
         break;
      case RECORD:
         SoundDummyOpenRecordFile(backend, stream);
         break;
      default:
         NOT_IMPLEMENTED();
      }
   }
   return &stream->head;
}

static uint32_t SoundDummyGetApi(SoundBackend *head)
{
   return reinterpret_cast<SoundDummyBackend *>(head)->api;
}

static void SoundDummyDestroyBackend(SoundBackend *head)
{
   SoundDummyBackend *backend = reinterpret_cast<SoundDummyBackend *>(head);
   free(backend->baseName);
   delete backend;
}

static const SoundBackendOps kSoundDummyBackendOps = {
   SoundDummyGetApi,           SoundLib_GetPlainInfo,        SoundLib_QueryNothing,
   SoundLib_FreeBlock,        SoundDummyCreateSoundStream, SoundDummyDestroyBackend,
};

static SoundBackend *SoundDummyNewBackend(uint32_t api, const char *baseName)
{
   // Value initialization leaves the stream list empty, the file counter at 0 and the base name
   // null.
   SoundDummyBackend *backend = new (std::nothrow) SoundDummyBackend();
   if (backend == nullptr) {
      return nullptr;
   }
   backend->head.ops = &kSoundDummyBackendOps;
   backend->api = api;
   if (baseName != nullptr) {
      // A private copy, so the caller's string need not outlive the call; the backend's destroy
      // frees it.
      backend->baseName = strdup(baseName);
      if (backend->baseName == nullptr) {
         delete backend;
         return nullptr;
      }
   }
   return &backend->head;
}

SoundBackend *SoundLib_CreateDummyBackend(const char *)
{
   return SoundDummyNewBackend(SOUND_API_DUMMY, nullptr);
}

SoundBackend *SoundLib_CreateAudioFileBackend(const char *name)
{
   return SoundDummyNewBackend(SOUND_API_FILE, name != nullptr ? name : SOUND_FILE_DEFAULT_BASE);
}
