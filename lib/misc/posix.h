/*
 * POSIX calls that take and give UTF-8 text. Each wrapper converts its text
 * arguments (paths, names, commands, environment values) to the current code
 * set (misc/codeset.h), calls the system function of the same name, and hands
 * text results back as new UTF-8 strings that the caller frees.
 *
 * errno: after a wrapper returns, errno is what the system function left
 * (unchanged on success when the system left it so); conversions and frees
 * never change it. A text that the current code set cannot represent fails the
 * wrapper with errno ERANGE and its failure value (-1 or null) before the
 * system is called. A null text argument is passed on as null.
 *
 * Threads: as safe as the wrapped system functions. The records that
 * Posix_Getpw{nam,uid,ent}Utf8, Posix_GetgrnamUtf8 and Posix_GetmntentUtf8
 * answer are shared static records, valid until the next successful call of
 * the same family, like the system library's own.
 */
#ifndef QV_MISC_POSIX_H
#define QV_MISC_POSIX_H

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <utime.h>

#include "string/str.h"

/* The buffer sizes of Posix_RealPathUtf8 and the first read of Posix_ReadLinkUtf8. */
#define POSIX_REALPATH_BUFFER_SIZE 4096
#define POSIX_READLINK_INITIAL_SIZE 2048
#define POSIX_READLINK_GROWTH 1024

/* The mode is read only when flags hold O_CREAT; otherwise 0 goes to open. */
int Posix_OpenUtf8(const char *pathName, int flags, ...);
int Posix_CreatUtf8(const char *pathName, mode_t mode);
/*
 * The same relative to an open folder (openat, mkdirat, fstatat, unlinkat): a name
 * looked up there cannot be redirected by a change of the path above it.
 */
int Posix_OpenAtUtf8(int dirFd, const char *pathName, int flags, ...);
int Posix_MkdirAtUtf8(int dirFd, const char *pathName, mode_t mode);
int Posix_FstatAtUtf8(int dirFd, const char *pathName, struct stat *statBuf, int flags);
int Posix_UnlinkAtUtf8(int dirFd, const char *pathName, int flags);
FILE *Posix_FopenUtf8(const char *pathName, const char *mode);
FILE *Posix_FreopenUtf8(const char *pathName, const char *mode, FILE *stream);

int Posix_StatUtf8(const char *pathName, struct stat *statBuf);
int Posix_LstatUtf8(const char *pathName, struct stat *statBuf);
int Posix_StatfsUtf8(const char *pathName, struct statfs *statfsBuf);
int Posix_AccessUtf8(const char *pathName, int mode);
int Posix_EuidAccessUtf8(const char *pathName, int mode);

int Posix_ChmodUtf8(const char *pathName, mode_t mode);
int Posix_ChownUtf8(const char *pathName, uid_t owner, gid_t group);
int Posix_LchownUtf8(const char *pathName, uid_t owner, gid_t group);
int Posix_UnlinkUtf8(const char *pathName);
int Posix_RmdirUtf8(const char *pathName);
int Posix_MkdirUtf8(const char *pathName, mode_t mode);
int Posix_ChdirUtf8(const char *pathName);
int Posix_MknodUtf8(const char *pathName, mode_t mode, dev_t dev);
int Posix_MkfifoUtf8(const char *pathName, mode_t mode);
int Posix_TruncateUtf8(const char *pathName, int64_t length);
int Posix_UtimeUtf8(const char *pathName, const struct utimbuf *times);
int Posix_UtimesUtf8(const char *pathName, const struct timeval *times);
long Posix_PathconfUtf8(const char *pathName, int name);

int Posix_RenameUtf8(const char *fromPathName, const char *toPathName);
int Posix_LinkUtf8(const char *oldPathName, const char *newPathName);
/* Both the link's contents and its path are converted. */
int Posix_SymlinkUtf8(const char *target, const char *linkPathName);

DIR *Posix_OpenDirUtf8(const char *pathName);
/* A new UTF-8 string, null when realpath fails. */
char *Posix_RealPathUtf8(const char *pathName);
/* The whole link text as a new UTF-8 string, however long; null when readlink fails. */
char *Posix_ReadLinkUtf8(const char *pathName);

/* The flags go to dlopen unchanged. */
void *Posix_DlopenUtf8(const char *pathName, int flags);

/* The command goes to the shell: never build it from outside text. */
FILE *Posix_PopenUtf8(const char *command, const char *mode);
int Posix_SystemUtf8(const char *command);

/*
 * Return only when the system call fails (-1, the system's errno). Argument
 * and environment lists are converted as a whole; null lists pass as null.
 */
int Posix_ExecvUtf8(const char *pathName, char *const argv[]);
int Posix_ExecvpUtf8(const char *fileName, char *const argv[]);
int Posix_ExecveUtf8(const char *pathName, char *const argv[], char *const envp[]);
/* The arguments up to a terminating null; a null arg0 runs with an empty list. */
int Posix_ExeclUtf8(const char *pathName, const char *arg0, ...);
int Posix_ExeclpUtf8(const char *fileName, const char *arg0, ...);

/*
 * The variable's value as UTF-8, null when it is not set. The result belongs
 * to a process-wide cache: never free it. Repeated reads of an unchanged
 * variable give the same pointer, and every pointer handed out stays valid for
 * the life of the process, whatever later changes the variable goes through.
 */
const char *Posix_GetenvUtf8(const char *name);
int Posix_SetenvUtf8(const char *name, const char *value, int overwrite);
int Posix_UnsetenvUtf8(const char *name);
/* No conversion: the system library keeps this very string in the environment. */
int Posix_Putenv(char *string);

/* A message that does not convert is passed to perror as null; never sets ERANGE. */
void Posix_PerrorUtf8(const char *message);
/* Formats as UTF-8, converts, and writes under "%s"; the system function's count. */
int Posix_PrintfUtf8(const char *format, ...) QV_PRINTF_FORMAT(1, 2);
int Posix_FprintfUtf8(FILE *stream, const char *format, ...) QV_PRINTF_FORMAT(2, 3);

/*
 * Static records with UTF-8 strings. Null with the system's errno when there is
 * no entry (the previous record is then kept), null with ENOMEM when a string
 * of the entry does not convert.
 */
struct passwd *Posix_GetpwnamUtf8(const char *name);
struct passwd *Posix_GetpwuidUtf8(uid_t uid);
struct passwd *Posix_GetpwentUtf8(void);
void Posix_EndpwentUtf8(void);
struct group *Posix_GetgrnamUtf8(const char *name);

/*
 * Reentrant forms: the UTF-8 strings are packed into the caller's buffer.
 * Answer 0 (with *result null when there is no entry), the system's error
 * number, ENOMEM when a string does not convert, or ERANGE when the copies do
 * not fit (or the name does not convert; errno is then ERANGE too).
 */
int Posix_GetpwnamRUtf8(const char *name, struct passwd *pw, char *buf, size_t size, struct passwd **result);
int Posix_GetpwuidRUtf8(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **result);
int Posix_GetgrnamRUtf8(const char *name, struct group *gr, char *buf, size_t size, struct group **result);

/*
 * A user name that does not convert gives errno ERANGE and the group alone:
 * *ngroups becomes 1, and the answer is 1 (groups[0] = group), or -1 when the
 * caller's count was 0 or less.
 */
int Posix_GetgrouplistUtf8(const char *user, gid_t group, gid_t *groups, int *ngroups);

FILE *Posix_SetmntentUtf8(const char *pathName, const char *mode);
/* The static mount-entry record; null at the end of the table, or with ENOMEM. */
struct mntent *Posix_GetmntentUtf8(FILE *stream);
/* The caller's record with its strings packed into buf; null at the end, or with ENOMEM or ERANGE. */
struct mntent *Posix_GetmntentRUtf8(FILE *stream, struct mntent *entry, char *buf, int size);

int Posix_MountUtf8(const char *source, const char *target, const char *fileSystemType,
                    unsigned long mountFlags, const void *data);
int Posix_UmountUtf8(const char *target);

#endif
