/*
 * Guards calls through a table of function pointers: each operation takes its entry from the
 * holder's own copy and gives it to one template, which either calls it or logs the name and
 * returns the operation's fallback.
 */
#include "html5mmr/common/channelThunk.h"

namespace util {

namespace {

// Result is deduced from fallback alone, so the fallback's type decides what the entry's value
// converts to.
template <typename Result, typename Entry>
Result CallOrFallback(Entry entry, const char *name, Result fallback)
{
   if (entry == nullptr) {
      ChannelLog_NotInitialized(name);
      return fallback;
   }
   return entry();
}

} // namespace

bool ChannelInterface::Connect()
{
   return CallOrFallback(Entries().Connect, "Connect", false);
}

bool ChannelInterface::Disconnect()
{
   return CallOrFallback(Entries().Disconnect, "Disconnect", false);
}

int32_t ChannelInterface::GetConnectionState()
{
   return CallOrFallback(Entries().GetConnectionState, "GetConnectionState", -1);
}

int32_t ChannelInterface::GetChannelState()
{
   return CallOrFallback(Entries().GetChannelState, "GetChannelState", -1);
}

int32_t ChannelInterface::GetTransport()
{
   return CallOrFallback(Entries().GetTransport, "GetTransport", -1);
}

} // namespace util
