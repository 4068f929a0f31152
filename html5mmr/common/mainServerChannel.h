/*
 * MainServerChannel: mediaHub's end of the RPC channel "HTML5MMR" to the
 * remote client. One exists while the client channel runs. It follows the
 * two states that the protocol service library reports:
 *
 *   connection state  0 disconnected, 2 connected: on the first 2 after
 *                     construction or after a 0 it connects the channel, once
 *   channel state     -1 before any report, 0, 2 (others are kept only): on 2,
 *                     while policy offers a feature, it makes whichever of its
 *                     two channel objects is missing; on 0 it releases both
 *
 * Notifications come only from the library's pump on the main thread, so the
 * state machines run there. channelLock serialises the making and releasing
 * of the channel objects; other threads may read ChannelState() unlocked.
 */
#ifndef QV_HTML5MMR_COMMON_MAINSERVERCHANNEL_H
#define QV_HTML5MMR_COMMON_MAINSERVERCHANNEL_H

#include <atomic>
#include <functional>
#include <memory>

#include <glib.h>

#include "html5mmr/common/channelThunk.h"
#include "html5mmr/common/html5mmrObj.h"
#include "html5mmr/common/serverChannel.h"
#include "object/rtMutex.h"

class MainServerChannel : public util::ChannelImpl<MainServerChannel> {
public:
   /* Makes one channel object (not yet created in the library); null makes none. */
   using ObjectFactory = std::function<std::unique_ptr<HTML5MMRObj>(const ChannelObjectParams &params)>;
   /* Runs first when the channel objects are released, under channelLock,
    * while both objects still exist: it stops what was started for the user. */
   using ReleaseHook = std::function<void(MainServerChannel &channel)>;

   /* Process-wide seams, set before the channel starts; empty clears them. */
   static void SetObjectFactory(ObjectFactory factory);
   static void SetReleaseHook(ReleaseHook hook);

   explicit MainServerChannel(void *channelContext);
   ~MainServerChannel() override;
   MainServerChannel(const MainServerChannel &) = delete;
   MainServerChannel &operator=(const MainServerChannel &) = delete;

   /* Acts on a connection that is already up; true when the channel state is 2. */
   virtual bool IsConnected();
   /* Both read the current state from the library themselves. */
   virtual void OnConnectionStateChanged();
   virtual void OnChannelStateChanged();

   /* Runs the release hook, then destroys the side object and the main
    * object, under channelLock. */
   void ReleaseChannelObjects();

   int32_t ChannelState() const { return channelState_.load(); }
   bool ConnectRequested() const { return connectRequested_; }
   HTML5MMRObj *MainObject() const { return mainObject_.get(); }
   HTML5MMRObj *SideObject() const { return sideObject_.get(); }
   FeatureFlags &Features() { return featureFlags_; }
   ClientCapabilities &Capabilities() { return clientCapabilities_; }
   RtMutex &ChannelLock() { return channelLock_; }

private:
   void CreateMissingObjects();
   std::unique_ptr<HTML5MMRObj> MakeObject(const ChannelObjectParams &params);

   RtMutex channelLock_;
   bool connectRequested_ = false;
   bool dedicatedVideoChannel_ = true;
   std::unique_ptr<HTML5MMRObj> mainObject_;
   std::unique_ptr<HTML5MMRObj> sideObject_;
   std::atomic<int32_t> channelState_{-1};
   FeatureFlags featureFlags_;
   ClientCapabilities clientCapabilities_;
};

/* The process's channel: set by StartServerChannel, cleared by
 * StopServerChannel before the channel is destroyed; null otherwise. */
MainServerChannel *GetMainServerChannel(void);

/* The 200 ms GLib timer callback of the channel: pumps the library's events
 * on the main thread and always stays. */
gboolean PumpServiceEvents(gpointer unused);

#endif
