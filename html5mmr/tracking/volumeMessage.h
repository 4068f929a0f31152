/*
 * The volume watcher's arithmetic and its message text, free of PulseAudio.
 */
#ifndef QV_HTML5MMR_TRACKING_VOLUMEMESSAGE_H
#define QV_HTML5MMR_TRACKING_VOLUMEMESSAGE_H

#include <cstdint>
#include <string>

/*
 * The level of a sink: its first channel's volume over its base volume, as
 * floats; a base of 0 counts as the normal volume (0x10000), so the level is
 * never infinite or not a number.
 */
float VolumeMessage_Level(uint32_t firstChannelVolume, uint32_t baseVolume);

/* {"envFlag":2,"initialVolume":0|1,"mute":0|1,"volume":<level>} and a line feed. */
std::string VolumeMessage_Format(int32_t mute, float level, bool initial);

#endif
