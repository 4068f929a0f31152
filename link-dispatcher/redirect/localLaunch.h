/*
 * Opening a URL on this desktop with the previous handler's command line:
 * the line is split by shell quoting rules, the URL goes in as one argument
 * after the split (in place of the last remaining "%u", else at the end), and
 * the program starts without a shell and without being waited for. No
 * character of the URL can split, join or add arguments.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_LOCALLAUNCH_H
#define QV_LINKDISPATCHER_REDIRECT_LOCALLAUNCH_H

#include <string>
#include <vector>

/* The launch as one text, for log lines only: never run it. */
std::string GetLaunchUrlCmd(const std::string &url, const std::string &commandLine);

/* The argument vector of the launch; false, with the parser's message in *error, when the line does not split. */
bool BuildLaunchArgv(const std::string &url, const std::string &commandLine, std::vector<std::string> &argv,
                     std::string *error);

/* Starts the handler (looked up on PATH); an empty command line starts nothing. Failures are logged. */
void LaunchUrlLocally(const std::string &url, const std::string &commandLine);

#endif
