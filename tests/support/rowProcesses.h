/*
 * Finding the processes that a row started, or that what it ran left
 * behind, by what they run.
 *
 * Another copy of the suite may run on the machine at the same time (the
 * sanitizer builds beside the plain one, or a second machine sharing this
 * one's processes): a row that looks its processes up by command line, or
 * by a user id that rows choose, must not count, or kill, the other's.
 * - RowSleep makes a sleep's length this copy's own, so that a command
 *   line that holds it names this copy's process alone.
 * - LiveRowProcesses leaves out the processes of a PID namespace beside
 *   this process's (neither it nor one below it): in a row that runs in a
 *   namespace of its own, what another copy's row left is never taken for
 *   this one's. One whose namespace cannot be told counts.
 */
#ifndef QV_TESTS_SUPPORT_ROWPROCESSES_H
#define QV_TESTS_SUPPORT_ROWPROCESSES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

/* seconds with a fraction that is this copy of the suite's pid: "7343" gives "7343.<pid>", as sleep(1) takes. */
std::string RowSleep(const std::string &seconds);

/*
 * A display number of this copy's own for a row's number (0 to 99): the
 * redirection service's socket is named by the display, in the one /tmp
 * that copies of the suite share.
 */
std::string RowDisplay(int row);

/*
 * The live processes (no zombies) for which wanted(pid) holds, but those of
 * a PID namespace beside this process's; pid as /proc names it.
 */
std::vector<pid_t> LiveRowProcesses(const std::function<bool(pid_t)> &wanted);

/* The live row processes whose command line is exactly argv. */
std::vector<pid_t> LiveRowProcessesRunning(const std::vector<std::string> &argv);

/* The live row processes whose command line holds text. */
std::vector<pid_t> LiveRowProcessesHolding(const std::string &text);

#endif
