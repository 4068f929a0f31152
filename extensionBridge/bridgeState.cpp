#include "extensionBridge/bridgeState.h"

#include <mutex>

std::string webPortPath;
std::string webPortPrivatePath;
std::atomic<uint32_t> currentFeature{0};
std::atomic<bool> browserTypeSeen{false};

namespace {

/* The port last taken from the port file, guarded by webPortNumberLock. */
std::mutex webPortNumberLock;
std::string webPortNumber;

}  // namespace

std::string
GetWebPortNumber()
{
   std::lock_guard<std::mutex> hold(webPortNumberLock);
   return webPortNumber;
}

void
SetWebPortNumber(const std::string &port)
{
   std::lock_guard<std::mutex> hold(webPortNumberLock);
   webPortNumber = port;
}
