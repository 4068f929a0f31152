#include "support/childProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

std::vector<std::string> ChildEnvironment(const ChildSpawn &spawn)
{
   auto named = [](const std::string &entry, const std::string &name) {
      return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
             entry[name.size()] == '=';
   };
   std::vector<std::string> env;
   for (char **e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      bool drop = false;
      for (const std::string &name : spawn.unsetEnv) {
         drop = drop || named(entry, name);
      }
      for (const std::string &set : spawn.env) {
         drop = drop || named(entry, set.substr(0, set.find('=')));
      }
      if (!drop) {
         env.push_back(entry);
      }
   }
   env.insert(env.end(), spawn.env.begin(), spawn.env.end());
   return env;
}

std::vector<char *> Pointers(std::vector<std::string> &texts)
{
   std::vector<char *> pointers;
   for (std::string &text : texts) {
      pointers.push_back(text.data());
   }
   pointers.push_back(nullptr);
   return pointers;
}

/* Only async-signal-safe calls between fork and exec: the test may run
 * threads. */
[[noreturn]] void ExecChild(char *const *argv, char *const *envp, const ChildSpawn &spawn,
                            int outFd, int errFd, int stdoutPipe)
{
   if (spawn.stdinFd >= 0) {
      dup2(spawn.stdinFd, 0);
   }
   if (stdoutPipe >= 0) {
      dup2(stdoutPipe, 1);
   } else if (spawn.stdoutFd >= 0) {
      dup2(spawn.stdoutFd, 1);
   } else if (outFd >= 0) {
      dup2(outFd, 1);
   }
   if (errFd >= 0) {
      dup2(errFd, 2);
   }
   for (int fd : spawn.keepFds) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) {
         fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
      }
   }
   if (!spawn.cwd.empty() && chdir(spawn.cwd.c_str()) != 0) {
      _exit(126);
   }
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, nullptr);
   signal(SIGPIPE, SIG_DFL);
   execvpe(argv[0], argv, envp);
   _exit(127);
}

int OpenOutput(const std::string &path)
{
   return path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

pid_t Spawn(const std::vector<std::string> &argvIn, const ChildSpawn &spawn, int stdoutPipe)
{
   if (argvIn.empty()) {
      return -1;
   }
   std::vector<std::string> argvTexts = argvIn;
   std::vector<std::string> envTexts = ChildEnvironment(spawn);
   std::vector<char *> argv = Pointers(argvTexts);
   std::vector<char *> envp = Pointers(envTexts);
   int outFd = OpenOutput(spawn.stdoutPath);
   int errFd = OpenOutput(spawn.stderrPath);
   pid_t pid = fork();
   if (pid == 0) {
      ExecChild(argv.data(), envp.data(), spawn, outFd, errFd, stdoutPipe);
   }
   if (outFd >= 0) {
      close(outFd);
   }
   if (errFd >= 0) {
      close(errFd);
   }
   return pid;
}

}  // namespace

ChildProcess::~ChildProcess()
{
   Stop(SIGKILL, 0);
}

bool ChildProcess::Start(const std::vector<std::string> &argv, const ChildSpawn &spawn)
{
   Stop(SIGKILL, 0);
   status_ = -1;
   pid_ = Spawn(argv, spawn, -1);
   return pid_ > 0;
}

bool ChildProcess::Running()
{
   if (pid_ <= 0) {
      return false;
   }
   int status = 0;
   pid_t got = waitpid(pid_, &status, WNOHANG);
   if (got == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
   }
   return got == 0;
}

int ChildProcess::Wait(int timeoutMs)
{
   if (pid_ <= 0) {
      return status_;
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (Running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return status_;
}

int ChildProcess::Stop(int signal, int graceMs)
{
   if (!Running()) {
      return -1;
   }
   kill(pid_, signal);
   if (Wait(graceMs) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
   }
   return status_;
}

int RunCommand(const std::vector<std::string> &argv, std::string *out, const ChildSpawn &spawn,
               int timeoutMs)
{
   int pipeFds[2] = {-1, -1};
   if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) {
      return -1;
   }
   pid_t pid = Spawn(argv, spawn, pipeFds[1]);
   if (pipeFds[1] >= 0) {
      close(pipeFds[1]);
   }
   if (pid <= 0) {
      if (pipeFds[0] >= 0) {
         close(pipeFds[0]);
      }
      return -1;
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   if (pipeFds[0] >= 0) {
      fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
   }
   int status = 0;
   bool ended = false;
   bool timedOut = false;
   while (!ended) {
      if (pipeFds[0] >= 0) {
         char buffer[4096];
         ssize_t n;
         while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            out->append(buffer, static_cast<size_t>(n));
         }
      }
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) {
         if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = timedOut = true;
         } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
      }
   }
   if (pipeFds[0] >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
         out->append(buffer, static_cast<size_t>(n));
      }
      close(pipeFds[0]);
   }
   return timedOut ? -1 : status;
}

bool WaitUntil(int timeoutMs, const std::function<bool()> &predicate)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!predicate()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}
