/*
 * Looks up accounts in the system's user database by name and judges names that come from outside.
 * The lookups share one silent query; LookUpAccount adds a log line for each failure and insists
 * on a home, while LookUpUid stays quiet and needs only the record. Names go through PrintableText
 * before they are logged.
 */
#include "link-dispatcher/install/accountNames.h"

#include <pwd.h>
#include <string.h>

#include <vector>

#include "log/unitLog.h"

/* The named account's record, without a log line: getpwnam_r's error, or 0 with found saying whether there is one. */
static int
FindAccount(const std::string &userName, UserAccount &account, bool &found)
{
   std::vector<char> buffer(USER_ACCOUNT_RECORD_ROOM, 0);
   struct passwd record;
   struct passwd *entry = nullptr;
   const int error = getpwnam_r(userName.c_str(), &record, buffer.data(), buffer.size(), &entry);
   // An unknown name is no error to getpwnam_r: it returns 0 and leaves entry null, so both must
   // be checked.
   found = error == 0 && entry != nullptr;
   if (found) {
      // The record's strings point into buffer, which is gone on return, so the account is filled
      // here.
      account = UserAccount_FromRecord(record);
   }
   return error;
}

bool
LookUpAccount(const std::string &userName, UserAccount &account)
{
   static const char kName[] = "GetHomeDir";
   if (userName.empty()) {
      UnitLog_Error("%s: Empty username provided\n", kName);
      return false;
   }
   UserAccount found;
   bool exists = false;
   int error = FindAccount(userName, found, exists);
   if (error != 0) {
      UnitLog_Error("%s: getpwnam_r failed for user '%s': %s\n", kName, PrintableText(userName).c_str(),
                    strerror(error));
      return false;
   }
   if (!exists) {
      UnitLog_Error("%s: User '%s' not found\n", kName, PrintableText(userName).c_str());
      return false;
   }
   if (found.home.empty()) {
      UnitLog_Error("%s: User '%s' has invalid home directory\n", kName, PrintableText(userName).c_str());
      return false;
   }
   // Written only after every check, so a failed lookup leaves the caller's account as it was.
   account = found;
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
   UserAccount account;
   bool exists = false;
   // An account with an empty home still yields its uid here, though LookUpAccount would refuse
   // it.
   if (userName.empty() || FindAccount(userName, account, exists) != 0 || !exists) {
      return false;
   }
   uid = account.uid;
   return true;
}

/* Whether a name may be handed to the per-user operations and the tracker: not empty, no white space or control characters. */
static bool
IsAcceptableUserName(const std::string &userName)
{
   if (userName.empty()) {
      return false;
   }
   for (char c : userName) {
      const unsigned char byte = (unsigned char)c;
      // The unsigned byte matters: where char is signed, 0xC3 of a UTF-8 letter would be negative
      // and count as a control character.
      if (byte < 0x20 || byte == 0x7f || byte == ' ') {
         return false;
      }
   }
   return true;
}

const char *
UserNameProblem(const std::string &userName)
{
   // An empty name ends here too, with the same text.
   if (!IsAcceptableUserName(userName)) {
      return "it holds white space or control characters";
   }
   UserAccount account;
   // A failed lookup or an empty home also gives this answer; the line LookUpAccount logged tells
   // which it was.
   return LookUpAccount(userName, account) ? nullptr : "no such account";
}

std::string
PrintableText(const std::string &text)
{
   std::string shown = text;
   for (char &c : shown) {
      // A line feed in a name could otherwise forge a second log line: "a\nb" becomes "a?b".
      if ((unsigned char)c < 0x20 || c == 0x7f) {
         c = '?';
      }
   }
   return shown;
}
