#include "standinContext.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "standinKnobs.h"

namespace standin {

namespace {

std::mutex gContextLock;
std::unordered_map<uint32_t, std::unique_ptr<Context>> gContexts;
uint32_t gNextContextId = 1;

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

template <typename Fn>
auto WithContext(NQS_CONTEXT id, Fn fn, decltype(fn(std::declval<Context &>())) fallback)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   auto it = gContexts.find(id);
   return it == gContexts.end() ? fallback : fn(*it->second);
}

uint32_t GetId(NQS_CONTEXT id)
{
   Trace("GetId");
   return WithContext(id, [](Context &c) { return c.id; }, 0u);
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
   // The copy is made outside the lock: a blob may be a megabyte.
   nqswire::Param p;
   ParamFromVariant(*v, p);
   return WithContext(id, [&p](Context &c) { c.params.push_back(std::move(p)); return true; },
                      false);
}

bool GetParam(NQS_CONTEXT id, uint32_t index, NQS_RPC_VARIANT *v)
{
   if (v == nullptr) {
      return false;
   }
   nqswire::Param p;
   bool found = WithContext(id, [index, &p](Context &c) {
      if (index >= c.params.size()) {
         return false;
      }
      p = c.params[index];
      return true;
   }, false);
   return found && VariantFromParam(p, *v);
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

nqswire::Invoke InvokeFromContext(Context &context, uint32_t objectId)
{
   nqswire::Invoke inv;
   inv.objectId = objectId;
   inv.contextId = context.id;
   inv.command = context.command;
   inv.opsFlag = context.opsFlag;
   inv.params = std::move(context.params);
   return inv;
}

void ParamFromVariant(const NQS_RPC_VARIANT &v, nqswire::Param &p)
{
   p.vt = v.vt;
   p.number = 0;
   p.bytes.clear();
   p.isNull = false;
   if (v.vt == NQS_VT_LPSTR) {
      p.isNull = v.v.str == nullptr;
      if (!p.isNull) {
         p.bytes = v.v.str;
      }
   } else if (v.vt == NQS_VT_BLOB) {
      p.isNull = v.blobData == nullptr;
      if (p.isNull) {
         p.number = v.v.blob.count;
      } else {
         p.bytes.assign(reinterpret_cast<const char *>(v.blobData), v.v.blob.count);
      }
   } else {
      p.number = v.v.u32;
   }
}

bool VariantFromParam(const nqswire::Param &p, NQS_RPC_VARIANT &v)
{
   memset(&v, 0, sizeof v);
   v.vt = p.vt;
   if (p.vt == NQS_VT_LPSTR) {
      if (!p.isNull) {
         v.v.str = static_cast<char *>(malloc(p.bytes.size() + 1));
         if (v.v.str == nullptr) {
            v.vt = 0;
            return false;
         }
         memcpy(v.v.str, p.bytes.c_str(), p.bytes.size() + 1);
      }
   } else if (p.vt == NQS_VT_BLOB) {
      if (p.isNull) {
         v.v.blob.count = p.number;
      } else {
         v.v.blob.count = static_cast<uint32_t>(p.bytes.size());
         v.blobData = static_cast<uint8_t *>(malloc(p.bytes.size() + 1));
         if (v.blobData == nullptr) {
            v.vt = 0;
            return false;
         }
         memcpy(v.blobData, p.bytes.data(), p.bytes.size());
      }
   } else {
      v.v.u32 = p.number;
   }
   return true;
}

NQS_CONTEXT ContextCreate(NQS_HANDLE object)
{
   auto c = std::make_unique<Context>();
   c->object = object;
   return ContextAdopt(std::move(c));
}

NQS_CONTEXT ContextAdopt(std::unique_ptr<Context> context)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   uint32_t id = NewIdLocked();
   context->id = id;
   gContexts.emplace(id, std::move(context));
   return id;
}

void ContextRestore(std::unique_ptr<Context> context)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   uint32_t id = context->id;
   gContexts.emplace(id, std::move(context));
}

void ContextDestroy(NQS_CONTEXT id)
{
   std::unique_ptr<Context> gone = ContextTake(id);
}

std::unique_ptr<Context> ContextTake(NQS_CONTEXT id)
{
   std::lock_guard<std::mutex> hold(gContextLock);
   auto it = gContexts.find(id);
   if (it == gContexts.end()) {
      return nullptr;
   }
   std::unique_ptr<Context> c = std::move(it->second);
   gContexts.erase(it);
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
   auto c = std::make_unique<standin::Context>();
   c->command = command;
   return standin::ContextAdopt(std::move(c));
}

extern "C" uint32_t NQSStandIn_ContextParamCount(NQS_CONTEXT context)
{
   return standin::WithContext(context, [](standin::Context &c) {
      return static_cast<uint32_t>(c.params.size());
   }, 0u);
}

extern "C" bool NQSStandIn_ContextAddRawParam(NQS_CONTEXT context, const NQS_RPC_VARIANT *v)
{
   return standin::AppendParam(context, v);
}

extern "C" bool NQSStandIn_ContextTakeInvokeBody(NQS_CONTEXT context, uint32_t objectId, char **body,
                                                 size_t *size)
{
   std::unique_ptr<standin::Context> c = standin::ContextTake(context);
   if (c == nullptr || body == nullptr || size == nullptr) {
      return false;
   }
   std::string encoded = nqswire::EncodeInvoke(standin::InvokeFromContext(*c, objectId));
   *body = static_cast<char *>(malloc(encoded.size() + 1));
   if (*body == nullptr) {
      return false;
   }
   memcpy(*body, encoded.data(), encoded.size());
   *size = encoded.size();
   return true;
}
