/*
 * The platform side of the file module: attributes, the current directory and
 * full paths, times and permissions, file-system questions, the replacement
 * of one file by another, and directory walks.
 */
#include "file/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/fileInt.h"
#include "file/fileTempPosix.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/hashTable.h"
#include "misc/posix.h"
#include "misc/timeutil.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicodeSimpleBase.h"
#include "user/msg.h"

// Answers questions about paths by asking the kernel and handing back plain values or heap
// strings. Most path work funnels through File_FullPath, which resolves the existing part of a
// path and keeps the missing rest; the space, time and size queries build on it, and the space
// queries then climb parent by parent with FilePosixStripLastComponent. Failures come back as
// false, null or -1, often with errno kept across the cleanup. Directory walks run Start, Next
// until false, then End, sharing one context whose name set also removes duplicates. The mount
// table path is static state without a lock.
#define FILE_SMB_SUPER_MAGIC 0x517B
#define FILE_NFS_SUPER_MAGIC 0x6969
#define FILE_CIFS_SUPER_MAGIC 0xFF534D42

#define FILE_CWD_BUFFER_STEP 1024

static const char xDefaultMountTable[] = "/etc/mtab";
// Null means xDefaultMountTable is used. The string is owned here and replaced by
// File_SetMountTablePath, which frees the previous one.
static char *xMountTablePath;

// The S_IS tests compare the whole file-type field, so at most one of them matches. Sockets and
// FIFOs match none of them and end up as FILE_TYPE_UNCERTAIN.
static FileEntryType
EntryTypeOf(mode_t mode)
{
   if (S_ISREG(mode)) {
      return FILE_TYPE_REGULAR;
   }
   if (S_ISDIR(mode)) {
      return FILE_TYPE_DIRECTORY;
   }
   if (S_ISBLK(mode)) {
      return FILE_TYPE_BLOCKDEVICE;
   }
   if (S_ISCHR(mode)) {
      return FILE_TYPE_CHARDEVICE;
   }
   if (S_ISLNK(mode)) {
      return FILE_TYPE_SYMLINK;
   }
   return FILE_TYPE_UNCERTAIN;
}

// Returns 0 or the errno value itself, not -1. The record may be null when the caller just wants
// to know whether the path can be examined, and it is left untouched on failure.
int
File_ReadAttributes(const char *path, FileAttributeRecord *record)
{
   struct stat st;
   if (Posix_StatUtf8(path, &st) == -1) {
      return errno;
   }
   if (record != nullptr) {
      record->accessTime = st.st_atime;
      record->changeTime = st.st_ctime;
      record->modTime = st.st_mtime;
      record->size = st.st_size;
      record->type = EntryTypeOf(st.st_mode);
      record->mode = st.st_mode;
      record->owner = st.st_uid;
      record->group = st.st_gid;
   }
   return 0;
}

// Needs lstat: a stat that follows the link would report the type of its target. A path that
// cannot be examined counts as not being a link.
bool
File_IsSymbolicLink(const char *path)
{
   struct stat st;
   return Posix_LstatUtf8(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool
File_IsCharacterDevice(const char *path)
{
   struct stat st;
   return Posix_StatUtf8(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// Returns a heap string that the caller frees, or null with errno set by getcwd. The drive
// argument has no influence on the result; a non-empty one is just logged.
char *
File_Cwd(const char *drive)
{
   if (drive != nullptr && drive[0] != '\0') {
      Log_Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   size_t size = FILE_CWD_BUFFER_STEP;
   char *buffer = (char *)Util_MallocOrDie(size);
   // ERANGE says that the buffer is too small, so it grows by one step and the call is repeated:
   // 1024, 2048, 3072 bytes and so on. Any other error ends the loop.
   while (getcwd(buffer, size) == nullptr) {
      if (errno != ERANGE) {
         // Saved at once because free, the message and the log call may all overwrite errno before
         // it is handed to the caller.
         int err = errno;
         free(buffer);
         const char *text = Err_ErrnoToText(err);
         Msg_AddPending("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working directory: %s. "
                        "Check if the directory has been deleted or unmounted.\n",
                        text);
         Log_Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", text);
         errno = err;
         return nullptr;
      }
      size += FILE_CWD_BUFFER_STEP;
      buffer = (char *)Util_ReallocOrDie(buffer, size);
   }
   int saved = errno;
   char *result = Unicode_AllocWithLength(buffer, -1, STRING_ENCODING_DEFAULT);
   free(buffer);
   errno = saved;
   return result;
}

// Cuts the string at its last slash until stat succeeds. With just /a existing, "/a/b/c" becomes
// "/a/b" and then "/a". When nothing is left, the answer is "/" for an absolute path and "." for a
// relative one, so the result is never null. Any stat failure moves up, not just a missing entry.
char *
FilePosixNearestAncestor(const char *path)
{
   char *candidate = Util_StrdupOrDie(path);
   for (;;) {
      struct stat st;
      if (candidate[0] != '\0' && Posix_StatUtf8(candidate, &st) == 0) {
         return candidate;
      }
      char *slash = strrchr(candidate, '/');
      if (slash == nullptr) {
         break;
      }
      *slash = '\0';
   }
   free(candidate);
   return Util_StrdupOrDie(path[0] == '/' ? "/" : ".");
}

// Turns "/a//b" into "/a/b" without asking the file system, so "." and ".." components stay. The
// output is never longer than the input, which is why a buffer of the input's size is enough.
char *
FilePosixCollapseSlashes(const char *path)
{
   char *result = (char *)Util_MallocOrDie(strlen(path) + 1);
   char *out = result;
   for (const char *in = path; *in != '\0'; in++) {
      if (*in == '/' && out > result && out[-1] == '/') {
         continue;
      }
      *out++ = *in;
   }
   *out = '\0';
   return result;
}

// Replaces *path by its parent and frees the old string, so the caller must hold a heap string and
// no other pointers into it. True means that the path was already "/" and nothing changed; upward
// loops stop on it. "/a/b/" becomes "/a", then "/".
bool
FilePosixStripLastComponent(char **path)
{
   VERIFY(path != nullptr && *path != nullptr);
   if (strcmp(*path, "/") == 0) {
      return true;
   }
   char *stripped = File_StripTrailingSlashes(*path);
   char *directory;
   File_SplitPath(stripped, &directory, nullptr);
   free(stripped);
   // File_SplitPath gives an empty directory for "/a", and for a bare name too; both continue at
   // the root, so that a loop over this method reaches its end.
   if (directory[0] == '\0') {
      free(directory);
      directory = Util_StrdupOrDie("/");
   }
   free(*path);
   *path = directory;
   return false;
}

// Null and "" both give the current directory. An existing path comes back fully resolved;
// otherwise its nearest existing ancestor is resolved and the remainder appended. The caller frees
// the result, which is null when the current directory cannot be found.
char *
File_FullPath(const char *path)
{
   if (path == nullptr) {
      return File_Cwd(nullptr);
   }
   char *absolute;
   if (File_PathIsAbsolute(path)) {
      absolute = Util_StrdupOrDie(path);
   } else {
      char *cwd = File_Cwd(nullptr);
      if (cwd == nullptr) {
         return nullptr;
      }
      if (path[0] == '\0') {
         return cwd;
      }
      absolute = Str_FormatAllocOrDie(nullptr, "%s/%s", cwd, path);
      FileFreeKeepErrno(cwd);
   }

   char *resolved = Posix_RealPathUtf8(absolute);
   if (resolved != nullptr) {
      free(absolute);
      return resolved;
   }

   // Resolve what exists and append the missing rest as written.
   char *directory;
   File_SplitPath(absolute, &directory, nullptr);
   // If /a is a link to /data and "/a/b/c" is missing along with "/a/b", the ancestor is "/a". It
   // resolves to "/data", the text after its 2 bytes is "/b/c", and the join gives "/data/b/c".
   char *ancestor = directory[0] == '\0' ? Util_StrdupOrDie("/") : FilePosixNearestAncestor(directory);
   FileFreeKeepErrno(directory);
   char *resolvedAncestor = Posix_RealPathUtf8(ancestor);
   char *result;
   if (resolvedAncestor != nullptr) {
      size_t ancestorLength = strlen(ancestor);
      result = File_JoinPath(resolvedAncestor, absolute + (ancestorLength <= strlen(absolute) ? ancestorLength : 0));
      FileFreeKeepErrno(resolvedAncestor);
   } else {
      // Even the ancestor could not be resolved, so the path is returned as text with just its
      // repeated slashes removed.
      result = FilePosixCollapseSlashes(absolute);
   }
   FileFreeKeepErrno(ancestor);
   FileFreeKeepErrno(absolute);
   return result;
}

// Resolves the directory part but leaves the last component as written, so a symbolic link in that
// place keeps its own name instead of turning into its target.
char *
File_FullPathKeepName(const char *path)
{
   VERIFY(path != nullptr);
   char *directory;
   char *base;
   File_SplitPath(path, &directory, &base);
   char *result;
   if (directory[0] != '\0') {
      char *full = File_FullPath(directory);
      result = full != nullptr ? File_JoinPath(full, base) : nullptr;
      FileFreeKeepErrno(full);
   } else {
      // An empty directory part means either an entry of the root or a bare name: "/x" stays "/x",
      // while "x" becomes "./x".
      result = Str_FormatAllocOrDie(nullptr, "%s/%s", File_PathIsAbsolute(path) ? "" : ".", base);
   }
   FileFreeKeepErrno(directory);
   FileFreeKeepErrno(base);
   return result;
}

// With full set, the whole path is resolved. Otherwise one link is read and its text returned as
// stored, which may be relative to the link's directory.
char *
File_ResolveLink(const char *path, bool full)
{
   if (path == nullptr) {
      return nullptr;
   }
   if (full) {
      return Posix_RealPathUtf8(path);
   }
   char *text = Posix_ReadLinkUtf8(path);
   if (text != nullptr) {
      return text;
   }
   // readlink also fails on something that is no link. If the path exists, it is its own answer,
   // and null is left for paths that cannot be reached.
   return Posix_AccessUtf8(path, F_OK) == 0 ? Util_StrdupOrDie(path) : nullptr;
}

static int64_t
FileTimeOf(const struct timespec &ts)
{
   return (int64_t)TimeUtil_UnixToFileTime(ts.tv_sec, ts.tv_nsec);
}

// Reads the times with lstat, so a link reports its own. Each output pointer may be null. The
// creation time is reported as -1 even on success, and all the others are -1 on failure.
bool
File_GetTimes(const char *path, int64_t *createTime, int64_t *accessTime, int64_t *writeTime,
              int64_t *attrChangeTime)
{
   struct stat st;
   bool ok = Posix_LstatUtf8(path, &st) == 0;
   if (!ok) {
      Log_Info("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes", path != nullptr ? path : "(null)",
               Err_ErrnoToText(errno));
   }
   if (createTime != nullptr) {
      *createTime = -1;
   }
   if (accessTime != nullptr) {
      *accessTime = ok ? FileTimeOf(st.st_atim) : -1;
   }
   if (writeTime != nullptr) {
      *writeTime = ok ? FileTimeOf(st.st_mtim) : -1;
   }
   if (attrChangeTime != nullptr) {
      *attrChangeTime = ok ? FileTimeOf(st.st_ctim) : -1;
   }
   return ok;
}

// Zero or a negative time, such as the -1 that File_GetTimes reports for an unknown one, becomes
// UTIME_OMIT, which tells utimensat to leave that timestamp as it is.
static struct timespec
TimespecOf(int64_t fileTime)
{
   struct timespec ts;
   if (fileTime <= 0) {
      ts.tv_sec = 0;
      ts.tv_nsec = UTIME_OMIT;
      return ts;
   }
   int64_t seconds;
   int64_t nanoseconds;
   TimeUtil_FileTimeToUnix(&seconds, &nanoseconds, (uint64_t)fileTime);
   ts.tv_sec = (time_t)seconds;
   ts.tv_nsec = (long)nanoseconds;
   return ts;
}

bool
File_SetTimes(const char *path, int64_t createTime, int64_t accessTime, int64_t writeTime)
{
   (void)createTime;  // Linux keeps no creation time that could be set
   if (path == nullptr) {
      errno = EINVAL;
      return false;
   }
   // Nothing to change: success is returned before the path is resolved, so this case does not
   // show that the file exists.
   if (accessTime == 0 && writeTime == 0) {
      return true;
   }
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return false;
   }
   // utimensat takes raw bytes, so the name must first be put into the current encoding; a name
   // that does not fit it fails with ERANGE.
   char *local = (char *)Unicode_ToEncodingAlloc(full, STRING_ENCODING_DEFAULT);
   FileFreeKeepErrno(full);
   if (local == nullptr) {
      Log_Info("FILE: %s: failed to convert \"%s\" to current encoding\n", "File_SetTimes", path);
      errno = ERANGE;
      return false;
   }
   // The order is fixed by utimensat: access time first, modification time second.
   struct timespec times[2] = {TimespecOf(accessTime), TimespecOf(writeTime)};
   bool ok = utimensat(AT_FDCWD, local, times, 0) == 0;
   FileFreeKeepErrno(local);
   return ok;
}

bool
File_SetFilePermissions(const char *path, mode_t mode)
{
   if (Posix_ChmodUtf8(path, mode) == 0) {
      return true;
   }
   Log_Info("FILE: %s: failed to change permissions on file \"%s\": %s\n", "File_SetFilePermissions", path,
            Err_ErrnoToText(errno));
   return false;
}

// A failed statfs counts as remote, so a false result means that the file system was really asked
// and is none of the three network types.
bool
File_IsRemote(const char *path)
{
   struct statfs sfs;
   if (Posix_StatfsUtf8(path, &sfs) == -1) {
      Log_Info("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote", path, Err_ErrnoToText(errno));
      return true;
   }
   // f_type may be a signed type, and a magic number with its top bit set, as 0xFF534D42 has,
   // could be sign-extended. Keeping the low 32 bits makes the comparison work for either width.
   unsigned long type = (unsigned long)sfs.f_type & 0xFFFFFFFFul;
   return type == FILE_SMB_SUPER_MAGIC || type == FILE_NFS_SUPER_MAGIC || type == FILE_CIFS_SUPER_MAGIC;
}

/* statfs of path; while the path is missing and ascending is allowed, of its parents up to "/". */
static bool
FilePosixStatfsUpward(const char *fullPath, bool ascend, struct statfs *sfs)
{
   char *current = Util_StrdupOrDie(fullPath);
   bool ok;
   for (;;) {
      ok = Posix_StatfsUtf8(current, sfs) == 0;
      // Only a missing path is worth climbing from. An error such as EACCES ends the loop, since
      // the parent's figures would hide it.
      if (ok || errno != ENOENT || !ascend) {
         break;
      }
      int err = errno;
      if (FilePosixStripLastComponent(&current)) {
         // Even "/" failed, so the statfs error is put back in case the attempt to strip the path
         // changed errno.
         errno = err;
         break;
      }
   }
   FileFreeKeepErrno(current);
   return ok;
}

// Gives the bytes available to ordinary users, or -1. f_bavail leaves out blocks reserved for
// root: 1000 available blocks of 4096 bytes give 4096000. Unless doNotAscend is set, a path still
// to be created is answered by its nearest existing parent.
int64_t
File_GetFreeSpace(const char *path, bool doNotAscend)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return -1;
   }
   struct statfs sfs;
   int64_t result = -1;
   if (FilePosixStatfsUpward(full, !doNotAscend, &sfs)) {
      result = (int64_t)sfs.f_bavail * (int64_t)sfs.f_bsize;
   } else {
      Log_Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", full);
   }
   FileFreeKeepErrno(full);
   return result;
}

// Counts total blocks, whether used or not, and ascends past missing components without a choice.
// -1 stands for failure.
int64_t
File_GetCapacity(const char *path)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return -1;
   }
   struct statfs sfs;
   int64_t result = -1;
   if (FilePosixStatfsUpward(full, true, &sfs)) {
      result = (int64_t)sfs.f_blocks * (int64_t)sfs.f_bsize;
   } else {
      Log_Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
   }
   FileFreeKeepErrno(full);
   return result;
}

// Equal strings are the same file even if nothing exists there. Different strings need both stats
// to succeed and agree on device and inode, so two hard links to one file count as the same.
bool
File_SameFile(const char *path1, const char *path2)
{
   VERIFY(path1 != nullptr && path2 != nullptr);
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   struct stat st1;
   struct stat st2;
   if (Posix_StatUtf8(path1, &st1) == -1 || Posix_StatUtf8(path2, &st2) == -1) {
      return false;
   }
   if (st1.st_dev != st2.st_dev || st1.st_ino != st2.st_ino) {
      return false;
   }
   struct statfs sfs1;
   struct statfs sfs2;
   if (Posix_StatfsUtf8(path1, &sfs1) == -1 || Posix_StatfsUtf8(path2, &sfs2) == -1) {
      return false;
   }
   // Device and inode are enough when neither side is on NFS; if either is, the stricter
   // comparison below decides.
   if (sfs1.f_type != FILE_NFS_SUPER_MAGIC && sfs2.f_type != FILE_NFS_SUPER_MAGIC) {
      return true;
   }
   // NFS may reuse inode numbers across exports; the attributes must agree too.
   return st1.st_mode == st2.st_mode && st1.st_uid == st2.st_uid && st1.st_nlink == st2.st_nlink &&
          st1.st_gid == st2.st_gid && st1.st_rdev == st2.st_rdev && st1.st_size == st2.st_size &&
          st1.st_blksize == st2.st_blksize && st1.st_blocks == st2.st_blocks;
}

// The second argument is the replacement: newFile takes over the name and permissions of oldFile,
// and what oldFile held is replaced. Both must be on one file system, because rename does not
// cross them. errno is 0 on success.
bool
File_Replace(const char *oldFile, const char *newFile)
{
   if (oldFile == nullptr || newFile == nullptr) {
      errno = EFAULT;
      return false;
   }
   char *newLocal = (char *)Unicode_ToEncodingAlloc(newFile, STRING_ENCODING_DEFAULT);
   // Converted only if the first conversion worked, so one null test on oldLocal covers both
   // failures, and newLocal tells which name to report.
   char *oldLocal = newLocal != nullptr ? (char *)Unicode_ToEncodingAlloc(oldFile, STRING_ENCODING_DEFAULT) : nullptr;
   if (oldLocal == nullptr) {
      Msg_AddPending("@&!*@*@(msg.filePosix .replaceConversionFailed)Failed to convert file path \"%s\" to "
                     "current encoding\n",
                     newLocal == nullptr ? newFile : oldFile);
      free(newLocal);
      errno = ERANGE;
      return false;
   }
   bool ok = false;
   struct stat st;
   // The mode is copied before the rename, so the file never appears under the old name with other
   // permissions. If oldFile cannot be examined, the copy is skipped and the rename is still
   // tried. A rename that fails afterwards leaves newFile with the changed mode.
   if (stat(oldLocal, &st) == 0 && chmod(newLocal, st.st_mode & 07777) == -1) {
      int err = errno;
      Msg_AddPending("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file permissions from "
                     "\"%s\" to \"%s\": %s\n",
                     oldFile, newFile, Err_ErrnoToText(err));
      errno = err;
   } else if (rename(newLocal, oldLocal) == -1) {
      int err = errno;
      Msg_AddPending("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": %s\n", newFile,
                     oldFile, Err_ErrnoToText(err));
      errno = err;
   } else {
      ok = true;
   }
   FileFreeKeepErrno(newLocal);
   FileFreeKeepErrno(oldLocal);
   if (ok) {
      errno = 0;
   }
   return ok;
}

// Keeps its own copy of the path; null goes back to the default table. The old string is freed, so
// no lookup may be running on another thread.
void
File_SetMountTablePath(const char *path)
{
   free(xMountTablePath);
   xMountTablePath = path != nullptr ? Util_StrdupOrDie(path) : nullptr;
}

/* What the mount table says of one mount point. */
struct MountMatch {
   std::string device;
   std::string mountPoint;
   bool bind = false;
};

/*
 * Finds the first entry of the mount table whose mount point is mountPoint.
 * An entry that does not fit the buffer makes the whole table be read again
 * with a larger one, so that no entry is judged from a cut line.
 */
static bool
FindMountEntry(const char *mountPoint, MountMatch *match)
{
   const char *table = xMountTablePath != nullptr ? xMountTablePath : xDefaultMountTable;
   // Each round opens the table anew, because entries already read from the stream cannot be read
   // again with a larger buffer.
   for (size_t bufferSize = FILE_MOUNT_BUFFER_STEP;; bufferSize += FILE_MOUNT_BUFFER_STEP) {
      FILE *stream = Posix_SetmntentUtf8(table, "r");
      if (stream == nullptr) {
         return false;
      }
      std::vector<char> buffer(bufferSize);
      struct mntent entry;
      bool retry = false;
      bool found = false;
      while (Posix_GetmntentRUtf8(stream, &entry, buffer.data(), (int)bufferSize) != nullptr) {
         // The 4 stands for the terminators of the four strings. An entry that reaches the
         // buffer's size may have been cut, so it is not compared; the next round reads it with
         // more room.
         if (entry.mnt_fsname == nullptr || entry.mnt_dir == nullptr || entry.mnt_type == nullptr ||
             entry.mnt_opts == nullptr ||
             strlen(entry.mnt_fsname) + strlen(entry.mnt_dir) + strlen(entry.mnt_type) + strlen(entry.mnt_opts) +
                   4 >= bufferSize) {
            retry = true;
            break;
         }
         if (strcmp(entry.mnt_dir, mountPoint) == 0) {
            match->device = entry.mnt_fsname;
            match->mountPoint = entry.mnt_dir;
            match->bind = strstr(entry.mnt_opts, "bind") != nullptr;
            found = true;
            break;
         }
      }
      endmntent(stream);
      if (!retry) {
         return found;
      }
   }
}

/* Walks up from the nearest existing ancestor of path to its mount, then through each bind mount to its source. */
static char *
FilePosixGetBlockDevice(const char *path)
{
   char *ancestor = FilePosixNearestAncestor(path);
   char *current = Posix_RealPathUtf8(ancestor);
   free(ancestor);
   if (current == nullptr) {
      return nullptr;
   }
   for (uint32_t hop = 0;; hop++) {
      // Kept because current is shortened while the mount point is searched, and the part below
      // the mount point is needed afterwards.
      std::string start = current;
      MountMatch match;
      while (!FindMountEntry(current, &match)) {
         // The root was tried too and has no entry, which also happens when the table cannot be
         // opened.
         if (FilePosixStripLastComponent(&current)) {
            free(current);
            return nullptr;
         }
      }
      if (!match.bind) {
         free(current);
         return Util_StrdupOrDie(match.device.c_str());
      }
      // Bind mounts may lead back to each other, so the number followed is limited; without this
      // the loop might not end.
      if (hop == FILE_MAX_BIND_MOUNTS) {
         Log_Warning("FILE: %s: The --[r]bind mount count exceeds %u. Giving up.\n", "FilePosixGetBlockDevice",
                     (unsigned)FILE_MAX_BIND_MOUNTS);
         free(current);
         return nullptr;
      }
      // A bind mount shows its source directory as the device: continue below that directory.
      std::string rest = match.mountPoint == "/" ? start : start.substr(match.mountPoint.size());
      // A device of "/" is treated as empty, so that "/" and "/x" join to "/x" and not "//x". If
      // the rest is empty too, current becomes "", which the next strip turns into "/".
      std::string device = match.device.size() <= 1 ? std::string() : match.device;
      free(current);
      current = Util_StrdupOrDie((rest.empty() ? device : device + rest).c_str());
   }
}

char *
File_BlockDeviceOf(const char *path)
{
   VERIFY(path != nullptr);
   return FilePosixGetBlockDevice(path);
}

/* ---- Largest file ---- */

/* The probe: the largest offset lseek accepts, bit by bit from the top, or whether it accepts size. */
static bool
ProbeFileSize(FileIODescriptor *fd, uint64_t size, bool getMax, uint64_t *maxSize)
{
   if (!getMax) {
      // maxSize is not touched in this mode and may be null.
      return FileIO_CanSeekTo(fd, size);
   }
   uint64_t value = 0;
   // Bit 62 is the highest that a signed 64-bit offset can hold. A bit stays if the offset with it
   // is accepted: for a limit of 10, 8 is kept, 12 refused, 10 kept and 11 refused. This relies on
   // every offset below an accepted one being accepted too.
   for (int bit = 62; bit >= 0; bit--) {
      uint64_t candidate = value | (UINT64_C(1) << bit);
      if (FileIO_CanSeekTo(fd, candidate)) {
         value = candidate;
      }
   }
   *maxSize = value;
   return true;
}

static bool
FileGetMaxOrSupportsFileSize(const char *path, uint64_t size, bool getMax, uint64_t *maxSize)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      Log_Info("FILE: %s: Error acquiring full path for path: %s.\n", "FileGetMaxOrSupportsFileSize", path);
      return false;
   }
   bool answer = false;
   FileIODescriptor fd;
   FileIO_InitRecord(&fd);
   // An existing regular file is probed directly, opened for reading and not created. If it is no
   // such file or cannot be opened, a temporary file in its directory is tried instead.
   if (File_IsRegularFile(full) &&
       FileIO_OpenDefault(&fd, full, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
      answer = ProbeFileSize(&fd, size, getMax, maxSize);
      FileIO_CloseRecord(&fd);
      FileFreeKeepErrno(full);
      return answer;
   }

   char *directory;
   if (File_IsDirectoryPath(path)) {
      directory = Util_StrdupOrDie(full);
   } else {
      File_SplitVolumeDirBase(full, nullptr, &directory, nullptr);
   }
   char *tag = File_JoinPath(directory, ".rtBigFileTest");
   char *testPath = nullptr;
   int posixFd = File_CreateSafeTempFile(tag, &testPath);
   if (posixFd == -1) {
      Log_Info("FILE: %s: Failed to create temporary file in dir: %s\n", "FilePosixCreateTestGetMaxOrSupportsFileSize",
               directory);
   } else {
      fd = FileIO_FromPosixFd(posixFd, O_RDWR);
      answer = ProbeFileSize(&fd, size, getMax, maxSize);
      FileIO_CloseRecord(&fd);
      // The probe file exists just for the measurement and is removed after its descriptor is
      // closed.
      File_Remove(testPath);
   }
   FileFreeKeepErrno(testPath);
   FileFreeKeepErrno(tag);
   FileFreeKeepErrno(directory);
   FileFreeKeepErrno(full);
   return answer;
}

// Writes *maxFileSize on success only, limited to FILE_MAX_FILE_SIZE_CAP. False means that the
// size could not be measured, not that it is small.
bool
File_GetMaxFileSize(const char *path, uint64_t *maxFileSize)
{
   if (maxFileSize == nullptr) {
      Log_Info("FILE: %s: maxFileSize passed as NULL.\n", "File_GetMaxFileSize");
      return false;
   }
   uint64_t size = 0;
   if (!FileGetMaxOrSupportsFileSize(path, 0, true, &size)) {
      return false;
   }
   *maxFileSize = size < FILE_MAX_FILE_SIZE_CAP ? size : FILE_MAX_FILE_SIZE_CAP;
   return true;
}

bool
File_SupportsFileSize(const char *path, uint64_t fileSize)
{
   // Sizes below 2147483648 bytes are accepted without looking at the path, so true does not prove
   // that the path exists.
   if (fileSize < (UINT64_C(1) << 31)) {
      return true;
   }
   if (fileSize > FILE_MAX_FILE_SIZE_CAP) {
      return false;
   }
   return FileGetMaxOrSupportsFileSize(path, fileSize, false, nullptr);
}

/* The directory's group is one the effective user belongs to. */
static bool
FileIsGroupsMember(gid_t group)
{
   // Tested separately because getgroups is not required to include the effective group.
   if (getegid() == group) {
      return true;
   }
   int count = getgroups(0, nullptr);
   if (count < 0) {
      Log_Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      return false;
   }
   // The extra element keeps the vector from being empty when there are no supplementary groups.
   // The second call's count, not this size, bounds the loop.
   std::vector<gid_t> groups((size_t)count + 1);
   count = getgroups(count, groups.data());
   if (count < 0) {
      Log_Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      return false;
   }
   for (int i = 0; i < count; i++) {
      if (groups[(size_t)i] == group) {
         return true;
      }
   }
   return false;
}

// Judges by mode bits alone, so a read-only mount or an access list is not noticed. Both write and
// search permission are needed, since creating an entry takes both.
bool
File_IsWritableDirectory(const char *path)
{
   FileAttributeRecord attrs;
   if (File_ReadAttributes(path, &attrs) != 0 || attrs.type != FILE_TYPE_DIRECTORY) {
      return false;
   }
   uid_t euid = geteuid();
   if (euid == 0) {
      return true;
   }
   mode_t need;
   // Only one class applies, as in the kernel's check, with no fallback to a wider one. For mode
   // 0575 the owner needs 0300 and has 0100 of it, so the answer is false, while a group member
   // needs 0030 and gets true.
   if (attrs.owner == euid) {
      need = S_IWUSR | S_IXUSR;
   } else if (FileIsGroupsMember(attrs.group)) {
      need = S_IWGRP | S_IXGRP;
   } else {
      need = S_IWOTH | S_IXOTH;
   }
   return (attrs.mode & need) == need;
}

/* ---- Directory walks ---- */

struct WalkDirContextImpl {
   // An owned copy of the path, used in the warning about names that cannot be decoded.
   char *directory;
   DIR *stream;
   HashTable *names;  // the names handed out so far; the keys are the walk's own strings
   bool keysTaken;    // File_DirectoryEntries handed the keys themselves to its caller
};

/* What a name that the current code set cannot decode is reported as: three U+FFFD. */
static const char xReplacementName[] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

// Returns null with no context to release if the directory cannot be opened. Any other result must
// go to File_WalkDirectoryEnd, which closes the stream and frees the names.
WalkDirContext
File_WalkDirectoryStart(const char *directory)
{
   VERIFY(directory != nullptr);
   DIR *stream = Posix_OpenDirUtf8(directory);
   if (stream == nullptr) {
      return nullptr;
   }
   WalkDirContextImpl *context = (WalkDirContextImpl *)Util_MallocOrDie(sizeof *context);
   context->directory = Util_StrdupOrDie(directory);
   context->stream = stream;
   context->names = HashTable_Alloc(FILE_WALK_NAME_BUCKETS, HashTableKey_String, nullptr);
   context->keysTaken = false;
   return context;
}

// False means either the end or an error, told apart by errno: 0 at the end, non-zero after a
// failed readdir. On true, *name is a copy that the caller frees; name may be null to just collect
// the entries in the context.
bool
File_WalkDirectoryNext(WalkDirContext context, char **name)
{
   VERIFY(context != nullptr);
   for (;;) {
      // readdir leaves errno alone at the end of the directory, so an old value would look like an
      // error unless it is cleared before each call.
      errno = 0;
      struct dirent *entry = readdir(context->stream);
      if (entry == nullptr) {
         return false;
      }
      const char *raw = entry->d_name;
      if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) {
         continue;
      }
      char *utf8;
      if (Unicode_BufferValid(raw, -1, STRING_ENCODING_DEFAULT)) {
         utf8 = Unicode_AllocWithLength(raw, -1, STRING_ENCODING_DEFAULT);
      } else {
         char *escaped = Unicode_EscapeBytes(raw, -1, STRING_ENCODING_DEFAULT);
         Log_Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n", "File_WalkDirectoryNext",
                     escaped, context->directory);
         free(escaped);
         utf8 = Util_StrdupOrDie(xReplacementName);
      }
      // A name already handed out is dropped and the walk goes on. This also merges undecodable
      // names: they share one replacement text, so a directory with three of them reports it once.
      if (!HashTable_Add(context->names, utf8, nullptr)) {
         free(utf8);
         continue;
      }
      if (name != nullptr) {
         *name = Util_StrdupOrDie(utf8);
      }
      errno = 0;
      return true;
   }
}

void
File_WalkDirectoryEnd(WalkDirContext context)
{
   if (context == nullptr) {
      return;
   }
   // Callers read the walk's error after ending it, so closing and freeing must not change errno.
   int saved = errno;
   closedir(context->stream);
   // The table does not free its keys, so they are freed here, unless File_DirectoryEntries has
   // passed them on; freeing them then would leave its caller with dangling pointers.
   if (!context->keysTaken) {
      const void **keys;
      size_t count;
      HashTable_ListKeys(context->names, &keys, &count);
      for (size_t i = 0; i < count; i++) {
         free((void *)keys[i]);
      }
      free(keys);
   }
   HashTable_Destroy(context->names);
   free(context->directory);
   free(context);
   errno = saved;
}

// Returns the number of distinct names or -1. With names null it just counts. An empty directory
// gives 0 and a null *names; otherwise the caller frees each string and the array. The names are
// not sorted.
int
File_DirectoryEntries(const char *directory, char ***names)
{
   if (names != nullptr) {
      *names = nullptr;
   }
   WalkDirContext context = File_WalkDirectoryStart(directory);
   if (context == nullptr) {
      return -1;
   }
   while (File_WalkDirectoryNext(context, nullptr)) {
   }
   // The walk stopped on a read error, so the partial list is thrown away.
   if (errno != 0) {
      File_WalkDirectoryEnd(context);
      return -1;
   }
   uint64_t count = HashTable_Count(context->names);
   // The count is returned as an int, so it must fit before the cast below.
   VERIFY(count <= INT_MAX);
   if (names != nullptr && count > 0) {
      // The set's own strings become the caller's: no copy of each name.
      const void **keys;
      size_t keyCount;
      HashTable_ListKeys(context->names, &keys, &keyCount);
      *names = (char **)keys;
      // Must be set before the context is ended, or the strings now held by the caller would be
      // freed there.
      context->keysTaken = true;
   }
   File_WalkDirectoryEnd(context);
   return (int)count;
}
