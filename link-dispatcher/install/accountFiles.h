/*
 * Root's way into an account's home: a folder there reached without
 * following anything that someone but root could have planted, a file read
 * there, and a folder made there as the account itself could make it.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_ACCOUNTFILES_H
#define QV_LINKDISPATCHER_INSTALL_ACCOUNTFILES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/userAccount.h"

/*
 * Opens the folder made of the account's home and the relative components,
 * by the walk of toolRun/folderWalk.h from "/": a link is followed only
 * where no one but root could have made it or can change it, and below a
 * folder that someone but root may write (a temporary folder, another
 * account's folder, the home itself) none at all; every folder below such a
 * one, the home and each component are the account's or root's. A link of
 * anyone else's on the way, or a folder of another owner there, fails: a
 * guest home below /var/tmp that was swapped for a link is never followed.
 * The descriptor (O_RDONLY|O_DIRECTORY|O_CLOEXEC), or -1 with errno set
 * (ELOOP for a link, ENOTDIR, ENOENT, EPERM for a wrong owner).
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
