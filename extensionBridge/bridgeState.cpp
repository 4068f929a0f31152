#include "extensionBridge/bridgeState.h"

#include <mutex>

std::string webPortPath;
std::atomic<uint32_t> currentFeature{0};
std::atomic<bool> browserTypeSeen{false};

namespace {

std::mutex &
PortLock()
{
   static std::mutex lock;
   return lock;
}

std::string &
PortNumber()
{
   static std::string port;
   return port;
}

}  // namespace

std::string
GetWebPortNumber()
{
   std::lock_guard<std::mutex> hold(PortLock());
   return PortNumber();
}

void
SetWebPortNumber(const std::string &port)
{
   std::lock_guard<std::mutex> hold(PortLock());
   PortNumber() = port;
}
