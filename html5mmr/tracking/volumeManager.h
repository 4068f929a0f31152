/*
 * The volume watcher: follows the volume and mute flag of the session's
 * default PulseAudio sink and sends them as an environment text to every
 * registered browser instance through the main channel.
 *
 * Its thread "VolumeManager_Thread" waits for the root-window property
 * "MRD_PULSE_SERVER" that names the session's audio server, connects to it
 * and runs PulseAudio's main loop; every change message goes from there. When
 * the server goes away the watcher reconnects. Start, Stop and destruction
 * belong to the main thread; listeners may be registered from any thread.
 */
#ifndef QV_HTML5MMR_TRACKING_VOLUMEMANAGER_H
#define QV_HTML5MMR_TRACKING_VOLUMEMANAGER_H

#include "html5mmr/common/serverChannel.h"

class VolumeManager {
public:
   /* Stops the thread if it still runs. */
   virtual ~VolumeManager();
   /* Starts the thread; true also when it runs already. */
   virtual bool Start() = 0;
   /* Stops the thread and waits for it; returns promptly in every state. Always true. */
   virtual bool Stop() = 0;
   /* Adds the instance (once) and sends it the current values. Always true. */
   virtual bool RegisterVolumeListener(int instanceId) = 0;
   /* Removes the instance when present. Always true. */
   virtual bool UnregisterVolumeListener(int instanceId) = 0;
};

/* A watcher bound to the channel (not owned; null sends nothing), not yet started. */
VolumeManager *CreateVolumeManager(MainChannel *channel);

#endif
