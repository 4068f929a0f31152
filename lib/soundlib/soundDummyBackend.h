/*
 * The dummy device (API bit 2) and the WAV-file device (API bit 512): both
 * hand one chunk of the client's buffer size per tick of a poll-loop timer,
 * so the program must run a poll loop. The dummy device plays into nothing and
 * records silence. The file device writes each PLAY stream to
 * "<base>NNN.wav" (NNN counting from 000 per backend, at least three digits)
 * and plays "<base>.wav" to RECORD streams whose parameters match its header;
 * without a usable file a stream behaves like the dummy device.
 */
#ifndef QV_SOUNDLIB_SOUNDDUMMYBACKEND_H
#define QV_SOUNDLIB_SOUNDDUMMYBACKEND_H

#include <stdint.h>

#include "soundlib/soundLib.h"

/* The header in front of the sample data: WAVE_FORMAT_EXTENSIBLE, little-endian. */
typedef struct __attribute__((packed)) SoundWavHeader {
   char riffId[4];           // "RIFF"
   uint32_t riffSize;        // data bytes + 60
   char waveId[4];           // "WAVE"
   char fmtId[4];            // "fmt "
   uint32_t fmtSize;         // 40
   uint16_t formatTag;       // 0xFFFE
   uint16_t channels;
   uint32_t sampleRate;
   uint32_t byteRate;        // rate x frame size
   uint16_t blockAlign;      // frame size
   uint16_t bitsPerSample;   // container bits
   uint16_t extensionSize;   // 22
   uint16_t validBits;       // sample bits
   uint32_t channelMask;     // 0xFFFFFFFF
   uint8_t subFormat[16];    // the PCM sub-format identifier
   char dataId[4];           // "data"
   uint32_t dataSize;        // data bytes
} SoundWavHeader;

#define SOUND_WAV_HEADER_SIZE 68
#define SOUND_FILE_DEFAULT_BASE "AudioFile"

/* Limits of the tick interval, in microseconds: never a busy loop, never an overflow. */
#define SOUND_DUMMY_MIN_TICK_MICROS 1000
#define SOUND_DUMMY_MAX_TICK_MICROS INT32_MAX

/* The header for a stream's parameters and data byte count. */
SoundWavHeader SoundWav_MakeHeader(const SoundStreamParams *params, uint32_t dataBytes);
/* Whether a RECORD stream with these parameters accepts the header (sizes and tag not examined). */
bool SoundWav_HeaderMatches(const SoundWavHeader *header, const SoundStreamParams *params);
/* The tick for a chunk of bufferSize bytes at the stream's byte rate, within the limits above. */
int32_t SoundDummy_TickMicros(const SoundStreamParams *params, uint64_t bufferSize);

#endif
