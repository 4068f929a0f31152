#include "link-dispatcher/toolRun/toolRunSweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/toolRunClock.h"

/* The children of pid by a scan of every process's parent: for kernels without the children lists. */
static std::set<pid_t>
ChildrenByScan(int view, pid_t pid)
{
   std::set<pid_t> children;
   DIR *proc = ProcView_Opendir(view, ".");
   if (proc == nullptr) {
      return children;
   }
   for (struct dirent *entry; (entry = readdir(proc)) != nullptr;) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
         continue;
      }
      if (ProcView_Parent(view, entry->d_name) == pid) {
         children.insert((pid_t)atol(entry->d_name));
      }
   }
   closedir(proc);
   return children;
}

std::set<pid_t>
ToolRunChildren(int view, pid_t pid)
{
   // An orphan goes to any live thread of its reaper: each thread has a list of its own.
   std::set<pid_t> children;
   const std::string folder = pid == 0 ? std::string("self/task") : std::to_string(pid) + "/task";
   DIR *tasks = ProcView_Opendir(view, folder);
   if (tasks == nullptr) {
      return ChildrenByScan(view, pid == 0 ? getpid() : pid);
   }
   for (struct dirent *task; (task = readdir(tasks)) != nullptr;) {
      if (task->d_name[0] == '.') {
         continue;
      }
      FILE *list = ProcView_Fopen(view, folder + "/" + task->d_name + "/children");
      if (list == nullptr) {
         closedir(tasks);
         return ChildrenByScan(view, pid == 0 ? getpid() : pid);
      }
      for (long child = 0; fscanf(list, "%ld", &child) == 1;) {
         children.insert((pid_t)child);
      }
      fclose(list);
   }
   closedir(tasks);
   return children;
}

static const char *const kNamespaceKinds[] = {"mnt", "net", "ipc"};

static bool
NamespaceOf(int view, const std::string &entry, const char *kind, struct stat &st)
{
   return fstatat(view, (entry + "/ns/" + kind).c_str(), &st, 0) == 0;
}

std::vector<ToolRunNamespace>
ToolRunOwnNamespaces(int view, pid_t pid)
{
   std::vector<ToolRunNamespace> namespaces;
   const std::string entry = pid == 0 ? std::string("self") : std::to_string(pid);
   for (const char *kind : kNamespaceKinds) {
      struct stat theirs, ours;
      if (!NamespaceOf(view, entry, kind, theirs) || !NamespaceOf(view, "self", kind, ours) ||
          (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)) {
         continue;
      }
      namespaces.push_back({kind, (unsigned long long)theirs.st_dev, (unsigned long long)theirs.st_ino});
   }
   return namespaces;
}

static bool
InNamespaces(int view, pid_t pid, const std::vector<ToolRunNamespace> &namespaces)
{
   const std::string entry = std::to_string(pid);
   for (const ToolRunNamespace &space : namespaces) {
      struct stat st;
      if (NamespaceOf(view, entry, space.kind.c_str(), st) && (unsigned long long)st.st_dev == space.device &&
          (unsigned long long)st.st_ino == space.inode) {
         return true;
      }
   }
   return false;
}

namespace {

/* One pass: what it stopped, to be killed at its end, and whether any of them was new. */
class SweepPass {
public:
   SweepPass(int view, std::map<pid_t, int> &swept) : view_(view), swept_(swept) {}

   /*
    * Takes a live process of the run, found through pidFd (which it keeps): a new one is stopped; one
    * signalled in an earlier pass is the same process while its own pidfd is live. Both are walked.
    */
   void Take(pid_t pid, int pidFd)
   {
      auto known = swept_.find(pid);
      if (known != swept_.end() && ProcessHandle_StillThere(known->second)) {
         close(pidFd);
         walk_.push_back({pid, known->second});
         return;
      }
      if (known != swept_.end()) {
         close(known->second);  // the pid of one that has ended, taken by another of the run
      }
      ProcessHandle_Signal(pidFd, SIGSTOP);
      swept_[pid] = pidFd;
      stopped_.push_back(pidFd);
      walk_.push_back({pid, pidFd});
   }

   /* Walks down from what was taken: a child is the run's while its parent, checked live after the read, is. */
   void Walk()
   {
      while (!walk_.empty()) {
         const std::pair<pid_t, int> parent = walk_.back();
         walk_.pop_back();
         for (pid_t child : ToolRunChildren(view_, parent.first)) {
            int pidFd = ProcessHandle_Open(child);
            if (pidFd < 0) {
               continue;
            }
            if (ProcView_Parent(view_, std::to_string(child)) != parent.first ||
                !ProcessHandle_StillThere(parent.second) || !ProcessHandle_StillThere(pidFd)) {
               close(pidFd);
               continue;
            }
            Take(child, pidFd);
         }
      }
   }

   /* Kills every one stopped in this pass; whether there was one. */
   bool KillStopped()
   {
      for (int pidFd : stopped_) {
         ProcessHandle_Signal(pidFd, SIGKILL);
      }
      return !stopped_.empty();
   }

private:
   int view_;
   std::map<pid_t, int> &swept_;
   std::vector<int> stopped_;
   std::vector<std::pair<pid_t, int>> walk_;
};

}  // namespace

void
SweepToolRunDescendants(int view, long long deadline, std::map<pid_t, int> &swept)
{
   for (bool foundNew = true; foundNew && ToolRunNowMs() < deadline;) {
      SweepPass pass(view, swept);
      for (pid_t child : ToolRunChildren(view, 0)) {
         // A child of this process is its own until collected, which no sweep does; an ended one needs nothing.
         int pidFd = ProcessHandle_Open(child);
         if (pidFd >= 0 && !ProcessHandle_StillThere(pidFd)) {
            close(pidFd);
         } else if (pidFd >= 0) {
            pass.Take(child, pidFd);
         }
      }
      pass.Walk();
      foundNew = pass.KillStopped();
   }
}

long
ToolRunSurvivors(std::map<pid_t, int> &swept, long long deadline)
{
   long alive = 0;
   for (const auto &known : swept) {
      alive += ProcessHandle_EndsBy(known.second, deadline) ? 0 : 1;
      close(known.second);
   }
   swept.clear();
   return alive;
}

bool
SweepToolRunLeftBehind(int view, pid_t helper, pid_t tool, int toolPidFd,
                       const std::vector<ToolRunNamespace> &namespaces, long long deadline,
                       std::map<pid_t, int> &swept)
{
   bool foundNew = true;
   while (foundNew && ToolRunNowMs() < deadline) {
      SweepPass pass(view, swept);
      const int toolCopy = toolPidFd >= 0 ? fcntl(toolPidFd, F_DUPFD_CLOEXEC, 0) : -1;
      if (toolCopy >= 0 && ProcessHandle_StillThere(toolCopy)) {
         pass.Take(tool, toolCopy);
      } else if (toolCopy >= 0) {
         close(toolCopy);
      }
      DIR *proc = namespaces.empty() ? nullptr : ProcView_Opendir(view, ".");
      for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
         if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
         }
         const pid_t pid = (pid_t)atol(entry->d_name);
         // The helper is this process's child, not yet collected: its pid is its own.
         int pidFd = pid == getpid() || pid == helper ? -1 : ProcessHandle_Open(pid);
         if (pidFd < 0) {
            continue;
         }
         // Read after the pidfd was opened and checked after: while the process lives, its pid is its own.
         if (!InNamespaces(view, pid, namespaces) || !ProcessHandle_StillThere(pidFd)) {
            close(pidFd);
            continue;
         }
         pass.Take(pid, pidFd);
      }
      if (proc != nullptr) {
         closedir(proc);
      }
      pass.Walk();
      foundNew = pass.KillStopped();
   }
   return !foundNew;
}
