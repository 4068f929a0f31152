/*
 * The mux: lets other parts of a program watch the audio a sound stream
 * carries. It wraps another backend on one of SOUND_MUX_CHANNEL_COUNT
 * channels, passes every operation through, and tells the consumers
 * registered on the channel when each stream starts (its format, no data),
 * what data flows (one call per data event) and when it stops (an all-zero
 * format). Pausing and destroying are not told.
 *
 * A channel number above 7, and setting up a channel twice, end the process
 * (VERIFY). The "Default" forms act on channel 0. Consumer callbacks run with
 * the channel's lock held (not recursive): they must not register or remove
 * consumers, or set up or destroy channels.
 */
#ifndef QV_SOUNDLIB_SOUNDMUXBACKEND_H
#define QV_SOUNDLIB_SOUNDMUXBACKEND_H

#include <stdint.h>

#include "lock/mxuser.h"
#include "soundlib/soundLib.h"

#define SOUND_MUX_CHANNEL_COUNT 8

typedef void (*SoundMuxConsumerCallback)(void *consumerData, uint32_t rate, uint32_t sampleBits,
                                         uint32_t containerBits, uint32_t channels, uint64_t timeStampMicros,
                                         const void *data, uint32_t size);

/* A registration: the handle for its removal. */
typedef struct SoundMuxConsumer SoundMuxConsumer;

void SoundMux_InitChannel(uint32_t channel, MX_Rank rank);
void SoundMux_InitDefaultChannel(MX_Rank rank);
/* Frees the channel's consumers; backends wrapped on it stay wrapped but notify nobody. */
void SoundMux_DestroyChannel(uint32_t channel);
void SoundMux_DestroyDefaultChannel(void);
/* null when the channel is not set up. mode filters the streams the consumer hears (a SoundStreamMode). */
SoundMuxConsumer *SoundMux_AddConsumer(uint32_t channel, void *consumerData, SoundMuxConsumerCallback callback,
                                       uint32_t mode);
SoundMuxConsumer *SoundMux_AddDefaultConsumer(void *consumerData, SoundMuxConsumerCallback callback,
                                              uint32_t mode);
void SoundMux_RemoveConsumer(uint32_t channel, SoundMuxConsumer *consumer);
void SoundMux_RemoveDefaultConsumer(SoundMuxConsumer *consumer);
/* Calls, in registration order, every consumer of the channel whose filter equals mode. */
void SoundMux_Notify(uint32_t channel, uint32_t rate, uint32_t sampleBits, uint32_t containerBits,
                     uint32_t channels, uint64_t timeStampMicros, const void *data, uint32_t size, uint32_t mode);
void SoundMux_NotifyDefault(uint32_t rate, uint32_t sampleBits, uint32_t containerBits, uint32_t channels,
                            uint64_t timeStampMicros, const void *data, uint32_t size, uint32_t mode);
/* The backend itself when the channel is not set up, else a mux backend that owns it. */
SoundBackend *SoundMux_WrapBackend(uint32_t channel, SoundBackend *backend);
SoundBackend *SoundMux_WrapDefaultBackend(SoundBackend *backend);

#endif
