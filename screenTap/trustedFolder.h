/*
 * Whether a folder's contents can be changed by nobody but root and one
 * account: the check of a folder whose files are trusted by their path (the
 * agent's home, the home its session's libraries are given).
 */
#ifndef QV_SCREENTAP_TRUSTEDFOLDER_H
#define QV_SCREENTAP_TRUSTEDFOLDER_H

#include <sys/types.h>

#include <string>

/*
 * True when path, an absolute path, is a folder or is missing, and every
 * folder on the way to it (the targets of symbolic links on the way
 * included) belongs to root or owner and can be written by no one else, on
 * no FUSE file system. A folder that others may write counts only with its
 * sticky bit, and only on the way to an entry below it that exists and
 * belongs to root or owner, never as path itself. A missing
 * path counts when the folder it would be made in does. False with the
 * reason in *why otherwise, also when a component cannot be looked at.
 */
bool TrustedFolder_Check(const std::string &path, uid_t owner, std::string *why);

#endif
