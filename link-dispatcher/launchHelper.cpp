/*
 * Maps a mode word to its launch mode and tells which modes count as root's, reads the process
 * name from the kernel, and starts and stops the component's log. SetupLogging passes the
 * configured level and the name of the path key through a temporary dictionary to the log
 * facility; ShutdownLogging later detaches the outputs.
 */
#include "link-dispatcher/launchHelper.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include "config/config.h"
#include "log/fileOutput.h"
#include "log/unitLog.h"
#include "object/stringUtils.h"
#include "productState/productState.h"
#include "user/dictionary.h"

std::string
GetProcessName()
{
   // The kernel keeps at most 15 characters here, so a longer program name comes back cut.
   std::ifstream comm("/proc/self/comm");
   std::string line;
   if (!comm || !std::getline(comm, line)) {
      return std::string();
   }
   while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.pop_back();
   }
   return line;
}

/* One row per mode word; anything not listed is LAUNCH_MODE_INVALID. */
static const struct {
   const char *word;
   int mode;
} kModeWords[] = {
   {"install", LAUNCH_MODE_INSTALL},
   {"setup", LAUNCH_MODE_SETUP},
   {"uninstall", LAUNCH_MODE_UNINSTALL},
   {"redirect", LAUNCH_MODE_REDIRECT},
};

int
ParseSubCommand(const char *word)
{
   // strcmp must not get a null pointer, so a missing word is answered before the table is
   // searched.
   if (word == nullptr) {
      return LAUNCH_MODE_INVALID;
   }
   for (const auto &row : kModeWords) {
      if (strcmp(word, row.word) == 0) {
         return row.mode;
      }
   }
   return LAUNCH_MODE_INVALID;
}

bool
IsRootMode(int mode)
{
   return mode == LAUNCH_MODE_INSTALL || mode == LAUNCH_MODE_SETUP || mode == LAUNCH_MODE_UNINSTALL;
}

std::string
TrimArgument(const char *text)
{
   // Trim strips isspace characters; the program never leaves the C locale, where those are the six ASCII ones.
   return text != nullptr ? StringUtils::Trim(text) : std::string();
}

/* The level number that the confirmation line reports for a level word. */
static int
LevelNumberOfWord(const char *word)
{
   // The match is exact and case-sensitive: "warn" gives 3, while "Warn" falls through to 5, the
   // number of "info". The number appears only in the confirmation line; the log facility receives
   // the word itself.
   static const struct {
      const char *word;
      int level;
   } kLevels[] = {
      {"error", 2}, {"warn", 3}, {"info", 5}, {"verbose", 6}, {"debug", 8}, {"trivia", 7},
   };
   for (const auto &row : kLevels) {
      if (strcmp(word, row.word) == 0) {
         return row.level;
      }
   }
   return 5;
}

bool
SetupLogging()
{
   char fileNameKey[LAUNCH_HELPER_KEY_SIZE];
   // snprintf keeps the key within the buffer; one that did not fit would be cut and name another
   // key.
   snprintf(fileNameKey, sizeof fileNameKey, "%s.log.fileName", LAUNCH_HELPER_COMPONENT);

   Dictionary *dictionary = Dictionary_New();
   if (dictionary == nullptr) {
      return false;
   }
   char *levelWord = Config_GetStringFmt("info", "%s.logLevel", LAUNCH_HELPER_COMPONENT);
   const char *word = levelWord != nullptr ? levelWord : "info";
   int levelNumber = LevelNumberOfWord(word);

   Dictionary_SetStringFmt(dictionary, word, "log.fileLevel");
   // The name of the key that holds the path, not the path: the log facility looks it up itself.
   Dictionary_SetStringFmt(dictionary, fileNameKey, "log.config");
   Dictionary_SetStringFmt(dictionary, LAUNCH_HELPER_COMPONENT, "log.suffix");

   Log_SetProductInfo(ProductState_ProductName(), ProductState_VersionText(), ProductState_BuildNumberText(),
                      ProductState_BuildTypeText());
   LogOutput *output = Log_CreateFileOutput(LAUNCH_HELPER_COMPONENT, dictionary, Log_DefaultConfigAccessors(), false);
   // word may point into levelWord, so this waits until the last use of word. Both releases come
   // before the null check, so a failed output leaks neither the string nor the dictionary.
   free(levelWord);
   Dictionary_Delete(dictionary);
   if (output == nullptr) {
      return false;
   }
   UnitLog_Info("Logging initialized for component: %s with level: %d\n", LAUNCH_HELPER_COMPONENT, levelNumber);
   return true;
}

void
ShutdownLogging()
{
   // Written before the detach, while the outputs are still there to take the line.
   UnitLog_Info("Shutting down logging for URL redirection component\n");
   Log_DetachAll();
}
