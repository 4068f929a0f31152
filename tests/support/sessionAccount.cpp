/*
 * Gives the calling process an extra account by binding extended copies of the account files over
 * the real ones in a mount namespace of its own. The constructor picks the uid and the home's
 * path; Enter makes the home and the mounts, and answers an empty string or what failed. RunAsUid
 * wraps a command so that it runs under a given uid.
 */
#include "support/sessionAccount.h"

#include <errno.h>
#include <pwd.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/privilegedTest.h"

namespace {

/* A uid with no account on this machine, of this process's own: copies of the suite run at once use others. */
uid_t
FreeUid()
{
   // Pid 1234567 gives 2100000 + 234567 = 2334567; a uid already taken moves up by one until one
   // is free.
   uid_t uid = 2100000 + (uid_t)getpid() % 500000;
   while (getpwuid(uid) != nullptr) {
      uid++;
   }
   return uid;
}

}  // namespace

SessionAccount::SessionAccount() : uid_(FreeUid()), name_("qvsession"), home_(scratch_.Join("home"))
{
}

std::string
SessionAccount::Enter()
{
   std::string why = WhyNoRoot();
   if (!why.empty()) {
      return why;
   }
   // Everyone reads the account files and reaches the home; only the account writes there.
   if (chmod(scratch_.Path().c_str(), 0755) != 0 || mkdir(home_.c_str(), 0755) != 0 ||
       chown(home_.c_str(), uid_, uid_) != 0) {
      return "the account's home could not be made: " + std::string(strerror(errno));
   }
   const std::string id = std::to_string(uid_);
   const std::pair<const char *, std::string> files[] = {
      {"/etc/passwd", name_ + ":x:" + id + ":" + id + ":session user:" + home_ + ":/bin/sh\n"},
      {"/etc/group", name_ + ":x:" + id + ":\n"},
   };
   std::vector<std::pair<std::string, const char *>> copies;
   for (const auto &[fixed, line] : files) {
      std::string copy = scratch_.WriteFile(std::string(strrchr(fixed, '/') + 1), ReadWholeFile(fixed) + line);
      chmod(copy.c_str(), 0644);
      copies.push_back({copy, fixed});
   }
   if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
   }
   // Without this, the binds below could spread through shared mounts to the namespace the process
   // came from.
   if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + strerror(errno);
   }
   for (const auto &[copy, fixed] : copies) {
      if (mount(copy.c_str(), fixed, nullptr, MS_BIND, nullptr) != 0) {
         return std::string("binding over ") + fixed + ": " + strerror(errno);
      }
   }
   return "";
}

std::vector<std::string>
RunAsUid(uid_t uid, std::vector<std::string> argv)
{
   const std::string id = std::to_string(uid);
   // For uid 2334567, {"id"} becomes setpriv --reuid=2334567 --regid=2334567 --clear-groups id.
   argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
   return argv;
}
