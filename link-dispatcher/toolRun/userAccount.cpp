/*
 * Turns passwd records, given or looked up by uid, into accounts that own their strings.
 */
#include "link-dispatcher/toolRun/userAccount.h"

#include <vector>

UserAccount
UserAccount_FromRecord(const struct passwd &record)
{
   UserAccount account;
   account.name = record.pw_name != nullptr ? record.pw_name : "";
   account.uid = record.pw_uid;
   account.gid = record.pw_gid;
   account.home = record.pw_dir != nullptr ? record.pw_dir : "";
   return account;
}

bool
LookUpAccountByUid(uid_t uid, UserAccount &account)
{
   std::vector<char> buffer(USER_ACCOUNT_RECORD_ROOM, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   // A uid without a record may still return 0, with found null; on failure account stays
   // unchanged.
   if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return false;
   }
   // record's strings point into buffer, so they are copied before it goes.
   account = UserAccount_FromRecord(record);
   return true;
}
