#include "html5mmr/common/mainServerChannel.h"

#include "html5mmr/common/featurePolicy.h"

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

MainServerChannel::MainServerChannel(void *channelContext) : channelLock_(false, "")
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
      connectRequested_ = false;
   } else if (state == 2 && !connectRequested_) {
      connectRequested_ = true;
      Connect();
   }
}

void MainServerChannel::OnChannelStateChanged()
{
   int32_t state = GetChannelState();
   channelState_.store(state);
   ChannelLog_Object("OnChannelStateChanged", this, "Channel state = %d.\n", state);
   if (state == 0) {
      ReleaseChannelObjects();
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
   if (mainObject_ == nullptr) {
      mainObject_ = MakeObject({GetChannelContext(), "HTML5MMRMainObj", false, true, 2});
   }
   if (sideObject_ == nullptr) {
      ChannelObjectParams params{GetChannelContext(), "HTML5MMRSideChannelObj", true, true, 2};
      int32_t transport = GetTransport();
      if (transport == 1) {
         params.name = "HTML5MMRSideChannelObj_native";
         params.sideChannelType = 1;
         ChannelLog_Plain("Enable native kcx channel under kcx\n");
      } else if (transport == 0) {
         ChannelLog_Plain("Enable tcp channel under tern\n");
      }
      sideObject_ = MakeObject(params);
   }
}

std::unique_ptr<HTML5MMRObj> MainServerChannel::MakeObject(const ChannelObjectParams &params)
{
   std::unique_ptr<HTML5MMRObj> object;
   if (gObjectFactory) {
      object = gObjectFactory(params);
   }
   if (object == nullptr) {
      ChannelLog_Object("OnChannelStateChanged", this, "No channel object %s.\n", params.name);
      return nullptr;
   }
   object->Create();
   return object;
}

void MainServerChannel::ReleaseChannelObjects()
{
   RtMutexLock hold(channelLock_);
   if (gReleaseHook) {
      gReleaseHook(*this);
   }
   sideObject_.reset();
   mainObject_.reset();
}
