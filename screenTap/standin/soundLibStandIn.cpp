/*
 * Stand-in for the sound library's backends that are not built yet: creating
 * one fails, as it does on a machine without that audio server. The build
 * uses each stand-in only while the real backend's source is absent.
 */
#include "log/log.h"
#include "soundlib/soundBackends.h"

#ifndef QV_HAVE_PULSE_BACKEND
SoundBackend *
SoundLib_CreatePulseBackend(const char *)
{
   Log_Info("SOUNDLIB: PulseAudio backend not available\n");
   return nullptr;
}
#endif

#ifndef QV_HAVE_ALSA_BACKEND
SoundBackend *
SoundLib_CreateAlsaBackend(const char *)
{
   Log_Info("SOUNDLIB: ALSA backend not available\n");
   return nullptr;
}
#endif
