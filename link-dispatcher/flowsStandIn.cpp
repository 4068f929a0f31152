/*
 * Stands in for the install, setup and uninstall flows until they are
 * built: each logs that it is not available, and the two that report a
 * result report failure.
 */
#include "link-dispatcher/modes.h"
#include "link-dispatcher/unitLog.h"

static const char kNotAvailable[] = "%s: ERROR - not available in this build\n";

bool
SetupDesktopEntryAndRegisterHandler()
{
   UnitLog_Error(kNotAvailable, "SetupDesktopEntryAndRegisterHandler");
   return false;
}

bool
SetupDesktopEntryAndRegisterHandlerForLoggedInUser(const std::string &)
{
   UnitLog_Error(kNotAvailable, "SetupDesktopEntryAndRegisterHandlerForLoggedInUser");
   return false;
}

void
CleanupURLRedirectionFiles()
{
   UnitLog_Error(kNotAvailable, "CleanupURLRedirectionFiles");
}
