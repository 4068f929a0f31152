/*
 * Forks a child for the body and gathers what it prints through two pipes, one for standard output
 * and one for standard error. The parent reads both until they close or the deadline passes, and
 * only then reaps the child, so a child that prints more than a pipe holds is not left blocked.
 */
#include "support/runInChild.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static void
DropToNobody()
{
   const gid_t nobody = 65534;
   // The groups go first: once the user id has changed, the process may no longer change them.
   if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
       setresuid(nobody, nobody, nobody) != 0) {
      perror("RunInChild: cannot drop to uid 65534");
      _exit(126);
   }
}

ChildResult
RunInChild(const std::function<void()> &body, const ChildOptions &options)
{
   ChildResult result;
   int outPipe[2];
   int errPipe[2];
   if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
      perror("RunInChild: pipe");
      return result;
   }
   // Empties the stdio buffers before the fork; otherwise the child would inherit unwritten text
   // and print it a second time.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid < 0) {
      perror("RunInChild: fork");
      return result;
   }
   if (pid == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      close(outPipe[0]);
      close(outPipe[1]);
      close(errPipe[0]);
      close(errPipe[1]);
      if (options.dropToNobody) {
         DropToNobody();
      }
      body();
      fflush(nullptr);
      _exit(0);
   }
   // While the parent held these write ends open, read would not answer 0 and the loop below could
   // not see the end of the output.
   close(outPipe[1]);
   close(errPipe[1]);

   struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
   std::string *sinks[2] = {&result.out, &result.err};
   int open = 2;
   time_t deadline = options.timeoutSeconds != 0 ? time(nullptr) + options.timeoutSeconds : 0;
   while (open > 0) {
      int waitMs = 1000;
      if (deadline != 0 && time(nullptr) >= deadline) {
         kill(pid, SIGKILL);
         result.timedOut = true;
         break;
      }
      if (poll(fds, 2, waitMs) < 0) {
         break;
      }
      for (int i = 0; i < 2; i++) {
         if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
               sinks[i]->append(buffer, n);
            } else {
               close(fds[i].fd);
               // poll passes over a negative descriptor, so the other pipe is still watched.
               fds[i].fd = -1;
               open--;
            }
         }
      }
   }
   for (auto &fd : fds) {
      if (fd.fd >= 0) {
         close(fd.fd);
      }
   }

   int status = 0;
   struct rusage usage = {};
   while (wait4(pid, &status, 0, &usage) < 0) {
   }
   result.peakRssKib = usage.ru_maxrss;
   if (WIFEXITED(status)) {
      result.exited = true;
      result.exitStatus = WEXITSTATUS(status);
   } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
   }
   return result;
}
