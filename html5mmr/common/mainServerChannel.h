/*
 * MainServerChannel: mediaHub's end of the RPC channel "HTML5MMR" to the
 * remote client, and the MainChannel through which the rest of mediaHub
 * reaches the client. One exists while the client channel runs. It follows
 * the two states that the protocol service library reports:
 *
 *   connection state  0 disconnected, 2 connected: on the first 2 after
 *                     construction or after a 0 it connects the channel, once
 *   channel state     -1 before any report, 0, 2 (others are kept only): on 2,
 *                     while policy offers a feature, it makes whichever of its
 *                     two channel objects is missing; on 0 it stops the user
 *                     services and releases both objects
 *
 * Threads. Notifications come only from the library's pump on the main
 * thread, so the state machines, StartUser and Stop run there, under
 * channelLock. Commands are sent from three threads (the main thread,
 * "MediaHub_PollThread", "VolumeManager_Thread"): a sender takes a snapshot
 * of the channel state and of both objects under objectsLock, which the
 * release also takes, and sends holding only the object's handle (shared),
 * which the release destroys once those sends are done.
 *
 * The user-service pointers are read unlocked by the senders. That is safe
 * because Stop stops the web front first, which joins "MediaHub_PollThread"
 * (the only other thread that reaches the overlay and volume managers),
 * before it stops and deletes the overlay and volume managers.
 */
#ifndef QV_HTML5MMR_COMMON_MAINSERVERCHANNEL_H
#define QV_HTML5MMR_COMMON_MAINSERVERCHANNEL_H

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <glib.h>

#include "html5mmr/common/channelThunk.h"
#include "html5mmr/common/html5mmrObj.h"
#include "html5mmr/common/serverChannel.h"
#include "object/rtMutex.h"

class OverlayManager;
class VolumeManager;
class HTML5WebSocketServer;

/* What makes the three user services; an empty member makes the real one. */
struct UserServiceMakers {
   std::function<OverlayManager *(MainChannel *channel)> overlay;
   std::function<VolumeManager *(MainChannel *channel)> volume;
   std::function<HTML5WebSocketServer *()> mediaHub;
};

class MainServerChannel : public util::ChannelImpl<MainServerChannel>, public MainChannel {
public:
   /* Makes one channel object (not yet created in the library); null makes none. */
   using ObjectFactory = std::function<RCPtr<HTML5MMRObj>(const ChannelObjectParams &params)>;
   /* Runs first when the channel objects are released, under channelLock,
    * while both objects still exist. */
   using ReleaseHook = std::function<void(MainServerChannel &channel)>;

   /* Process-wide seams, set before the channel starts; empty restores the
    * system's own (VIVI5DAROrerovObj objects, no hook, the real services). */
   static void SetObjectFactory(ObjectFactory factory);
   static void SetReleaseHook(ReleaseHook hook);
   static void SetUserServiceMakers(UserServiceMakers makers);

   explicit MainServerChannel(void *channelContext);
   ~MainServerChannel() override;
   MainServerChannel(const MainServerChannel &) = delete;
   MainServerChannel &operator=(const MainServerChannel &) = delete;

   /* Acts on a connection that is already up; true when the channel state is 2. */
   virtual bool IsConnected();
   /* Whether the last channel state reported is 2; asks the library nothing. Any thread. */
   bool IsChannelConnected() const { return channelState_.load() == 2; }
   /* Both read the current state from the library themselves. */
   virtual void OnConnectionStateChanged();
   virtual void OnChannelStateChanged();

   /* Under channelLock: the release hook, Stop, then the side object and the
    * main object (library object destroyed, reference dropped), then the
    * per-instance values. */
   void ReleaseChannelObjects();

   /*
    * Sends one record on the object its type belongs on: 23 and a 22 with
    * forceBinary on the side object (a forceBinary 22 with a non-zero seqNum
    * whose text is a JSON object first goes, marked "reference", to the main
    * object), everything else on the main object. False, sending nothing,
    * unless the channel state is 2 and both objects exist. Any thread.
    */
   bool SendCmd(HTML5MMRCMD *cmd, bool forceBinary, int32_t seqNum);

   /* Starts the overlay manager, the volume watcher and the web front, once;
    * a failure of the first or the last stops and deletes all three. */
   bool StartUser();
   /* Stops and deletes the web front, the overlay and the volume managers,
    * in that order. Always true. */
   bool Stop();

   // MainChannel, in its order.
   bool SendDisconnect(uint32_t instanceId, bool closeSocket) override;
   bool SendWebText(uint32_t instanceId, uint32_t webCommandId, const char *jsonText, bool forceBinary,
                    uint32_t seqNum) override;
   bool SendBinaryData(uint32_t instanceId, uint32_t kind, uint32_t isLast, const uint8_t *data,
                       uint32_t length) override;
   bool SendOverlayUpdate(uint32_t instanceId, uint32_t videoId, bool enable, bool visible, uint32_t reserved,
                          int32_t left, int32_t top, int32_t width, int32_t height, uint32_t regionCount,
                          uint32_t regionDataSize, const uint8_t *regionData) override;
   bool SendInstanceValues(uint32_t instanceId, uint32_t first, uint32_t second) override;
   bool SendEnvText(uint32_t instanceId, uint32_t envFlag, const char *text) override;
   bool SendScreensRequest(uint32_t instanceId, const char *text, bool variant) override;
   bool UpdateTrackItemRect(uint32_t instanceId, const RtRect &rect) override;
   bool UpdateTrackItemTitle(uint32_t instanceId, const char *title, bool checkWindow) override;
   int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &area, CustomClipRectOperation operation,
                                         const Json::Value &clip) override;
   bool SendTrackItemMessage(uint32_t instanceId, const char *message) override;
   int32_t GetCounter() override { return counter_; }
   const FeatureFlags *GetFeatureFlags() override { return &featureFlags_; }
   const ClientCapabilities *GetClientCapabilities() override { return &clientCapabilities_; }
   uint32_t GetInstanceValue(uint32_t instanceId, const char *key, uint32_t defaultValue) override;

   Json::Value GetClientInfo() const { return clientCapabilities_.webRtcClientInfo; }
   std::string GetEmptyText() const { return std::string(); }

   /* The instance's value record becomes a copy of record (nothing calls it
    * in the service); ClearInstanceValues erases it. */
   void SetInstanceValues(uint32_t instanceId, const Json::Value &record);
   void ClearInstanceValues(uint32_t instanceId);

   /* Statistics records keyed by (instance id, peer id), under StatsLock(). */
   using WebRtcStatsMap = std::map<std::pair<uint32_t, int32_t>, Json::Value>;
   RtMutex &StatsLock() { return statsLock_; }
   WebRtcStatsMap &WebRtcStats() { return webRtcStats_; }
   /* Erases the instance's records (of every peer when peerId is null); the number erased. */
   int EraseWebRtcStats(uint32_t instanceId, const int32_t *peerId);

   int32_t ChannelState() const { return channelState_.load(); }
   bool ConnectRequested() const { return connectRequested_; }
   RCPtr<HTML5MMRObj> MainObject();
   RCPtr<HTML5MMRObj> SideObject();
   FeatureFlags &Features() { return featureFlags_; }
   ClientCapabilities &Capabilities() { return clientCapabilities_; }
   RtMutex &ChannelLock() { return channelLock_; }
   bool Started() const { return started_.load(); }
   HTML5WebSocketServer *Hub() const { return mediaHub_.load(); }
   OverlayManager *Overlay() const { return overlay_.load(); }
   VolumeManager *Volume() const { return volume_.load(); }

private:
   struct Objects {
      int32_t channelState;
      RCPtr<HTML5MMRObj> main;
      RCPtr<HTML5MMRObj> side;
      /* What every send needs: a connected channel and both objects. */
      bool Ready() const { return channelState == 2 && main.Get() != nullptr && side.Get() != nullptr; }
   };
   Objects Snapshot();
   /* One record on one object, with the ops mark, once both objects exist on a connected channel. */
   bool SendOn(bool sideObject, const HTML5MMRCMD &cmd);
   void CreateMissingObjects();
   RCPtr<HTML5MMRObj> MakeObject(const ChannelObjectParams &params);
   /* The web text of web command 51 as it goes to the client (68 when the
    * instance's "getstat" value asks for it); false when that text is too
    * long to send (logged). */
   bool RewriteStatisticsQuery(uint32_t instanceId, uint32_t &webCommandId, std::string &text);
   bool HandleWebTextLocally(uint32_t instanceId, uint32_t webCommandId, const std::string &text);
   bool AfterWebTextSent(uint32_t instanceId, uint32_t webCommandId, const std::string &text);
   void StopAndDeleteUserServices();

   RtMutex channelLock_;
   std::mutex objectsLock_;   // guards the two object slots and nothing else
   bool connectRequested_ = false;
   bool dedicatedVideoChannel_ = true;
   RCPtr<HTML5MMRObj> mainObject_;
   RCPtr<HTML5MMRObj> sideObject_;
   std::atomic<int32_t> channelState_{-1};

   std::atomic<HTML5WebSocketServer *> mediaHub_{nullptr};
   std::atomic<OverlayManager *> overlay_{nullptr};
   std::atomic<VolumeManager *> volume_{nullptr};
   int32_t counter_ = 0;
   std::atomic<bool> started_{false};
   FeatureFlags featureFlags_;
   ClientCapabilities clientCapabilities_;
   RtMutex statsLock_;
   RtMutex instanceValuesLock_;
   WebRtcStatsMap webRtcStats_;
   std::map<uint32_t, Json::Value> instanceValues_;
};

/* The process's channel: set by StartServerChannel, cleared by
 * StopServerChannel before the channel is destroyed; null otherwise. */
MainServerChannel *GetMainServerChannel(void);

/* The 200 ms GLib timer callback of the channel: pumps the library's events
 * on the main thread and always stays. */
gboolean PumpServiceEvents(gpointer unused);

#endif
