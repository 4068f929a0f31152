/*
 * The capture agent's entry. Its parent starts it for one session, with the
 * session's card identifier in GUSTWORKER_CARD and the kind of session in
 * REMOTE_SESSION_WORKFLOW; it takes no options. Start-up prepares the process
 * (its environment, signal handlers, threads, catalogue, preferences, panic
 * settings, the log file), then the parent link holds the process until it
 * is told to stop.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/config.h"
#include "file/fileIO.h"
#include "log/fileOutput.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/localeUtil.h"
#include "misc/panic.h"
#include "misc/posix.h"
#include "productState/productState.h"
#include "screenTap/inheritedEnvironment.h"
#include "screenTap/remote.h"
#include "screenTap/remoteContext.h"
#include "screenTap/screenTapSignals.h"
#include "string/str.h"
#include "thread/uthreadPosix.h"
#include "unicode/unicodeSimpleBase.h"
#include "user/dictionary.h"
#include "user/msg.h"

namespace {

const char kProgramName[] = "screenTap";
const char kGreeterWorkflow[] = "greeter";
/* Old log files kept besides the current one. */
const int32_t kLogFilesKeptOld = 49;

struct ScreenTapProcessState {
   char cardId[REMOTE_CARD_ID_SIZE];
   bool greeter;
};

ScreenTapProcessState processState;

/* Lives as long as the process: the catalogue may refer to it. */
char *userLanguage;

/* What start-up took out of the parent's environment, logged once the log is open. */
std::string environmentChanges;

void
OpenLogFile(void)
{
   Dictionary *settings = Dictionary_New();
   Dictionary_SetStringFmt(settings, "screenTap.log.fileName", "log.config");
   Dictionary_SetStringFmt(settings, kProgramName, "log.suffix");
   Dictionary_SetIntFmt(settings, kLogFilesKeptOld, "log.keepOld");

   Log_DetachAll();
   Log_SetProductInfo(ProductState_ProductName(), ProductState_VersionText(), ProductState_BuildNumberText(),
                      ProductState_BuildTypeText());
   LogOutput *output = Log_CreateFileOutput(kProgramName, settings, Log_DefaultConfigAccessors(), false);
   Dictionary_Delete(settings);
   if (output == nullptr) {
      Log_Warning("Unable to proceed without a log file.\n");
      Panic("ScreenTapMain: Unable to initialize logging.\n");
   }
   LogFilePruneOld(output, nullptr, nullptr);

   // The signal handlers write here directly: they may not take the log's lock.
   FileIODescriptor file;
   if (Log_GetFileOutputDescriptor(output, &file)) {
      ScreenTapSignals_SetLogDescriptor(file.fd);
   }
}

void
ReadSessionEnvironment(void)
{
   const char *card = Posix_GetenvUtf8("GUSTWORKER_CARD");
   if (card == nullptr) {
      Panic("ScreenTapMain: Environment variable GUSTWORKER_CARD is not set.\n");
   }
   if (strlen(card) >= sizeof processState.cardId) {
      Panic("ScreenTapMain: Environment variable GUSTWORKER_CARD is longer than %d characters.\n",
            (int)sizeof processState.cardId - 1);
   }
   Str_CopyOrDie(processState.cardId, card, sizeof processState.cardId);
   // The identifier becomes part of the paths of the session files that decide whom the process becomes.
   if (strchr(processState.cardId, '/') != nullptr) {
      Panic("ScreenTapMain: Environment variable GUSTWORKER_CARD is not a valid card identifier.\n");
   }

   const char *workflow = Posix_GetenvUtf8("REMOTE_SESSION_WORKFLOW");
   processState.greeter =
      workflow != nullptr && strncasecmp(workflow, kGreeterWorkflow, sizeof kGreeterWorkflow - 1) == 0;
}

}  // namespace

int
ScreenTapMain(int, char **)
{
   memset(&processState, 0, sizeof processState);
   // Fatal errors of every module are logged, with a backtrace, from here on.
   Panic_SetRoutine(Panic_FatalV);
   ScreenTapSignals_Install();
   UThread_Init(kProgramName);
   Log_SetModuleStderrLevel(0, LOG_WARNING);

   userLanguage = Locale_GetUserLanguage();
   Msg_SetLocaleEx(userLanguage, "quorvane-kvs");
   Preference_Setup();
   Panic_LoadSettings();

   OpenLogFile();
   if (!environmentChanges.empty()) {
      Log_Info("ScreenTapMain: Environment: %s\n", environmentChanges.c_str());
   }
   Preference_LogAll();
   ReadSessionEnvironment();

   if (RunRemoteRoutine(processState.cardId, processState.greeter) < 0) {
      Log_Warning("ScreenTapMain: Failed to start Wayland remote routine\n");
      return 1;
   }
   return 0;
}

int
main(int argc, char **argv)
{
   // Before any other code: the first code-set conversion already reads the environment.
   if (!InheritedEnvironment_Clear(&environmentChanges)) {
      fprintf(stderr, "screenTap: %s\n", environmentChanges.c_str());
      return 1;
   }
   Unicode_InitWithArgs(argc, &argv, nullptr);
   int result = ScreenTapMain(argc, argv);
   Unicode_FreeArgs(argc, argv, nullptr);
   Err_FreeTables();
   return result;
}
