#include "link-dispatcher/toolRun/userAccount.h"

#include <pwd.h>
#include <string.h>

#include <vector>

#include "log/unitLog.h"

/* The account record's scratch buffer; a record that does not fit is not retried. */
static const size_t kAccountBufferSize = 8192;

static void
CopyRecord(const struct passwd &record, UserAccount &account)
{
   account.name = record.pw_name != nullptr ? record.pw_name : "";
   account.uid = record.pw_uid;
   account.gid = record.pw_gid;
   account.home = record.pw_dir != nullptr ? record.pw_dir : "";
}

bool
LookUpAccount(const std::string &userName, UserAccount &account)
{
   static const char kName[] = "GetHomeDir";
   if (userName.empty()) {
      UnitLog_Error("%s: Empty username provided\n", kName);
      return false;
   }
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   int error = getpwnam_r(userName.c_str(), &record, buffer.data(), buffer.size(), &found);
   if (error != 0) {
      UnitLog_Error("%s: getpwnam_r failed for user '%s': %s\n", kName, PrintableText(userName).c_str(),
                    strerror(error));
      return false;
   }
   if (found == nullptr) {
      UnitLog_Error("%s: User '%s' not found\n", kName, PrintableText(userName).c_str());
      return false;
   }
   if (record.pw_dir == nullptr || record.pw_dir[0] == '\0') {
      UnitLog_Error("%s: User '%s' has invalid home directory\n", kName, PrintableText(userName).c_str());
      return false;
   }
   CopyRecord(record, account);
   return true;
}

std::string
GetHomeDir(const std::string &userName)
{
   UserAccount account;
   return LookUpAccount(userName, account) ? account.home : std::string();
}

bool
LookUpUid(const std::string &userName, uid_t &uid)
{
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   if (userName.empty() || getpwnam_r(userName.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 ||
       found == nullptr) {
      return false;
   }
   uid = record.pw_uid;
   return true;
}

bool
LookUpAccountByUid(uid_t uid, UserAccount &account)
{
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return false;
   }
   CopyRecord(record, account);
   return true;
}

static bool
IsControlOrSpace(unsigned char c)
{
   return c < 0x20 || c == 0x7f || c == ' ';
}

bool
IsAcceptableUserName(const std::string &userName)
{
   if (userName.empty()) {
      return false;
   }
   for (char c : userName) {
      if (IsControlOrSpace((unsigned char)c)) {
         return false;
      }
   }
   return true;
}

const char *
UserNameProblem(const std::string &userName)
{
   if (!IsAcceptableUserName(userName)) {
      return "it holds white space or control characters";
   }
   UserAccount account;
   return LookUpAccount(userName, account) ? nullptr : "no such account";
}

std::string
PrintableText(const std::string &text)
{
   std::string shown = text;
   for (char &c : shown) {
      if ((unsigned char)c < 0x20 || c == 0x7f) {
         c = '?';
      }
   }
   return shown;
}
