// The page's texts through the real channel, up against a scripted client
// over the protocol service stand-in, with recording user services. The
// first byte chooses the web command, the second forceBinary (bit 0), the
// third the seqNum; the rest is the text, which the channel takes as a C
// string. Checked: nothing throws out; 36 and 37 stay on the desktop and
// register or remove one area; 2 and 35 register at most one area, with a
// 24-bit key, and only when they answer true; every other command reaches
// the client (unchanged unless marked for binary transport) and answers true.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "html5mmr/common/colorKey.h"
#include "html5mmr/common/userServiceFakes.h"
#include "log/log.h"
#include "support/scratchDir.h"

namespace {

const uint32_t kInstance = 4;
const uint32_t kOtherInstance = 9;
const int kArrivalWaitMs = 60000;   // a guard against a hang only

const uint32_t kCommands[] = {2, 35, 36, 37, 33, 53, 51, 30, 32, 34, 217, 9, 68, 0, 100000};

/* One overlay call of the kinds that web texts cause. */
struct OverlayCall {
   std::string kind;
   TrackAreaId area;
   std::string browser;
   std::string window;
   std::string title;
   int32_t colorKey = 0;
   RtRect rect;
   int32_t mode = 0;
};

class RecordingOverlay : public FakeOverlay {
public:
   RecordingOverlay(ServiceEvents &events, const FakeAnswers &answers) : FakeOverlay(events, answers) {}

   int32_t AddTrackItem(const TrackAreaId &key, const std::string &browser, const std::string &windowValue,
                        const std::string &title, int32_t colorKey, const RtRect &rect) override
   {
      OverlayCall call;
      call.kind = "add";
      call.area = key;
      call.browser = browser;
      call.window = windowValue;
      call.title = title;
      call.colorKey = colorKey;
      call.rect = rect;
      return Record(call);
   }
   int32_t AddTrackItemWithMode(TrackMode mode, const TrackAreaId &key, const std::string &browser,
                                const std::string &windowValue, const std::string &title, const RtRect &contentRect,
                                bool) override
   {
      OverlayCall call;
      call.kind = "addmode";
      call.mode = mode;
      call.area = key;
      call.browser = browser;
      call.window = windowValue;
      call.title = title;
      call.rect = contentRect;
      return Record(call);
   }
   int32_t RemoveTrackItem(const TrackAreaId &key) override
   {
      OverlayCall call;
      call.kind = "remove";
      call.area = key;
      return Record(call);
   }
   int32_t RemoveSubArea(const TrackAreaId &key, uint32_t) override
   {
      OverlayCall call;
      call.kind = "removesub";
      call.area = key;
      return Record(call);
   }

   std::vector<OverlayCall> Take()
   {
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<OverlayCall> taken;
      taken.swap(calls_);
      return taken;
   }

private:
   int32_t Record(const OverlayCall &call)
   {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(call);
      return 1;
   }

   std::mutex lock_;
   std::vector<OverlayCall> calls_;
};

/* The channel up against a willing client, for the whole run. */
struct Rig {
   ScratchDir scratch;
   ServiceEvents events;
   FakeAnswers answers;
   RecordingOverlay *overlay = nullptr;
   std::unique_ptr<ClientPeer> peer;
   MainServerChannel *channel = nullptr;
};

Rig *
StartRig()
{
   Log_DetachAll();
   Rig *rig = new Rig();
   // The rig lives for the whole run and is never torn down (its peer's thread runs to the end): its folder,
   // with the peer's socket, goes at the run's exit.
   static std::string folder = rig->scratch.Path();
   atexit([] { RemoveTree(folder); });
   Preference_SetRootsForTest(rig->scratch.Join("etc").c_str(), rig->scratch.Join("lib").c_str(),
                              rig->scratch.Join("home").c_str());
   FuzzCheck(Preference_Setup());
   Preference_SetAssignment("html5mmr.bcr.enableBCR=TRUE", true);
   std::string socketPath = rig->scratch.Join("peer.sock");
   setenv("NQS_STANDIN_SOCKET", socketPath.c_str(), 1);
   for (const char *name : {"NQS_STANDIN_TRACE", "NQS_STANDIN_DENY", "NQS_STANDIN_NULL", "NQS_STANDIN_FAIL"}) {
      unsetenv(name);
   }
   ServiceInterfacesResetForTest();
   MainServerChannel::SetObjectFactory(nullptr);
   MainServerChannel::SetReleaseHook(nullptr);
   UserServiceMakers makers;
   makers.overlay = [rig](MainChannel *) { return rig->overlay = new RecordingOverlay(rig->events, rig->answers); };
   makers.volume = [rig](MainChannel *) { return new FakeVolume(rig->events, rig->answers); };
   makers.mediaHub = [rig]() { return new FakeHub(rig->events, rig->answers); };
   MainServerChannel::SetUserServiceMakers(makers);

   nqswire::Hello hello = ClientPeer::DefaultHello();
   rig->peer.reset(new ClientPeer(socketPath, &hello));
   rig->peer->RunDefault(hello);
   FuzzCheck(StartServerChannel());
   FuzzCheck(RunMainLoopUntil(
      [] {
         MainServerChannel *channel = GetMainServerChannel();
         return channel != nullptr && channel->Started();
      },
      kArrivalWaitMs));
   rig->channel = GetMainServerChannel();
   FuzzCheck(rig->overlay != nullptr);
   return rig;
}

/* The web texts (RPC 22) among the frames, as (web command, text). */
std::vector<std::pair<uint32_t, std::string>>
WebTexts(const std::vector<nqswire::Frame> &frames)
{
   std::vector<std::pair<uint32_t, std::string>> texts;
   for (const nqswire::Frame &frame : frames) {
      nqswire::Invoke invoke;
      if (frame.kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(frame.body, invoke) &&
          invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4) {
         texts.emplace_back(invoke.params[2].number, invoke.params[3].bytes);
      }
   }
   return texts;
}

void
CheckOverlayCalls(uint32_t command, bool result, const std::vector<OverlayCall> &calls)
{
   FuzzCheck(calls.size() <= 1);
   if (calls.empty()) {
      return;
   }
   const OverlayCall &call = calls[0];
   FuzzCheck(call.area.instanceId == kInstance);
   switch (command) {
   case 36:
      FuzzCheck(call.kind == "addmode" && call.mode == TRACK_MODE_MULTI_REGIONS && call.title.empty());
      FuzzCheck(call.window == call.area.name.substr(0, 255));
      FuzzCheck(call.rect.left == 0 && call.rect.top == 0 && call.rect.right == 0 && call.rect.bottom == 0);
      break;
   case 37:
      FuzzCheck(call.kind == "remove");
      break;
   case 2:
   case 35: {
      FuzzCheck(call.kind == "add" && result && call.area.name.empty());
      FuzzCheck(call.colorKey >= 0 && call.colorKey <= 0xFFFFFF);
      uint32_t again = 0;
      FuzzCheck(ParseColorKey(ColorKeyToString(static_cast<uint32_t>(call.colorKey)), again) &&
                again == static_cast<uint32_t>(call.colorKey));
      break;
   }
   case 33:
      FuzzCheck(call.kind == "removesub");
      break;
   default:
      FuzzCheck(false);   // no other command touches the overlay
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Rig *rig = StartRig();
   if (size < 3) {
      return 0;
   }
   uint32_t command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
   bool forceBinary = (data[1] & 1) != 0;
   uint32_t seqNum = data[2];
   std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
   text = text.c_str();   // what a C string of these bytes holds

   {
      RtMutexLock hold(rig->channel->StatsLock());
      rig->channel->WebRtcStats()[std::make_pair(kOtherInstance, 5)] = Json::Value(1);
   }
   rig->peer->ClearFrames();
   bool result = rig->channel->SendWebText(kInstance, command, text.c_str(), forceBinary, seqNum);
   CheckOverlayCalls(command, result, rig->overlay->Take());
   {
      RtMutexLock hold(rig->channel->StatsLock());
      FuzzCheck(rig->channel->WebRtcStats().count(std::make_pair(kOtherInstance, 5)) == 1);
   }
   if (command == 36 || command == 37) {
      FuzzCheck(result);
      return 0;
   }
   FuzzCheck(result || command == 2 || command == 35);
   // The client gets the text whatever the desktop made of it.
   FuzzCheck(rig->peer->WaitFor(
      [&](const std::vector<nqswire::Frame> &frames) {
         for (const auto &webText : WebTexts(frames)) {
            if (webText.first == command && (forceBinary || webText.second == text)) {
               return true;
            }
         }
         return false;
      },
      kArrivalWaitMs));
   return 0;
}
