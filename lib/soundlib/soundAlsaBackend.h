/*
 * The ALSA backend (API bit 16), PLAY and RECORD only. libasound is loaded at
 * run time (not at all when RT_OVIKLOADER_DISABLE_ALSA is set). Each stream
 * opens its PCM non-blocking at creation and moves data between the device
 * and a ring of the device's buffer size in one-shot poll-loop timers that
 * re-arm every period, so the program must run a poll loop. ALSA backends are
 * created and destroyed on one thread.
 */
#ifndef QV_SOUNDLIB_SOUNDALSABACKEND_H
#define QV_SOUNDLIB_SOUNDALSABACKEND_H

#include <alsa/asoundlib.h>

#include "soundlib/soundLib.h"

/* Required entries, in look-up order; each has the type of the library function of the same name. */
#define SOUND_ALSA_FUNCTIONS(XX)                \
   XX(snd_asoundlib_version)                    \
   XX(snd_strerror)                             \
   XX(snd_lib_error_set_handler)                \
   XX(snd_pcm_open)                             \
   XX(snd_pcm_drop)                             \
   XX(snd_pcm_close)                            \
   XX(snd_pcm_poll_descriptors)                 \
   XX(snd_pcm_prepare)                          \
   XX(snd_pcm_delay)                            \
   XX(snd_pcm_avail_update)                     \
   XX(snd_pcm_hwsync)                           \
   XX(snd_pcm_state)                            \
   XX(snd_pcm_readi)                            \
   XX(snd_pcm_writei)                           \
   XX(snd_pcm_recover)                          \
   XX(snd_pcm_wait)                             \
   XX(snd_pcm_hw_params_sizeof)                 \
   XX(snd_pcm_hw_params)                        \
   XX(snd_pcm_hw_params_any)                    \
   XX(snd_pcm_hw_params_set_access)             \
   XX(snd_pcm_hw_params_set_buffer_size_near)   \
   XX(snd_pcm_hw_params_set_buffer_time_near)   \
   XX(snd_pcm_hw_params_get_buffer_size)        \
   XX(snd_pcm_hw_params_set_period_time_near)   \
   XX(snd_pcm_hw_params_set_period_size_near)   \
   XX(snd_pcm_hw_params_get_period_size)        \
   XX(snd_pcm_hw_params_set_channels)           \
   XX(snd_pcm_hw_params_set_format)             \
   XX(snd_pcm_hw_params_set_rate_near)          \
   XX(snd_pcm_sw_params_sizeof)                 \
   XX(snd_pcm_sw_params)                        \
   XX(snd_pcm_sw_params_current)                \
   XX(snd_pcm_sw_params_get_boundary)           \
   XX(snd_pcm_sw_params_set_stop_threshold)     \
   XX(snd_pcm_sw_params_set_start_threshold)    \
   XX(snd_pcm_sw_params_set_avail_min)          \
   XX(snd_pcm_sw_params_set_period_event)       \
   XX(snd_device_name_hint)                     \
   XX(snd_device_name_get_hint)                 \
   XX(snd_device_name_free_hint)

typedef struct SoundAlsaApi {
   void *handle;
#define SOUND_ALSA_MEMBER(name) decltype(&::name) name;
   SOUND_ALSA_FUNCTIONS(SOUND_ALSA_MEMBER)
#undef SOUND_ALSA_MEMBER
   decltype(&::snd_pcm_avail) snd_pcm_avail;  // optional: null when the library lacks it
} SoundAlsaApi;

/* sound.bufferTime, in milliseconds: its default and limits. */
#define SOUND_ALSA_DEFAULT_BUFFER_MS 100
#define SOUND_ALSA_MIN_BUFFER_MS 40
#define SOUND_ALSA_MAX_BUFFER_MS 1000
/* Polls in a row in which a play device accepts nothing before the stream fails. */
#define SOUND_ALSA_MAX_REFUSALS 400

/* A new table with the error handler installed, or null (and a warning). */
SoundAlsaApi *SoundLoadAlsa(void);
/* Removes the error handler, closes the library and frees the table. */
void SoundUnloadAlsa(SoundAlsaApi *api);

/* A backend on a table the caller owns and keeps until the backend is destroyed; null for no table. */
SoundBackend *SoundLib_CreateAlsaBackendWithTable(const char *name, const SoundAlsaApi *api);

/* The buffer time a backend asks its devices for, in milliseconds. */
uint32_t SoundAlsa_BufferTimeMs(SoundBackend *backend);

/* The device a backend name opens: any name beginning with "default" becomes "plug:default". */
const char *SoundAlsa_DeviceName(const char *name);
/* The ALSA format of sample and container bits, or SND_PCM_FORMAT_UNKNOWN. */
snd_pcm_format_t SoundAlsa_Format(uint32_t sampleBits, uint32_t containerBits);

#endif
