#include "standinContext.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "standinKnobs.h"

namespace standin {

namespace {

std::mutex gContextLock;
std::unordered_map<uint32_t, std::shared_ptr<Context>> gContexts;
/* The last context that ended, for the next one: its parameter buffer and
 * offsets are already grown, so a large invoke writes into memory already in
 * use rather than fresh pages each time, which the allocator would map and
 * trim again, and a small one allocates nothing. */
const size_t kMaxSpareCapacity = 4u << 20;
std::shared_ptr<Context> gSpareContext;
uint32_t gNextContextId = 1;
/* The context this thread used last. A command is built by one thread with a
 * call per parameter, so the calls after the first find their context here
 * without the table's lock; the context's own lock and its listed flag still
 * decide each call. */
thread_local std::shared_ptr<Context> tLastContext;

uint32_t NewIdLocked()
{
   uint32_t id;
   do {
      id = gNextContextId++;
   } while (id == 0 || gContexts.count(id) != 0);
   return id;
}

bool VariantInit(NQS_RPC_VARIANT *v)
{
   if (v == nullptr) {
      return false;
   }
   memset(v, 0, sizeof *v);
   return true;
}

bool VariantClear(NQS_RPC_VARIANT *v)
{
   if (v == nullptr) {
      return false;
   }
   if (v->vt == NQS_VT_LPSTR) {
      free(v->v.str);
   } else if (v->vt == NQS_VT_BLOB) {
      free(v->blobData);
   }
   memset(v, 0, sizeof *v);
   return true;
}

bool VariantSetInt32(NQS_RPC_VARIANT *v, int32_t value)
{
   if (!VariantClear(v)) {
      return false;
   }
   v->vt = NQS_VT_I4;
   v->v.i32 = value;
   return true;
}

bool VariantSetUInt32(NQS_RPC_VARIANT *v, uint32_t value)
{
   if (!VariantClear(v)) {
      return false;
   }
   v->vt = NQS_VT_UI4;
   v->v.u32 = value;
   return true;
}

bool VariantSetString(NQS_RPC_VARIANT *v, const char *text)
{
   if (!VariantClear(v) || text == nullptr) {
      return false;
   }
   char *copy = strdup(text);
   if (copy == nullptr) {
      return false;
   }
   v->vt = NQS_VT_LPSTR;
   v->v.str = copy;
   return true;
}

/* Runs fn on the context under its own lock; the table's lock is held only to
 * find it, so a megabyte appended to one context holds up no other. A context
 * taken from the table since it was found gets the fallback. */
template <typename Fn>
auto WithContext(NQS_CONTEXT id, Fn fn, decltype(fn(std::declval<Context &>())) fallback)
{
   std::shared_ptr<Context> &last = tLastContext;
   if (last == nullptr || last->id.load(std::memory_order_relaxed) != id ||
       !last->listed.load(std::memory_order_acquire)) {
      std::shared_ptr<Context> found;
      {
         std::lock_guard<std::mutex> hold(gContextLock);
         auto it = gContexts.find(id);
         if (it == gContexts.end()) {
            return fallback;
         }
         found = it->second;
      }
      last.swap(found);   // the one used before is let go outside the table's lock
   }
   Context &context = *last;
   std::lock_guard<std::mutex> hold(context.lock);
   if (!context.listed.load(std::memory_order_relaxed)) {
      return fallback;
   }
   return fn(context);
}

/* Appends the variant's value to the context's parameters, in wire form. */
void AppendVariant(Context &c, const NQS_RPC_VARIANT &v)
{
   c.offsets.push_back(c.wire.size());
   if (v.vt == NQS_VT_LPSTR) {
      const char *text = v.v.str;
      nqswire::PutBytesParam(c.wire, v.vt, text, text == nullptr ? 0 : static_cast<uint32_t>(strlen(text)));
   } else if (v.vt == NQS_VT_BLOB) {
      nqswire::PutBytesParam(c.wire, v.vt, reinterpret_cast<const char *>(v.blobData), v.v.blob.count);
   } else {
      nqswire::PutNumberParam(c.wire, v.vt, v.v.u32);
   }
}

/* A heap copy of size bytes and a NUL after them; null when out of memory. */
char *HeapCopy(const char *data, size_t size)
{
   char *copy = static_cast<char *>(malloc(size + 1));
   if (copy != nullptr) {
      memcpy(copy, data, size);
      copy[size] = '\0';
   }
   return copy;
}

/* Fills v (owning what it holds) from one parameter; false when out of memory. */
bool VariantFromView(const nqswire::ParamView &p, NQS_RPC_VARIANT &v)
{
   memset(&v, 0, sizeof v);
   v.vt = p.vt;
   if (!nqswire::CarriesBytes(p.vt)) {
      v.v.u32 = p.number;
      return true;
   }
   if (p.isNull) {
      return true;
   }
   char *copy = HeapCopy(p.data, p.size);
   if (copy == nullptr) {
      v.vt = 0;
      return false;
   }
   if (p.vt == NQS_VT_LPSTR) {
      v.v.str = copy;
   } else {
      v.v.blob.count = p.size;
      v.blobData = reinterpret_cast<uint8_t *>(copy);
   }
   return true;
}

uint32_t GetId(NQS_CONTEXT id)
{
   Trace("GetId");
   return WithContext(id, [](Context &c) { return c.id.load(std::memory_order_relaxed); }, 0u);
}

uint32_t GetCommand(NQS_CONTEXT id)
{
   Trace("GetCommand");
   return WithContext(id, [](Context &c) { return c.command; }, 0u);
}

bool SetCommand(NQS_CONTEXT id, uint32_t command)
{
   Trace("SetCommand");
   return WithContext(id, [command](Context &c) { c.command = command; return true; }, false);
}

bool AppendParam(NQS_CONTEXT id, const NQS_RPC_VARIANT *v)
{
   if (v == nullptr) {
      return false;
   }
   return WithContext(id, [v](Context &c) { AppendVariant(c, *v); return true; }, false);
}

bool GetParam(NQS_CONTEXT id, uint32_t index, NQS_RPC_VARIANT *v)
{
   if (v == nullptr) {
      return false;
   }
   return WithContext(id, [index, v](Context &c) {
      if (index >= c.offsets.size()) {
         return false;
      }
      nqswire::Reader r(c.wire, c.paramsBegin + c.offsets[index]);
      nqswire::ParamView p;
      return nqswire::ReadParam(r, p) && VariantFromView(p, *v);
   }, false);
}

bool SetOps(NQS_CONTEXT id, int32_t kind, const NQS_RPC_VARIANT *v)
{
   Trace("SetOps");
   if (kind != 1 || v == nullptr) {
      return false;
   }
   uint32_t flag = v->v.u32;
   return WithContext(id, [flag](Context &c) { c.opsFlag = flag; return true; }, false);
}

} // namespace

void Context::InvokeHead(uint32_t objectId, char (&head)[nqswire::kInvokeHeadSize]) const
{
   nqswire::WriteInvokeHead(head, objectId, id.load(std::memory_order_relaxed), command, opsFlag, static_cast<uint32_t>(offsets.size()));
}

bool ContextFromInvokeBody(std::string body, Context &context, uint32_t &objectId)
{
   nqswire::Reader r(body);
   uint32_t object = r.U32();
   r.U32();   // the sender's context id: this end gives its own
   uint32_t command = r.U32();
   uint32_t opsFlag = r.U32();
   uint32_t count = r.U32();
   // Each parameter takes at least six bytes, so the count is checked against
   // what is there before anything is reserved for it.
   if (r.Failed() || count > body.size() / 6) {
      return false;
   }
   std::vector<size_t> offsets;
   offsets.reserve(count);
   nqswire::ParamView p;
   for (uint32_t i = 0; i < count; i++) {
      offsets.push_back(r.Position() - nqswire::kInvokeHeadSize);
      if (!nqswire::ReadParam(r, p)) {
         return false;
      }
   }
   if (!r.AtEnd()) {
      return false;
   }
   objectId = object;
   context.object = object;
   context.command = command;
   context.opsFlag = opsFlag;
   context.wire = std::move(body);
   context.paramsBegin = nqswire::kInvokeHeadSize;
   context.offsets = std::move(offsets);
   return true;
}

namespace {

/* Gives the context the next free id and lists it. Under gContextLock. */
NQS_CONTEXT AdoptLocked(std::shared_ptr<Context> context)
{
   uint32_t id = NewIdLocked();
   context->id.store(id, std::memory_order_relaxed);
   context->listed.store(true, std::memory_order_release);
   gContexts.emplace(id, std::move(context));
   return id;
}

} // namespace

NQS_CONTEXT ContextCreate(NQS_HANDLE object)
{
   std::unique_lock<std::mutex> hold(gContextLock);
   std::shared_ptr<Context> c = std::move(gSpareContext);
   if (c == nullptr) {
      hold.unlock();
      c = std::make_shared<Context>();
      hold.lock();
   }
   c->object = object;
   return AdoptLocked(std::move(c));
}

void ContextRelease(std::shared_ptr<Context> context)
{
   if (context == nullptr) {
      return;
   }
   {
      // Under its lock, after whatever the threads that held it last did under it.
      std::lock_guard<std::mutex> hold(context->lock);
      if (context.use_count() != 1) {
         // Found by another thread before it was taken, and still held there:
         // that thread sees it unlisted and touches it no more, so only its
         // memory goes now.
         std::string().swap(context->wire);
         std::vector<size_t>().swap(context->offsets);
         context->paramsBegin = 0;
         return;
      }
      // Only an owner that is the last may hand it on.
      if (context->wire.capacity() > kMaxSpareCapacity) {
         return;
      }
      context->id.store(0, std::memory_order_relaxed);
      context->object = 0;
      context->command = 0;
      context->opsFlag = 0;
      context->wire.clear();
      context->paramsBegin = 0;
      context->offsets.clear();
   }
   {
      std::lock_guard<std::mutex> hold(gContextLock);
      if (gSpareContext == nullptr || context->wire.capacity() > gSpareContext->wire.capacity()) {
         gSpareContext.swap(context);
      }
   }
   // The one not kept is freed here, outside the table's lock.
}

NQS_CONTEXT ContextAdopt(std::shared_ptr<Context> context)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   return AdoptLocked(std::move(context));
}

void ContextRestore(std::shared_ptr<Context> context)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   uint32_t id = context->id;
   context->listed.store(true, std::memory_order_release);
   gContexts.emplace(id, std::move(context));
}

void ContextDestroy(NQS_CONTEXT id)
{
   ContextRelease(ContextTake(id));
}

std::shared_ptr<Context> ContextTake(NQS_CONTEXT id)
{
   std::shared_ptr<Context> c;
   {
      std::lock_guard<std::mutex> hold(gContextLock);
      auto it = gContexts.find(id);
      if (it == gContexts.end()) {
         return nullptr;
      }
      c = std::move(it->second);
      gContexts.erase(it);
      c->listed.store(false, std::memory_order_release);
   }
   if (tLastContext == c) {
      tLastContext.reset();
   }
   return c;
}

const NQSRpcContextInterface kContextInterface = [] {
   NQSRpcContextInterface t{};
   t.GetId = GetId;
   t.GetCommand = GetCommand;
   t.SetCommand = SetCommand;
   t.AppendParam = AppendParam;
   t.GetParam = GetParam;
   t.SetOps = SetOps;
   return t;
}();

const NQSVariantInterface kVariantInterface = [] {
   NQSVariantInterface t{};
   t.VariantInit = VariantInit;
   t.VariantClear = VariantClear;
   t.VariantSetInt32 = VariantSetInt32;
   t.VariantSetUInt32 = VariantSetUInt32;
   t.VariantSetString = VariantSetString;
   return t;
}();

} // namespace standin

extern "C" NQS_CONTEXT NQSStandIn_ContextNew(uint32_t command)
{
   auto c = std::make_shared<standin::Context>();
   c->command = command;
   return standin::ContextAdopt(std::move(c));
}

extern "C" uint32_t NQSStandIn_ContextParamCount(NQS_CONTEXT context)
{
   return standin::WithContext(context, [](standin::Context &c) {
      return static_cast<uint32_t>(c.offsets.size());
   }, 0u);
}

extern "C" bool NQSStandIn_ContextAddRawParam(NQS_CONTEXT context, const NQS_RPC_VARIANT *v)
{
   return standin::AppendParam(context, v);
}

extern "C" bool NQSStandIn_ContextTakeInvokeBody(NQS_CONTEXT context, uint32_t objectId, char **body,
                                                 size_t *size)
{
   std::shared_ptr<standin::Context> c = standin::ContextTake(context);
   if (c == nullptr || body == nullptr || size == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> hold(c->lock);
   char head[nqswire::kInvokeHeadSize];
   c->InvokeHead(objectId, head);
   *size = sizeof head + c->ParamsSize();
   *body = static_cast<char *>(malloc(*size + 1));
   if (*body == nullptr) {
      return false;
   }
   memcpy(*body, head, sizeof head);
   memcpy(*body + sizeof head, c->Params(), c->ParamsSize());
   return true;
}
