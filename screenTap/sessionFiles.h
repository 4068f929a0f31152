/*
 * The session files that the parent writes for a capture start: the session
 * bus address, the runtime folder and the session user's uid, one file each
 * per card identifier in SESSION_FILE_FOLDER.
 *
 * The process is root when it reads them and trusts them to become the
 * session's user, so a file counts only when it and its folder are root's
 * and writable by nobody else, and the file is a regular file reached
 * without a symbolic link; anything else is refused as if it were missing.
 */
#ifndef QV_SCREENTAP_SESSIONFILES_H
#define QV_SCREENTAP_SESSIONFILES_H

#include <sys/types.h>

#include <string>

#define SESSION_FILE_FOLDER "/var/quorvane/deskhost/waylandenv"
#define SESSION_FILE_DBUS_ADDRESS "dbus_address.%s"
#define SESSION_FILE_XDG_RUNTIME "xdg_runtime.%s"
#define SESSION_FILE_UID "uid.%s"
/* The longest first line that is read, in bytes. */
#define SESSION_FILE_LINE_MAX 255

enum SessionFileResult {
   SESSION_FILE_OK,
   SESSION_FILE_CANNOT_OPEN,   // missing, unreadable, or refused as unsafe (logged)
   SESSION_FILE_CANNOT_READ,   // opened, but no line could be read
};

/*
 * The first line of folder/name: at most SESSION_FILE_LINE_MAX bytes, cut at
 * the first LF, CR or NUL.
 */
SessionFileResult SessionFile_ReadLine(const char *folder, const char *name, std::string *line);

enum SessionUidResult {
   SESSION_UID_OK,
   SESSION_UID_INVALID,        // not plain decimal digits
   SESSION_UID_OUT_OF_RANGE,   // above SESSION_UID_MAX
};

/* (uid_t)-1 means "unchanged" to the kernel, so the largest uid a file may name is one less. */
#define SESSION_UID_MAX 4294967294ul

/* A uid is one or more decimal digits and nothing else: no sign, no blanks; leading zeros are allowed. */
SessionUidResult SessionFile_ParseUid(const std::string &text, uid_t *uid);

#endif
