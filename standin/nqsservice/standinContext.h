/*
 * RPC contexts of the stand-in: each is an id in one table, so every entry
 * can be called from any thread and a stale id is refused.
 *
 * A context keeps its parameters in the form the invoke frame carries them,
 * so a parameter's bytes are copied once, when it is appended, and the
 * invoke sends them from where they lie. A received context keeps the
 * frame's body the same way.
 */
#ifndef QV_STANDIN_NQSSERVICE_STANDINCONTEXT_H
#define QV_STANDIN_NQSSERVICE_STANDINCONTEXT_H

#include <atomic>
#include <memory>
#include <mutex>

#include "html5mmr/common/nqsservice.h"
#include "nqsWire.h"

namespace standin {

struct Context {
   std::mutex lock;   // the context's own fields; the table's lock is not held for them
   /* Whether the table holds it. A thread may still hold a context that was
    * taken, so every entry checks this under the context's lock. */
   std::atomic<bool> listed{false};
   /* Set before the table holds it and reset when it is handed on; atomic
    * because a thread checks the one it used last without its lock. */
   std::atomic<uint32_t> id{0};
   NQS_HANDLE object = 0;
   uint32_t command = 0;
   uint32_t opsFlag = 0;
   /* The parameters as an invoke body carries them, from paramsBegin on;
    * offsets says where each one starts. */
   std::string wire;
   size_t paramsBegin = 0;
   std::vector<size_t> offsets;

   const char *Params() const { return wire.data() + paramsBegin; }
   size_t ParamsSize() const { return wire.size() - paramsBegin; }
   /* Writes the head of the invoke body that carries the context on the object. */
   void InvokeHead(uint32_t objectId, char (&head)[nqswire::kInvokeHeadSize]) const;
};

NQS_CONTEXT ContextCreate(NQS_HANDLE object);
/* Adds a context built elsewhere (a received command) and gives its id. */
NQS_CONTEXT ContextAdopt(std::shared_ptr<Context> context);
/* Puts a taken context back under its own id (a failed invoke). */
void ContextRestore(std::shared_ptr<Context> context);
void ContextDestroy(NQS_CONTEXT id);
/* Ends a context taken from the table: it may serve as the next one made, or,
 * still held elsewhere, gives up its buffers at once. */
void ContextRelease(std::shared_ptr<Context> context);
/* Removes the context from the table and hands it over; null for a stale id. */
std::shared_ptr<Context> ContextTake(NQS_CONTEXT id);

/* A context holding the parameters of a received invoke body, which it
 * keeps; false, and objectId untouched, when the body is malformed. */
bool ContextFromInvokeBody(std::string body, Context &context, uint32_t &objectId);

extern const NQSRpcContextInterface kContextInterface;
extern const NQSVariantInterface kVariantInterface;

} // namespace standin

#endif
