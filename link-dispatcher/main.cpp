/*
 * link-dispatcher: installs itself as the desktop's handler of the redirected
 * URL schemes (modes install, setup, uninstall; root only) and, as that
 * handler, routes one URL per run (mode redirect). Exit status 0 when the
 * mode's handler succeeded, 1 otherwise.
 */
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "link-dispatcher/launchHelper.h"
#include "link-dispatcher/modes.h"
#include "link-dispatcher/redirect/buildSettings.h"
#include "link-dispatcher/rootModes.h"
#include "log/unitLog.h"
#include "misc/panic.h"
#include "productState/productState.h"

static const char kName[] = "main";

/*
 * A run as root, or one that asks for a root mode, must not take its log
 * path or settings from the invoking user's files: HOME may still name an
 * ordinary user's home (sudo -E, su without "-").
 */
static void
SetupPreferences(int argc, char **argv)
{
   bool rootRun = getuid() == 0 || (argc >= 2 && IsRootMode(ParseSubCommand(TrimArgument(argv[1]).c_str())));
   if (rootRun) {
      Preference_SetupWithoutUser();
   } else {
      Preference_Setup();
   }
}

/* The program name for the usage line; a kernel that refuses an empty vector hands over "" instead. */
static const char *
ProgramName(int argc, char **argv)
{
   return argc >= 1 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "program";
}

static bool
RunMode(int mode, const std::string &word, int argc, char **argv)
{
   switch (mode) {
   case LAUNCH_MODE_INSTALL:
      return HandleInstallMode();
   case LAUNCH_MODE_SETUP:
      if (argc == 2) {
         UnitLog_Error("%s: ERROR - SETUP mode requires user argument\n", kName);
         return false;
      }
      return SetupForLoggedInUserForApplicationFlow(std::string(argv[2]));
   case LAUNCH_MODE_UNINSTALL:
      return HandleUninstallMode();
   case LAUNCH_MODE_REDIRECT:
      if (argc == 2) {
         UnitLog_Error("%s: ERROR - Redirect mode requires URL argument\n", kName);
         return false;
      }
      return HandleRedirectMode(TrimArgument(argv[2]).c_str());
   default:
      UnitLog_Error("%s: ERROR - Invalid mode '%s'. Valid modes: install, uninstall, redirect\n", kName,
                    word.c_str());
      return false;
   }
}

int
main(int argc, char **argv)
{
   pid_t pid = getpid();
   std::string processName = GetProcessName();

   ProductState_SetAll(LINK_DISPATCHER_PRODUCT_CODE, LINK_DISPATCHER_PRODUCT_NAME, LINK_DISPATCHER_VERSION_TEXT,
                       LINK_DISPATCHER_BUILD_NUMBER, nullptr, LINK_DISPATCHER_FULL_PRODUCT_NAME, "", "");
   SetupPreferences(argc, argv);
   Panic_LoadSettings();
   if (!SetupLogging()) {
      return 1;
   }
   UnitLog_Info("%s: Launch helper started (args: %d), Process info - PID: %d, Name: %s", kName, argc, (int)pid,
                processName.c_str());
   if (argc < 2) {
      UnitLog_Error("%s: ERROR - Usage: %s <install|uninstall|redirect> [url]\n", kName, ProgramName(argc, argv));
      ShutdownLogging();
      return 1;
   }

   std::string word = TrimArgument(argv[1]);
   int mode = ParseSubCommand(word.c_str());
   UnitLog_Info("%s: Sub command received: '%s'\n", kName, word.c_str());
   bool result = RunMode(mode, word, argc, argv);
   if (result) {
      UnitLog_Info("%s: Launch helper completed successfully\n", kName);
   } else {
      UnitLog_Error("%s: Launch helper completed with errors\n", kName);
   }
   ShutdownLogging();
   return result ? 0 : 1;
}
