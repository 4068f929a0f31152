#include "link-dispatcher/toolRun/toolRunGroupHome.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/groupFiles.h"
#include "link-dispatcher/toolRun/groupFolder.h"
#include "link-dispatcher/toolRun/toolRunBudgets.h"

/* The controllers that the runs' groups are bounded by. */
static const char *const kControllers[] = {"pids", "memory"};

std::string
ToolRunGroupHome_AccountName(uid_t account)
{
   return "uid" + std::to_string((unsigned long)account);
}

/* The folder name in parent, made root's alone where missing; -1 with error where it is not root's alone. */
static int
OwnFolder(int parent, const std::string &name, unsigned long magic, int &error)
{
   if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return -1;
   }
   return GroupFolder_OpenAt(parent, name, magic, 077, error);
}

/* Writes limit to the file where the group has one and it is unlimited; false where the write failed. */
static bool
LimitWhereNone(int fd, const char *name, long long limit)
{
   long long now = 0;
   if (!GroupFiles_Has(fd, name) || GroupFiles_Limit(fd, name, now)) {
      return true;
   }
   return GroupFiles_Write(fd, name, std::to_string(limit)) == 0;
}

/*
 * The sums' limits of one of our groups, swap within them (memory 0: none of
 * memory); what could not be written is named in missing.
 */
static void
LimitSums(int fd, bool v2, long pids, long long memory, std::string &missing)
{
   const struct {
      const char *file;
      long long limit;
   } limits[] = {
      {"pids.max", pids},
      {v2 ? "memory.max" : "memory.limit_in_bytes", memory},
      // v1 bounds memory and swap together, no lower than memory alone; v2 bounds swap by itself.
      {v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes", v2 ? 0 : memory},
   };
   for (const auto &limit : limits) {
      if (limit.limit == 0 && memory == 0) {
         continue;
      }
      if (!LimitWhereNone(fd, limit.file, limit.limit)) {
         missing += std::string(missing.empty() ? "" : ", ") + limit.file;
      }
   }
}

ToolRunGroupHome
ToolRunGroupHome_Open(const std::string &mountPoint, unsigned long magic, bool v2, uid_t account)
{
   ToolRunGroupHome home;
   int error = 0;
   const int top = GroupFolder_OpenAt(AT_FDCWD, mountPoint, magic, 022, error);
   if (top < 0) {
      home.why = error == EPERM ? "the top of its control-group hierarchy is not root's alone"
                                : std::string("the top of its control-group hierarchy cannot be opened (") +
                                     strerror(error) + ")";
      return home;
   }
   if (v2) {
      // Only the hierarchy's root (it has no cgroup.type) may hand a controller on while it holds processes.
      const bool root = faccessat(top, "cgroup.type", F_OK, 0) != 0;
      for (const char *controller : kControllers) {
         const bool pids = controller == kControllers[0];
         std::string &why = pids ? home.noPids : home.noMemory;
         if (!GroupFiles_HasWord(GroupFiles_Read(top, "cgroup.controllers"), controller)) {
            why = std::string("the top of its control-group hierarchy has no ") + controller + " controller";
         } else if (!GroupFiles_HasWord(GroupFiles_Read(top, "cgroup.subtree_control"), controller) &&
                    (!root || GroupFiles_HandOn(top, controller) != 0)) {
            why = std::string("the top of its control-group hierarchy") + (root ? "" : ", no hierarchy's root,") +
                  " does not hand its " + controller + " controller on";
         }
         (pids ? home.pids : home.memory) = why.empty();
      }
   }
   const int runs = OwnFolder(top, TOOL_RUN_GROUP_HOME, magic, error);
   close(top);
   const int own = runs < 0 ? -1 : OwnFolder(runs, ToolRunGroupHome_AccountName(account), magic, error);
   if (own < 0) {
      home.why = std::string("cannot make link-dispatcher's own group at the top of its control-group hierarchy (") +
                 strerror(error) + ")";
      home.pids = home.memory = false;
      if (runs >= 0) {
         close(runs);
      }
      return home;
   }
   std::string missing;
   for (int fd : {runs, own}) {
      for (const char *controller : kControllers) {
         const bool pids = controller == kControllers[0];
         bool &reaches = pids ? home.pids : home.memory;
         const int error = reaches ? GroupFiles_HandOn(fd, controller) : 0;
         if (error != 0) {
            reaches = false;
            (pids ? home.noPids : home.noMemory) = std::string("link-dispatcher's own group does not hand its ") +
                                                   controller + " controller on (" + strerror(error) + ")";
         }
      }
   }
   LimitSums(runs, v2, TOOL_RUN_ALL_PIDS_MAX, 0, missing);
   LimitSums(own, v2, TOOL_RUN_ACCOUNT_PIDS_MAX, TOOL_RUN_ACCOUNT_MEMORY_MAX, missing);
   close(runs);
   if (!missing.empty()) {
      home.why = "link-dispatcher's own groups could not be bounded (" + missing + ")";
   }
   home.fd = own;
   home.folder = mountPoint + "/" TOOL_RUN_GROUP_HOME "/" + ToolRunGroupHome_AccountName(account);
   return home;
}
