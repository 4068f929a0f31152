#include "link-dispatcher/install/desktopEntry.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "link-dispatcher/install/accountFiles.h"
#include "link-dispatcher/install/accountNames.h"
#include "link-dispatcher/install/installPaths.h"
#include "link-dispatcher/install/replaceFile.h"
#include "link-dispatcher/install/rootLock.h"
#include "link-dispatcher/install/schemeRegistration.h"
#include "link-dispatcher/redirect/urlConfig.h"
#include "link-dispatcher/toolRun/toolCommand.h"
#include "log/unitLog.h"

const char DESKTOP_FILE_TEMPLATE[] =
   "[Desktop Entry]\n"
   "Type=Application\n"
   "Exec=" PLUGIN_FOLDER "/link-dispatcher redirect %u\n"
   "MimeType=x-scheme-handler/tessary-pane-url-launch;x-scheme-handler/meridia-pane-url-launch;%s\n"
   "Categories=Network;\n"
   "NoDisplay=true\n"
   "Name=Meridia URL Protocol launch Helper app\n";

std::string DESKTOP_FILE_CONTENT = DESKTOP_FILE_TEMPLATE;

/* The user's applications folder below the home, one component at a time. */
static const std::vector<std::string> kUserApplicationsComponents = {".local", "share", "applications"};

/*
 * The list with only its valid schemes: the configuration reader checks
 * them already, but this text goes into a root-written entry, where a ";"
 * or a line feed would add MIME types or keys.
 */
/*
 * The account of a per-user step, or false after logging that the step is
 * skipped ("Failed to get home directory for user <name>, skip <what>.").
 */
static bool
AccountOfUserStep(const char *name, const std::string &userName, const char *what, UserAccount &account)
{
   if (LookUpAccount(userName, account)) {
      return true;
   }
   UnitLog_Error("%s: Failed to get home directory for user %s, skip %s.", name, PrintableText(userName).c_str(), what);
   return false;
}

/* Where the user's entry belongs, for log lines (the entry itself is reached by OpenFolderOfAccount). */
static std::string
UserEntryPath(const UserAccount &account)
{
   return account.home + "/" USER_APPLICATIONS_RELATIVE "/" DESKTOP_ENTRY_NAME;
}

static std::string
ValidSchemeItems(const char *name, const std::string &list)
{
   std::string valid;
   for (const std::string &scheme : SchemesOfList(list)) {
      if (IsValidSchemeName(scheme)) {
         valid += SCHEME_HANDLER_PREFIX + scheme + ";";
      } else {
         UnitLog_Error("%s: Dropping invalid scheme '%s'\n", name, PrintableText(scheme).c_str());
      }
   }
   return valid;
}

bool
PrepareDesktopFileContent(std::string &list)
{
   static const char kName[] = "PrepareDesktopFileContent";
   if (!GetAllConfiguredProtocolsForDesktopFile(list)) {
      UnitLog_Error("%s: Failed to get configured protocols\n", kName);
      return false;
   }
   list = ValidSchemeItems(kName, list);
   // Text replacement, never a printf: the Exec line's "%u" and any "%" in the list stay as they are.
   size_t at = DESKTOP_FILE_CONTENT.find("%s");
   if (at != std::string::npos) {
      DESKTOP_FILE_CONTENT.replace(at, 2, list);
   }
   UnitLog_Info("%s: Configured protocols: %s\n", kName, list.c_str());
   return true;
}

bool
CreateDesktopEntryInSystem()
{
   static const char kName[] = "CreateDesktopEntryInSystem";
   const std::string path = SYSTEM_DESKTOP_ENTRY_PATH;
   try {
      std::string error;
      if (!MakeFolders(SYSTEM_APPLICATIONS_FOLDER, error)) {
         UnitLog_Error("%s: Filesystem error : %s\n", kName, error.c_str());
         return false;
      }
      int errorNumber = 0;
      switch (ReplaceFileContent(path, DESKTOP_FILE_CONTENT + "\n", DefaultFileMode(), error, errorNumber)) {
      case REPLACE_OPEN_FAILED:
         UnitLog_Error("%s: Failed to open file for writing: %s and error: %s\n", kName, path.c_str(),
                       strerror(errorNumber));
         return false;
      case REPLACE_WRITE_FAILED:
         UnitLog_Error("%s: Failed to write to file: %s\n", kName, path.c_str());
         return false;
      case REPLACE_DONE:
         break;
      }
   } catch (const std::exception &e) {
      UnitLog_Error("%s: Error creating desktop entry : %s\n", kName, e.what());
      return false;
   }
   UpdateSystemMimeDB();
   return true;
}

namespace {
/* The innermost UserFoldersLock alive in the process (the program has one thread); holds end in reverse order. */
const UserFoldersLock *innermostHold = nullptr;
}

/*
 * Why the folder of the users' lock files cannot hold them, made when
 * missing; null when it can. Only root may write the plug-in folder, so
 * nothing but root can swap the folder after this look at it.
 */
static const char *
UserLocksFolderProblem()
{
   if (mkdir(USER_FOLDER_LOCKS_FOLDER, 0700) != 0 && errno != EEXIST) {
      return strerror(errno);
   }
   struct stat st;
   if (lstat(USER_FOLDER_LOCKS_FOLDER, &st) != 0) {
      return strerror(errno);
   }
   // Anyone else who could write in it could take root's lock files away and let two runs in at once.
   if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      return "not a folder of root's that only root may write";
   }
   return nullptr;
}

UserFoldersLock::UserFoldersLock(const char *name, const std::string &userName) : outer_(innermostHold)
{
   static const char kWithout[] = "leftovers of interrupted entry writes are kept";
   innermostHold = this;
   if (!LookUpUid(userName, uid_)) {
      return;
   }
   for (const UserFoldersLock *hold = outer_; hold != nullptr; hold = hold->outer_) {
      if (hold->taker_ == hold && hold->uid_ == uid_) {
         taker_ = hold;
         return;
      }
   }
   taker_ = this;
   const std::string path = USER_FOLDER_LOCKS_FOLDER "/" + std::to_string(uid_) + ".lock";
   const char *problem = UserLocksFolderProblem();
   if (problem != nullptr) {
      UnitLog_Warning("%s: Cannot lock %s (%s): %s\n", name, path.c_str(), problem, kWithout);
      return;
   }
   lock_.reset(new RootLock(path.c_str(), name, kWithout));
}

UserFoldersLock::~UserFoldersLock()
{
   innermostHold = outer_;
}

bool
UserFoldersLock::Held() const
{
   return taker_ != nullptr && taker_->lock_ != nullptr && taker_->lock_->Held();
}

/*
 * Removes, with a line each, the temporary entries that a write cut short by a kill left in the user's folder;
 * only under the lock, which no live write of another run holds then.
 */
static void
RemoveEntryLeftovers(const char *name, int folder, const UserAccount &account, const UserFoldersLock &lock)
{
   if (!lock.Held()) {
      return;
   }
   for (const std::string &leftover : RemoveTemporaryLeftoversAt(folder, DESKTOP_ENTRY_NAME)) {
      UnitLog_Info("%s: Removed %s/%s/%s, left by an interrupted write of the entry\n", name, account.home.c_str(),
                   USER_APPLICATIONS_RELATIVE, leftover.c_str());
   }
}

/* Whether the file at name in the folder is a regular file that holds exactly content. */
static bool
HoldsContent(int folder, const char *name, const std::string &content)
{
   std::string text;
   off_t size = 0;
   // One byte past content is enough to tell a longer file.
   return ReadAccountFileAt(folder, name, content.size() + 1, text, size) == ACCOUNT_FILE_READ &&
          size == (off_t)content.size() && text == content;
}

bool
CreateDesktopEntryFile(const std::string &userName)
{
   static const char kName[] = "CreateDesktopEntryFile";
   UserAccount account;
   if (!AccountOfUserStep(kName, userName, "creating desktop entry file", account)) {
      return false;
   }
   const std::string path = UserEntryPath(account);
   UserFoldersLock lock(kName, userName);
   // Root works in the user's tree: no link is followed on the way.
   int folder = OpenFolderOfAccount(account, kUserApplicationsComponents);
   if (folder < 0) {
      UnitLog_Error("%s: Failed to open file for writing: %s and errorNo is %d", kName, path.c_str(), errno);
      return false;
   }
   RemoveEntryLeftovers(kName, folder, account, lock);
   struct stat st;
   if (fstatat(folder, DESKTOP_ENTRY_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      close(folder);
      UnitLog_Error("%s: Refusing the link at %s: the entry is never written through a link\n", kName,
                    path.c_str());
      return false;
   }
   if (HoldsContent(folder, DESKTOP_ENTRY_NAME, DESKTOP_FILE_CONTENT)) {
      close(folder);
      return true;
   }
   // Anything else there (a cut or an older entry) is replaced whole: a new file, flushed, renamed over it.
   std::string error;
   int errorNumber = 0;
   ReplaceResult result = ReplaceFileContentAt(folder, DESKTOP_ENTRY_NAME, DESKTOP_FILE_CONTENT, 0644, error,
                                               errorNumber);
   close(folder);
   if (result == REPLACE_OPEN_FAILED) {
      UnitLog_Error("%s: Failed to open file for writing: %s and errorNo is %d", kName, path.c_str(), errorNumber);
      return false;
   }
   if (result == REPLACE_WRITE_FAILED) {
      UnitLog_Error("%s: Failed to write to file: %s (%s)\n", kName, path.c_str(), error.c_str());
      return false;
   }
   return true;
}

bool
RemoveDesktopEntryFileForUser(const std::string &userName)
{
   static const char kName[] = "RemoveDesktopEntryFileForUser";
   UserAccount account;
   if (!AccountOfUserStep(kName, userName, "removing desktop entry file", account)) {
      return false;
   }
   const std::string path = UserEntryPath(account);
   UserFoldersLock lock(kName, userName);
   int folder = OpenFolderOfAccount(account, kUserApplicationsComponents);
   if (folder < 0) {
      if (errno != ENOENT) {
         UnitLog_Error("%s: Error removing file: %s", kName, (path + ": " + strerror(errno)).c_str());
         return false;
      }
      return true;
   }
   RemoveEntryLeftovers(kName, folder, account, lock);
   // unlinkat never follows the last component: a link there goes, its target stays.
   bool removed = unlinkat(folder, DESKTOP_ENTRY_NAME, 0) == 0 || errno == ENOENT;
   if (!removed) {
      UnitLog_Error("%s: Error removing file: %s", kName, (path + ": " + strerror(errno)).c_str());
   }
   close(folder);
   return removed;
}

bool
UpdateSystemMimeDB()
{
   static const char kName[] = "UpdateSystemMimeDB";
   try {
      const std::vector<std::string> argv = {UPDATE_DESKTOP_DATABASE_PATH, SYSTEM_APPLICATIONS_FOLDER};
      UnitLog_Verbose("%s: Mime DB update cmd = %s.\n", kName, ToolCommandLine(argv).c_str());
      int status = RunToolCommand(argv);
      if (status != 0) {
         UnitLog_Error("%s: Failed to update desktop database. Exit code: %d\n", kName, status);
         return false;
      }
   } catch (const std::exception &e) {
      UnitLog_Error("%s: Error updating system MIME database: %s.\n", kName, e.what());
      return false;
   }
   return true;
}

bool
UpdateMimeDBForUser(const std::string &userName)
{
   static const char kName[] = "UpdateMimeDBForUser";
   UserAccount account;
   if (!AccountOfUserStep(kName, userName, "updating mime database", account)) {
      return false;
   }
   const std::vector<std::string> argv = {UPDATE_DESKTOP_DATABASE_PATH,
                                          account.home + "/" USER_APPLICATIONS_RELATIVE};
   UnitLog_Info("%s: Mime DB update cmd = %s.", kName, ToolCommandLine(argv).c_str());
   // As the user: the tool parses and writes in a folder the user controls.
   ToolCommandOptions options;
   options.runAs = &account;
   bool timedOut = false;
   options.timedOut = &timedOut;
   if (RunToolCommand(argv, options) < 0) {
      UnitLog_Error("%s: Failed to update desktop database.", kName);
      return false;
   }
   return !timedOut;
}
