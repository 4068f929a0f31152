/*
 * Starts a handler program for a URL from a desktop-style command line. LaunchUrlLocally builds
 * the launch twice: as plain text through GetLaunchUrlCmd for the log, and as an argument vector
 * through BuildLaunchArgv, which is what actually runs. Failures end in a log line and are not
 * reported to the caller.
 */
#include "link-dispatcher/redirect/localLaunch.h"

#include <glib.h>

#include "log/unitLog.h"

static const char kUrlField[] = "%u";

std::string
GetLaunchUrlCmd(const std::string &url, const std::string &commandLine)
{
   std::string command = commandLine;
   size_t at = command.rfind(kUrlField);
   if (at != std::string::npos) {
      command.replace(at, 2, url);
   } else {
      command += " " + url;
   }
   UnitLog_Info("%s: cmd is %s", "GetLaunchUrlCmd", command.c_str());
   return command;
}

bool
BuildLaunchArgv(const std::string &url, const std::string &commandLine, std::vector<std::string> &argv,
                std::string *error)
{
   gint count = 0;
   gchar **parsed = nullptr;
   GError *failure = nullptr;
   if (!g_shell_parse_argv(commandLine.c_str(), &count, &parsed, &failure)) {
      if (error != nullptr) {
         *error = failure != nullptr ? failure->message : "parse failed";
      }
      g_clear_error(&failure);
      return false;
   }
   // The strings are copied into argv, so GLib's array can be freed at once. A successful parse
   // yields at least one argument.
   argv.assign(parsed, parsed + count);
   g_strfreev(parsed);
   // The URL goes in after the split, so its quotes, blanks and "%u" stay inside its one argument.
   for (size_t i = argv.size(); i-- > 0;) {
      size_t at = argv[i].rfind(kUrlField);
      if (at != std::string::npos) {
         argv[i].replace(at, 2, url);
         return true;
      }
   }
   argv.push_back(url);
   return true;
}

void
LaunchUrlLocally(const std::string &url, const std::string &commandLine)
{
   static const char kName[] = "IsAppFlowURLRequiresRedirection";
   if (commandLine.empty()) {
      return;
   }
   UnitLog_Info("%s: Launch URL with cmd: %s", kName, GetLaunchUrlCmd(url, commandLine).c_str());
   std::vector<std::string> argv;
   std::string error;
   if (!BuildLaunchArgv(url, commandLine, argv, &error)) {
      UnitLog_Error("%s: ERROR - Cannot split the handler command line '%s': %s", kName, commandLine.c_str(),
                    error.c_str());
      return;
   }
   // These pointers borrow the strings in argv, which must not change or go away before the spawn
   // call returns. The closing null marks the end of the vector.
   std::vector<gchar *> pointers;
   for (std::string &arg : argv) {
      pointers.push_back(&arg[0]);
   }
   pointers.push_back(nullptr);
   GError *failure = nullptr;
   // Null folder and environment mean the child inherits both from this process.
   if (!g_spawn_async(nullptr, pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &failure)) {
      UnitLog_Error("%s: ERROR - Cannot start the handler '%s': %s", kName, argv[0].c_str(),
                    failure != nullptr ? failure->message : "spawn failed");
      g_clear_error(&failure);
   }
}
