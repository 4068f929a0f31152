#include "html5mmr/tracking/volumeMessage.h"

#include <json/value.h>

#include "jsonText/compactJson.h"

namespace {

const uint32_t kNormalVolume = 0x10000;

}  // namespace

float
VolumeMessage_Level(uint32_t firstChannelVolume, uint32_t baseVolume)
{
   uint32_t base = baseVolume == 0 ? kNormalVolume : baseVolume;
   return (float)firstChannelVolume / (float)base;
}

std::string
VolumeMessage_Format(int32_t mute, float level, bool initial)
{
   Json::Value message(Json::objectValue);
   message["envFlag"] = 2;
   message["initialVolume"] = initial ? 1 : 0;
   message["mute"] = mute > 0 ? 1 : 0;
   message["volume"] = (double)level;
   return CompactJson_Write(message);
}
