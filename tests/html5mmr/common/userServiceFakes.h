/*
 * Recording stand-ins of the three user services that the channel starts
 * (web front, overlay manager, volume watcher), and a peer script that plays
 * a willing client step by step, for the channel-object tests.
 */
#ifndef QV_TESTS_HTML5MMR_COMMON_USERSERVICEFAKES_H
#define QV_TESTS_HTML5MMR_COMMON_USERSERVICEFAKES_H

#include <atomic>
#include <sstream>
#include <string>

#include "channelTestKit.h"
#include "html5mmr/server/serviceCore.h"
#include "html5mmr/tracking/overlayManager.h"
#include "html5mmr/tracking/volumeManager.h"

/* One line per call, in order, from every fake. */
class ServiceEvents : public ObjectEvents {
public:
   bool Has(const std::string &event)
   {
      std::vector<std::string> all = Take();
      bool found = false;
      for (const std::string &e : all) {
         found = found || e == event;
         Add(e);
      }
      return found;
   }
};

/* What the fakes answer. */
struct FakeAnswers {
   bool overlayStarts = true;
   bool volumeStarts = true;
   bool hubStarts = true;
};

class FakeHub : public HTML5WebSocketServer {
public:
   FakeHub(ServiceEvents &events, const FakeAnswers &answers) : events_(events), answers_(answers) {}
   ~FakeHub() override { events_.Add("~hub"); }
   bool StartServer() override
   {
      events_.Add("hub start");
      return answers_.hubStarts;
   }
   bool StartHttpServer(const std::string &, uint16_t) override { return true; }
   bool Stop() override
   {
      events_.Add("hub stop");
      return true;
   }
   bool CloseConnection(uint32_t id) override
   {
      events_.Add("close " + std::to_string(id));
      return true;
   }
   bool SendText(uint32_t id, const std::string &text) override
   {
      events_.Add("text " + std::to_string(id) + " " + text);
      return true;
   }
   bool HelperSendWebText(const std::string &) override { return true; }
   bool SendBinary(uint32_t id, const char *, int length) override
   {
      events_.Add("binary " + std::to_string(id) + " " + std::to_string(length));
      return true;
   }

private:
   ServiceEvents &events_;
   const FakeAnswers &answers_;
};

inline std::string DescribeRect(const RtRect &r)
{
   std::ostringstream out;
   out << r.left << "," << r.top << "," << r.right << "," << r.bottom;
   return out.str();
}

class FakeOverlay : public OverlayManager {
public:
   FakeOverlay(ServiceEvents &events, const FakeAnswers &answers) : events_(events), answers_(answers) {}
   ~FakeOverlay() override { events_.Add("~overlay"); }
   bool Start() override
   {
      events_.Add("overlay start");
      return answers_.overlayStarts;
   }
   bool Stop() override
   {
      events_.Add("overlay stop");
      return true;
   }
   int32_t AddTrackItem(const TrackAreaId &key, const std::string &browser, const std::string &windowValue,
                        const std::string &title, int32_t colorKey, const RtRect &rect) override
   {
      std::ostringstream out;
      out << "add " << Key(key) << " " << browser << " " << windowValue << " " << title << " " << std::hex
          << colorKey << std::dec << " " << DescribeRect(rect);
      events_.Add(out.str());
      return 1;
   }
   int32_t RemoveTrackItem(const TrackAreaId &key) override
   {
      events_.Add("remove " + Key(key));
      return 1;
   }
   int32_t RefreshTrackItem(const TrackAreaId &key) override
   {
      events_.Add("refresh " + Key(key));
      return 1;
   }
   int32_t UpdateTrackItemRect(const TrackAreaId &key, const RtRect &rect, uint32_t areaId,
                               const RtRect &contentRect) override
   {
      events_.Add("rect " + Key(key) + " " + DescribeRect(rect) + " " + std::to_string(static_cast<int32_t>(areaId)) +
                  " " + DescribeRect(contentRect));
      return 1;
   }
   int32_t SetSubAreaColorKey(const TrackAreaId &, uint32_t, uint32_t) override { return 1; }
   int32_t UpdateTrackItemTitle(const TrackAreaId &key, const std::string &title, bool checkWindow) override
   {
      events_.Add("title " + Key(key) + " " + title + " " + std::to_string(checkWindow));
      return 1;
   }
   int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &, CustomClipRectOperation, const Json::Value &) override
   {
      return 7;
   }
   int32_t SendTrackItemMessage(const TrackAreaId &key, const std::string &message) override
   {
      events_.Add("message " + Key(key) + " " + message);
      return 1;
   }
   int32_t AddTrackItemWithMode(TrackMode mode, const TrackAreaId &key, const std::string &browser,
                                const std::string &windowValue, const std::string &title, const RtRect &contentRect,
                                bool customClipRect) override
   {
      std::string window = windowValue.size() > 40 ? "<" + std::to_string(windowValue.size()) + " bytes>" : windowValue;
      events_.Add("addmode " + std::to_string(mode) + " " + Key(key) + " " + browser + " " + window + " " + title +
                  " " + DescribeRect(contentRect) + " " + std::to_string(customClipRect));
      return 1;
   }
   int32_t AddSubArea(const TrackAreaId &, uint32_t, const RtRect &, uint32_t) override { return 1; }
   int32_t RemoveSubArea(const TrackAreaId &key, uint32_t areaId) override
   {
      events_.Add("removesub " + Key(key) + " " + std::to_string(areaId));
      return 1;
   }

   /* "id/name", the name cut to 40 bytes with its length after a "#" when longer. */
   static std::string Key(const TrackAreaId &key)
   {
      std::string name = key.name.size() > 40 ? key.name.substr(0, 40) + "#" + std::to_string(key.name.size())
                                               : key.name;
      return std::to_string(key.instanceId) + "/" + name;
   }

private:
   ServiceEvents &events_;
   const FakeAnswers &answers_;
};

class FakeVolume : public VolumeManager {
public:
   FakeVolume(ServiceEvents &events, const FakeAnswers &answers) : events_(events), answers_(answers) {}
   ~FakeVolume() override { events_.Add("~volume"); }
   bool Start() override
   {
      events_.Add("volume start");
      return answers_.volumeStarts;
   }
   bool Stop() override
   {
      events_.Add("volume stop");
      return true;
   }
   bool RegisterVolumeListener(int id) override
   {
      events_.Add("listen " + std::to_string(id));
      return true;
   }
   bool UnregisterVolumeListener(int id) override
   {
      events_.Add("unlisten " + std::to_string(id));
      return true;
   }

private:
   ServiceEvents &events_;
   const FakeAnswers &answers_;
};

/*
 * The channel with its own objects (no object factory) and the fakes as its
 * user services; the peer plays a client that brings the channel and both
 * objects up as far as the test says.
 */
class ChannelObjectTest : public ChannelTest {
protected:
   void SetUp() override
   {
      ChannelTest::SetUp();
      MainServerChannel::SetObjectFactory(nullptr);
      MainServerChannel::SetReleaseHook(nullptr);
      UserServiceMakers makers;
      makers.overlay = [this](MainChannel *) { return new FakeOverlay(services, answers); };
      makers.volume = [this](MainChannel *) { return new FakeVolume(services, answers); };
      makers.mediaHub = [this]() { return new FakeHub(services, answers); };
      MainServerChannel::SetUserServiceMakers(makers);
   }

   void TearDown() override
   {
      ChannelTest::TearDown();
      MainServerChannel::SetUserServiceMakers(UserServiceMakers());
   }

   /* How far the scripted client goes. */
   struct Script {
      int32_t sideState = 4;          // sent for REQUEST_SIDE; 0 sends nothing
      bool answerFeatures = true;     // answers a features sync with the default answer
   };

   /* Reacts to the channel's frames on the peer's thread. */
   void Play(ClientPeer &peer, Script script)
   {
      ClientPeer *p = &peer;
      peer.SetObserver([p, script](bool sent, const nqswire::Frame &frame) {
         if (sent) {
            return;
         }
         nqswire::Reader r(frame.body);
         nqswire::Invoke invoke;
         switch (frame.kind) {
         case nqswire::KIND_CONNECT:
            p->SendChannelState(2);
            break;
         case nqswire::KIND_CREATE_OBJECT:
            p->SendObjectState(r.U32(), 2);
            break;
         case nqswire::KIND_REQUEST_SIDE:
            if (script.sideState != 0) {
               p->SendObjectState(r.U32(), script.sideState);
            }
            break;
         case nqswire::KIND_INVOKE:
            if (script.answerFeatures && nqswire::DecodeInvoke(frame.body, invoke) &&
                invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 &&
                invoke.params[2].number == 17) {
               p->AnswerFeatures(ClientPeer::DefaultFeaturesAnswer());
            }
            break;
         default:
            break;
         }
      });
   }

   /* Starts the channel against peer and turns the loop until done holds. */
   bool StartUntil(const std::function<bool()> &done)
   {
      return StartServerChannel() && RunMainLoopUntil(done);
   }

   /* The channel up with both objects ready and the user services started. */
   bool StartReady(ClientPeer &peer)
   {
      Play(peer, Script());
      return StartUntil([] {
         MainServerChannel *channel = GetMainServerChannel();
         return channel != nullptr && channel->Started();
      });
   }

   /* A default peer of the test's own, the channel ready against it and the
    * fakes' start-up calls taken. */
   bool StartWithReadyPeer()
   {
      nqswire::Hello hello = ClientPeer::DefaultHello();
      peer.reset(new ClientPeer(SocketPath(), &hello));
      bool ready = StartReady(*peer);
      services.Take();
      return ready;
   }

   /* Whether some log line holds text. */
   bool Logged(const std::string &text) const { return log.Text().find(text) != std::string::npos; }

   ServiceEvents services;
   FakeAnswers answers;
   std::unique_ptr<ClientPeer> peer;   // the one StartWithReadyPeer made
};

/* A text parameter as the peer sends it; null when text is. */
inline nqswire::Param TextParam(const char *text)
{
   nqswire::Param p;
   p.vt = NQS_VT_LPSTR;
   p.isNull = text == nullptr;
   p.bytes = text != nullptr ? text : "";
   return p;
}

inline nqswire::Param NumberParam(uint32_t value)
{
   nqswire::Param p;
   p.vt = NQS_VT_UI4;
   p.number = value;
   return p;
}

#endif
