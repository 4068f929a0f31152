/*
 * Accounts that the root modes act for: the lookup by name and by uid, and
 * the check of a name given on the command line.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H
#define QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H

#include <sys/types.h>

#include <string>

struct UserAccount {
   std::string name;
   uid_t uid = 0;
   gid_t gid = 0;
   std::string home;
};

/*
 * The account's home folder, looked up by name with getpwnam_r and an
 * 8192-byte buffer (a record that does not fit is a failure); "" on any
 * failure, each logged under "GetHomeDir".
 */
std::string GetHomeDir(const std::string &userName);

/* The same lookup, answering the whole record; false (logged as above) on any failure. */
bool LookUpAccount(const std::string &userName, UserAccount &account);

/*
 * The uid of the named account, without a log line: the steps that need the
 * account log its absence themselves. False when there is none.
 */
bool LookUpUid(const std::string &userName, uid_t &uid);

/* The record of a uid (for root's own home); false when there is none. */
bool LookUpAccountByUid(uid_t uid, UserAccount &account);

/*
 * Whether a name may be handed to the per-user operations and the tracker:
 * non-empty, without white space or control characters. Whether it names
 * an account is LookUpAccount's question.
 */
bool IsAcceptableUserName(const std::string &userName);

/*
 * Why a name given from outside (the command line, the login) must not be
 * acted for: "it holds white space or control characters" or "no such
 * account" (the lookup's own line logged); null when it is a plain
 * account name.
 */
const char *UserNameProblem(const std::string &userName);

/* The text with every control character shown as "?", for log lines. */
std::string PrintableText(const std::string &text);

#endif
