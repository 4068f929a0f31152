/*
 * The program entry's own pieces: the process name, the mode word and the
 * log file of the component "urlRedirLaunchHelper".
 */
#ifndef QV_LINKDISPATCHER_LAUNCHHELPER_H
#define QV_LINKDISPATCHER_LAUNCHHELPER_H

#include <string>

/* The component's name: prefix and suffix of its log file, head of its configuration keys. */
#define LAUNCH_HELPER_COMPONENT "urlRedirLaunchHelper"
/* Room for a configuration key built from the component name, NUL included. */
#define LAUNCH_HELPER_KEY_SIZE 128

/* Mode numbers as ParseSubCommand answers them. */
enum LaunchMode {
   LAUNCH_MODE_INSTALL = 0,
   LAUNCH_MODE_SETUP = 1,
   LAUNCH_MODE_UNINSTALL = 2,
   LAUNCH_MODE_REDIRECT = 3,
   LAUNCH_MODE_INVALID = 4,
};

/* The first line of /proc/self/comm without its line end; "" when it cannot be read. */
std::string GetProcessName();

/* The mode the word names: exact, case-sensitive; null or anything else is LAUNCH_MODE_INVALID. */
int ParseSubCommand(const char *word);

/* Whether the mode is one of the three that only root may run. */
bool IsRootMode(int mode);

/*
 * The mode word with leading and trailing ASCII white space (blank, tab,
 * line feed, vertical tab, form feed, carriage return) removed.
 */
std::string TrimArgument(const char *text);

/*
 * Creates the log file output from the configuration (level word of
 * "urlRedirLaunchHelper.logLevel", path from "urlRedirLaunchHelper.log.fileName")
 * and logs the confirmation line. False, with nothing logged, when there is
 * no log file. The preferences must be set up.
 */
bool SetupLogging();

/* Logs the last line and detaches every log output. */
void ShutdownLogging();

#endif
