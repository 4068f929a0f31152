/*
 * One screen cast after another: a ScreenCast session of the compositor on a
 * private session-bus connection of this thread, and the PipeWire stream of
 * the node it announces, until the cast is stopped or closed.
 */
#include <errno.h>
#include <gio/gio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pipewire/stream.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <string>
#include <thread>

#include "log/log.h"
#include "screenTap/captureEvent.h"
#include "screenTap/screenCast.h"

namespace {

const char *const kScreenCastBus = "org.gnome.Mutter.ScreenCast";
const char *const kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
const char *const kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
const char *const kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
/*
 * Stop is a courtesy: the connection closes after every screen cast, which
 * ends its sessions in the compositor too. A compositor that does not answer
 * must not hold a stop up.
 */
const int kSessionStopTimeoutMs = 500;

void
ReturnBufferLocked(CaptureContext *context, pw_buffer *buffer)
{
   context->api.pw_stream_queue_buffer(context->stream, buffer);
}

/* Gives back a buffer that was not processed; its cursor shape, if it brought one, is kept. */
void
SkipBufferLocked(CaptureContext *context, pw_buffer *buffer)
{
   ScreenCast_HoldCursorShape(context, buffer->buffer);
   ReturnBufferLocked(context, buffer);
}

void
on_stream_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   if (context->api.pw_stream_state_as_string == nullptr) {
      return;
   }
   Log_Info("stream state[%s]: %s -> %s (%s)\n", context->connector, context->api.pw_stream_state_as_string(old),
            context->api.pw_stream_state_as_string(state), error != nullptr ? error : "ok");
   if (state == PW_STREAM_STATE_STREAMING) {
      Log_Info("[%s] stream reached STREAMING state — on_process callbacks active\n", context->connector);
   } else if (state == PW_STREAM_STATE_ERROR) {
      Log_Emit(LOG_ERROR, "[%s] stream entered ERROR state: %s\n", context->connector,
               error != nullptr ? error : "<no error string>");
      context->closed.exchange(1);
   } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      Log_Emit(LOG_ERROR, "[%s] stream entered UNCONNECTED state — stream was closed\n", context->connector);
      context->closed.exchange(1);
   }
}

void
on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   if (id != SPA_PARAM_Format || param == nullptr) {
      return;
   }
   struct spa_video_info_raw info = {};
   int ret = spa_format_video_raw_parse(param, &info);
   if (ret < 0) {
      Log_Emit(LOG_ERROR, "on_param_changed[%s]: spa_format_video_raw_parse failed (ret=%d), ignoring\n",
               context->connector, ret);
      context->closed.exchange(1);
      return;
   }
   if (info.format != SPA_VIDEO_FORMAT_RGBx && info.format != SPA_VIDEO_FORMAT_BGRx &&
       info.format != SPA_VIDEO_FORMAT_RGBA && info.format != SPA_VIDEO_FORMAT_BGRA) {
      Log_Emit(LOG_ERROR,
               "on_param_changed[%s]: compositor selected unsupported format %u (not a 4-bpp packed format), ignoring\n",
               context->connector, (unsigned)info.format);
      context->closed.exchange(1);
      return;
   }
   {
      // The old buffers go away with the new parameters: none may stay in our hands.
      std::unique_lock<std::mutex> hold(context->handoffMutex);
      context->handoffPaused = true;
      while (context->handoffRead != context->handoffWrite) {
         SkipBufferLocked(context, context->handoff[context->handoffRead]);
         context->handoffRead = (context->handoffRead + 1) % SCREENCAST_HANDOFF_SLOTS;
      }
      context->handoffIdle.wait(hold, [context] { return context->inWork == nullptr; });
      if (!CaptureContext_SetGeometry(context, info.size.width, info.size.height)) {
         Log_Emit(LOG_ERROR, "on_param_changed[%s]: size %ux%u outside 1..%u, ignoring\n", context->connector,
                  info.size.width, info.size.height, SCREENCAST_MAX_DIMENSION);
         context->handoffPaused = false;
         context->closed.exchange(1);
         return;
      }
   }
   Log_Info("on_param_changed[%s] width: %u height: %u format: %u\n", context->connector, info.size.width,
            info.size.height, (unsigned)info.format);

   uint8_t storage[2048];
   struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
   const struct spa_pod *params[2];
   params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 1, 32), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
   params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(16432, 52, 0x90030)));
   context->api.pw_stream_update_params(context->stream, params, 2);
   if (context->api.pw_stream_set_active != nullptr) {
      context->api.pw_stream_set_active(context->stream, true);
   }
   {
      std::lock_guard<std::mutex> hold(context->handoffMutex);
      context->handoffPaused = false;
   }
   CaptureEvent_ResetCursorState();
}

void
on_process(void *data)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   if (context->api.pw_stream_dequeue_buffer == nullptr || context->api.pw_stream_queue_buffer == nullptr) {
      return;
   }
   pw_buffer *newest = nullptr;
   std::lock_guard<std::mutex> hold(context->handoffMutex);
   while (pw_buffer *buffer = context->api.pw_stream_dequeue_buffer(context->stream)) {
      if (newest != nullptr) {
         SkipBufferLocked(context, newest);
      }
      newest = buffer;
   }
   if (newest == nullptr) {
      return;
   }
   const spa_buffer *buffer = newest->buffer;
   const uint32_t next = (context->handoffWrite + 1) % SCREENCAST_HANDOFF_SLOTS;
   if (context->handoffPaused || buffer->n_datas < 1 || buffer->datas[0].data == nullptr ||
       buffer->datas[0].chunk == nullptr || context->handoffFd.load() < 0 || next == context->handoffRead) {
      SkipBufferLocked(context, newest);
      return;
   }
   context->handoff[context->handoffWrite] = newest;
   context->handoffWrite = next;
   uint64_t one = 1;
   while (write(context->handoffFd.load(), &one, sizeof one) < 0 && errno == EINTR) {
   }
}

/*
 * A buffer that the stream takes away (a format change, or the node gone) is
 * unmapped once this returns: it leaves the handoff ring unreturned, and the
 * worker must be done with it.
 */
void
on_remove_buffer(void *data, pw_buffer *removed)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   std::unique_lock<std::mutex> hold(context->handoffMutex);
   uint32_t kept = context->handoffRead;
   for (uint32_t at = context->handoffRead; at != context->handoffWrite; at = (at + 1) % SCREENCAST_HANDOFF_SLOTS) {
      if (context->handoff[at] != removed) {
         context->handoff[kept] = context->handoff[at];
         kept = (kept + 1) % SCREENCAST_HANDOFF_SLOTS;
      }
   }
   context->handoffWrite = kept;
   if (context->inWork == removed) {
      context->inWorkRemoved = true;
      context->handoffIdle.wait(hold, [context, removed] { return context->inWork != removed; });
   }
}

void
ProcessWorker(CaptureContext *context)
{
   for (;;) {
      uint64_t count;
      ssize_t got;
      while ((got = read(context->handoffFd.load(), &count, sizeof count)) < 0 && errno == EINTR) {
      }
      if (got < 0) {
         Log_Warning("ScreenTap: ProcessWorker[%s]: eventfd read error: errno=%d\n", context->connector, errno);
         return;
      }
      for (;;) {
         pw_buffer *buffer;
         {
            std::lock_guard<std::mutex> hold(context->handoffMutex);
            if (context->handoffRead == context->handoffWrite) {
               break;
            }
            buffer = context->handoff[context->handoffRead];
            context->handoffRead = (context->handoffRead + 1) % SCREENCAST_HANDOFF_SLOTS;
            context->inWork = buffer;
         }
         ProcessBuffer(context, buffer->buffer);
         std::lock_guard<std::mutex> hold(context->handoffMutex);
         if (!context->inWorkRemoved) {
            ReturnBufferLocked(context, buffer);
         }
         context->inWork = nullptr;
         context->inWorkRemoved = false;
         context->handoffIdle.notify_all();
      }
      if (context->workerStop.load()) {
         return;
      }
   }
}

const struct pw_stream_events kStreamEvents = [] {
   struct pw_stream_events events = {};
   events.version = 2;
   events.state_changed = on_stream_state_changed;
   events.param_changed = on_param_changed;
   events.remove_buffer = on_remove_buffer;
   events.process = on_process;
   return events;
}();

void
on_session_closed(GDBusConnection *, const gchar *, const gchar *objectPath, const gchar *, const gchar *signal,
                  GVariant *, gpointer data)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   if (signal == nullptr || strncmp(signal, "Closed", 6) != 0) {
      return;
   }
   Log_Warning("Received %s for object=%s; Mutter closed the ScreenCast session\n", signal,
               objectPath != nullptr ? objectPath : "<null>");
   context->closed.exchange(1);
}

void
on_pipewire_stream_added(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *parameters, gpointer data)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   guint32 node = 0;
   g_variant_get(parameters, "(u)", &node);
   context->nodeId = node;
   Log_Info("PipeWire stream added! node_id = %u\n", node);
}

/* Calls a method that answers "(o)"; the path, or an empty string (logged) on failure. */
std::string
CallForPath(CaptureContext *context, const char *path, const char *interface, const char *method, GVariant *args)
{
   GError *error = nullptr;
   GVariant *reply = g_dbus_connection_call_sync(context->connection, kScreenCastBus, path, interface, method, args,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                 context->cancellable, &error);
   if (reply == nullptr) {
      Log_Info("%s failed: %s\n", method, error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      return std::string();
   }
   const gchar *result = nullptr;
   g_variant_get(reply, "(&o)", &result);
   std::string text = result;
   g_variant_unref(reply);
   return text;
}

/* Runs the screen cast's context until fn says done or the cast is stopped. */
template <typename Done>
void
IterateUntil(CaptureContext *context, GMainContext *mainContext, Done done)
{
   while (!done() && !context->stop.load() && !context->quitRequested.load() && context->closed.load() == 0) {
      g_main_context_iteration(mainContext, FALSE);
      g_usleep(20 * 1000);
   }
}

/*
 * The stream's parameters, its worker and its run until it is stopped or
 * closed; called with the thread loop locked, which it unlocks. 1 when the
 * stream ran and ended, 0 when the worker could not start. The stream is
 * destroyed before it returns, with the listener it added.
 */
int
RunCreatedStream(CaptureContext *context)
{
   PipewireApi &api = context->api;
   struct spa_hook listener = {};
   api.pw_stream_add_listener(context->stream, &listener, &kStreamEvents, context);
   uint8_t storage[1024];
   struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
   struct spa_rectangle size = SPA_RECTANGLE(320, 240), minSize = SPA_RECTANGLE(1, 1),
                        maxSize = SPA_RECTANGLE(SCREENCAST_MAX_DIMENSION, SCREENCAST_MAX_DIMENSION);
   struct spa_fraction rate = SPA_FRACTION(25, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
   const struct spa_pod *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
   Log_Info("Connecting to stream over nodeId: %u\n", context->nodeId);
   api.pw_stream_connect(context->stream, PW_DIRECTION_INPUT, context->nodeId,
                         PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS,
                         &format, 1);
   {
      std::lock_guard<std::mutex> hold(context->handoffMutex);
      context->handoffRead = context->handoffWrite = 0;
   }
   int result = 0;
   int fd = eventfd(0, EFD_CLOEXEC);
   std::thread worker;
   if (fd < 0) {
      Log_Emit(LOG_ERROR, "[%s] Failed to create handoff eventfd: errno=%d\n", context->connector, errno);
   } else {
      context->handoffFd = fd;
      context->workerStop = false;
      worker = std::thread(ProcessWorker, context);
   }
   api.pw_thread_loop_unlock(context->threadLoop);
   if (fd >= 0) {
      api.pw_thread_loop_start(context->threadLoop);
      Log_Info("[%s] pw_thread_loop_start done, entering poll loop\n", context->connector);
      IterateUntil(context, g_main_context_get_thread_default(), [] { return false; });
      if (context->closed.load() != 0) {
         Log_Info("[%s] stream closed by compositor — will retry\n", context->connector);
      }
      api.pw_thread_loop_stop(context->threadLoop);
      context->workerStop = true;
      uint64_t one = 1;
      while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      worker.join();
      {
         // on_process runs on the stream's data thread, which the loop's stop does not stop; it writes to the
         // eventfd only under this lock and while it is set, so none writes to it once it is closed.
         std::lock_guard<std::mutex> hold(context->handoffMutex);
         context->handoffFd = -1;
      }
      close(fd);
      result = 1;
   } else {
      Log_Emit(LOG_ERROR, "[%s] Process worker not started; aborting PipeWire attempt and retrying\n",
               context->connector);
   }
   api.pw_stream_destroy(context->stream);
   context->stream = nullptr;
   return result;
}

/* The stream of the node on the connected core, and its run: 1 when it ran and ended, 0 when it could not be made. */
int
CreateAndRunStream(CaptureContext *context)
{
   PipewireApi &api = context->api;
   pw_properties *props = api.pw_properties_new(nullptr, nullptr);
   if (props == nullptr) {
      Log_Emit(LOG_ERROR, "[%s] Failed to create stream properties: errno=%d\n", context->connector, errno);
      return 0;
   }
   api.pw_properties_setf(props, "node.id", "%u", context->nodeId);
   api.pw_thread_loop_lock(context->threadLoop);
   // The stream owns the properties from here, also when it cannot be made.
   context->stream = api.pw_stream_new(context->core, "screen-capture", props);
   if (context->stream == nullptr) {
      int error = errno;
      api.pw_thread_loop_unlock(context->threadLoop);
      Log_Emit(LOG_ERROR, "[%s] Failed to create pw_stream: errno=%d\n", context->connector, error);
      return 0;
   }
   return RunCreatedStream(context);
}

}  // namespace

int
ScreenCast_RunStream(CaptureContext *context)
{
   PipewireApi &api = context->api;
   api.pw_init(nullptr, nullptr);
   context->threadLoop = api.pw_thread_loop_new("pipewire-loop", nullptr);
   if (context->threadLoop == nullptr) {
      Log_Emit(LOG_ERROR, "Failed to create pw_thread_loop\n");
      return 0;
   }
   int result = 0;
   context->pwContext = api.pw_context_new(api.pw_thread_loop_get_loop(context->threadLoop), nullptr, 0);
   if (context->pwContext == nullptr) {
      Log_Emit(LOG_ERROR, "Failed to initialize pw_context\n");
   } else if ((context->core = api.pw_context_connect(context->pwContext, nullptr, 0)) == nullptr) {
      Log_Emit(LOG_ERROR, "Failed to connect pw_core: errno=%d\n", errno);
   } else {
      result = CreateAndRunStream(context);
      api.pw_core_disconnect(context->core);
      context->core = nullptr;
   }
   if (context->pwContext != nullptr) {
      api.pw_context_destroy(context->pwContext);
      context->pwContext = nullptr;
   }
   api.pw_thread_loop_destroy(context->threadLoop);
   context->threadLoop = nullptr;
   return result;
}

GDBusConnection *
ScreenTap_ConnectSessionBus(GError **error)
{
   gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
   if (address == nullptr) {
      return nullptr;
   }
   GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
   g_free(address);
   if (connection != nullptr) {
      // A lost bus is a logout for the session thread to report, not a reason to end the process.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
   }
   return connection;
}

void
CaptureContext_QuitLoop(CaptureContext *context)
{
   std::lock_guard<std::mutex> hold(context->loopMutex);
   context->quitRequested = true;
   if (context->mainContext != nullptr) {
      g_main_context_wakeup(context->mainContext);
   }
   if (context->cancellable != nullptr) {
      g_cancellable_cancel(context->cancellable);
   }
}

int
RunScreenCast(CaptureContext *context)
{
   context->nodeId = 0;
   context->closed.exchange(0);
   context->connection = ScreenTap_ConnectSessionBus(nullptr);
   if (context->connection == nullptr) {
      return 0;
   }
   GMainContext *mainContext = g_main_context_new();
   g_main_context_push_thread_default(mainContext);
   {
      std::lock_guard<std::mutex> hold(context->loopMutex);
      context->mainContext = mainContext;
   }
   guint closedId = 0, addedId = 0;
   bool started = false;
   std::string sessionPath = CallForPath(context, kScreenCastPath, kScreenCastBus, "CreateSession",
                                         g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
   if (sessionPath.empty()) {
      Log_Info("Failed to create session\n");
   } else {
      snprintf(context->sessionPath, sizeof context->sessionPath, "%s", sessionPath.c_str());
      Log_Info("Created session path %s\n", context->sessionPath);
      closedId = g_dbus_connection_signal_subscribe(context->connection, kScreenCastBus, kSessionInterface, "Closed",
                                                    context->sessionPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    on_session_closed, context, nullptr);
      Log_Info("Subscribed to %s on %s (id=%u)\n", "Closed", context->sessionPath, closedId);
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(2));
      std::string streamPath = CallForPath(context, context->sessionPath, kSessionInterface, "RecordMonitor",
                                           g_variant_new("(sa{sv})", context->connector, &options));
      if (streamPath.empty()) {
         Log_Info("Failed to start recording\n");
      } else {
         Log_Info("Recording stream path %s\n", streamPath.c_str());
         addedId = g_dbus_connection_signal_subscribe(context->connection, kScreenCastBus, kStreamInterface,
                                                      "PipeWireStreamAdded", streamPath.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_pipewire_stream_added, context,
                                                      nullptr);
         GError *error = nullptr;
         GVariant *reply = g_dbus_connection_call_sync(context->connection, kScreenCastBus, context->sessionPath,
                                                       kSessionInterface, "Start", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, context->cancellable, &error);
         if (reply == nullptr) {
            Log_Info("Failed to start stream session: %s\n", error != nullptr ? error->message : "unknown error");
            Log_Info("Failed to start session\n");
            g_clear_error(&error);
         } else {
            g_variant_unref(reply);
            Log_Info("Session started successfully\n");
            started = true;
            IterateUntil(context, mainContext, [context] { return context->nodeId != 0; });
         }
      }
   }
   int result = 0;
   if (context->nodeId == 0) {
      Log_Info("No node_id received, exiting screen cast thread\n");
   } else {
      result = ScreenCast_RunStream(context);
   }
   // A session the compositor did not close is stopped here, so a retry leaves nothing behind.
   if (!sessionPath.empty() && context->closed.load() == 0) {
      GVariant *reply = g_dbus_connection_call_sync(context->connection, kScreenCastBus, context->sessionPath,
                                                    kSessionInterface, "Stop", nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, kSessionStopTimeoutMs, nullptr,
                                                    nullptr);
      if (reply != nullptr) {
         g_variant_unref(reply);
      }
   }
   (void)started;
   if (closedId != 0) {
      g_dbus_connection_signal_unsubscribe(context->connection, closedId);
   }
   if (addedId != 0) {
      g_dbus_connection_signal_unsubscribe(context->connection, addedId);
   }
   while (g_main_context_iteration(mainContext, FALSE)) {
   }
   {
      std::lock_guard<std::mutex> hold(context->loopMutex);
      context->mainContext = nullptr;
   }
   g_main_context_pop_thread_default(mainContext);
   g_main_context_unref(mainContext);
   return result;
}

void
CaptureThread(void *data)
{
   CaptureContext *context = static_cast<CaptureContext *>(data);
   CaptureContext_ResetQueues(context);
   {
      std::lock_guard<std::mutex> hold(context->loopMutex);
      context->cancellable = g_cancellable_new();
      if (context->quitRequested.load()) {
         g_cancellable_cancel(context->cancellable);
      }
   }
   while (!context->stop.load() && !context->quitRequested.load()) {
      if (RunScreenCast(context) == 0) {
         Log_Warning("Screen cast thread for connector %s exited with failure\n", context->connector);
         for (int i = 0; i < 5 && !context->stop.load() && !context->quitRequested.load(); i++) {
            g_usleep(100 * 1000);
         }
      }
      if (context->connection != nullptr) {
         g_dbus_connection_close_sync(context->connection, nullptr, nullptr);
         g_object_unref(context->connection);
         context->connection = nullptr;
      }
   }
   std::lock_guard<std::mutex> hold(context->loopMutex);
   g_clear_object(&context->cancellable);
}
