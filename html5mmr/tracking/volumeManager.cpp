#include "html5mmr/tracking/volumeManager.h"

#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "html5mmr/tracking/trackingLog.h"
#include "html5mmr/tracking/volumeMessage.h"
#include "object/repeatedLogLine.h"
#include "object/rtThread.h"

namespace {

const char kServerProperty[] = "MRD_PULSE_SERVER";
const char kServerMarker[] = "mrdgustaudio";
const uint32_t kPropertyLengthUnits = 1023;
const uint32_t kMaxPropertyBytes = 1023;
const DWORD kStepMs = 100;

const char *
ContextStateName(pa_context_state_t state)
{
   switch (state) {
   case PA_CONTEXT_UNCONNECTED: return "Unconnected";
   case PA_CONTEXT_CONNECTING: return "Connecting";
   case PA_CONTEXT_AUTHORIZING: return "Authorizing";
   case PA_CONTEXT_SETTING_NAME: return "Setting Name";
   case PA_CONTEXT_READY: return "Ready";
   case PA_CONTEXT_FAILED: return "FAILED";
   case PA_CONTEXT_TERMINATED: return "Terminated";
   default: return "UNKNOWN";
   }
}

class VolumeManagerImpl : public VolumeManager {
public:
   explicit VolumeManagerImpl(MainChannel *channel) : channel_(channel), thread_("VolumeManager_Thread") {}
   ~VolumeManagerImpl() override;

   bool Start() override;
   bool Stop() override;
   bool RegisterVolumeListener(int instanceId) override;
   bool UnregisterVolumeListener(int instanceId) override;

private:
   static bool ThreadFunc(void *argument, RtThread *thread);
   bool WatchServerProperty(RtThread *thread);
   /* The property's value when it is usable; empty otherwise (logged). */
   std::string ReadServerProperty(xcb_connection_t *connection, xcb_screen_t *screen);
   bool PulseAudioInit(const std::string &server, RtThread *thread);
   /* Runs the main loop until Stop or the end of the context; false when the loop failed. */
   bool RunMainLoop();
   void ReleasePulseAudio();
   bool StopRequested();
   bool UpdateInstanceVolume(uint32_t instanceId, bool initial);

   static void PulseAudioStateCB(pa_context *context, void *userdata);
   static void GetServerInfoCB(pa_context *context, const pa_server_info *info, void *userdata);
   static void PulseAudioSinkEventCB(pa_context *context, pa_subscription_event_type_t type, uint32_t index,
                                     void *userdata);
   static void GetSinkInfoCB(pa_context *context, const pa_sink_info *info, int eol, void *userdata);

   MainChannel *channel_;
   RtThread thread_;

   std::mutex mutex_;  // guards the members up to mainloop_
   bool stop_ = false;
   int32_t mute_ = 0;
   float level_ = 0.0f;
   std::set<uint32_t> listeners_;
   pa_mainloop *mainloop_ = nullptr;  // its pointer is read by Stop to wake the loop

   // The watcher thread's own.
   pa_mainloop_api *api_ = nullptr;
   pa_context *context_ = nullptr;
   bool contextEnded_ = false;
   std::string defaultSink_;
   // Polled ten times a second until the session announces its server.
   RepeatedLogLine notReadyLines_{"ThreadFunc - MRD_PULSE_SERVER property not ready yet"};
};

VolumeManagerImpl::~VolumeManagerImpl()
{
   // The thread works on this object: it must not outlive it.
   Stop();
   std::lock_guard<std::mutex> hold(mutex_);
   listeners_.clear();
}

bool
VolumeManagerImpl::Start()
{
   if (thread_.IsRunning()) {
      return true;
   }
   {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = false;
   }
   if (thread_.Start(ThreadFunc, this, (int32_t)kStepMs, false)) {
      return true;
   }
   TrackLog_ObjectLine("Start", this, "Failed to start volume thread\n");
   return false;
}

bool
VolumeManagerImpl::Stop()
{
   if (!thread_.IsRunning()) {
      return true;
   }
   {
      // Under the mutex the loop either exists and is woken, or is made later and sees the flag.
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
      if (mainloop_ != nullptr) {
         pa_mainloop_wakeup(mainloop_);
      }
   }
   thread_.Stop(RT_INFINITE);
   return true;
}

bool
VolumeManagerImpl::StopRequested()
{
   std::lock_guard<std::mutex> hold(mutex_);
   return stop_;
}

bool
VolumeManagerImpl::RegisterVolumeListener(int instanceId)
{
   {
      std::lock_guard<std::mutex> hold(mutex_);
      listeners_.insert((uint32_t)instanceId);
   }
   TrackLog_ObjectLine("RegisterVolumeListener", this, "Add %d.\n", instanceId);
   UpdateInstanceVolume((uint32_t)instanceId, true);
   return true;
}

bool
VolumeManagerImpl::UnregisterVolumeListener(int instanceId)
{
   {
      std::lock_guard<std::mutex> hold(mutex_);
      listeners_.erase((uint32_t)instanceId);
   }
   TrackLog_ObjectLine("UnregisterVolumeListener", this, "Remove %d.\n", instanceId);
   return true;
}

bool
VolumeManagerImpl::UpdateInstanceVolume(uint32_t instanceId, bool initial)
{
   if (channel_ == nullptr) {
      TrackLog_Line("Invalid channel for VolumeManager.\n");
      return false;
   }
   std::string text;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      text = VolumeMessage_Format(mute_, level_, initial);
   }
   TrackLog_ObjectLine("UpdateInstanceVolume", this, "Send [%s].\n", text.c_str());
   channel_->SendEnvText(instanceId, 2, text.c_str());
   return true;
}

bool
VolumeManagerImpl::ThreadFunc(void *argument, RtThread *thread)
{
   VolumeManagerImpl *self = static_cast<VolumeManagerImpl *>(argument);
   if (self->StopRequested()) {
      return false;
   }
   bool again = self->WatchServerProperty(thread);
   self->notReadyLines_.Finish();
   return again;
}

std::string
VolumeManagerImpl::ReadServerProperty(xcb_connection_t *connection, xcb_screen_t *screen)
{
   const char *name = "ThreadFunc";
   xcb_intern_atom_cookie_t atomCookie =
      xcb_intern_atom(connection, 0, (uint16_t)strlen(kServerProperty), kServerProperty);
   std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
      xcb_intern_atom_reply(connection, atomCookie, nullptr), &free);
   if (!atom) {
      TrackLog_ObjectLine(name, this, "%s - Failed to get reply of MRD_PULSE_SERVER.", name);
      return std::string();
   }
   xcb_get_property_cookie_t propertyCookie =
      xcb_get_property(connection, 0, screen->root, atom->atom, XCB_ATOM_STRING, 0, kPropertyLengthUnits);
   std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> property(
      xcb_get_property_reply(connection, propertyCookie, nullptr), &free);
   if (!property || property->format != 8) {
      if (notReadyLines_.Admit()) {
         TrackLog_ObjectLine(name, this, "%s -  MRD_PULSE_SERVER property not ready yet.", name);
      }
      return std::string();
   }
   notReadyLines_.Finish();
   int length = xcb_get_property_value_length(property.get());
   if (length <= 0 || (uint32_t)length > kMaxPropertyBytes || property->bytes_after != 0) {
      TrackLog_ObjectLine(name, this, "%s - property buffer length(%d) error.", name,
                          length + (int)property->bytes_after);
      return std::string();
   }
   const char *bytes = (const char *)xcb_get_property_value(property.get());
   std::string value(bytes, strnlen(bytes, (size_t)length));
   TrackLog_ObjectLine(name, this, "%s - Got MRD_PULSE_SERVER property: %s.", name, value.c_str());
   return value;
}

bool
VolumeManagerImpl::WatchServerProperty(RtThread *thread)
{
   const char *name = "ThreadFunc";
   for (;;) {
      int screenNumber = 0;
      xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
      if (connection == nullptr || xcb_connection_has_error(connection)) {
         TrackLog_ObjectLine(name, this, "%s - Failed to connect to X server.", name);
      } else {
         xcb_screen_t *screen = nullptr;
         while (!xcb_connection_has_error(connection)) {
            if (screen == nullptr) {
               xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
               int left = screenNumber;
               for (; it.rem > 0; xcb_screen_next(&it), left--) {
                  if (left == 0) {
                     screen = it.data;
                     break;
                  }
               }
               TrackLog_ObjectLine(name, this, "%s - default X screen: #%d, %p.", name, screen ? 0 : left,
                                   (void *)screen);
            }
            if (screen != nullptr) {
               std::string server = ReadServerProperty(connection, screen);
               if (!server.empty() && server.find(kServerMarker) != std::string::npos) {
                  if (thread->WaitForStopRequest(kStepMs) || StopRequested()) {
                     xcb_disconnect(connection);
                     return false;
                  }
                  // The server goes to the connection directly: changing the environment here would
                  // race with every other thread that reads it.
                  bool result = PulseAudioInit(server, thread);
                  xcb_disconnect(connection);
                  return result;
               }
            }
            if (thread->WaitForStopRequest(kStepMs) || StopRequested()) {
               xcb_disconnect(connection);
               return false;
            }
         }
         TrackLog_ObjectLine(name, this, "%s - X connection has error (%d).", name,
                             xcb_connection_has_error(connection));
      }
      if (connection != nullptr) {
         xcb_disconnect(connection);
      }
      if (thread->WaitForStopRequest(kStepMs) || StopRequested()) {
         return false;
      }
   }
}

void
VolumeManagerImpl::ReleasePulseAudio()
{
   if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
   }
   pa_mainloop *loop;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      loop = mainloop_;
      mainloop_ = nullptr;
   }
   if (loop != nullptr) {
      pa_mainloop_free(loop);
   }
   api_ = nullptr;
   defaultSink_.clear();
}

bool
VolumeManagerImpl::PulseAudioInit(const std::string &server, RtThread *thread)
{
   const char *name = "PulseAudioInit";
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (mainloop_ != nullptr) {
         TrackLog_Info(name, "%s - PulseAudio initialisation failed\n", name);
         return false;
      }
   }
   for (;;) {
      pa_mainloop *loop = pa_mainloop_new();
      if (loop == nullptr) {
         TrackLog_Info(name, "%s - pa_mainloop_new() failed", name);
         return false;
      }
      {
         std::lock_guard<std::mutex> hold(mutex_);
         if (stop_) {
            pa_mainloop_free(loop);
            return true;
         }
         mainloop_ = loop;
      }
      api_ = pa_mainloop_get_api(loop);
      context_ = pa_context_new(api_, "VolumeManager");
      if (context_ == nullptr) {
         TrackLog_Info(name, "%s - pa_context_new() failed\n", name);
         ReleasePulseAudio();
         return false;
      }
      contextEnded_ = false;
      if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOFLAGS, nullptr) < 0) {
         TrackLog_Info(name, "%s - pa_context_connect() failed\n", name);
         ReleasePulseAudio();
         if (thread->WaitForStopRequest(kStepMs)) {
            return true;
         }
         continue;
      }
      pa_context_set_state_callback(context_, PulseAudioStateCB, this);
      bool ran = RunMainLoop();
      ReleasePulseAudio();
      if (!ran) {
         TrackLog_Info(name, "%s - pa_mainloop_run() failed", name);
         return false;
      }
      // Stopped, or the server went away: the thread looks for the server again after its interval.
      return true;
   }
}

bool
VolumeManagerImpl::RunMainLoop()
{
   pa_mainloop *loop;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      loop = mainloop_;
   }
   while (!StopRequested() && !contextEnded_) {
      // Blocks until an event or Stop's wake-up; the flag is seen on the next turn.
      int result = pa_mainloop_iterate(loop, 1, nullptr);
      if (result < 0) {
         return false;
      }
   }
   return true;
}

void
VolumeManagerImpl::PulseAudioStateCB(pa_context *context, void *userdata)
{
   VolumeManagerImpl *self = static_cast<VolumeManagerImpl *>(userdata);
   const char *name = "PulseAudioStateCB";
   pa_context_state_t state = pa_context_get_state(context);
   TrackLog_ObjectLine(name, self, "%s - PA context state is %d (%s)", name, (int)state, ContextStateName(state));
   switch (state) {
   case PA_CONTEXT_READY: {
      pa_operation *op = pa_context_get_server_info(context, GetServerInfoCB, self);
      if (op == nullptr) {
         TrackLog_ObjectLine(name, self, "%s - pa_context_get_server_info failed", name);
      } else {
         pa_operation_unref(op);
      }
      break;
   }
   case PA_CONTEXT_FAILED:
   case PA_CONTEXT_TERMINATED:
      // The server went away: the loop ends after this turn and the thread connects anew.
      self->contextEnded_ = true;
      break;
   case PA_CONTEXT_UNCONNECTED:
   case PA_CONTEXT_CONNECTING:
   case PA_CONTEXT_AUTHORIZING:
   case PA_CONTEXT_SETTING_NAME:
      break;
   default:
      TrackLog_ObjectLine(name, self, "%s - pa_context state unknown", name);
      break;
   }
}

void
VolumeManagerImpl::GetServerInfoCB(pa_context *context, const pa_server_info *info, void *userdata)
{
   VolumeManagerImpl *self = static_cast<VolumeManagerImpl *>(userdata);
   const char *name = "GetServerInfoCB";
   if (info == nullptr || info->default_sink_name == nullptr) {
      // A failed request carries nothing to read.
      return;
   }
   self->defaultSink_ = info->default_sink_name;
   TrackLog_Info(name, "Default sink is %s\n", self->defaultSink_.c_str());
   pa_context_set_subscribe_callback(context, PulseAudioSinkEventCB, self);
   pa_operation *op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);
   if (op == nullptr) {
      TrackLog_ObjectLine(name, self, "%s - pa_context_subscribe failed", name);
      return;
   }
   pa_operation_unref(op);
   op = pa_context_get_sink_info_by_name(context, self->defaultSink_.c_str(), GetSinkInfoCB, self);
   if (op == nullptr) {
      TrackLog_ObjectLine(name, self, "%s - PulseAudio pa_context_get_sink_info_by_name() failed", name);
      return;
   }
   pa_operation_unref(op);
}

void
VolumeManagerImpl::PulseAudioSinkEventCB(pa_context *context, pa_subscription_event_type_t type, uint32_t index,
                                         void *userdata)
{
   VolumeManagerImpl *self = static_cast<VolumeManagerImpl *>(userdata);
   const char *name = "PulseAudioSinkEventCB";
   TrackLog_Info(name, "%s - PulseAudio event type=0x%x index=%d", name, (unsigned)type, (int)index);
   if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
       (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      return;
   }
   pa_operation *op = pa_context_get_sink_info_by_index(context, index, GetSinkInfoCB, self);
   if (op == nullptr) {
      TrackLog_ObjectLine(name, self, "%s - PulseAudio pa_context_get_sink_info() failed", name);
      return;
   }
   pa_operation_unref(op);
}

void
VolumeManagerImpl::GetSinkInfoCB(pa_context *context, const pa_sink_info *info, int eol, void *userdata)
{
   VolumeManagerImpl *self = static_cast<VolumeManagerImpl *>(userdata);
   const char *name = "GetSinkInfoCB";
   if (eol < 0) {
      if (pa_context_errno(context) != PA_ERR_NOENTITY) {
         TrackLog_ObjectLine(name, self, "%s - sink info callback failure", name);
      }
      return;
   }
   if (eol > 0 || info == nullptr) {
      return;
   }
   if (info->name == nullptr || self->defaultSink_.empty() || self->defaultSink_ != info->name) {
      return;
   }
   int32_t mute = info->mute ? 1 : 0;
   float level = info->volume.channels > 0 ? VolumeMessage_Level(info->volume.values[0], info->base_volume) : 0.0f;
   std::vector<uint32_t> listeners;
   {
      std::lock_guard<std::mutex> hold(self->mutex_);
      if (mute == self->mute_ && level == self->level_) {
         return;
      }
      self->mute_ = mute;
      self->level_ = level;
      listeners.assign(self->listeners_.begin(), self->listeners_.end());
   }
   TrackLog_Info(name, "%s - update audio mute %d, level %f\n", name, mute, (double)level);
   for (uint32_t id : listeners) {
      self->UpdateInstanceVolume(id, false);
   }
}

}  // namespace

VolumeManager::~VolumeManager()
{
   TrackLog_Line("VolumeManager is freed.\n");
}

VolumeManager *
CreateVolumeManager(MainChannel *channel)
{
   return new VolumeManagerImpl(channel);
}
