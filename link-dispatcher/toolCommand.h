/*
 * Runs one of the desktop's tools for the root modes: from an argument
 * vector (argv[0] an absolute path, never searched), without a shell, with
 * a fixed PATH and a minimal environment, standard input from /dev/null,
 * and waits for it.
 */
#ifndef QV_LINKDISPATCHER_TOOLCOMMAND_H
#define QV_LINKDISPATCHER_TOOLCOMMAND_H

#include <string>
#include <vector>

#include "link-dispatcher/userAccount.h"

/* The search path that the tools themselves see. */
#define TOOL_COMMAND_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

struct ToolCommandOptions {
   /* Run as this account (initgroups, setgid, setuid before the exec); null: as the running account. */
   const UserAccount *runAs = nullptr;
   /* Send the tool's standard output and error to /dev/null instead of the program's. */
   bool discardOutput = false;
};

/* The argument vector as one line, the arguments separated by single blanks. */
std::string ToolCommandLine(const std::vector<std::string> &argv);

/*
 * The tool's raw wait status (exit status 1 is 256), or -1 when it could
 * not be started: no process, a failed user switch, or an exec that failed.
 * The environment holds PATH, and HOME, USER and LOGNAME of the account the
 * tool runs as.
 */
int RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options = ToolCommandOptions());

#endif
