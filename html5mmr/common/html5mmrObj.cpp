/*
 * Creates channel objects in the protocol library, follows their states, and moves command records
 * in and out of them. Library callbacks carry a token that a locked registry turns into a counted
 * reference, after which the call goes to the object's own method. Create obtains the handle,
 * state notifications then decide when a side channel is requested and options are read, and a
 * disconnect destroys the handle. Outgoing records are encoded into a fresh context and invoked
 * while the handle is held shared, so teardown waits for them.
 */
#include "html5mmr/common/html5mmrObj.h"

#include <map>
#include <mutex>

#include "html5mmr/common/channelLog.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "log/logAux.h"
#include "object/objectLog.h"

namespace {

const char kStateChangedName[] = "void HTML5MMRObj::OnObjectStateChanged()";
const char kSideChannelName[] = "html5mmr";

/*
 * The live objects by token. The library is handed the token as user data:
 * a notification that was already gathered when its object went finds
 * nothing here and is dropped, and one that finds its object holds it for
 * the call.
 */
std::mutex gRegistryLock;
// Weak pointers, so the registry itself keeps no object alive.
std::map<uintptr_t, WkPtr<HTML5MMRObj>> gRegistry;
// Counting starts at 1 and goes up for each object, so a late callback cannot reach a newer object
// under an old token, and null user data matches nothing.
uintptr_t gNextToken = 1;

uintptr_t Register(HTML5MMRObj *object)
{
   std::lock_guard<std::mutex> hold(gRegistryLock);
   uintptr_t token = gNextToken++;
   gRegistry[token] = WkPtr<HTML5MMRObj>(object);
   return token;
}

void Unregister(uintptr_t token)
{
   std::lock_guard<std::mutex> hold(gRegistryLock);
   gRegistry.erase(token);
}

RCPtr<HTML5MMRObj> Find(void *user)
{
   WkPtr<HTML5MMRObj> weak;
   {
      std::lock_guard<std::mutex> hold(gRegistryLock);
      auto it = gRegistry.find(reinterpret_cast<uintptr_t>(user));
      if (it == gRegistry.end()) {
         return RCPtr<HTML5MMRObj>();
      }
      weak = it->second;
   }
   // Locked after the mutex is released, and null when the object is already going. The mutex must
   // not be held while object code runs, because the destructor takes it in Unregister.
   return weak.Lock();
}

void OnInvoked(void *user, NQS_CONTEXT context)
{
   RCPtr<HTML5MMRObj> object = Find(user);
   if (object.Get() == nullptr) {
      return;
   }
   // Zeroed because the record is freed even after a partial decode.
   HTML5MMRCMD cmd{};
   if (DecodeHtml5mmrCmd(context, &cmd)) {
      object->HandleCmd(context, &cmd);
   } else {
      Log_Info("%s: Failed to decode RPC command, dropping message.\n", "OnInvoked");
   }
   // The record's texts and blocks end here, so HandleCmd must copy whatever it wants to keep.
   FreeHtml5mmrCmd(&cmd);
}

void OnObjectStateChangedCb(void *user)
{
   RCPtr<HTML5MMRObj> object = Find(user);
   if (object.Get() != nullptr) {
      object->OnObjectStateChanged();
   }
}

void OnContextOpsCb(void *user)
{
   RCPtr<HTML5MMRObj> object = Find(user);
   if (object.Get() != nullptr) {
      object->OnContextOps();
   }
}

void IgnoreCb(void *) {}

const NQSObjectSink kObjectSink = {1, OnInvoked, OnObjectStateChangedCb};
const NQSContextOps kContextOps = {1, OnContextOpsCb, IgnoreCb};

/* The global channel table's state; -1 when the entry is missing. */
int32_t GlobalChannelState()
{
   auto entry = GetChannelInterfaceTable()->GetChannelState;
   if (entry == nullptr) {
      ChannelLog_NotInitialized("GetChannelState");
      // Differs from the 2 that Create requires, so a missing entry counts as not connected.
      return -1;
   }
   return entry();
}

} // namespace

namespace util {

HandleLock::HandleLock()
{
   pthread_rwlockattr_t attributes;
   pthread_rwlockattr_init(&attributes);
   // glibc's default lets new readers in ahead of a waiting writer.
   pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
   pthread_rwlock_init(&lock_, &attributes);
   pthread_rwlockattr_destroy(&attributes);
}

HandleLock::~HandleLock()
{
   pthread_rwlock_destroy(&lock_);
}

// The lower-case names are those that std::unique_lock and std::shared_lock call.
void HandleLock::lock()
{
   pthread_rwlock_wrlock(&lock_);
}

void HandleLock::unlock()
{
   pthread_rwlock_unlock(&lock_);
}

void HandleLock::lock_shared()
{
   pthread_rwlock_rdlock(&lock_);
}

void HandleLock::unlock_shared()
{
   pthread_rwlock_unlock(&lock_);
}

ChannelObjectHandle::ChannelObjectHandle() : ThunkBase(*GetChannelObjectInterfaceTable()) {}

ChannelObjectHandle::~ChannelObjectHandle()
{
   DestroyHandle();
}

void ChannelObjectHandle::DestroyHandle()
{
   // Exclusive until the library call has returned: a sender gets either a live handle or 0, never
   // one being destroyed.
   std::unique_lock<HandleLock> hold(handleLock_);
   // The exchange makes repeated calls harmless. After a disconnect has destroyed the handle, the
   // destructors find 0 and return.
   NQS_HANDLE handle = handle_.exchange(0);
   if (handle == 0) {
      return;
   }
   if (Entries().DestroyChannelObject == nullptr) {
      ChannelLog_NotInitialized("DestroyChannelObject");
   } else {
      Entries().DestroyChannelObject(handle);
   }
}

} // namespace util

const char *ObjectStateText(int32_t state)
{
   switch (state) {
   case OBJECT_STATE_DISCONNECTED:
      return "false";
   case OBJECT_STATE_PENDING:
      return "pending";
   case OBJECT_STATE_CONNECTED:
      return "true";
   default:
      return "";
   }
}

const NQSObjectSink *HTML5MMRObj::Sink()
{
   return &kObjectSink;
}

// token_ is the last member declared, so the others are set when the object enters the registry.
// The library learns the token only in Create.
HTML5MMRObj::HTML5MMRObj(const ChannelObjectParams &params)
   : objectName_(params.name != nullptr ? params.name : ""),
     isSideChannel_(params.isSideChannel),
     baseOption_(params.baseOption),
     sideChannelType_(params.sideChannelType),
     token_(Register(this))
{
   ChannelLog_Object("HTML5MMRObj", this, "\n");
}

HTML5MMRObj::~HTML5MMRObj()
{
   // Leaving the registry comes first, so callbacks that arrive during the teardown find nothing.
   Unregister(token_);
   ChannelLog_Object("~HTML5MMRObj", this, "\n");
   DestroyHandle();
}

bool HTML5MMRObj::Create()
{
   if (GlobalChannelState() != 2) {
      ChannelLog_Plain("%s cannot create object while channel is not connected.\n", "Create");
      return false;
   }
   // Both flags together give 1 + 4 = 5.
   uint32_t options = (baseOption_ ? 1u : 0u) + (isSideChannel_ ? 4u : 0u);
   NQS_HANDLE handle = 0;
   bool created = false;
   if (Entries().CreateChannelObject == nullptr) {
      ChannelLog_NotInitialized("CreateChannelObject");
   } else {
      created = Entries().CreateChannelObject(objectName_.c_str(), Sink(), SinkUser(), options, &handle);
   }
   if (!created) {
      ChannelLog_Plain("%s: object failed created.\n", "Create");
      return false;
   }
   // Replaces the stored handle without destroying it, so Create belongs on an object that holds
   // none.
   SetHandle(handle);
   return true;
}

void HTML5MMRObj::OnObjectStateChanged()
{
   int32_t state = OBJECT_STATE_UNKNOWN;
   if (Entries().GetObjectState == nullptr) {
      ChannelLog_NotInitialized("GetObjectState");
   } else {
      state = Entries().GetObjectState(Handle());
   }
   // Published before the steps below, because the hook and the sending threads read the state
   // from this member.
   objectState_.store(state);
   if (state == OBJECT_STATE_CONNECTED && isSideChannel_) {
      RequestSideChannel();
   } else if (state == OBJECT_STATE_SIDE_CHANNEL_CONNECTED) {
      LogPrintfIfEnabled(kStateChangedName, LOGGER_INFO, "side channel connected.\n");
      // Zero means not read yet, so a failed read is tried again at the next notification of this
      // state.
      if (objectOptions_.load() == 0) {
         ReadObjectOptions();
      }
   }
   // Runs while the handle still exists, so an override can use it even on a disconnect.
   HandleObjectStateChange();
   // Tests the stored state, so a change made while the hook ran counts. Options are reset with
   // the handle, and the next connection reads its own.
   if (objectState_.load() == OBJECT_STATE_DISCONNECTED) {
      DestroyHandle();
      objectOptions_.store(0);
   }
}

// Asks for the configured type first and falls back from TCP to native if TCP is unavailable.
// Success here is only a request; the channel is up when state 4 is reported.
void HTML5MMRObj::RequestSideChannel()
{
   auto available = [this](uint32_t type) {
      if (Entries().IsSideChannelAvailable == nullptr) {
         ChannelLog_NotInitialized("IsSideChannelAvailable");
         return false;
      }
      return Entries().IsSideChannelAvailable(static_cast<int32_t>(type));
   };
   bool canRequest = available(sideChannelType_.load());
   if (!canRequest && sideChannelType_.load() == SIDE_CHANNEL_TCP) {
      // The downgrade stays: later requests and SideChannelType() use the native type.
      sideChannelType_.store(SIDE_CHANNEL_NATIVE);
      canRequest = available(SIDE_CHANNEL_NATIVE);
      LogPrintfIfEnabled(kStateChangedName, LOGGER_INFO, "Downgrade to vchan is %savailable.\n",
                         canRequest ? "" : "not ");
   }
   if (!canRequest) {
      return;
   }
   bool requested = false;
   if (Entries().RequestSideChannel == nullptr) {
      ChannelLog_NotInitialized("RequestSideChannel");
   } else {
      requested = Entries().RequestSideChannel(Handle(), static_cast<int32_t>(sideChannelType_.load()),
                                               kSideChannelName);
   }
   if (!requested) {
      ChannelLog_Plain("Failed to create side channel.\n");
   }
}

void HTML5MMRObj::ReadObjectOptions()
{
   uint32_t options = 0;
   bool read = false;
   if (Entries().GetObjectOptions == nullptr) {
      ChannelLog_NotInitialized("GetObjectOptions");
   } else {
      read = Entries().GetObjectOptions(Handle(), &options);
   }
   if (read) {
      objectOptions_.store(options);
   } else {
      ChannelLog_Object("OnObjectStateChanged", this, "Could not get object options\n");
   }
}

// The shared lock spans all of InvokeOn, so a handle read at the start stays valid through Invoke.
bool HTML5MMRObj::InvokeCmd(const HTML5MMRCMD *cmd, uint32_t *contextId, bool setOps, bool withOps)
{
   return WithHandle([&](NQS_HANDLE handle) { return InvokeOn(handle, cmd, contextId, setOps, withOps); });
}

bool HTML5MMRObj::InvokeOn(NQS_HANDLE handle, const HTML5MMRCMD *cmd, uint32_t *contextId, bool setOps,
                           bool withOps)
{
   // Without a handle nothing can be sent, on either object.
   int32_t state = ObjectState();
   // The match is exact: a side object in state 2 is not ready, as its side channel is still
   // missing.
   bool ready = handle != 0 && state == (isSideChannel_ ? OBJECT_STATE_SIDE_CHANNEL_CONNECTED : OBJECT_STATE_CONNECTED);
   if (!ready || cmd == nullptr) {
      return false;
   }
   const NQSChannelObjectInterface &entries = Entries();
   // From creation until Invoke succeeds the context belongs to this call, so each failure in
   // between must destroy it. After a successful Invoke it is left alone.
   NQS_CONTEXT context = 0;
   bool made = false;
   if (withOps) {
      if (entries.CreateContextWithOps == nullptr) {
         ChannelLog_NotInitialized("CreateContextWithOps");
      } else {
         made = entries.CreateContextWithOps(handle, ObjectOptions() & NQS_OBJECT_OPTION_SNAPPY, &context);
      }
   } else if (entries.CreateContext == nullptr) {
      ChannelLog_NotInitialized("CreateContext");
   } else {
      made = entries.CreateContext(handle, &context);
   }
   if (!made) {
      ChannelLog_Plain("%s", withOps ? "fail to create context object with options.\n" : "fail to create context object.\n");
      return false;
   }
   auto destroyContext = [&entries, context] {
      if (entries.DestroyContext == nullptr) {
         ChannelLog_NotInitialized("DestroyContext");
      } else {
         entries.DestroyContext(context);
      }
   };
   if (!EncodeHtml5mmrCmd(context, cmd)) {
      ChannelLog_Plain("fail to encode context object.\n");
      destroyContext();
      return false;
   }
   const NQSRpcContextInterface *rpc = GetRpcContextInterface();
   // Has to follow encoding and precede Invoke, which sends the context as it stands.
   if (setOps || isSideChannel_) {
      util::Variant one;
      const NQSVariantInterface *variant = GetRpcVariantInterface();
      if (variant->VariantSetInt32 != nullptr) {
         variant->VariantSetInt32(one.Raw(), 1);
      }
      if (rpc->SetOps == nullptr) {
         ChannelLog_NotInitialized("SetOps");
      } else {
         rpc->SetOps(context, 1, one.Raw());
      }
   }
   // Read before Invoke, because the context is not touched again once it has been handed over.
   uint32_t id = 0;
   if (rpc->GetId == nullptr) {
      ChannelLog_NotInitialized("GetId");
   } else {
      id = rpc->GetId(context);
   }
   bool invoked = false;
   if (entries.Invoke == nullptr) {
      ChannelLog_NotInitialized("Invoke");
   } else {
      // The user data is the token again, so a completion that arrives after the object has gone
      // is dropped.
      invoked = entries.Invoke(handle, context, &kContextOps, SinkUser());
   }
   if (!invoked) {
      ChannelLog_Plain("fail to invoke context object.\n");
      destroyContext();
      return false;
   }
   // Written only on success; after a false result the caller's variable is unchanged.
   if (contextId != nullptr) {
      *contextId = id;
   }
   return true;
}
