/*
 * Stands in for the redirect decision until it is built: the mode is
 * recognised, and every URL is refused with an error line.
 */
#include "link-dispatcher/modes.h"
#include "link-dispatcher/unitLog.h"

bool
HandleRedirectMode(const char *url)
{
   UnitLog_Error("%s: ERROR - URL redirection is not available in this build; '%s' not handled\n",
                 "HandleRedirectMode", url != nullptr ? url : "");
   return false;
}
