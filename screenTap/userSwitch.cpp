/*
 * Looks up accounts by uid and moves the process permanently to one of them. The switch takes the
 * account's name and group from the lookup, then sets supplementary groups, group and user in that
 * order, and finally reads the ids back. There is no rollback, so a failure midway leaves the
 * earlier steps in force.
 */
#include "screenTap/userSwitch.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "log/log.h"

bool
UserSwitch_LookUpAccount(uid_t uid, std::string *name, gid_t *gid, std::string *home)
{
   long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
   // sysconf may give -1 when there is no fixed limit; the size is only a starting guess.
   std::vector<char> buffer(hint > 0 ? (size_t)hint : 16384);
   struct passwd entry;
   struct passwd *found = nullptr;
   int error;
   // ERANGE means the record did not fit, so the buffer doubles and the lookup is repeated.
   while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
      buffer.resize(buffer.size() * 2);
   }
   // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves found null.
   if (error != 0 || found == nullptr) {
      return false;
   }
   // The fields of entry point into buffer, so they are copied out before it goes away.
   if (name != nullptr) {
      *name = entry.pw_name;
   }
   if (gid != nullptr) {
      *gid = entry.pw_gid;
   }
   if (home != nullptr) {
      *home = entry.pw_dir != nullptr ? entry.pw_dir : "";
   }
   return true;
}

bool
UserSwitch_To(uid_t uid)
{
   std::string name;
   gid_t gid;
   if (!UserSwitch_LookUpAccount(uid, &name, &gid, nullptr)) {
      Log_Warning("ScreenTapRemote: No account for UID %u\n", (unsigned)uid);
      return false;
   }
   // Groups before the uid: once the uid is dropped, the rights to change them are gone.
   if (initgroups(name.c_str(), gid) != 0) {
      Log_Warning("ScreenTapRemote: Failed to set the groups of %s: %s\n", name.c_str(), strerror(errno));
      return false;
   }
   if (setresgid(gid, gid, gid) != 0) {
      Log_Warning("ScreenTapRemote: Failed to set GID %u: %s\n", (unsigned)gid, strerror(errno));
      return false;
   }
   // Setting the saved uid as well leaves no old id to switch back to.
   if (setresuid(uid, uid, uid) != 0) {
      Log_Warning("ScreenTapRemote: Failed to set UID %u: %s\n", (unsigned)uid, strerror(errno));
      return false;
   }
   uid_t realUid, effectiveUid, savedUid;
   gid_t realGid, effectiveGid, savedGid;
   if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 || getresgid(&realGid, &effectiveGid, &savedGid) != 0 ||
       realUid != uid || effectiveUid != uid || savedUid != uid || realGid != gid || effectiveGid != gid ||
       savedGid != gid) {
      Log_Warning("ScreenTapRemote: The switch to UID %u did not hold\n", (unsigned)uid);
      return false;
   }
   return true;
}

bool
UserSwitch_RealUserName(std::string *name)
{
   return UserSwitch_LookUpAccount(getuid(), name, nullptr, nullptr);
}
