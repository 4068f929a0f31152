/*
 * The PulseAudio backend (API bit 64; ALSA is the core's fall-back). The
 * client library is loaded at run time, once per process and counted. Each
 * backend runs one threaded main loop and one context "Quorvane", connected
 * to a server that already runs (it never starts one); each stream has one
 * server stream, created with the stream and connected by its first start
 * (a RECORD_MONITOR stream first asks the server for the default sink's
 * monitor source). Data callbacks run on the main loop's thread with the
 * client's lock held. Stop (drain) and abort (flush) release the server
 * stream for good: a start after them fails.
 */
#ifndef QV_SOUNDLIB_SOUNDPULSEBACKEND_H
#define QV_SOUNDLIB_SOUNDPULSEBACKEND_H

#include <pulse/pulseaudio.h>

#include "soundlib/soundLib.h"

/* Every entry is required; each has the type of the library function of the same name. */
#define SOUND_PULSE_FUNCTIONS(XX)            \
   XX(pa_threaded_mainloop_new)              \
   XX(pa_threaded_mainloop_get_api)          \
   XX(pa_threaded_mainloop_start)            \
   XX(pa_threaded_mainloop_stop)             \
   XX(pa_threaded_mainloop_free)             \
   XX(pa_threaded_mainloop_wait)             \
   XX(pa_threaded_mainloop_signal)           \
   XX(pa_threaded_mainloop_lock)             \
   XX(pa_threaded_mainloop_unlock)           \
   XX(pa_threaded_mainloop_in_thread)        \
   XX(pa_context_new)                        \
   XX(pa_context_set_state_callback)         \
   XX(pa_context_connect)                    \
   XX(pa_context_disconnect)                 \
   XX(pa_context_drain)                      \
   XX(pa_context_errno)                      \
   XX(pa_context_get_state)                  \
   XX(pa_context_unref)                      \
   XX(pa_context_get_server_info)            \
   XX(pa_context_get_source_info_by_index)   \
   XX(pa_context_get_sink_info_by_name)      \
   XX(pa_stream_new)                         \
   XX(pa_stream_get_context)                 \
   XX(pa_stream_set_write_callback)          \
   XX(pa_stream_set_read_callback)           \
   XX(pa_stream_set_event_callback)          \
   XX(pa_stream_set_state_callback)          \
   XX(pa_stream_connect_playback)            \
   XX(pa_stream_connect_record)              \
   XX(pa_stream_write)                       \
   XX(pa_stream_peek)                        \
   XX(pa_stream_drop)                        \
   XX(pa_stream_cork)                        \
   XX(pa_stream_get_state)                   \
   XX(pa_stream_disconnect)                  \
   XX(pa_stream_drain)                       \
   XX(pa_stream_unref)                       \
   XX(pa_stream_flush)                       \
   XX(pa_stream_is_corked)                   \
   XX(pa_stream_set_name)                    \
   XX(pa_stream_set_moved_callback)          \
   XX(pa_stream_get_time)                    \
   XX(pa_stream_get_latency)                 \
   XX(pa_stream_get_device_index)            \
   XX(pa_stream_update_timing_info)          \
   XX(pa_context_rttime_restart)             \
   XX(pa_rtclock_now)                        \
   XX(pa_context_rttime_new)                 \
   XX(pa_operation_unref)                    \
   XX(pa_sample_spec_valid)                  \
   XX(pa_channel_map_init_extend)            \
   XX(pa_strerror)                           \
   XX(pa_proplist_to_string_sep)             \
   XX(pa_xfree)                              \
   XX(pa_operation_get_state)

typedef struct SoundPulseApi {
   void *handle;
#define SOUND_PULSE_MEMBER(name) decltype(&::name) name;
   SOUND_PULSE_FUNCTIONS(SOUND_PULSE_MEMBER)
#undef SOUND_PULSE_MEMBER
   /* Not in the look-up list, but part of the same library: cancels the info queries of an ending stream. */
   decltype(&::pa_operation_cancel) pa_operation_cancel;
} SoundPulseApi;

/* The process's table with one more user, or null (and a log line). */
const SoundPulseApi *SoundLoadPulse(void);
/* Drops one user; the last closes the library. */
void SoundUnloadPulse(const SoundPulseApi *api);

/* The PulseAudio format of sample and container bits, or PA_SAMPLE_INVALID (and a warning). */
pa_sample_format_t SoundPulse_Format(uint32_t sampleBits, uint32_t containerBits);

/* Buffer attributes of PLAY and RECORD_MONITOR connections, in bytes. */
#define SOUND_PULSE_TARGET_LENGTH 6000
#define SOUND_PULSE_MIN_REQUEST 2000
#define SOUND_PULSE_FRAGMENT_SIZE 6000

/* The monitor source name when the server names no default sink or it has no monitor. */
#define SOUND_PULSE_NO_MONITOR "(NULL)"

#endif
