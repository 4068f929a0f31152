#include "link-dispatcher/rootModes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "link-dispatcher/modes.h"
#include "link-dispatcher/redirect/urlConfig.h"
#include "log/unitLog.h"

/*
 * Root modes write system files and folders that users and their browsers
 * must read: a restrictive umask of the caller (077 on hardened hosts)
 * would make them silently useless, so every root mode starts from 022.
 */
static bool
RunsAsRoot()
{
   if (getuid() != 0) {
      return false;
   }
   umask(022);
   return true;
}

/* Install and setup differ only in their name and their flow. */
static bool
RunInstallingMode(const char *name, const std::function<bool()> &flow)
{
   if (!RunsAsRoot()) {
      UnitLog_Error("%s: ERROR - Root privileges required for installation\n", name);
      return false;
   }
   if (!IsURLRedirectionEnabled()) {
      UnitLog_Error("%s: ERROR - URL redirection disabled in configuration\n", name);
      return false;
   }
   UnitLog_Info("%s: Installing URL redirection handler\n", name);
   if (!flow()) {
      UnitLog_Error("%s: ERROR - Handler installation failed\n", name);
      return false;
   }
   UnitLog_Info("%s: Installation completed successfully\n", name);
   return true;
}

bool
HandleInstallMode()
{
   return RunInstallingMode("HandleInstallMode", [] { return SetupDesktopEntryAndRegisterHandler(); });
}

bool
SetupForLoggedInUserForApplicationFlow(const std::string &userName)
{
   return RunInstallingMode("SetupForLoggedInUserForApplicationFlow",
                            [&] { return SetupDesktopEntryAndRegisterHandlerForLoggedInUser(userName); });
}

bool
HandleUninstallMode()
{
   static const char kName[] = "HandleUninstallMode";
   if (!RunsAsRoot()) {
      UnitLog_Error("%s: ERROR - Root privileges required for uninstallation\n", kName);
      return false;
   }
   UnitLog_Info("%s: Uninstalling URL redirection handler\n", kName);
   CleanupURLRedirectionFiles();
   UnitLog_Info("%s: Uninstallation completed\n", kName);
   return true;
}
