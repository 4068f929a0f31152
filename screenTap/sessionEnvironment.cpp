/*
 * Prepares the process environment so that the session's libraries find the session's sockets but
 * no personal configuration. The substitute home folder is checked first, for ownership and then
 * for content, and the variables are set only if both hold. A refusal there leaves the environment
 * as it was, while a failure during the setting leaves the earlier variables changed.
 */
#include "screenTap/sessionEnvironment.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "screenTap/trustedFolder.h"

namespace {

/* Missing, or a folder with nothing in it: none of its files can be configuration. */
bool
HoldsNothing(const char *path, std::string *why)
{
   DIR *folder = opendir(path);
   if (folder == nullptr) {
      if (errno == ENOENT) {
         return true;
      }
      *why = std::string(path) + " cannot be read: " + strerror(errno);
      return false;
   }
   bool empty = true;
   for (;;) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // is cleared before each call.
      errno = 0;
      struct dirent *entry = readdir(folder);
      if (entry == nullptr) {
         if (errno != 0) {
            // A listing that broke off proves nothing about the remaining entries, so the folder
            // does not count as empty.
            empty = false;
            *why = std::string(path) + " cannot be read: " + strerror(errno);
         }
         break;
      }
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         empty = false;
         *why = std::string(path) + " holds " + entry->d_name;
         break;
      }
   }
   closedir(folder);
   return empty;
}

}  // namespace

bool
SessionEnvironment_Enter(const std::string &busAddress, const std::string &runtimeDir)
{
   std::string why;
   // Owner 0 leaves root as the sole accepted owner. The check also passes for a missing folder,
   // which HoldsNothing then accepts through ENOENT.
   if (!TrustedFolder_Check(SESSION_ENVIRONMENT_NO_HOME, 0, &why) || !HoldsNothing(SESSION_ENVIRONMENT_NO_HOME, &why)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: No home folder of root's alone for the session's libraries: %s\n",
               why.c_str());
      return false;
   }
   const std::pair<const char *, std::string> values[] = {
      {"DBUS_SESSION_BUS_ADDRESS", busAddress},
      {"XDG_RUNTIME_DIR", runtimeDir},
      {"HOME", SESSION_ENVIRONMENT_NO_HOME},
      {"XDG_CONFIG_HOME", SESSION_ENVIRONMENT_NO_HOME},
      {"XDG_DATA_HOME", SESSION_ENVIRONMENT_NO_HOME},
      {"XDG_CACHE_HOME", SESSION_ENVIRONMENT_NO_HOME},
      {"XDG_STATE_HOME", SESSION_ENVIRONMENT_NO_HOME},
      {"PULSE_CLIENTCONFIG", SESSION_ENVIRONMENT_PULSE_CONFIG},
   };
   for (const auto &[name, value] : values) {
      // The final 1 makes setenv replace a value inherited from the parent.
      if (setenv(name, value.c_str(), 1) != 0) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to set %s for the session's libraries\n", name);
         return false;
      }
   }
   return true;
}
