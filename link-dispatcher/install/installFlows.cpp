#include "link-dispatcher/install/installFlows.h"

#include <unistd.h>

#include <string>

#include "link-dispatcher/install/accountNames.h"
#include "link-dispatcher/install/browserFiles.h"
#include "link-dispatcher/install/desktopEntry.h"
#include "link-dispatcher/install/installPaths.h"
#include "link-dispatcher/install/replaceFile.h"
#include "link-dispatcher/install/schemeRegistration.h"
#include "link-dispatcher/install/userTracker.h"
#include "log/unitLog.h"

/* How long each flow sleeps, once, so that the desktop's caches settle between the system part and the per-user part. */
static const unsigned kSettleSeconds = 2;

/* The per-user part of install, for the user logged in on the process's terminal (none counts). */
static void
SetupLoginUser(const char *name, const std::string &list)
{
   const char *login = getlogin();
   if (login == nullptr || std::string(login) == "root") {
      UnitLog_Info("%s: No logged-in non-root user detected hence ignoring to create desktop file..\n", name);
      return;
   }
   const std::string user = login;
   UserFoldersLock lock(name, user);
   if (!CreateDesktopEntryFile(user)) {
      UnitLog_Warning("%s: Failed to create desktop entry for user: %s (continuing...)\n", name, user.c_str());
      return;
   }
   UnitLog_Info("%s: Successfully created desktop entry for user: %s\n", name, user.c_str());
   UpdateMimeDBForUser(user);
   UnitLog_Info("%s: Registering protocols for user: %s\n", name, user.c_str());
   RegisterAllProtocolsForUser(list, user);
   // Under the user's lock, so that an uninstall's walk sees the entry and its line together (userTracker.h).
   TrackUserForURLRedirection(user);
}

bool
SetupDesktopEntryAndRegisterHandler()
{
   static const char kName[] = "SetupDesktopEntryAndRegisterHandler";
   std::string list;
   if (!PrepareDesktopFileContent(list)) {
      UnitLog_Error("%s: Failed to prepare desktop file content.\n", kName);
      return false;
   }
   UnitLog_Info("%s: Creating desktop entry in system...\n", kName);
   bool entry = CreateDesktopEntryInSystem();
   sleep(kSettleSeconds);
   SetupLoginUser(kName, list);
   bool registered = RegisterAllProtocols(list);
   UpdateSystemMimeDB();
   bool manifests = InstallNativeMessagingHostInSystem();
   bool allowLists = CreateUrlAllowlistInSystem();
   bool result = entry && registered && manifests && allowLists;
   UnitLog_Info("%s: End... result = %d\n", kName, result ? 1 : 0);
   return result;
}

bool
SetupDesktopEntryAndRegisterHandlerForLoggedInUser(const std::string &userName)
{
   static const char kName[] = "SetupDesktopEntryAndRegisterHandlerForLoggedInUser";
   if (userName.empty()) {
      UnitLog_Error("%s: Empty username provided.\n", kName);
      return false;
   }
   // The name goes into commands, a home lookup and the tracker: only a plain name of a real account.
   const char *problem = UserNameProblem(userName);
   if (problem != nullptr) {
      UnitLog_Error("%s: Refusing user name '%s': %s.\n", kName, PrintableText(userName).c_str(), problem);
      return false;
   }
   std::string list;
   if (!PrepareDesktopFileContent(list)) {
      UnitLog_Error("%s: Failed to prepare desktop file content.\n", kName);
      return false;
   }
   UnitLog_Info("%s: Creating desktop entry in user(%s) directory...\n", kName, userName.c_str());
   bool entry = false;
   bool registered = false;
   {
      UserFoldersLock lock(kName, userName);
      entry = CreateDesktopEntryFile(userName);
      if (entry) {
         UnitLog_Info("%s: Going to update mimeDB for Username %s", kName, userName.c_str());
         UpdateMimeDBForUser(userName);
      }
      sleep(kSettleSeconds);
      registered = RegisterAllProtocolsForUser(list, userName);
      UpdateMimeDBForUser(userName);
      // Under the user's lock: an uninstall that moved the tracker aside before this line keeps the entry
      // (the new tracker names it), one that moves it later reads the line; the entry never stays untracked.
      TrackUserForURLRedirection(userName);
   }
   bool result = entry && registered;
   UnitLog_Info("%s: End... result = %d\n", kName, result ? 1 : 0);
   return result;
}

void
CleanupURLRedirectionFiles()
{
   static const char kName[] = "CleanupURLRedirectionFiles";
   static const struct {
      const char *line;
      const char *path;
   } kSystemFiles[] = {
      {"%s: SYSTEM_CHROME_MANIFEST_SUFFIX system files: %s\n",
       CHROME_NATIVE_HOSTS_FOLDER "/" NATIVE_HOST_MANIFEST_NAME},
      {"%s: SYSTEM_EDGE_MANIFEST_SUFFIX system files: %s\n", EDGE_NATIVE_HOSTS_FOLDER "/" NATIVE_HOST_MANIFEST_NAME},
      {"%s: Chrome allowlist file: %s\n", CHROME_MANAGED_POLICIES_FOLDER "/" URL_ALLOWLIST_NAME},
      {"%s: Edge allowlist file: %s\n", EDGE_MANAGED_POLICIES_FOLDER "/" URL_ALLOWLIST_NAME},
      {"%s: desktopEntry file: : %s\n", SYSTEM_DESKTOP_ENTRY_PATH},
   };
   // Each file on its own: one that cannot go must not keep the others in place.
   for (const auto &file : kSystemFiles) {
      UnitLog_Info(file.line, kName, file.path);
      bool removed = false;
      std::string error;
      if (!RemoveIfPresent(file.path, removed, error)) {
         UnitLog_Error("%s: Error removing URL config files: %s\n", kName, error.c_str());
      }
   }
   UpdateSystemMimeDB();
   sleep(kSettleSeconds);
   CleanupTrackedUsers();
   UnitLog_Info("%s: Removed system files and exit...\n", kName);
}
