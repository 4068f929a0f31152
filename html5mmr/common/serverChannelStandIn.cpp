/*
 * The client channel as mediaHub links it until the protocol service
 * channel is built: the real policy gate and its line, no connection to a
 * client, and the channel's helpers that the service core calls.
 */
#include <stdio.h>

#include "config/config.h"
#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/serviceCore.h"
#include "object/threadLogLine.h"

namespace {

MainChannel *channelForTest = nullptr;

/* The web front that StartUser brought up; stopped and deleted by StopServerChannel. */
HTML5WebSocketServer *webFront = nullptr;

/* What the channel does once its channel object is ready: bring up the web front. */
bool
StartUser(void)
{
   if (webFront == nullptr) {
      webFront = CreateMediaHub();
   }
   if (!webFront->StartServer()) {
      ThreadLog_Info("Failed to start the web front.\n");
      return false;
   }
   return true;
}

/* Where NextColorKey stands; the level is taken from the service core on first use. */
uint32_t colorKeyCounter = 1;
bool colorKeyLevelSet = false;
uint8_t colorKeyLevel = 0;

}  // namespace

MainChannel *
GetMainChannel(void)
{
   return channelForTest;
}

void
SetMainChannelForTest(MainChannel *channel)
{
   channelForTest = channel;
}

bool
StartServerChannel(void **channelContext)
{
   if (channelContext != nullptr) {
      *channelContext = nullptr;
   }
   if (!Config_GetBoolFmt(false, "%s", "html5mmr.bcr.enableBCR")) {
      ThreadLog_Info("No features enabled through policy.");
      return false;
   }
   ThreadLog_Info("Browser redirection enabled through policy; no client channel in this build.\n");
   StartUser();
   return true;
}

void
StopServerChannel(void)
{
   if (webFront != nullptr) {
      webFront->Stop();
      delete webFront;
      webFront = nullptr;
   }
   ChannelStringMaps &maps = GetChannelStringMaps();
   RtMutexLock lock(maps.lock);
   maps.first.clear();
   maps.second.clear();
}

uint32_t
NextColorKey(void)
{
   if (!colorKeyLevelSet) {
      colorKeyLevel = ColorKeyStartLevel();
      colorKeyLevelSet = true;
   }
   uint32_t level = colorKeyLevel;
   uint32_t key = ((colorKeyCounter & 4) != 0 ? level << 16 : 0) | ((colorKeyCounter & 2) != 0 ? level << 8 : 0) |
                  ((colorKeyCounter & 1) != 0 ? level : 0);
   if (++colorKeyCounter > 7) {
      colorKeyCounter = 1;
      colorKeyLevel++;
   }
   return key;
}

std::string
ColorKeyToString(uint32_t colorKey)
{
   char text[8];
   snprintf(text, sizeof text, "#%02x%02x%02x", (colorKey >> 16) & 0xFF, (colorKey >> 8) & 0xFF, colorKey & 0xFF);
   return text;
}
