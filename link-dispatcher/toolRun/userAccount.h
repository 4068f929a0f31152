/*
 * Accounts that the root modes act for, as the tool run needs them: the
 * record, and its lookup by uid. The lookups by name are install/'s
 * (accountNames.h).
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H
#define QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H

#include <pwd.h>
#include <sys/types.h>

#include <string>

/* The room for an account's record (getpwnam_r, getpwuid_r): a record that does not fit is a failure. */
#define USER_ACCOUNT_RECORD_ROOM 8192

struct UserAccount {
   std::string name;
   uid_t uid = 0;
   gid_t gid = 0;
   std::string home;
};

/* The account of a record (a null name or home is ""). */
UserAccount UserAccount_FromRecord(const struct passwd &record);

/* The record of a uid (for root's own home); false when there is none. */
bool LookUpAccountByUid(uid_t uid, UserAccount &account);

#endif
