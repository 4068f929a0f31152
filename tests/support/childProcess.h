/*
 * A program that a test starts as a peer (an X server, a sound server, a
 * browser, the binary under test) and stops by its process id. The object
 * stops a child that is still running when it goes.
 */
#ifndef QV_TESTS_SUPPORT_CHILDPROCESS_H
#define QV_TESTS_SUPPORT_CHILDPROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ChildSpawn {
   /* "NAME=value" entries set (or replaced) in the child's environment. */
   std::vector<std::string> env;
   /* Names removed from the child's environment. */
   std::vector<std::string> unsetEnv;
   /* Files that take the child's standard output and error (appended);
    * empty leaves them as the test's. */
   std::string stdoutPath;
   std::string stderrPath;
   /* Descriptors that become the child's standard input and output (a
    * pipe's ends, say); -1 leaves them as the test's (or stdoutPath). */
   int stdinFd = -1;
   int stdoutFd = -1;
   /* Descriptors the child inherits under the same numbers. */
   std::vector<int> keepFds;
   /* Working folder of the child; empty keeps the test's. */
   std::string cwd;
};

class ChildProcess {
public:
   ChildProcess() = default;
   ~ChildProcess();
   ChildProcess(const ChildProcess &) = delete;
   ChildProcess &operator=(const ChildProcess &) = delete;

   /* Starts argv[0] (searched on PATH); false when it could not be run. */
   bool Start(const std::vector<std::string> &argv, const ChildSpawn &spawn = ChildSpawn());

   pid_t Pid() const { return pid_; }
   bool Running();

   /* Waits up to timeoutMs for the child to end; its wait status, or -1 on
    * time-out (the child goes on). */
   int Wait(int timeoutMs);

   /* Sends signal, waits up to graceMs, then SIGKILL; the wait status, or -1
    * when no child was running. */
   int Stop(int signal = 15, int graceMs = 5000);

private:
   pid_t pid_ = -1;
   int status_ = -1;
};

/* Runs a command to its end, standard output into *out when given (standard
 * error is left as the test's); its wait status, or -1 when it could not be
 * run or outlived timeoutMs (it is then killed). */
int RunCommand(const std::vector<std::string> &argv, std::string *out = nullptr,
               const ChildSpawn &spawn = ChildSpawn(), int timeoutMs = 30000);

/* Polls predicate every 20 ms until it holds or timeoutMs passed. */
bool WaitUntil(int timeoutMs, const std::function<bool()> &predicate);

#endif
