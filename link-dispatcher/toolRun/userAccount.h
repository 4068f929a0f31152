/*
 * Accounts that the root modes act for: the lookup by name, the check of a
 * name given on the command line, and the way root reaches into an
 * account's home without following anything the user may have planted.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H
#define QV_LINKDISPATCHER_TOOLRUN_USERACCOUNT_H

#include <sys/types.h>

#include <string>
#include <vector>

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

/*
 * Opens the folder made of the account's home and the relative components,
 * one openat at a time: each component with O_DIRECTORY|O_NOFOLLOW, and
 * each folder on the way (the home included) owned by the account or by
 * root. A link anywhere below the home, or a folder of another owner,
 * fails. The descriptor (O_CLOEXEC), or -1 with errno set (ELOOP, ENOTDIR,
 * ENOENT, EPERM for a wrong owner).
 */
int OpenFolderOfAccount(const UserAccount &account, const std::vector<std::string> &components);

/*
 * Reads the file name in folder (one that OpenFolderOfAccount opened) as
 * root may read a user's file: the name is not followed when it is a link,
 * a FIFO does not make the open wait (O_NONBLOCK), and only a regular file
 * is read, at most limit bytes of it. *size is the file's size, which may be
 * more than was read. ACCOUNT_FILE_MISSING when it cannot be opened (errno
 * set), ACCOUNT_FILE_NOT_REGULAR for anything but a regular file.
 */
enum AccountFileRead { ACCOUNT_FILE_READ, ACCOUNT_FILE_MISSING, ACCOUNT_FILE_NOT_REGULAR };
AccountFileRead ReadAccountFileAt(int folder, const char *name, size_t limit, std::string &text, off_t &size);

/*
 * Makes the folder name (mode, less the umask) in folder (one that
 * OpenFolderOfAccount opened) as the account itself could: only in a folder
 * the account owns, with the account's file-system uid and gid, so root's
 * rights play no part, nothing the user planted is followed (a link or
 * anything else at name is EEXIST), and the new folder is the account's.
 * 0, or the errno of the failure (EPERM for a folder of another owner or
 * ids that could not be taken).
 */
int MakeFolderAsAccountAt(int folder, const char *name, mode_t mode, const UserAccount &account);

#endif
