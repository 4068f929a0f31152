/*
 * Follows the connection and channel states of the protocol library and owns the two channel
 * objects that commands travel on. A connection state of 2 leads to one Connect; a channel state
 * of 2 rereads policy and fills the empty object slots, and a 0 empties them again. SendCmd works
 * from a snapshot of the state and both slots, so a send keeps its object alive while a release
 * takes it out of its slot. channelLock_ serialises making and releasing objects, while
 * objectsLock_ covers just the copying or swapping of slots and is let go before Create, InvokeCmd
 * or DestroyHandle runs.
 */
#include "html5mmr/common/mainServerChannel.h"

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/featurePolicy.h"
#include "jsonText/outsideJson.h"

namespace {

MainServerChannel::ObjectFactory gObjectFactory;
MainServerChannel::ReleaseHook gReleaseHook;

} // namespace

void MainServerChannel::SetObjectFactory(ObjectFactory factory)
{
   gObjectFactory = std::move(factory);
}

void MainServerChannel::SetReleaseHook(ReleaseHook hook)
{
   gReleaseHook = std::move(hook);
}

MainServerChannel::MainServerChannel(void *channelContext)
   : channelLock_(false, ""), statsLock_(false, ""), instanceValuesLock_(false, "")
{
   ChannelLog_Object("MainServerChannel", this, "\n");
   SetChannelContext(channelContext);
   ChannelLog_Object("MainServerChannel", this, "Dedicated Video Channel: %s.\n",
                     dedicatedVideoChannel_ ? "TRUE" : "FALSE");
   SetFeaturesFromPolicy(*this);
   // Last, so that a library that notifies at once finds the channel whole.
   RegisterNotifySink(this);
}

MainServerChannel::~MainServerChannel()
{
   ChannelLog_Object("~MainServerChannel", this, "\n");
   ReleaseChannelObjects();
}

// Two different states are involved: the connection state is asked of the library and may start a
// connect, while the answer comes from the last stored channel state. A call that has just started
// the connect can therefore still return false.
bool MainServerChannel::IsConnected()
{
   if (GetConnectionState() == 2) {
      OnConnectionStateChanged();
   }
   return channelState_.load() == 2;
}

void MainServerChannel::OnConnectionStateChanged()
{
   int32_t state = GetConnectionState();
   ChannelLog_Object("OnConnectionStateChanged", this, "Connection state = %d.\n", state);
   if (state == 0) {
      // Rearms the connect. For connection states 2, 2, 0, 2 in a row, Connect is called on the
      // first and the last.
      connectRequested_ = false;
   } else if (state == 2 && !connectRequested_) {
      connectRequested_ = true;
      Connect();
   }
}

void MainServerChannel::OnChannelStateChanged()
{
   int32_t state = GetChannelState();
   // Stored before anything else, so that once a 0 is reported new snapshots are not ready even
   // before the release begins.
   channelState_.store(state);
   ChannelLog_Object("OnChannelStateChanged", this, "Channel state = %d.\n", state);
   if (state == 0) {
      ReleaseChannelObjects();
      // The connection itself may still be up; clearing the flag lets the next connection report
      // of 2, or a call to IsConnected, connect the channel again.
      connectRequested_ = false;
   } else if (state == 2) {
      RtMutexLock hold(channelLock_);
      SetFeaturesFromPolicy(*this);
      if (featureFlags_.html5mmr != 0 || featureFlags_.webRTC != 0 ||
          featureFlags_.browserRedir != 0) {
         CreateMissingObjects();
      }
   }
}

/* Under channelLock. An object whose Create failed is kept, so a later
 * channel state 2 does not make it again. */
void MainServerChannel::CreateMissingObjects()
{
   if (MainObject().Get() == nullptr) {
      RCPtr<HTML5MMRObj> made = MakeObject({GetChannelContext(), "HTML5MMRMainObj", false, true, SIDE_CHANNEL_TCP});
      {
         // The lock ends with this block, before Create, so senders taking a snapshot do not wait
         // for the library.
         std::lock_guard<std::mutex> hold(objectsLock_);
         mainObject_ = made;
      }
      if (made.Get() != nullptr) {
         made->Create();
      }
   }
   if (SideObject().Get() == nullptr) {
      ChannelObjectParams params{GetChannelContext(), "HTML5MMRSideChannelObj", true, true, SIDE_CHANNEL_TCP};
      // Transport 1 changes both the name and the type; any other value keeps the TCP parameters
      // set above.
      int32_t transport = GetTransport();
      if (transport == 1) {
         params.name = "HTML5MMRSideChannelObj_native";
         params.sideChannelType = SIDE_CHANNEL_NATIVE;
         ChannelLog_Plain("Enable native kcx channel under kcx\n");
      } else if (transport == 0) {
         ChannelLog_Plain("Enable tcp channel under tern\n");
      }
      RCPtr<HTML5MMRObj> made = MakeObject(params);
      {
         std::lock_guard<std::mutex> hold(objectsLock_);
         sideObject_ = made;
      }
      if (made.Get() != nullptr) {
         made->Create();
      }
   }
}

// A null result leaves the slot empty, so sends keep failing, but unlike a failed Create it is
// tried again at the next channel state 2.
RCPtr<HTML5MMRObj> MainServerChannel::MakeObject(const ChannelObjectParams &params)
{
   RCPtr<HTML5MMRObj> object;
   if (gObjectFactory) {
      object = gObjectFactory(params);
   } else {
      object = new VIVI5DAROrerovObj(params);
   }
   if (object.Get() == nullptr) {
      ChannelLog_Object("OnChannelStateChanged", this, "No channel object %s.\n", params.name);
   }
   return object;
}

RCPtr<HTML5MMRObj> MainServerChannel::MainObject()
{
   std::lock_guard<std::mutex> hold(objectsLock_);
   return mainObject_;
}

RCPtr<HTML5MMRObj> MainServerChannel::SideObject()
{
   std::lock_guard<std::mutex> hold(objectsLock_);
   return sideObject_;
}

// One hold of the lock yields both slots from the same moment, and the copied references outlive
// it.
MainServerChannel::Objects MainServerChannel::Snapshot()
{
   std::lock_guard<std::mutex> hold(objectsLock_);
   return Objects{channelState_.load(), mainObject_, sideObject_};
}

void MainServerChannel::ReleaseChannelObjects()
{
   RtMutexLock hold(channelLock_);
   // The hook and Stop come before the slots are emptied, so the user services end while the
   // objects they send on still exist.
   if (gReleaseHook) {
      gReleaseHook(*this);
   }
   Stop();
   for (RCPtr<HTML5MMRObj> *slot : {&sideObject_, &mainObject_}) {
      RCPtr<HTML5MMRObj> object;
      {
         std::lock_guard<std::mutex> objects(objectsLock_);
         // Emptying the slot first means that new snapshots no longer find the object.
         // DestroyHandle waits for running sends, so it is called after objectsLock_ is released;
         // otherwise every new snapshot would wait too.
         object = std::move(*slot);
      }
      // A sender that still holds the object keeps it alive; the handle goes
      // once the sends in progress on it are done, and later ones fail.
      if (object.Get() != nullptr) {
         object->DestroyHandle();
      }
   }
   RtMutexLock values(instanceValuesLock_);
   instanceValues_.clear();
}

// Example for a forced web text: with seqNum 5 and {"a":1}, the main object first gets the same
// command with "reference" set to "true" added, then the side object gets the original text. With
// seqNum 0, or text that does not parse as an object, just the side object is used.
bool MainServerChannel::SendCmd(HTML5MMRCMD *cmd, bool forceBinary, int32_t seqNum)
{
   Objects objects = Snapshot();
   if (cmd == nullptr || !objects.Ready()) {
      return false;
   }
   HTML5MMRObj *target = objects.main.Get();
   if (cmd->type == HTML5MMR_CMD_BINARY_DATA) {
      target = objects.side.Get();
   } else if (cmd->type == HTML5MMR_CMD_WEBTEXT && forceBinary) {
      Json::Value root;
      if (seqNum != 0 && cmd->webText.jsonText != nullptr &&
          ChannelJson_ParseObject(cmd->webText.jsonText, root)) {
         // The main object gets a marked copy, so that the client can keep
         // the order of the commands that travel on two objects.
         root["reference"] = "true";
         std::string text;
         if (!ChannelJson_WriteBounded(root, text)) {
            // The client orders the side object's commands by their marked copies: none goes without its copy.
            ChannelLog_Plain("%s: [id=%d] Dropped web command %u: its marked copy is more than %u bytes\n", "SendCmd",
                             cmd->webText.instanceId, cmd->webText.webCommandId, (unsigned)OUTSIDE_JSON_MAX_BYTES);
            return false;
         }
         HTML5MMRCMD reference{};
         reference.type = HTML5MMR_CMD_WEBTEXT;
         // A shallow copy: only its text pointer is changed, so cmd still carries the unmarked
         // text for the side object. The local string must live until InvokeCmd returns.
         reference.webText = cmd->webText;
         reference.webText.jsonText = const_cast<char *>(text.c_str());
         objects.main->InvokeCmd(&reference, nullptr, false, false);
      }
      target = objects.side.Get();
   }
   return target->InvokeCmd(cmd, nullptr, true, false);
}
