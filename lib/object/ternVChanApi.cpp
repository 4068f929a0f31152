/*
 * Construction and Reset both go through Clear and so leave the same blank state, while Init and
 * InitEx each fill their own table on top of whatever is there. Neither touches the other's table,
 * so both stay filled until Reset.
 */
#include "object/ternVChanApi.h"

#include <string.h>

#include "object/objectLog.h"

// The destructor logs under this name too, so such a line can mean destruction as well as a Reset
// call.
static const char *const kResetFunction = "virtual void TernVChanAPI::Reset()";

TernVChanAPI::TernVChanAPI()
{
   Clear();
}

TernVChanAPI::~TernVChanAPI()
{
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf(kResetFunction, LOGGER_INFO, "sessionID(%d)", sessionId_);
   }
}

void
TernVChanAPI::Clear()
{
   sessionId_ = -1;
   reserved1_ = 0;
   reserved2_ = 0;
   reserved3_ = 0;
   extended_ = false;
   memset(&interface_, 0, sizeof interface_);
   memset(&interfaceEx_, 0, sizeof interfaceEx_);
   reserved4_ = 0;
}

int32_t
TernVChanAPI::UnusedQuery()
{
   return 0;
}

void
TernVChanAPI::UnusedNotify()
{
}

void
TernVChanAPI::Init(const TernVChanInterface *api)
{
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf("virtual void TernVChanAPI::Init(TernVChanInterface*)", LOGGER_INFO, "api(0x%p)", (const void *)api);
   }
   if (api != nullptr) {
      interface_ = *api;
   }
}

void
TernVChanAPI::InitEx(DWORD sessionId, const TernVChanInterfaceEx *api)
{
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf("virtual void TernVChanAPI::InitEx(DWORD, TernVChanInterfaceEx*)", LOGGER_INFO,
                "sessionID(%d)  api(0x%p)", (int)sessionId, (const void *)api);
   }
   // Set even when api is null, so the flag tells that InitEx ran, not that a table was stored.
   extended_ = true;
   if (api != nullptr) {
      interfaceEx_ = *api;
   }
   sessionId_ = (int32_t)sessionId;
}

void
TernVChanAPI::Reset()
{
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf(kResetFunction, LOGGER_INFO, "sessionID(%d)", sessionId_);
   }
   Clear();
}

void
TernVChanAPI::UnusedOpen()
{
}

void
TernVChanAPI::UnusedClose()
{
}
