/*
 * The PipeWire backend (API bit 16384), the one the screen tap records the
 * session's audio with. The client library is loaded at run time, once per
 * process and counted (apart from the video side's own copy). Each stream has
 * its own thread loop "soundlib-pipewire", context, core connection and
 * stream, made by its first start and by every start after a stop; pausing
 * only deactivates the stream. Data callbacks run on PipeWire's real-time
 * thread with the client's lock held; error callbacks without it. A stream
 * reports one SOUND_EVENT_ERROR per connection: when it fails to connect,
 * enters PipeWire's error state, or loses the daemon.
 */
#ifndef QV_SOUNDLIB_SOUNDPIPEWIREBACKEND_H
#define QV_SOUNDLIB_SOUNDPIPEWIREBACKEND_H

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include "soundlib/soundLib.h"

/* Each entry has the type of the library function of the same name. */
#define SOUND_PIPEWIRE_FUNCTIONS(XX) \
   XX(pw_get_library_version)        \
   XX(pw_init)                       \
   XX(pw_deinit)                     \
   XX(pw_thread_loop_new)            \
   XX(pw_thread_loop_destroy)        \
   XX(pw_thread_loop_start)          \
   XX(pw_thread_loop_stop)           \
   XX(pw_thread_loop_lock)           \
   XX(pw_thread_loop_unlock)         \
   XX(pw_thread_loop_get_loop)       \
   XX(pw_context_new)                \
   XX(pw_context_destroy)            \
   XX(pw_context_connect)            \
   XX(pw_core_disconnect)            \
   XX(pw_properties_new)             \
   XX(pw_properties_set)             \
   XX(pw_properties_setf)            \
   XX(pw_properties_free)            \
   XX(pw_stream_new)                 \
   XX(pw_stream_destroy)             \
   XX(pw_stream_add_listener)        \
   XX(pw_stream_connect)             \
   XX(pw_stream_disconnect)          \
   XX(pw_stream_dequeue_buffer)      \
   XX(pw_stream_queue_buffer)        \
   XX(pw_stream_set_active)          \
   XX(pw_stream_state_as_string)

typedef struct SoundPipewireApi {
   void *handle;
#define SOUND_PIPEWIRE_MEMBER(name) decltype(&::name) name;
   SOUND_PIPEWIRE_FUNCTIONS(SOUND_PIPEWIRE_MEMBER)
#undef SOUND_PIPEWIRE_MEMBER
} SoundPipewireApi;

/* The process's table with one more reference, or null (and a warning) when the library or a symbol is missing. */
const SoundPipewireApi *SoundLoadPipewire(void);
/* Drops one reference; the last closes the library. Null is ignored. */
void SoundUnloadPipewire(const SoundPipewireApi *api);

/* The backend on a table the caller owns (no pw_init, no target name); null for no table. */
SoundBackend *SoundLib_CreatePipewireBackendWithTable(const SoundPipewireApi *api);

/* The raw audio description of the stream's format; false (and a warning) for a code or size outside the table. */
bool SoundPipewireFillAudioInfo(const SoundStreamParams *params, struct spa_audio_info_raw *info);
/* Sets the stream properties for the mode on props; false (and a warning naming the key) when one fails. */
bool SoundPipewireApplyProperties(const SoundPipewireApi *api, struct pw_properties *props,
                                  const SoundStreamParams *params, const char *targetName);

/* Frames the recording copy buffer holds from the connection on, so the real-time thread need not allocate. */
#define SOUND_PIPEWIRE_COPY_FRAMES 8192

#endif
