/*
 * The safe temporary directory and race-free temporary entries.
 *
 * Each user (or, on request, each process) gets a private directory, mode
 * 0700 and owned by the effective user, named "quorvane-<user>" (possibly with
 * a random number after it) under the first usable temporary directory: the
 * "tmpDirectory" setting when configuration is allowed, $TMPDIR, /tmp, the
 * home directory, the current directory, "/". A directory of that name that
 * belongs to someone else, has another mode or is a symbolic link is never
 * used. Each candidate is checked on an open descriptor of it, never by its
 * path alone. Lookups are serialised by "getSafeTmpDirLock" and cached per
 * effective user; the cached directory is checked again on every lookup.
 *
 * New files and directories get unique numbered names by exclusive creation,
 * retried on a clash, so no lock is needed between processes. New files are
 * opened close-on-exec, mode 0600; new directories get mode 0700 whatever the
 * umask.
 */
#ifndef QV_FILE_FILETEMPPOSIX_H
#define QV_FILE_FILETEMPPOSIX_H

#include <stdint.h>

#define FILE_SAFE_TMP_PRODUCT "quorvane"
/* Prefix of File_CreateSafeTempFile without a tag. */
#define FILE_TEMP_FILE_PREFIX "meridia"
/* Prefix of File_CreateSafeRandomDirectory without one. */
#define FILE_SAFE_DIR_PREFIX "safeDir"
/* Random names tried for a new safe directory before giving up. */
#define FILE_SAFE_TMP_MAX_ATTEMPTS 251
/* Names tried by File_CreateUniqueEntry before it answers EAGAIN. */
#define FILE_UNIQUE_MAX_TRIES 1073741823u
/* Password-entry buffer when the system names no size. */
#define FILE_PW_BUFFER_DEFAULT 16384

/* Makes a new name (the caller frees it) from a candidate number and the maker's data. */
typedef char *(*FileNameMaker)(uint32_t number, const void *data);

/* The per-user safe directory as a new string, or null (the reasons are logged). */
char *File_SafeTempDirectory(bool useConf);
/*
 * The same, with the directory open in *dirFd (close-on-exec; the caller
 * closes it): the very directory that was checked. Whoever may rename
 * entries of the folder above ($TMPDIR of another user, say) can still swap
 * the name for a link afterwards, so files are made relative to *dirFd
 * (openat), never by the path. Null with *dirFd -1 on failure.
 */
char *File_OpenSafeTempDirectory(bool useConf, int *dirFd);
/* The same for the calling process ("<user>_<pid>", always with a random number). */
char *File_SafeProcessTempDirectory(bool useConf);

/*
 * Creates a file (open read-write, close-on-exec, mode 0600) or a directory
 * (mode 0700; with safeDir, directory must be an acceptable safe directory)
 * named by maker in directory. Answers the file's descriptor, 0 for a
 * directory, or -1 with errno: EFAULT for a null directory or maker, EAGAIN
 * when every name clashed. *outPath (may be null) receives the new entry's
 * path, which the caller frees; it is null on failure. File numbers are odd,
 * directory numbers even.
 */
int File_CreateUniqueEntry(const char *directory, bool createFile, bool safeDir, FileNameMaker maker,
                           const void *makerData, char **outPath);
int File_CreateUnique(const char *directory, bool createFile, FileNameMaker maker, const void *makerData,
                      char **outPath);
/* A new file named prefix + number in directory; its descriptor or -1. */
int File_CreateUniqueFile(const char *directory, const char *prefix, char **outPath);
/* A new safe directory named prefix + number inside the per-user safe directory; its path or null. */
char *File_CreateSafeRandomDirectory(const char *prefix);
/*
 * A new file: in the per-user safe directory named FILE_TEMP_FILE_PREFIX (null
 * tag) or the tag followed by a number, or, for an absolute tag, beside it: the
 * tag's last component followed by a number. Its descriptor, or -1 (EFAULT
 * when the safe directory is not available).
 */
int File_CreateSafeTempFile(const char *tag, char **outPath);

/* The name maker of the calls above: the prefix (a const char *) followed by the number; null for a null prefix. */
char *FileNumberedName(uint32_t number, const void *prefix);

#endif
