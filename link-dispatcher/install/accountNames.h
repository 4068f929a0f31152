/*
 * Accounts by name, for the install, setup and uninstall flows: the
 * lookups of a name given from outside (the command line, the login, the
 * users tracker), and the check of such a name.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_ACCOUNTNAMES_H
#define QV_LINKDISPATCHER_INSTALL_ACCOUNTNAMES_H

#include <sys/types.h>

#include <string>

#include "link-dispatcher/toolRun/userAccount.h"

/*
 * The named account's record; false on any failure (an empty name, a
 * failed lookup, no such account, no home), each logged under
 * "GetHomeDir".
 */
bool LookUpAccount(const std::string &userName, UserAccount &account);

/* The account's home folder, as LookUpAccount finds it; "" on any failure (logged as there). */
std::string GetHomeDir(const std::string &userName);

/*
 * The uid of the named account, without a log line: the steps that need the
 * account log its absence themselves. False when there is none.
 */
bool LookUpUid(const std::string &userName, uid_t &uid);

/*
 * Why a name given from outside must not be acted for: "it holds white
 * space or control characters" or "no such account" (LookUpAccount's line
 * logged); null when it is a plain account name.
 */
const char *UserNameProblem(const std::string &userName);

/* The text with every control character shown as "?", for log lines. */
std::string PrintableText(const std::string &text);

#endif
