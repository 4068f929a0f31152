/*
 * Asks the protocol service library's query function for its function tables and keeps them in one
 * static record that the getters point into. BindServiceInterfaces has to run before the tables
 * hold anything: a getter called earlier still returns a non-null pointer, but to a zeroed table,
 * so it is the entry that needs testing. Refusals of the four required tables are collected as
 * text, while refusals of the Y, X and Z tables are not recorded.
 */
#include "html5mmr/common/serviceInterfaces.h"

#include <cstring>
#include <string>

namespace {

struct BoundInterfaces {
   bool bound;
   uint64_t infoValue;
   NQSQueryInterfaceFn query;
   NQSVariantInterface variant;
   NQSChannelInterface channel;
   NQSChannelObjectInterface channelObject;
   NQSRpcContextInterface rpcContext;
   NQSServiceInterfaceZ serviceZ;
   NQSServiceInterfaceY serviceY;
   NQSServiceInterfaceX serviceX;
};

// Static storage starts zeroed, so before binding bound is false and the table entries are null.
BoundInterfaces gBound;
std::string gMissing;

NQS_IID MakeIid(uint16_t id)
{
   return NQS_IID{0xA500A600u, id, 0x81E2, {0x88, 0xC1, 0x29, 0xA7, 0xD3, 0xA9, 0x3A, 0x62}};
}

bool Query(uint16_t id, void *table)
{
   NQS_IID iid = MakeIid(id);
   return gBound.query(&iid, table);
}

void QueryRequired(uint16_t id, void *table)
{
   if (!Query(id, table)) {
      // Eight bytes are enough: an optional space, four hex digits and the terminator take six.
      char text[8];
      snprintf(text, sizeof text, "%s%04X", gMissing.empty() ? "" : " ", id);
      gMissing += text;
   }
}

} // namespace

void BindServiceInterfaces(uint32_t infoValue, NQSQueryInterfaceFn query)
{
   // Stored before the test below because Query calls through gBound.query.
   gBound.infoValue = infoValue;
   gBound.query = query;
   if (query == nullptr || gBound.bound) {
      return;
   }
   gMissing.clear();
   QueryRequired(NQS_IID_CHANNEL, &gBound.channel);
   QueryRequired(NQS_IID_VARIANT, &gBound.variant);
   QueryRequired(NQS_IID_CHANNEL_OBJECT, &gBound.channelObject);
   QueryRequired(NQS_IID_RPC_CONTEXT, &gBound.rpcContext);
   // The second id is tried only when the first is refused, and it fills the same table; Z below
   // has two such fallbacks.
   if (!Query(NQS_IID_SERVICE_Y, &gBound.serviceY)) {
      Query(NQS_IID_SERVICE_Y_OLD, &gBound.serviceY);
   }
   Query(NQS_IID_SERVICE_X, &gBound.serviceX);
   if (!Query(NQS_IID_SERVICE_Z, &gBound.serviceZ) &&
       !Query(NQS_IID_SERVICE_Z_OLD, &gBound.serviceZ)) {
      Query(NQS_IID_SERVICE_Z_OLDEST, &gBound.serviceZ);
   }
   // Set even when required tables were refused, so a caller must look at
   // MissingRequiredInterfaces as well.
   gBound.bound = true;
}

bool ServiceInterfacesBound(void) { return gBound.bound; }
const char *MissingRequiredInterfaces(void) { return gMissing.c_str(); }

NQSVariantInterface *GetRpcVariantInterface(void) { return &gBound.variant; }
NQSChannelInterface *GetChannelInterfaceTable(void) { return &gBound.channel; }
NQSChannelObjectInterface *GetChannelObjectInterfaceTable(void) { return &gBound.channelObject; }
NQSRpcContextInterface *GetRpcContextInterface(void) { return &gBound.rpcContext; }
NQSServiceInterfaceY *GetServiceInterfaceY(void) { return &gBound.serviceY; }
NQSServiceInterfaceX *GetServiceInterfaceX(void) { return &gBound.serviceX; }
NQSServiceInterfaceZ *GetServiceInterfaceZ(void) { return &gBound.serviceZ; }

void ServiceInterfacesResetForTest(void)
{
   memset(&gBound, 0, sizeof gBound);
   gMissing.clear();
}
