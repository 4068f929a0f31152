/*
 * The protocol service stand-in: the exported start-up functions, the query
 * and the channel and channel-object tables, carried to a client peer over
 * the Unix stream socket that NQS_STANDIN_SOCKET names.
 *
 * Locks: gStateLock guards the connection, the sink and the objects; gSendLock
 * keeps each frame one whole write. Callbacks are gathered under gStateLock
 * and fired after it is released, from the pump only.
 *
 * Senders write outside gStateLock, so a connection that goes is shut down at
 * once but its descriptor is closed only when no sender holds it: its number
 * cannot come back as another file of the process while a frame is on its way.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "standinContext.h"
#include "standinKnobs.h"

namespace standin {

namespace {

struct Object {
   std::string name;
   const NQSObjectSink *sink = nullptr;
   void *user = nullptr;
   uint32_t options = 0;
   int32_t state = 0;
};

/* An invoke whose context ops wait for the peer's INVOKE_DONE. */
struct PendingOps {
   const NQSContextOps *ops;
   void *user;
   NQS_HANDLE object;
};

std::mutex gStateLock;
std::mutex gSendLock;
int gFd = -1;
/* Senders between taking gFd and the end of their write; descriptors of gone
 * connections wait in gRetiredFds until it is back to zero. */
int gFdUsers = 0;
std::vector<int> gRetiredFds;
void (*gSendHook)(int fd) = nullptr;
bool gHelloSeen = false;
nqswire::Hello gHello;
int32_t gChannelState = 0;
nqswire::FrameParser gParser;
const NQSChannelNotifySink *gSink = nullptr;
void *gSinkUser = nullptr;
uint32_t gSinkId = 0;
uint32_t gNextSinkId = 1;
std::map<uint32_t, Object> gObjects;
uint32_t gNextObjectId = 1;
/* By context id, which rises with each context made, so the first entry is
 * the oldest. A peer need never answer: past NQS_STANDIN_MAX_PENDING_OPS the
 * oldest are forgotten, and an object's go with it. */
std::map<uint32_t, PendingOps> gPendingOps;
/* Notifications raised outside the pump (the hello read at start-up) wait
 * here for the next pump. */
std::vector<std::function<void()>> gQueued;
std::string gServiceName;
/* A hello read at start-up, before any sink existed: its notification is owed
 * to the first sink, through the pump. */
bool gConnectionNotifyOwed = false;

/* Ends the current connection's descriptor: closed now, or shut down and kept
 * for the senders still writing on it. Under gStateLock. */
void RetireFdLocked()
{
   if (gFd < 0) {
      return;
   }
   if (gFdUsers == 0) {
      close(gFd);
   } else {
      shutdown(gFd, SHUT_RDWR);
      gRetiredFds.push_back(gFd);
   }
   gFd = -1;
}

/* A sender is done with the descriptor it took. */
void ReleaseFd()
{
   std::lock_guard<std::mutex> hold(gStateLock);
   if (--gFdUsers == 0) {
      for (int fd : gRetiredFds) {
         close(fd);
      }
      gRetiredFds.clear();
   }
}

int ConnectSocket()
{
   std::string path = KnobSocketPath();
   sockaddr_un addr{};
   if (path.empty() || path.size() >= sizeof addr.sun_path) {
      return -1;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Sends one frame whose body is head followed by tail: the pieces go out as
 * they lie, so a large tail is not copied again to sit behind its header. */
bool SendFrameParts(uint8_t kind, const char *head, size_t headSize, const char *tail, size_t tailSize)
{
   uint32_t length = static_cast<uint32_t>(headSize + tailSize + 1);
   char header[5] = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 24), static_cast<char>(kind)};
   int fd;
   {
      std::lock_guard<std::mutex> hold(gStateLock);
      fd = gFd;
      if (fd < 0) {
         return false;
      }
      gFdUsers++;
   }
   if (gSendHook != nullptr) {
      gSendHook(fd);
   }
   iovec parts[3] = {{header, sizeof header},
                     {const_cast<char *>(head), headSize},
                     {const_cast<char *>(tail), tailSize}};
   bool sent;
   {
      std::lock_guard<std::mutex> hold(gSendLock);
      sent = nqswire::WriteAllParts(fd, parts, 3);
   }
   ReleaseFd();
   return sent;
}

bool SendFrame(uint8_t kind, const std::string &body)
{
   return SendFrameParts(kind, body.data(), body.size(), nullptr, 0);
}

/* Applies one received frame; the callbacks it raises go to fire. Runs under gStateLock. */
void ApplyFrameLocked(nqswire::Frame &frame, std::vector<std::function<void()>> &fire)
{
   nqswire::Reader r(frame.body);
   switch (frame.kind) {
   case nqswire::KIND_HELLO:
      if (nqswire::DecodeHello(frame.body, gHello)) {
         gHelloSeen = true;
         if (gSink != nullptr && gSink->OnConnectionStateChanged != nullptr) {
            fire.push_back(std::bind(gSink->OnConnectionStateChanged, gSinkUser));
         }
      }
      break;
   case nqswire::KIND_CHANNEL_STATE: {
      int32_t state = r.I32();
      if (!r.Failed()) {
         gChannelState = state;
         if (gSink != nullptr && gSink->OnChannelStateChanged != nullptr) {
            fire.push_back(std::bind(gSink->OnChannelStateChanged, gSinkUser));
         }
      }
      break;
   }
   case nqswire::KIND_OBJECT_STATE: {
      uint32_t id = r.U32();
      int32_t state = r.I32();
      auto it = gObjects.find(id);
      if (!r.Failed() && it != gObjects.end()) {
         it->second.state = state;
         const NQSObjectSink *sink = it->second.sink;
         if (sink != nullptr && sink->OnObjectStateChanged != nullptr) {
            fire.push_back(std::bind(sink->OnObjectStateChanged, it->second.user));
         }
      }
      break;
   }
   case nqswire::KIND_INVOKE: {
      auto received = std::make_shared<Context>();
      uint32_t objectId = 0;
      if (!ContextFromInvokeBody(std::move(frame.body), *received, objectId)) {
         break;
      }
      auto it = gObjects.find(objectId);
      if (it == gObjects.end() || it->second.sink == nullptr ||
          it->second.sink->OnInvoked == nullptr) {
         break;
      }
      auto onInvoked = it->second.sink->OnInvoked;
      void *user = it->second.user;
      fire.push_back([received, onInvoked, user] {
         NQS_CONTEXT ctx = ContextAdopt(received);
         onInvoked(user, ctx);
         ContextDestroy(ctx);
      });
      break;
   }
   case nqswire::KIND_INVOKE_DONE: {
      uint32_t ctxId = r.U32();
      auto it = gPendingOps.find(ctxId);
      if (!r.Failed() && it != gPendingOps.end()) {
         PendingOps pending = it->second;
         gPendingOps.erase(it);
         if (pending.ops != nullptr && pending.ops->OnOps != nullptr) {
            fire.push_back(std::bind(pending.ops->OnOps, pending.user));
         }
      }
      break;
   }
   default:
      break;  // frames meant for the peer, or unknown: ignored
   }
}

/* The peer went away: everything falls back to disconnected. Under gStateLock. */
void DropConnectionLocked(std::vector<std::function<void()>> &fire)
{
   RetireFdLocked();
   gParser = nqswire::FrameParser();
   bool wasUp = gHelloSeen;
   bool channelWasUp = gChannelState != 0;
   gHelloSeen = false;
   gChannelState = 0;
   gPendingOps.clear();
   if (gSink != nullptr) {
      if (wasUp && gSink->OnConnectionStateChanged != nullptr) {
         fire.push_back(std::bind(gSink->OnConnectionStateChanged, gSinkUser));
      }
      if (channelWasUp && gSink->OnChannelStateChanged != nullptr) {
         fire.push_back(std::bind(gSink->OnChannelStateChanged, gSinkUser));
      }
   }
}

/* Reads what is waiting without blocking; false on end of file or error. */
bool ReadAvailableLocked()
{
   char buffer[65536];
   for (;;) {
      ssize_t n = recv(gFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
         gParser.Feed(buffer, static_cast<size_t>(n));
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
   }
}

void PumpEvents()
{
   std::vector<std::function<void()>> fire;
   {
      std::lock_guard<std::mutex> hold(gStateLock);
      fire.swap(gQueued);
      if (gFd < 0) {
         gFd = ConnectSocket();
      }
      if (gFd >= 0) {
         bool open = ReadAvailableLocked();
         nqswire::Frame frame;
         while (gParser.Next(frame)) {
            ApplyFrameLocked(frame, fire);
         }
         if (!open || gParser.Broken()) {
            DropConnectionLocked(fire);
         }
      }
   }
   for (auto &callback : fire) {
      callback();
   }
}

bool RegisterChannelNotifySink(const NQSChannelNotifySink *sink, void *user, uint32_t *id)
{
   Trace("RegisterChannelNotifySink");
   if (sink == nullptr || id == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> hold(gStateLock);
   gSink = sink;
   gSinkUser = user;
   gSinkId = gNextSinkId++;
   *id = gSinkId;
   if (gConnectionNotifyOwed && sink->OnConnectionStateChanged != nullptr) {
      gQueued.push_back(std::bind(sink->OnConnectionStateChanged, user));
   }
   gConnectionNotifyOwed = false;
   return true;
}

bool UnregisterChannelNotifySink(uint32_t id)
{
   Trace("UnregisterChannelNotifySink");
   std::lock_guard<std::mutex> hold(gStateLock);
   if (gSink == nullptr || id != gSinkId) {
      return false;
   }
   gSink = nullptr;
   gSinkUser = nullptr;
   gQueued.clear();
   return true;
}

bool Connect()
{
   Trace("Connect");
   return SendFrame(nqswire::KIND_CONNECT, std::string());
}

bool Disconnect()
{
   Trace("Disconnect");
   return SendFrame(nqswire::KIND_DISCONNECT, std::string());
}

int32_t GetConnectionState()
{
   Trace("GetConnectionState");
   std::lock_guard<std::mutex> hold(gStateLock);
   return gFd >= 0 && gHelloSeen ? 2 : 0;
}

int32_t GetChannelState()
{
   Trace("GetChannelState");
   std::lock_guard<std::mutex> hold(gStateLock);
   return gChannelState;
}

int32_t GetTransport()
{
   Trace("GetTransport");
   std::lock_guard<std::mutex> hold(gStateLock);
   return gHello.transport;
}

bool CreateChannelObject(const char *name, const NQSObjectSink *sink, void *user,
                         uint32_t options, NQS_HANDLE *handle)
{
   Trace("CreateChannelObject", name == nullptr ? "" : name);
   if (KnobFails("CreateChannelObject") || name == nullptr || handle == nullptr) {
      return false;
   }
   uint32_t id;
   {
      std::lock_guard<std::mutex> hold(gStateLock);
      id = gNextObjectId++;
      Object &o = gObjects[id];
      o.name = name;
      o.sink = sink;
      o.user = user;
      o.options = options;
   }
   std::string body;
   nqswire::PutU32(body, id);
   nqswire::PutU32(body, options);
   nqswire::PutText(body, name);
   SendFrame(nqswire::KIND_CREATE_OBJECT, body);
   *handle = id;
   return true;
}

/*
 * Under gStateLock: the live object of handle, or null. A handle that this
 * library gave out and has since destroyed is refused, or, in strict mode,
 * ends the process: with a library whose handles are pointers or are reused,
 * the caller would now be in freed memory or on another object.
 */
Object *FindObjectLocked(NQS_HANDLE handle, const char *entry)
{
   auto it = gObjects.find(handle);
   if (it != gObjects.end()) {
      return &it->second;
   }
   if (handle != 0 && handle < gNextObjectId && KnobStrict()) {
      fprintf(stderr, "nqsservice stand-in (strict): %s on destroyed object %u\n", entry, handle);
      abort();
   }
   return nullptr;
}

bool DestroyChannelObject(NQS_HANDLE handle)
{
   Trace("DestroyChannelObject");
   {
      std::lock_guard<std::mutex> hold(gStateLock);
      if (FindObjectLocked(handle, "DestroyChannelObject") == nullptr) {
         return false;
      }
      gObjects.erase(handle);
      for (auto it = gPendingOps.begin(); it != gPendingOps.end();) {
         it = it->second.object == handle ? gPendingOps.erase(it) : std::next(it);
      }
   }
   std::string body;
   nqswire::PutU32(body, handle);
   SendFrame(nqswire::KIND_DESTROY_OBJECT, body);
   return true;
}

int32_t GetObjectState(NQS_HANDLE handle)
{
   Trace("GetObjectState");
   std::lock_guard<std::mutex> hold(gStateLock);
   Object *object = FindObjectLocked(handle, "GetObjectState");
   return object == nullptr ? 0 : object->state;
}

bool ObjectExists(NQS_HANDLE handle, const char *entry)
{
   std::lock_guard<std::mutex> hold(gStateLock);
   return FindObjectLocked(handle, entry) != nullptr;
}

/* Both context entries: entry names the call for the trace and the knobs. */
bool NewContextFor(const char *entry, NQS_HANDLE handle, NQS_CONTEXT *context)
{
   Trace(entry);
   if (KnobFails(entry) || context == nullptr || !ObjectExists(handle, entry)) {
      return false;
   }
   *context = ContextCreate(handle);
   return true;
}

bool CreateContext(NQS_HANDLE handle, NQS_CONTEXT *context)
{
   return NewContextFor("CreateContext", handle, context);
}

bool CreateContextWithOps(NQS_HANDLE handle, uint32_t, NQS_CONTEXT *context)
{
   return NewContextFor("CreateContextWithOps", handle, context);
}

void DestroyContext(NQS_CONTEXT context)
{
   Trace("DestroyContext");
   ContextDestroy(context);
}

bool Invoke(NQS_HANDLE handle, NQS_CONTEXT context, const NQSContextOps *ops, void *user)
{
   Trace("Invoke");
   if (KnobFails("Invoke") || !ObjectExists(handle, "Invoke")) {
      return false;
   }
   std::shared_ptr<Context> c = ContextTake(context);
   if (c == nullptr) {
      return false;
   }
   bool sent;
   {
      std::lock_guard<std::mutex> holdContext(c->lock);
      if (ops != nullptr) {
         std::lock_guard<std::mutex> hold(gStateLock);
         gPendingOps[c->id] = PendingOps{ops, user, handle};
         while (gPendingOps.size() > NQS_STANDIN_MAX_PENDING_OPS) {
            gPendingOps.erase(gPendingOps.begin());
         }
      }
      char head[nqswire::kInvokeHeadSize];
      c->InvokeHead(handle, head);
      sent = SendFrameParts(nqswire::KIND_INVOKE, head, sizeof head, c->Params(), c->ParamsSize());
      if (!sent && ops != nullptr) {
         std::lock_guard<std::mutex> hold(gStateLock);
         gPendingOps.erase(c->id);
      }
   }
   if (!sent) {
      // The caller keeps a context whose invoke failed.
      ContextRestore(std::move(c));
      return false;
   }
   ContextRelease(std::move(c));
   return true;
}

bool IsSideChannelAvailable(int32_t type)
{
   Trace("IsSideChannelAvailable", std::to_string(type));
   std::lock_guard<std::mutex> hold(gStateLock);
   return type >= 0 && type < 32 && (gHello.sideTypeMask & (1u << type)) != 0;
}

bool RequestSideChannel(NQS_HANDLE handle, int32_t type, const char *name)
{
   Trace("RequestSideChannel");
   if (KnobFails("RequestSideChannel") || !ObjectExists(handle, "RequestSideChannel")) {
      return false;
   }
   std::string body;
   nqswire::PutU32(body, handle);
   nqswire::PutU32(body, static_cast<uint32_t>(type));
   nqswire::PutText(body, name == nullptr ? "" : name);
   return SendFrame(nqswire::KIND_REQUEST_SIDE, body);
}

bool GetObjectOptions(NQS_HANDLE handle, uint32_t *options)
{
   Trace("GetObjectOptions");
   if (KnobFails("GetObjectOptions") || options == nullptr || !ObjectExists(handle, "GetObjectOptions")) {
      return false;
   }
   std::lock_guard<std::mutex> hold(gStateLock);
   *options = gHello.objectOptions;
   return true;
}

/* Copies a table, leaving the entries that NQS_STANDIN_NULL names empty. */
template <typename Table>
void CopyTable(const Table &source, void *destination, const char *name)
{
   void *entries[sizeof(Table) / sizeof(void *)];
   memcpy(entries, &source, sizeof entries);
   for (size_t i = 0; i < sizeof entries / sizeof entries[0]; i++) {
      if (KnobNulled(name, static_cast<int>(i))) {
         entries[i] = nullptr;
      }
   }
   memcpy(destination, entries, sizeof entries);
}

const NQSChannelInterface kChannelInterface = [] {
   NQSChannelInterface t{};
   t.PumpEvents = PumpEvents;
   t.RegisterChannelNotifySink = RegisterChannelNotifySink;
   t.UnregisterChannelNotifySink = UnregisterChannelNotifySink;
   t.Connect = Connect;
   t.Disconnect = Disconnect;
   t.GetConnectionState = GetConnectionState;
   t.GetChannelState = GetChannelState;
   t.GetTransport = GetTransport;
   return t;
}();

const NQSChannelObjectInterface kObjectInterface = [] {
   NQSChannelObjectInterface t{};
   t.CreateChannelObject = CreateChannelObject;
   t.DestroyChannelObject = DestroyChannelObject;
   t.GetObjectState = GetObjectState;
   t.CreateContext = CreateContext;
   t.DestroyContext = DestroyContext;
   t.Invoke = Invoke;
   t.IsSideChannelAvailable = IsSideChannelAvailable;
   t.RequestSideChannel = RequestSideChannel;
   t.GetObjectOptions = GetObjectOptions;
   t.CreateContextWithOps = CreateContextWithOps;
   return t;
}();

const uint8_t kIidTail[8] = {0x88, 0xC1, 0x29, 0xA7, 0xD3, 0xA9, 0x3A, 0x62};

bool QueryInterface(const NQS_IID *iid, void *table)
{
   if (iid == nullptr || table == nullptr) {
      return false;
   }
   char name[8];
   snprintf(name, sizeof name, "%04X", iid->Data2);
   Trace("QueryInterface", name);
   if (iid->Data1 != 0xA500A600u || iid->Data3 != 0x81E2 ||
       memcmp(iid->Data4, kIidTail, sizeof kIidTail) != 0 || KnobDenied(iid->Data2)) {
      return false;
   }
   switch (iid->Data2) {
   case NQS_IID_CHANNEL:
      CopyTable(kChannelInterface, table, "channel");
      return true;
   case NQS_IID_VARIANT:
      CopyTable(kVariantInterface, table, "variant");
      return true;
   case NQS_IID_CHANNEL_OBJECT:
      CopyTable(kObjectInterface, table, "object");
      return true;
   case NQS_IID_RPC_CONTEXT:
      CopyTable(kContextInterface, table, "context");
      return true;
   // Tables the service binds and never calls: answered, with no entries.
   case NQS_IID_SERVICE_Y:
   case NQS_IID_SERVICE_Y_OLD:
      memset(table, 0, sizeof(NQSServiceInterfaceY));
      return true;
   case NQS_IID_SERVICE_X:
      memset(table, 0, sizeof(NQSServiceInterfaceX));
      return true;
   case NQS_IID_SERVICE_Z:
   case NQS_IID_SERVICE_Z_OLD:
   case NQS_IID_SERVICE_Z_OLDEST:
      memset(table, 0, sizeof(NQSServiceInterfaceZ));
      return true;
   default:
      return false;
   }
}

/* A peer already listening gets connected now, and its hello is awaited
 * briefly, so that the connection is up when start-up asks. */
void ConnectAtInit()
{
   int fd = ConnectSocket();
   if (fd < 0) {
      return;
   }
   std::vector<std::function<void()>> fire;
   std::lock_guard<std::mutex> hold(gStateLock);
   gFd = fd;
   pollfd p{fd, POLLIN, 0};
   for (int waited = 0; !gHelloSeen && waited < 2000; waited += 50) {
      if (poll(&p, 1, 50) > 0) {
         if (!ReadAvailableLocked()) {
            DropConnectionLocked(fire);
            return;
         }
         nqswire::Frame frame;
         while (gParser.Next(frame)) {
            ApplyFrameLocked(frame, fire);
         }
      }
   }
   gConnectionNotifyOwed = gHelloSeen;
}

} // namespace

} // namespace standin

extern "C" bool NQSService_ServerInit2(pid_t, const char *serviceName, NQSServiceInfo *info,
                                       void **channelContext)
{
   standin::KnobsLoad();
   standin::Trace("ServerInit2", serviceName == nullptr ? "" : serviceName);
   standin::gServiceName = serviceName == nullptr ? "" : serviceName;
   if (info != nullptr) {
      info->value = 1;
      info->query = standin::QueryInterface;
   }
   if (channelContext != nullptr) {
      *channelContext = &standin::gServiceName;
   }
   standin::ConnectAtInit();
   return true;
}

extern "C" uint32_t NQSStandIn_PendingOpsCount(void)
{
   std::lock_guard<std::mutex> hold(standin::gStateLock);
   return static_cast<uint32_t>(standin::gPendingOps.size());
}

extern "C" void NQSStandIn_SetSendHook(void (*hook)(int fd))
{
   standin::gSendHook = hook;
}

extern "C" NQSQueryInterfaceFn NQSStandIn_QueryFunction(void)
{
   return standin::QueryInterface;
}

extern "C" void NQSService_ServerExit(void)
{
   // Read again here, so that a process that only shuts the service down
   // still has its call traced.
   standin::KnobsLoad();
   standin::Trace("ServerExit");
   std::lock_guard<std::mutex> hold(standin::gStateLock);
   standin::RetireFdLocked();
   standin::gParser = nqswire::FrameParser();
   standin::gHelloSeen = false;
   standin::gHello = nqswire::Hello();
   standin::gChannelState = 0;
   standin::gObjects.clear();
   standin::gPendingOps.clear();
   standin::gQueued.clear();
   standin::gSink = nullptr;
   standin::gConnectionNotifyOwed = false;
}
