#include "link-dispatcher/toolRun/toolTracers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/toolRunSweep.h"

int
ToolRunTraceRefusal(bool &noneCanTrace)
{
   noneCanTrace = false;
   char scope = 0;
   const int yama = open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC);
   if (yama >= 0) {
      noneCanTrace = read(yama, &scope, 1) == 1 && scope == '3';
      close(yama);
   }
   if (noneCanTrace) {
      return EPERM;
   }
   struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
   struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
   if (syscall(SYS_capget, &header, data) != 0) {
      return errno;
   }
   return (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0 ? 0 : EPERM;
}

/*
 * The calls of one system call table that make a task its tracer would not
 * follow: clone's number, and those answered ENOSYS whatever their
 * arguments (clone3, io_uring_setup, io_uring_enter, io_uring_register).
 */
struct CallTable {
   unsigned arch;
   unsigned clone;
   unsigned absent[4];
   unsigned numberMask;  // bits of the number that only choose the table (x32's)
};

#if defined(__x86_64__)
static const CallTable kCallTables[] = {
   {AUDIT_ARCH_X86_64, SYS_clone, {SYS_clone3, SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register},
    0x40000000u},
   // The 32-bit calls, which a process of the 64-bit machine may make too.
   {AUDIT_ARCH_I386, 120, {435, 425, 426, 427}, 0},
};
#elif defined(__aarch64__)
static const CallTable kCallTables[] = {
   {AUDIT_ARCH_AARCH64, SYS_clone, {SYS_clone3, SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register}, 0},
   {AUDIT_ARCH_ARM, 120, {435, 425, 426, 427}, 0},
};
#endif

int
KeepToolRunTraced()
{
#if defined(__x86_64__) || defined(__aarch64__)
   const sock_filter absent = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
   const sock_filter refused = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
   const sock_filter allowed = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
   const unsigned flagsWord =
      (unsigned)offsetof(struct seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
   std::vector<sock_filter> program = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch))};
   for (const CallTable &table : kCallTables) {
      std::vector<sock_filter> block = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
      if (table.numberMask != 0) {
         block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~table.numberMask));
      }
      for (unsigned call : table.absent) {
         block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
         block.push_back(absent);
      }
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table.clone, 0, 3));
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsWord));
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_UNTRACED, 0, 1));
      block.push_back(refused);
      block.push_back(allowed);
      // Another table's calls jump past this block, with the architecture still loaded.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table.arch, 0, (unsigned char)block.size()));
      program.insert(program.end(), block.begin(), block.end());
   }
   // No other table can reach this kernel from this machine's programs: what cannot be read is refused.
   program.push_back(absent);
   struct sock_fprog fprog = {(unsigned short)program.size(), program.data()};
   return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0 ? 0 : errno;
#else
   return ENOTSUP;
#endif
}

int
SeizeToolRun(pid_t child)
{
   const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
   return ptrace(PTRACE_SEIZE, child, nullptr, (void *)options) == 0 ? 0 : errno;
}

bool
ToolRunHeldByAnother(const ProcViewStatus &status, pid_t helper)
{
   if (status.tracer == (long)helper) {
      return false;
   }
   return status.state == 't' || (status.state == 'Z' && status.threads <= 1);
}

static bool
IsStopSignal(int signal)
{
   return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

void
ResumeToolRunTracee(pid_t tid, int status)
{
   const int event = (int)((unsigned)status >> 16);
   const int signal = WSTOPSIG(status);
   if (event == PTRACE_EVENT_STOP) {
      // A group-stop stays one until a SIGCONT, as it would untraced; the first stop of a new tracee, and the
      // one at a group-stop's end, go on.
      if (IsStopSignal(signal) && ptrace(PTRACE_LISTEN, tid, nullptr, nullptr) == 0) {
         return;
      }
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      return;
   }
   // An event's stop (fork, vfork, clone) goes on; a signal's stop goes on with the signal delivered.
   ptrace(PTRACE_CONT, tid, nullptr, (void *)(long)(event == 0 ? signal : 0));
}

/*
 * Ends the tracer whose thread tracerTid traces held (named by heldFd), where every thread of its
 * process runs as account in every uid. The ids are read through the process's pidfd: opened
 * first, checked live after.
 */
static void
EndTracer(int view, pid_t held, int heldFd, pid_t tracerTid, uid_t account, RunHold &hold)
{
   ProcViewStatus thread;
   hold.tracer = tracerTid;
   if (!ProcView_ReadStatus(view, std::to_string(tracerTid), thread) || thread.group <= 0) {
      return;
   }
   const pid_t group = (pid_t)thread.group;
   const int pidFd = ProcessHandle_Open(group);
   if (pidFd < 0) {
      return;
   }
   const std::string tasks = std::to_string(group) + "/task";
   ProcViewStatus again;
   // Still the same tracer, a thread of the process of the pidfd, which lives.
   bool same = ProcView_ReadStatus(view, std::to_string(held), again) && again.tracer == (long)tracerTid &&
               ProcessHandle_StillNamed(heldFd) &&
               faccessat(view, (tasks + "/" + std::to_string(tracerTid)).c_str(), F_OK, 0) == 0 &&
               ProcessHandle_StillThere(pidFd);
   hold.tracer = same ? group : tracerTid;
   bool account4 = same && account != 0;
   DIR *folder = same ? ProcView_Opendir(view, tasks) : nullptr;
   bool anyThread = false;
   for (struct dirent *task; folder != nullptr && (task = readdir(folder)) != nullptr;) {
      if (task->d_name[0] == '.') {
         continue;
      }
      ProcViewStatus status;
      if (!ProcView_ReadStatus(view, tasks + "/" + task->d_name, status)) {
         account4 = false;
         continue;
      }
      anyThread = true;
      if (atol(task->d_name) == (long)tracerTid) {
         hold.tracerUid = status.uids[0];
      }
      for (long uid : status.uids) {
         account4 = account4 && uid == (long)account;
      }
   }
   if (folder != nullptr) {
      closedir(folder);
   }
   // What was read is the process of the pidfd's while it still lives after the reads.
   if (!anyThread || !ProcessHandle_StillThere(pidFd)) {
      hold.tracerUid = -1;
      account4 = false;
   }
   hold.ended = account4 && ProcessHandle_Signal(pidFd, SIGKILL) == 0;
   close(pidFd);
}

int
EndTracersOfRun(int view, pid_t helper, uid_t account, std::vector<RunHold> &holds)
{
   holds.clear();
   if (faccessat(view, (std::to_string(helper) + "/task").c_str(), F_OK, 0) != 0) {
      return errno;
   }
   std::vector<pid_t> parents = {helper};
   std::set<pid_t> seen;
   while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      for (pid_t pid : ToolRunChildren(view, parent)) {
         const int pidFd = seen.insert(pid).second ? ProcessHandle_Open(pid) : -1;
         ProcViewStatus status;
         if (pidFd < 0) {
            continue;
         }
         if (!ProcView_ReadStatus(view, std::to_string(pid), status) || !ProcessHandle_StillNamed(pidFd)) {
            close(pidFd);
            continue;
         }
         parents.push_back(pid);
         // A tracer this process cannot see reads as none: then a stop of a tracer's, or an ended child that
         // the helper, which collects its children, could not collect, is held.
         const bool unseen = status.tracer == 0 && (status.state == 't' || parent == helper) &&
                             ToolRunHeldByAnother(status, helper);
         if (status.tracer == (long)helper || (status.tracer == 0 && !unseen)) {
            close(pidFd);
            continue;
         }
         RunHold hold;
         hold.held = pid;
         if (!unseen) {
            EndTracer(view, pid, pidFd, (pid_t)status.tracer, account, hold);
         }
         holds.push_back(hold);
         close(pidFd);
      }
   }
   return 0;
}
