#include "link-dispatcher/toolTracers.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "link-dispatcher/procView.h"

struct ProcessStatus {
   char state = 0;
   long tracer = 0;
   long uids[4] = {-1, -1, -1, -1};  // real, effective, saved, file system
};

static bool
ReadStatus(int view, pid_t pid, ProcessStatus &status)
{
   FILE *in = ProcView_Fopen(view, std::to_string(pid) + "/status");
   if (in == nullptr) {
      return false;
   }
   bool any = false;
   for (char text[256]; fgets(text, sizeof text, in) != nullptr;) {
      std::istringstream fields(text);
      std::string key;
      fields >> key;
      any = true;
      if (key == "State:") {
         fields >> status.state;
      } else if (key == "TracerPid:") {
         fields >> status.tracer;
      } else if (key == "Uid:") {
         fields >> status.uids[0] >> status.uids[1] >> status.uids[2] >> status.uids[3];
      }
   }
   fclose(in);
   return any;
}

/* Whether the process behind the pidfd has not ended: its pid still names it. */
static bool
StillThere(int pidFd)
{
   struct pollfd item = {pidFd, POLLIN, 0};
   return poll(&item, 1, 0) == 0;
}

/* Sends SIGKILL to tracer where it runs as account in every id: true once sent. */
static bool
EndTracer(int view, pid_t tracer, uid_t account, long &tracerUid)
{
   int pidFd = (int)syscall(SYS_pidfd_open, tracer, 0);
   if (pidFd < 0) {
      return false;
   }
   ProcessStatus status;
   // Read after the pidfd was opened and checked after: while the process lives, its pid is its own.
   bool read = ReadStatus(view, tracer, status) && StillThere(pidFd);
   tracerUid = read ? status.uids[0] : -1;
   bool account4 = read && account != 0;
   for (long uid : status.uids) {
      account4 = account4 && uid == (long)account;
   }
   bool sent = account4 && syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0;
   close(pidFd);
   return sent;
}

int
EndTracersOfRun(int view, pid_t helper, uid_t account, std::vector<RunHold> &holds)
{
   holds.clear();
   const std::string tasks = std::to_string(helper) + "/task";
   DIR *folder = ProcView_Opendir(view, tasks);
   if (folder == nullptr) {
      return errno;
   }
   for (struct dirent *task; (task = readdir(folder)) != nullptr;) {
      if (task->d_name[0] == '.') {
         continue;
      }
      FILE *list = ProcView_Fopen(view, tasks + "/" + task->d_name + "/children");
      for (long pid; list != nullptr && fscanf(list, "%ld", &pid) == 1;) {
         ProcessStatus status;
         // An ended child without a tracer is the helper's to collect, and it will.
         if (!ReadStatus(view, (pid_t)pid, status) || status.state != 'Z' || status.tracer == 0) {
            continue;
         }
         RunHold hold;
         hold.held = (pid_t)pid;
         hold.tracer = (pid_t)status.tracer;
         hold.ended = EndTracer(view, hold.tracer, account, hold.tracerUid);
         holds.push_back(hold);
      }
      if (list != nullptr) {
         fclose(list);
      }
   }
   closedir(folder);
   return 0;
}
