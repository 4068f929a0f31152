/*
 * Moves the calling process into a transient systemd scope over D-Bus. The entry point at the end
 * opens one connection, checks that root holds its other end, starts each slice in the plan's
 * order and then the scope, and stops at the first error. Each start takes a job path from the
 * reply and runs a private main context until the signal handler has recorded that job's result.
 * The subscription comes before the first start, so a job that ends early is still found. One
 * deadline bounds the calls and waits after connecting.
 */
#include "link-dispatcher/toolRun/serviceManagerUnits.h"

#include <errno.h>
#include <gio/gio.h>
#include <string.h>
#include <sys/socket.h>

#include <map>

#include "link-dispatcher/toolRun/toolRunClock.h"

static const char kManagerName[] = "org.freedesktop.systemd1";
static const char kManagerPath[] = "/org/freedesktop/systemd1";
static const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
/* The manager's answer to a transient unit whose name is taken. */
static const char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";

/* One connection to the manager, with the jobs whose end it has seen. */
class ManagerConnection {
public:
   // GDBus delivers signals to the context that was the thread's default at subscription. Pushing
   // this one before Open subscribes is what lets WaitForJob receive them by running context_
   // alone.
   ManagerConnection() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
   ~ManagerConnection()
   {
      // bus_ is null where Open was not called or did not connect. The handler holds a bare
      // pointer to this object, so the subscription goes before the connection is closed.
      if (bus_ != nullptr) {
         if (subscription_ != 0) {
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
         }
         g_dbus_connection_close_sync(bus_, nullptr, nullptr);
         g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
   }
   // A copy would release bus_ and context_ twice, and the signal handler knows only the first
   // object's address.
   ManagerConnection(const ManagerConnection &) = delete;
   ManagerConnection &operator=(const ManagerConnection &) = delete;

   /* The manager's own socket, else the system bus; 0 or errno with why. */
   int Open(long long deadline, std::string &why)
   {
      GError *error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(SERVICE_MANAGER_PRIVATE_ADDRESS,
                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
                                                    &error);
      // Decides how every later call is addressed: the private socket has no bus to route by name,
      // so the destination and the signal's sender are null there.
      direct_ = bus_ != nullptr;
      if (bus_ == nullptr) {
         // Copied because the second attempt reuses error; if both fail, why names both refusals.
         const std::string direct = error->message;
         g_clear_error(&error);
         bus_ = g_dbus_connection_new_for_address_sync(
            SERVICE_MANAGER_SYSTEM_BUS_ADDRESS,
            (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
         if (bus_ == nullptr) {
            why = "no connection to the service manager (" + direct + "; the system bus: " + error->message + ")";
            g_clear_error(&error);
            return ECONNREFUSED;
         }
      }
      // With exit-on-close set, a lost connection would end this process by a signal instead of
      // showing as a failed call.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      long owner = -1;
      // The owner is checked before the manager gets its first call. An owner that cannot be read
      // gives EPROTO, one that is not uid 0 gives EPERM.
      if (!ManagerOwner(deadline, owner, why)) {
         return EPROTO;
      }
      if (owner != 0) {
         why = "the service manager's " + std::string(direct_ ? "socket" : "bus name") + " is held by uid " +
               std::to_string(owner) + ", not root";
         return EPERM;
      }
      subscription_ = g_dbus_connection_signal_subscribe(bus_, direct_ ? nullptr : kManagerName, kManagerInterface,
                                                         "JobRemoved", kManagerPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &ManagerConnection::JobRemoved,
                                                         this, nullptr);
      // On the bus the manager sends its signals only to subscribers.
      GVariant *reply = Call("Subscribe", nullptr, nullptr, deadline, why);
      if (reply == nullptr) {
         return EPROTO;
      }
      g_variant_unref(reply);
      return 0;
   }

   /*
    * Starts the transient unit and waits for its job; 0, EEXIST where the
    * unit is there already (the job is not waited for), or errno with why.
    */
   int StartUnit(const std::string &name, GVariant *properties, long long deadline, std::string &why)
   {
      GError *error = nullptr;
      // Takes over the floating properties. The null at the end stands for an empty array of
      // auxiliary units. With "fail", the start is refused rather than replacing a conflicting job
      // already queued.
      GVariant *reply = Call("StartTransientUnit",
                             g_variant_new("(ss@a(sv)a(sa(sv)))", name.c_str(), "fail", properties, nullptr),
                             G_VARIANT_TYPE("(o)"), deadline, why, &error);
      if (reply == nullptr) {
         // Call has filled why even where the unit exists, so a caller has to go by the returned
         // number, not by an empty why.
         const bool exists = error != nullptr && g_dbus_error_is_remote_error(error) &&
                             RemoteErrorIs(error, kUnitExists);
         g_clear_error(&error);
         return exists ? EEXIST : EPROTO;
      }
      const gchar *job = nullptr;
      g_variant_get(reply, "(&o)", &job);
      // job points into the reply, so it is copied before the reply is released.
      const std::string jobPath = job;
      g_variant_unref(reply);
      const std::string result = WaitForJob(jobPath, deadline);
      // A result such as "failed" gives EPROTO with that word in why; an empty one means the
      // deadline passed first and gives ETIMEDOUT.
      if (result != "done") {
         why = "StartTransientUnit " + name + ": " +
               (result.empty() ? std::string("its job did not end in time") : "its job ended with \"" + result + "\"");
         return result.empty() ? ETIMEDOUT : EPROTO;
      }
      return 0;
   }

private:
   static bool RemoteErrorIs(const GError *error, const char *name)
   {
      gchar *remote = g_dbus_error_get_remote_error(error);
      const bool same = remote != nullptr && g_strcmp0(remote, name) == 0;
      g_free(remote);
      return same;
   }

   // Runs only while this thread iterates context_, so ended_ needs no lock. It records every job
   // the manager reports, other units' too, which is why results are looked up by job path.
   static void JobRemoved(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                          GVariant *parameters, gpointer self)
   {
      guint32 id = 0;
      const gchar *job = nullptr, *unit = nullptr, *result = nullptr;
      // Unpacking a tuple of another type would be a programming error in GLib, so such a signal
      // is ignored. The strings are borrowed from parameters, and the map keeps copies.
      if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)"))) {
         g_variant_get(parameters, "(u&o&s&s)", &id, &job, &unit, &result);
         static_cast<ManagerConnection *>(self)->ended_[job] = result;
      }
   }

   /* A method of the manager's; its reply, or null with why (and the error, where asked for). */
   GVariant *Call(const char *method, GVariant *parameters, const GVariantType *replyType, long long deadline,
                  std::string &why, GError **errorOut = nullptr)
   {
      // The time-out is kept at 1 ms or more: a deadline 20 ms past gives left = -20 and a
      // time-out of 1, whereas -1 would ask GDBus for its own long default.
      const long long left = deadline - ToolRunNowMs();
      GError *error = nullptr;
      GVariant *reply = g_dbus_connection_call_sync(bus_, direct_ ? nullptr : kManagerName, kManagerPath,
                                                    kManagerInterface, method, parameters, replyType,
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, left > 1 ? (int)left : 1,
                                                    nullptr, &error);
      if (reply == nullptr) {
         why = std::string(method) + ": " + (error != nullptr ? error->message : "no answer");
         // Ownership of the error passes to a caller that asked for it, which then has to clear
         // it. A reply that is not null is likewise the caller's to release.
         if (errorOut != nullptr) {
            *errorOut = error;
         } else {
            g_clear_error(&error);
         }
      }
      return reply;
   }

   /* Who holds the manager's end: the socket's peer, or on the bus the owner of its name. */
   bool ManagerOwner(long long deadline, long &uid, std::string &why)
   {
      if (direct_) {
         // Read here rather than through GCredentials, which holds a peer of pid 0 (the manager in a PID
         // namespace above this process's) for none.
         GIOStream *stream = g_dbus_connection_get_stream(bus_);
         GSocket *socket = G_IS_SOCKET_CONNECTION(stream)
                              ? g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))
                              : nullptr;
         // The kernel fills this in for the listening end, so the uid does not rest on anything
         // the peer sends.
         struct ucred peer = {};
         socklen_t size = sizeof peer;
         if (socket == nullptr ||
             getsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            why = std::string("the service manager's socket shows no peer (") +
                  (socket == nullptr ? "no socket" : strerror(errno)) + ")";
            return false;
         }
         uid = (long)peer.uid;
         return true;
      }
      // This question goes to the bus itself, not to the manager, so it cannot use Call, which
      // addresses the manager. It fails where nobody owns the name.
      const long long left = deadline - ToolRunNowMs();
      GError *error = nullptr;
      GVariant *reply = g_dbus_connection_call_sync(
         bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
         g_variant_new("(s)", kManagerName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, left > 1 ? (int)left : 1,
         nullptr, &error);
      if (reply == nullptr) {
         why = std::string("no owner of ") + kManagerName + " on the system bus: " + error->message;
         g_clear_error(&error);
         return false;
      }
      guint32 owner = 0;
      g_variant_get(reply, "(u)", &owner);
      g_variant_unref(reply);
      uid = (long)owner;
      return true;
   }

   /* The job's result once the manager has said it ended; "" at the deadline. */
   std::string WaitForJob(const std::string &job, long long deadline)
   {
      for (;;) {
         // Handles all that is already queued before looking, so a job that ended before this
         // call, or just at the deadline, is still found.
         while (g_main_context_iteration(context_, FALSE)) {
         }
         const auto ended = ended_.find(job);
         if (ended != ended_.end()) {
            return ended->second;
         }
         const long long left = deadline - ToolRunNowMs();
         if (left <= 0) {
            return "";
         }
         // The signal wakes the context; the time-out only bounds the wait.
         GSource *timer = g_timeout_source_new((guint)(left < 100 ? left : 100));
         // The callback does nothing; the timer's firing is enough to end the blocking iteration
         // below. With 250 ms left and no signal, the waits are about 100, 100 and 50 ms.
         g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
         g_source_attach(timer, context_);
         g_main_context_iteration(context_, TRUE);
         // Where a signal woke the context first, the timer is still attached and would pile up
         // with those of later passes. The unref then drops the reference held since its creation.
         g_source_destroy(timer);
         g_source_unref(timer);
      }
   }

   GMainContext *context_;
   GDBusConnection *bus_ = nullptr;
   bool direct_ = false;
   // 0 means not subscribed; GDBus gives out no such id.
   guint subscription_ = 0;
   // Job path to result, as the manager reported it.
   std::map<std::string, std::string> ended_;
};

/* The properties that bound a unit. */
static void
AddLimits(GVariantBuilder &properties, const ServiceManagerLimits &limits)
{
   // Sent whatever its value: 0 does not mean "no limit" here as it does for memoryMax, so a plan
   // has to set tasksMax.
   g_variant_builder_add(&properties, "(sv)", "TasksMax", g_variant_new_uint64((guint64)limits.tasksMax));
   // With memoryMax 0 the swap limit is left out too. With 1073741824, the unit gets 1 GiB of
   // memory and no swap.
   if (limits.memoryMax > 0) {
      g_variant_builder_add(&properties, "(sv)", "MemoryMax", g_variant_new_uint64((guint64)limits.memoryMax));
      g_variant_builder_add(&properties, "(sv)", "MemorySwapMax", g_variant_new_uint64(0));
   }
}

static GVariant *
SliceProperties(const ServiceManagerSlice &slice)
{
   GVariantBuilder properties;
   g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
   g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string(slice.description.c_str()));
   AddLimits(properties, slice.limits);
   // The result is a floating reference that StartUnit's call consumes, so it serves for one start
   // and is not released here.
   return g_variant_builder_end(&properties);
}

static GVariant *
ScopeProperties(const ServiceManagerScopePlan &plan)
{
   GVariantBuilder properties;
   g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
   g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string(plan.description.c_str()));
   GVariant *caller = g_variant_new_uint32(0);
   // The array takes over the floating caller value. The property's type is an array even for a
   // single pid.
   g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_new_array(G_VARIANT_TYPE_UINT32, &caller, 1));
   // back() needs at least one slice, which ServiceManagerUnits_EnterScope checks before it
   // connects.
   g_variant_builder_add(&properties, "(sv)", "Slice", g_variant_new_string(plan.slices.back().name.c_str()));
   AddLimits(properties, plan.limits);
   // An OOM in the run ends the whole run (memory.oom.group), and a scope that ended failed is not kept.
   g_variant_builder_add(&properties, "(sv)", "OOMPolicy", g_variant_new_string("kill"));
   g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
   // Counted in microseconds: 30 seconds are 30000000.
   g_variant_builder_add(&properties, "(sv)", "RuntimeMaxUSec", g_variant_new_uint64((guint64)plan.runtimeMaxUs));
   return g_variant_builder_end(&properties);
}

int
ServiceManagerUnits_EnterScope(const ServiceManagerScopePlan &plan, long long deadline, std::string &why)
{
   if (plan.slices.empty()) {
      why = "no slice to make the scope in";
      return EINVAL;
   }
   ManagerConnection manager;
   int error = manager.Open(deadline, why);
   // Outermost first, as the plan lists them. A slice that exists counts as made and its limits
   // are not updated; after any other error, the slices already started stay.
   for (size_t i = 0; error == 0 && i < plan.slices.size(); i++) {
      error = manager.StartUnit(plan.slices[i].name, SliceProperties(plan.slices[i]), deadline, why);
      error = error == EEXIST ? 0 : error;
   }
   if (error == 0) {
      // EEXIST is not forgiven here as it is for a slice: a scope that was there already would not
      // have taken this process in.
      error = manager.StartUnit(plan.scope, ScopeProperties(plan), deadline, why);
   }
   return error;
}
