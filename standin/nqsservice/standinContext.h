/*
 * RPC contexts of the stand-in: each is an id in one table under one mutex,
 * so every entry can be called from any thread and a stale id is refused.
 */
#ifndef QV_STANDIN_NQSSERVICE_STANDINCONTEXT_H
#define QV_STANDIN_NQSSERVICE_STANDINCONTEXT_H

#include <memory>

#include "html5mmr/common/nqsservice.h"
#include "nqsWire.h"

namespace standin {

struct Context {
   uint32_t id = 0;
   NQS_HANDLE object = 0;
   uint32_t command = 0;
   uint32_t opsFlag = 0;
   std::vector<nqswire::Param> params;
};

NQS_CONTEXT ContextCreate(NQS_HANDLE object);
/* Adds a context built elsewhere (a received command) and gives its id. */
NQS_CONTEXT ContextAdopt(std::unique_ptr<Context> context);
/* Puts a taken context back under its own id (a failed invoke). */
void ContextRestore(std::unique_ptr<Context> context);
void ContextDestroy(NQS_CONTEXT id);
/* Removes the context from the table and hands it over; null for a stale id. */
std::unique_ptr<Context> ContextTake(NQS_CONTEXT id);

/* The invoke that carries the context on the object; the parameters move
 * out of the context. */
nqswire::Invoke InvokeFromContext(Context &context, uint32_t objectId);

/* Copies between the variant form and the carried form. */
void ParamFromVariant(const NQS_RPC_VARIANT &v, nqswire::Param &p);
bool VariantFromParam(const nqswire::Param &p, NQS_RPC_VARIANT &v);

extern const NQSRpcContextInterface kContextInterface;
extern const NQSVariantInterface kVariantInterface;

} // namespace standin

#endif
