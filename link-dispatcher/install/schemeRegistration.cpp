#include "link-dispatcher/install/schemeRegistration.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <vector>

#include "link-dispatcher/install/accountFiles.h"
#include "link-dispatcher/install/accountNames.h"
#include "link-dispatcher/install/installPaths.h"
#include "link-dispatcher/redirect/urlConfig.h"
#include "link-dispatcher/toolRun/toolCommand.h"
#include "log/unitLog.h"

/*
 * Where xdg-mime keeps an account's defaults when no desktop is detected: the
 * tools' environment has none and no XDG_CONFIG_HOME, so xdg-utils 1.1 and 1.2
 * alike write "$HOME/.config/mimeapps.list".
 */
static const char kMimeAppsFolder[] = ".config";
static const char kMimeAppsName[] = "mimeapps.list";

static std::vector<std::string>
XdgMimeDefaultArgv(const std::string &scheme)
{
   return {XDG_MIME_PATH, "default", DESKTOP_ENTRY_NAME, SCHEME_HANDLER_PREFIX + scheme};
}

bool
MimeAppsNamesDefault(const std::string &text, const std::string &scheme, const std::string &entryName)
{
   const std::string key = SCHEME_HANDLER_PREFIX + scheme + "=";
   std::istringstream in(text);
   bool inDefaults = false;
   for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') {
         inDefaults = line.rfind("[Default Applications]", 0) == 0;
         continue;
      }
      if (!inDefaults || line.compare(0, key.size(), key) != 0) {
         continue;
      }
      std::istringstream values(line.substr(key.size()));
      for (std::string value; std::getline(values, value, ';');) {
         if (value == entryName) {
            return true;
         }
      }
   }
   return false;
}

/*
 * The account's mimeapps.list, reached by OpenFolderOfAccount's walk, at
 * most MIME_APPS_READ_LIMIT bytes, and only when it is a regular file:
 * O_NONBLOCK keeps the open of a FIFO the user put there from waiting for
 * a writer. "" when there is none or it is not a regular file.
 */
static std::string
ReadMimeApps(const UserAccount &account)
{
   static const char kName[] = "ReadMimeApps";
   const std::string path = account.home + "/" + kMimeAppsFolder + "/" + kMimeAppsName;
   int folder = OpenFolderOfAccount(account, {kMimeAppsFolder});
   if (folder < 0) {
      // A missing folder holds no default; one that root must not open holds none that root reads.
      if (errno != ENOENT) {
         UnitLog_Error("%s: %s/%s is not read: %s\n", kName, account.home.c_str(), kMimeAppsFolder, strerror(errno));
      }
      return std::string();
   }
   std::string text;
   off_t size = 0;
   AccountFileRead read = ReadAccountFileAt(folder, kMimeAppsName, MIME_APPS_READ_LIMIT, text, size);
   close(folder);
   if (read == ACCOUNT_FILE_NOT_REGULAR) {
      UnitLog_Error("%s: %s is not a regular file, not read\n", kName, path.c_str());
   } else if (read == ACCOUNT_FILE_READ && size > (off_t)MIME_APPS_READ_LIMIT) {
      UnitLog_Warning("%s: %s holds %lld bytes, more than the %d read; the rest is not read\n", kName, path.c_str(),
                      (long long)size, MIME_APPS_READ_LIMIT);
   }
   return text;
}

/*
 * xdg-mime writes into the folder and expects it there: from xdg-utils 1.2 on
 * it makes a missing one only after it failed to open the file in it, so the
 * first default it sets records nothing. The folder is made first, as the
 * account's own, with the mode of the XDG base directories (0700).
 */
static void
MakeMimeAppsFolder(const char *name, const UserAccount &account)
{
   int home = OpenFolderOfAccount(account, {});
   int made = home >= 0 ? MakeFolderAsAccountAt(home, kMimeAppsFolder, 0700, account) : errno;
   if (home >= 0) {
      close(home);
   }
   if (made == 0) {
      UnitLog_Info("%s: Made %s/%s for %s\n", name, account.home.c_str(), kMimeAppsFolder,
                   PrintableText(account.name).c_str());
   } else if (made != EEXIST && !(home < 0 && made == ENOENT)) {
      UnitLog_Warning("%s: Cannot make %s/%s as %s: %s\n", name, account.home.c_str(), kMimeAppsFolder,
                      PrintableText(account.name).c_str(), strerror(made));
   }
}

/* Runs one registration command for account (whose settings it changes) and checks what it wrote. */
static bool
RunRegistration(const char *name, const std::string &scheme, const std::vector<std::string> &argv,
                const UserAccount &account)
{
   try {
      UnitLog_Info("%s: Registering protocol: %s and command = %s\n", name, scheme.c_str(),
                   ToolCommandLine(argv).c_str());
      MakeMimeAppsFolder(name, account);
      ToolCommandOptions options;
      options.forAccount = &account;
      int status = RunToolCommand(argv, options);
      if (status != 0) {
         UnitLog_Error("%s: Failed to register protocol: %s and exit code : %d\n", name, scheme.c_str(), status);
         return false;
      }
      if (!MimeAppsNamesDefault(ReadMimeApps(account), scheme, DESKTOP_ENTRY_NAME)) {
         UnitLog_Error("%s: Failed to register protocol: %s, no default recorded in %s/%s/%s\n", name,
                       scheme.c_str(), account.home.c_str(), kMimeAppsFolder, kMimeAppsName);
         return false;
      }
   } catch (const std::exception &e) {
      UnitLog_Error("%s: Error registering protocol: %s and error : %s\n", name, scheme.c_str(), e.what());
      return false;
   }
   return true;
}

bool
RegisterProtocol(const std::string &scheme)
{
   static const char kName[] = "RegisterProtocol";
   if (!IsValidSchemeName(scheme)) {
      UnitLog_Error("%s: Refusing invalid scheme '%s'\n", kName, PrintableText(scheme).c_str());
      return false;
   }
   UserAccount self;
   if (!LookUpAccountByUid(getuid(), self)) {
      UnitLog_Error("%s: No account record for uid %u\n", kName, (unsigned)getuid());
      return false;
   }
   return RunRegistration(kName, scheme, XdgMimeDefaultArgv(scheme), self);
}

bool
RegisterProtocolForUser(const std::string &scheme, const std::string &userName)
{
   static const char kName[] = "RegisterProtocolForUser";
   if (userName.empty() || scheme.empty()) {
      return false;
   }
   if (!IsValidSchemeName(scheme)) {
      UnitLog_Error("%s: Refusing invalid scheme '%s'\n", kName, PrintableText(scheme).c_str());
      return false;
   }
   UserAccount account;
   if (!LookUpAccount(userName, account)) {
      return false;
   }
   // "#<uid>" after the name was resolved: no name can be read as an option or as another uid.
   std::vector<std::string> argv = {SUDO_PATH, "-n", "-H", "-u", "#" + std::to_string(account.uid), "--"};
   for (const std::string &arg : XdgMimeDefaultArgv(scheme)) {
      argv.push_back(arg);
   }
   return RunRegistration(kName, scheme, argv, account);
}

std::vector<std::string>
SchemesOfList(const std::string &list)
{
   static const std::string kPrefix = SCHEME_HANDLER_PREFIX;
   std::vector<std::string> schemes;
   std::istringstream in(list);
   for (std::string item; std::getline(in, item, ';');) {
      if (item.compare(0, kPrefix.size(), kPrefix) == 0) {
         item.erase(0, kPrefix.size());
      }
      if (!item.empty()) {
         schemes.push_back(item);
      }
   }
   return schemes;
}

/* The walk that both forms share: fixed schemes first, then the list's in order; every one runs. */
template <typename Register>
static bool
RegisterEach(const std::string &list, Register registerScheme)
{
   bool result = registerScheme(FIXED_SCHEME_FIRST);
   result = registerScheme(FIXED_SCHEME_SECOND) && result;
   for (const std::string &scheme : SchemesOfList(list)) {
      result = registerScheme(scheme) && result;
   }
   return result;
}

bool
RegisterAllProtocols(const std::string &list)
{
   return RegisterEach(list, [](const std::string &scheme) { return RegisterProtocol(scheme); });
}

bool
RegisterAllProtocolsForUser(const std::string &list, const std::string &userName)
{
   static const char kName[] = "RegisterAllProtocolsForUser";
   if (userName.empty()) {
      UnitLog_Info("%s: No user specified, skipping user protocol registration\n", kName);
      return true;
   }
   UnitLog_Info("%s: Registering protocols for user: %s\n", kName, PrintableText(userName).c_str());
   bool result =
      RegisterEach(list, [&](const std::string &scheme) { return RegisterProtocolForUser(scheme, userName); });
   UnitLog_Info("%s: Protocol registration for user '%s' completed with result: %d\n", kName,
                PrintableText(userName).c_str(), result ? 1 : 0);
   return result;
}
