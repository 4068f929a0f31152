#include "link-dispatcher/toolCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

std::string
ToolCommandLine(const std::vector<std::string> &argv)
{
   std::string line;
   for (const std::string &arg : argv) {
      line += (line.empty() ? "" : " ") + arg;
   }
   return line;
}

static std::vector<std::string>
ToolEnvironment(const UserAccount *runAs)
{
   UserAccount self;
   const UserAccount *account = runAs;
   if (account == nullptr && LookUpAccountByUid(getuid(), self)) {
      account = &self;
   }
   std::vector<std::string> env = {"PATH=" TOOL_COMMAND_PATH};
   if (account != nullptr) {
      env.push_back("HOME=" + account->home);
      env.push_back("USER=" + account->name);
      env.push_back("LOGNAME=" + account->name);
   }
   return env;
}

static std::vector<char *>
Pointers(std::vector<std::string> &texts)
{
   std::vector<char *> pointers;
   for (std::string &text : texts) {
      pointers.push_back(&text[0]);
   }
   pointers.push_back(nullptr);
   return pointers;
}

/* In the child: report errno through the pipe and end; the parent then answers -1. */
[[noreturn]] static void
FailInChild(int reportFd)
{
   int error = errno;
   ssize_t ignored = write(reportFd, &error, sizeof error);
   (void)ignored;
   _exit(127);
}

static void
RedirectTo(const char *path, int flags, int target, int reportFd)
{
   int fd = open(path, flags | O_CLOEXEC);
   if (fd < 0 || dup2(fd, target) < 0) {
      FailInChild(reportFd);
   }
   close(fd);
}

int
RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   if (argv.empty()) {
      return -1;
   }
   // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
   std::vector<std::string> args = argv;
   std::vector<std::string> env = ToolEnvironment(options.runAs);
   std::vector<char *> argPointers = Pointers(args);
   std::vector<char *> envPointers = Pointers(env);
   std::string runAsName = options.runAs != nullptr ? options.runAs->name : "";

   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(report[0]);
      close(report[1]);
      return -1;
   }
   if (pid == 0) {
      close(report[0]);
      // Nothing of the program's own (its log file) reaches the tool.
      syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      RedirectTo("/dev/null", O_RDONLY, STDIN_FILENO, report[1]);
      if (options.discardOutput) {
         RedirectTo("/dev/null", O_WRONLY, STDOUT_FILENO, report[1]);
         RedirectTo("/dev/null", O_WRONLY, STDERR_FILENO, report[1]);
      }
      // The program has one thread, so the account lookups of initgroups are safe here.
      if (options.runAs != nullptr &&
          (initgroups(runAsName.c_str(), options.runAs->gid) != 0 || setgid(options.runAs->gid) != 0 ||
           setuid(options.runAs->uid) != 0)) {
         FailInChild(report[1]);
      }
      execve(argPointers[0], argPointers.data(), envPointers.data());
      FailInChild(report[1]);
   }
   close(report[1]);
   int childError = 0;
   ssize_t got;
   do {
      got = read(report[0], &childError, sizeof childError);
   } while (got < 0 && errno == EINTR);
   close(report[0]);
   int status = 0;
   pid_t waited;
   do {
      waited = waitpid(pid, &status, 0);
   } while (waited < 0 && errno == EINTR);
   if (waited != pid || got > 0) {
      return -1;
   }
   return status;
}
