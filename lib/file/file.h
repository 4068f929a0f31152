/*
 * Files by name: existence and type tests, removal, directory creation and
 * recursive deletion, copying and moving, sizes and times, path names (split,
 * join, strip, extensions, search paths), full paths, file-system questions
 * (free space, remote or not, block device, largest file) and directory walks.
 *
 * Paths are UTF-8; they cross to the system through the wrappers of
 * misc/posix.h. Every returned string or array is a new allocation that the
 * caller frees with free (an array: each string, then the array). Running out
 * of memory ends the process, so no operation reports it.
 *
 * errno: operations that answer false, null or -1 leave errno at the value of
 * the step that failed (freeing temporaries never changes it); the removals
 * answer an errno value themselves.
 *
 * Symbolic links: removal and recursive deletion act on a link itself, never
 * on what it points to, unless the caller asks with File_RemoveFollowingLink.
 * Attribute reads (File_ReadAttributes and the tests built on it) follow links.
 *
 * Failures meant for the user (copy, move, replace, current directory) are
 * added to the calling thread's pending messages (user/msg.h); diagnostics go
 * to the log at the levels of each operation, their lines beginning "FILE: ".
 *
 * Threads: no shared state except the process-wide random source; a directory
 * walk belongs to one thread. Multi-step operations are not atomic towards
 * other processes: a concurrent change shows up as an ordinary step failure.
 */
#ifndef QV_FILE_FILE_H
#define QV_FILE_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "file/fileIO.h"

/* Attribute records as read by File_ReadAttributes (stat, links followed). */
enum FileEntryType : int32_t {
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
   FILE_TYPE_BLOCKDEVICE = 2,
   FILE_TYPE_CHARDEVICE = 3,
   FILE_TYPE_SYMLINK = 4,
   FILE_TYPE_UNCERTAIN = 7,  // FIFO, socket, anything else
};

typedef struct FileAttributeRecord {
   int64_t accessTime;  // seconds since 1970
   int64_t changeTime;  // inode change time
   int64_t modTime;
   int64_t size;        // bytes
   FileEntryType type;
   uint32_t mode;       // the whole mode word: type and permission bits
   uint32_t owner;
   uint32_t group;
} FileAttributeRecord;

/* The buffer sizes of the copy loop and of the mount-table reader. */
#define FILE_COPY_CHUNK_SIZE 8192
#define FILE_MOUNT_BUFFER_STEP 16384
/* How many bind mounts in a row File_BlockDeviceOf follows. */
#define FILE_MAX_BIND_MOUNTS 10
/* File_GetMaxFileSize never answers more. */
#define FILE_MAX_FILE_SIZE_CAP (UINT64_C(1) << 46)
/* The number of buckets of a directory walk's name set. */
#define FILE_WALK_NAME_BUCKETS 2048

/* ---- Tests (no message is posted) ---- */

/* Real user's access test: the path exists (a dangling link does not). */
bool File_PathExists(const char *path);
bool File_IsDirectoryPath(const char *path);
static inline bool File_IsDirectory(const char *path) { return File_IsDirectoryPath(path); }
bool File_IsRegularFile(const char *path);
/* A directory whose listing is empty. */
bool File_DirectoryIsEmpty(const char *path);
/* Every entry name ends in ".sf" (an empty directory too); false when the listing fails. */
bool File_DirectoryHasOnlySfEntries(const char *path);
/* *mode receives the whole mode word (type and permission bits). */
bool File_GetModeBits(const char *path, uint32_t *mode);
/* The path, or a directory above it, is a symbolic link. */
bool File_PathContainsSymlink(const char *path);
/*
 * path is base or lies below it, comparing whole components of both full
 * paths once their "." and ".." are worked out (so "base/missing/../../x" is
 * not within base).
 */
bool File_PathIsWithin(const char *base, const char *path);

/* ---- Removal: each answers 0 or an errno value ---- */

/* Removes the entry itself (a link, not its target); errno is set to the result. */
int File_Remove(const char *path);
int File_RemoveNoFollow(const char *path);
/* As File_Remove, with errno as the failing call left it. */
int File_RemoveCode(const char *path);
/* As File_Remove, but a missing entry counts as removed (0, errno 0). */
int File_RemoveIfPresent(const char *path);
/* 0 on success, -1 otherwise; errno as the failing call left it. */
int File_RemoveStatus(const char *path);
/*
 * For a symbolic link, removes what it points to (a relative link text is
 * taken from the link's directory) and keeps the link; a link whose target is
 * gone is removed itself; anything else is removed. Only for callers that own
 * both the link and its target: in a directory others can write, a planted
 * link would make this delete any file the caller may delete.
 */
int File_RemoveFollowingLink(const char *path);
/* rmdir. */
bool File_RemoveEmptyDirectory(const char *path);

/* ---- Directory creation ---- */

bool File_CreateDirectoryWithMode(const char *path, mode_t mode);
bool File_CreateDirectory(const char *path);
/* mkdir, where an existing directory also counts; an existing non-directory gives ENOTDIR. */
bool File_MakeOrAcceptDirectory(const char *path, mode_t mode = 0777);
/*
 * Creates every missing directory of the path. *topmost (may be null) receives
 * the highest directory this call created, or null when it created none.
 * A failure removes again the directories this call made before it. A null
 * or empty path answers true.
 */
bool File_CreateDirectoryHierarchyEx(const char *path, mode_t mode, char **topmost);
bool File_CreateDirectoryHierarchy(const char *path, char **topmost);

/*
 * Recursive deletion that never follows a link below the directory it is given
 * (links are removed as entries). Every entry is tried even after a failure;
 * the answer is false with errno of the last failure. A missing directory
 * answers true.
 */
bool File_ClearDirectory(const char *directory);
bool File_RemoveDirectoryTree(const char *directory);

/* ---- Copying and moving ---- */

/* Copies from the source's position to its end into the destination at its position. */
bool File_CopyFromFdToFd(FileIODescriptor source, FileIODescriptor destination);
/*
 * Copies the rest of source into a new file name (mode 0600). Without
 * overwrite an existing name (a link too) is refused; with it, the copy goes
 * to a temporary beside name and replaces name only once complete, so a
 * failed copy leaves the old file as it was. The copy is always the caller's
 * own file: it takes an existing file's permissions only when that file was
 * the caller's too, so someone else's file never hands them the content. A
 * destination this call created does not stay after a failure.
 */
bool File_CopyFromFdToName(const char *name, FileIODescriptor source, bool overwrite);
/* The source must be a regular file (a FIFO or device is refused with EINVAL, without waiting). */
bool File_Copy(const char *source, const char *destination, bool overwrite);
/*
 * Copies what source holds into the existing directory destination, folders
 * recursively; followLinks false copies links as links with the same text.
 * Stops at the first failure.
 */
bool File_CopyTree(const char *source, const char *destination, bool overwrite, bool followLinks);
/*
 * rename, else (across file systems, for one) a copy that replaces the
 * destination followed by removal of the source (a link itself, not its
 * target). *byRename (may be null) tells which; errno is 0 on success.
 */
bool File_RenameOrCopy(const char *source, const char *destination, bool *byRename);
/*
 * rename, else a copy (links as links) into destination, created when missing
 * after checking its free space, and removal of the source tree. A copy that
 * fails removes a destination this call created.
 */
bool File_MoveTree(const char *source, const char *destination, bool overwrite, bool *byRename);

/* ---- Sizes and times ---- */

/* The size of the opened regular file; -1 for a null path, a failed open or any other kind of file. */
int64_t File_SizeViaOpen(const char *path);
/* stat size; -1 for a null path or a failure. */
int64_t File_GetSizeByName(const char *path);
/*
 * A directory: the sum of what its entries hold, a link counting as its own
 * size (never followed below the top); anything else: File_SizeViaOpen.
 * -1 when the directory cannot be listed.
 */
int64_t File_GetTreeSize(const char *path);
/* Seconds since 1970; -1 on failure. */
int64_t File_ModTimeSeconds(const char *path);
/* The modification time in local time, ctime layout without its line feed; null on failure. */
char *File_GetModTimeText(const char *path);

/* ---- Search path, directories, rotation, random ---- */

/*
 * Finds name: an absolute name as it is, else directory + "/" + name, else (a
 * bare name only) along the ";"-separated search path, where an absolute
 * element is used as it is, "." means directory and any other element is
 * taken below directory. *result (may be null) receives the full path.
 */
bool File_FindInSearchPath(const char *name, const char *searchPath, const char *directory, char **result);
/* The expanded directory (Util_ExpandString) without one trailing "/", when it is a writable directory; else null. */
char *File_ExpandAndCheckDirectory(const char *directory);
/*
 * Moves path aside into numbered old copies and keeps keep of them.
 * renumber false: name.ext becomes name-0.ext, name-i.ext becomes
 * name-(i+1).ext, the copy numbered keep-1 is removed (keep 0 removes the file,
 * a negative keep does nothing). renumber true: name.ext becomes name-N.ext
 * with N one above the highest number present (1 when none), and the lowest
 * numbers are removed so that keep old copies remain. The extension is the
 * last component's last "." and what follows. *newName (may be null) receives
 * the name the file was moved to, or null. Failures are logged only.
 */
void File_RotateOldCopies(const char *path, int keep, bool renumber, char **newName);
/* A 32-bit pseudo-random value from one process-wide generator (not for secrets). */
uint32_t File_ProcessRandom(void);
/* Sleeps a random time between the bounds (milliseconds, minimum <= maximum); answers the milliseconds slept. */
uint32_t File_RandomSleep(uint32_t minimumMs, uint32_t maximumMs);

/* ---- Entries and full paths ---- */

/* 0 or the errno value of stat; with a null record only existence is tested. */
int File_ReadAttributes(const char *path, FileAttributeRecord *record);
bool File_IsSymbolicLink(const char *path);
bool File_IsCharacterDevice(const char *path);
bool File_PathIsAbsolute(const char *path);
/* The current directory; drive is expected to be null or empty. Null on failure (a message is posted). */
char *File_Cwd(const char *drive);
/*
 * The absolute path with links resolved as far as the path exists; the
 * missing rest is appended as written ("." and ".." there stay). A null path
 * gives the current directory.
 */
char *File_FullPath(const char *path);
/*
 * The full path of the directory part followed by the last component
 * unresolved; without a directory part "/" + name (absolute) or "./" + name.
 */
char *File_FullPathKeepName(const char *path);
/*
 * full: realpath. Otherwise the link text of a link, a copy of any other
 * existing path, or null.
 */
char *File_ResolveLink(const char *path, bool full);

/* ---- Path names (no file-system access) ---- */

/* volume is always empty; directory keeps its trailing "/". Each out pointer may be null. */
void File_SplitVolumeDirBase(const char *path, char **volume, char **directory, char **base);
/*
 * base: everything after the last "/"; directory: what precedes that "/"
 * without trailing "/" ("/x" gives "" and "x"). Each out pointer may be null.
 */
void File_SplitPath(const char *path, char **directory, char **base);
/* "/" becomes "". */
char *File_StripTrailingSlashes(const char *path);
/* directory + "/" + name, without doubled slashes; an empty directory gives "/name". */
char *File_JoinPath(const char *directory, const char *name);
/*
 * The first old prefix (trailing "/" ignored) that path begins with, at a
 * component boundary, replaced by the matching new prefix; null when none does.
 */
char *File_SwapPathPrefix(const char *path, const char **oldPrefixes, const char **newPrefixes, uint32_t count);
/* element + ";" + searchPath, with the first later item equal to element dropped. */
char *File_PrependToSearchPath(const char *searchPath, const char *element);
/*
 * Gives the last component newExtension (with its dot): appended when it has
 * no extension; replacing its extension when count is 0 or the extension is
 * one of the count extensions that follow (const char *), appended otherwise.
 */
char *File_SetExtension(const char *path, const char *newExtension, uint32_t count, ...);
char *File_DropExtension(const char *path);

/* ---- Times, permissions, file systems ---- */

/*
 * Times of the entry itself (a link's own), in 100-ns units since 1601; the
 * creation time is always -1. On failure every out value is -1. Out pointers
 * may be null.
 */
bool File_GetTimes(const char *path, int64_t *createTime, int64_t *accessTime, int64_t *writeTime,
                   int64_t *attrChangeTime);
/* Times in 100-ns units since 1601; 0 or less leaves that time as it is. Follows links. */
bool File_SetTimes(const char *path, int64_t createTime, int64_t accessTime, int64_t writeTime);
bool File_SetFilePermissions(const char *path, mode_t mode);
/* SMB, NFS or CIFS; a path whose file system cannot be asked counts as remote. */
bool File_IsRemote(const char *path);
/* Bytes available to unprivileged users; with ascending, a missing path asks its nearest existing ancestor. -1 on failure. */
int64_t File_GetFreeSpace(const char *path, bool doNotAscend);
/* Total bytes of the file system, ascending past missing levels; -1 on failure. */
int64_t File_GetCapacity(const char *path);
/* Same device and inode (on NFS also the same attributes). */
bool File_SameFile(const char *path1, const char *path2);
/* newFile gets oldFile's permission bits and is renamed onto oldFile's name. errno is 0 on success. */
bool File_Replace(const char *oldFile, const char *newFile);
/* The mount source of the file system holding the path, following bind mounts; null when none is found. */
char *File_BlockDeviceOf(const char *path);
/*
 * The largest size a file at path can reach (a probe with lseek on the file,
 * or on a test file made beside it), at most FILE_MAX_FILE_SIZE_CAP.
 */
bool File_GetMaxFileSize(const char *path, uint64_t *maxFileSize);
/* Below 2 GiB true without a probe; above the cap false. */
bool File_SupportsFileSize(const char *path, uint64_t fileSize);
/* A file of 4 GiB can exist at path. */
bool File_CanHoldLargeFiles(const char *path);
/* Writable and searchable by the effective user (root: any directory). */
bool File_IsWritableDirectory(const char *path);

/* ---- Directory walks ---- */

typedef struct WalkDirContextImpl *WalkDirContext;

/* Null when the directory cannot be opened (errno from opendir). */
WalkDirContext File_WalkDirectoryStart(const char *directory);
/*
 * The next name not handed out yet, without "." and "..", in UTF-8; a name
 * that is not valid in the current code set comes as three U+FFFD (once per
 * walk). False at the end (errno 0) or on an error (errno non-zero). name may
 * be null.
 */
bool File_WalkDirectoryNext(WalkDirContext context, char **name);
/* Keeps errno; a null context does nothing. */
void File_WalkDirectoryEnd(WalkDirContext context);
/*
 * The number of entries, or -1 (errno set). *names (may be null) receives that
 * many new strings, null for none, in no particular order.
 */
int File_DirectoryEntries(const char *directory, char ***names);

/* ---- Test seams ---- */

/* The mount table File_BlockDeviceOf reads; null restores "/etc/mtab". */
void File_SetMountTablePath(const char *path);

#endif
