/*
 * The services that run for the user while the client has accepted a
 * feature: the overlay manager, the volume watcher and the web front.
 */
#include "html5mmr/common/mainServerChannel.h"

#include "html5mmr/server/serviceCore.h"
#include "html5mmr/tracking/overlayManager.h"
#include "html5mmr/tracking/volumeManager.h"
#include "object/objectLog.h"

namespace {

const char kStartUserName[] = "Bool MainServerChannel::StartUser()";

// A maker left empty makes StartUser use the matching Create function instead.
UserServiceMakers gMakers;

} // namespace

void MainServerChannel::SetUserServiceMakers(UserServiceMakers makers)
{
   gMakers = std::move(makers);
}

bool MainServerChannel::StartUser()
{
   // Held for the whole start. The failure paths below reach Stop, which takes channelLock_ again
   // on this thread, so the mutex has to let its holder lock it twice.
   RtMutexLock hold(channelLock_);
   if (started_.load()) {
      ChannelLog_Object("StartUser", this, "MediaHub already started.\n");
      return true;
   }
   OverlayManager *overlay = gMakers.overlay ? gMakers.overlay(this) : CreateOverlayManager(this);
   // Stored before Start is called, so that a failure in this or a later step lets Stop find the
   // object and delete it.
   overlay_.store(overlay);
   if (overlay == nullptr) {
      StopAndDeleteUserServices();
      return false;
   }
   if (!overlay->Start()) {
      ChannelLog_Plain("Failed to start overlay manager.\n");
      StopAndDeleteUserServices();
      return false;
   }
   // Volume is optional: a failed creation or start is only logged. A manager that did not start
   // stays in volume_ until Stop deletes it.
   VolumeManager *volume = gMakers.volume ? gMakers.volume(this) : CreateVolumeManager(this);
   volume_.store(volume);
   if (volume == nullptr) {
      LogPrintfIfEnabled(kStartUserName, LOGGER_WARN, "Failed to create volume manager.\n");
   } else if (!volume->Start()) {
      LogPrintfIfEnabled(kStartUserName, LOGGER_WARN, "Failed to start volume manager.\n");
   }
   // Comes last because its poll thread reaches the two managers through this channel, so their
   // pointers have to be in place first.
   HTML5WebSocketServer *hub = gMakers.mediaHub ? gMakers.mediaHub() : CreateMediaHub();
   mediaHub_.store(hub);
   if (hub == nullptr) {
      ChannelLog_Plain("Failed to create MediaHub\n");
      StopAndDeleteUserServices();
      return false;
   }
   if (!hub->StartServer()) {
      ChannelLog_Plain("Fail to start the websocket server\n");
      StopAndDeleteUserServices();
      return false;
   }
   // Reached only when the overlay manager and the web front both started; after a failure the
   // flag is false and a later call can try again.
   started_.store(true);
   ChannelLog_Object("StartUser", this, "MediaHub started\n");
   return true;
}

// Undoes a partial start. Stop skips each service whose pointer is still null, so it can be called
// from whichever step failed.
void MainServerChannel::StopAndDeleteUserServices()
{
   ChannelLog_Object("StartUser", this, "Fail to start, stop all the server objects.\n");
   Stop();
}

bool MainServerChannel::Stop()
{
   RtMutexLock hold(channelLock_);
   // The web front first: its Stop joins "MediaHub_PollThread", the other
   // thread that reaches the overlay and volume managers through this channel.
   if (HTML5WebSocketServer *hub = mediaHub_.exchange(nullptr)) {
      hub->Stop();
      delete hub;
   }
   // The exchange clears the pointer before the object is stopped and deleted, so a later
   // Overlay() call no longer gets it, and a second Stop finds null.
   if (OverlayManager *overlay = overlay_.exchange(nullptr)) {
      overlay->Stop();
      delete overlay;
   }
   if (VolumeManager *volume = volume_.exchange(nullptr)) {
      volume->Stop();
      delete volume;
   }
   // These maps are shared rather than owned by the channel, so without this their entries would
   // outlast the stop.
   ChannelStringMaps &maps = GetChannelStringMaps();
   {
      RtMutexLock mapsHold(maps.lock);
      maps.first.clear();
      maps.second.clear();
   }
   started_.store(false);
   ChannelLog_Object("Stop", this, "Stopped the server\n");
   return true;
}
