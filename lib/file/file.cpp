/*
 * Path-level file operations: tests, removal, directory creation and deletion,
 * copying and moving, sizes, the search-path lookup, rotation into numbered
 * old copies, and the process-wide random source.
 */
#include "file/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "file/fileInt.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/posix.h"
#include "misc/random.h"
#include "misc/strutil.h"
#include "misc/timeutil.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicodeSimpleBase.h"
#include "user/msg.h"

/* ---- Tests ---- */

bool
File_PathExists(const char *path)
{
   // Any failed check counts as "does not exist", not just a missing entry.
   return FileIO_CheckAccess(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

// A path whose attributes cannot be read has no type, so the tests built on this answer false for
// it instead of reporting an error.
static bool
HasType(const char *path, FileEntryType type)
{
   FileAttributeRecord attrs;
   return File_ReadAttributes(path, &attrs) == 0 && attrs.type == type;
}

bool
File_IsDirectoryPath(const char *path)
{
   return HasType(path, FILE_TYPE_DIRECTORY);
}

bool
File_IsRegularFile(const char *path)
{
   return HasType(path, FILE_TYPE_REGULAR);
}

bool
File_DirectoryIsEmpty(const char *path)
{
   // A negative count means the listing failed. It differs from 0, so an unreadable directory does
   // not pass for an empty one.
   return File_IsDirectoryPath(path) && File_DirectoryEntries(path, nullptr) == 0;
}

// Releases a listing made by File_DirectoryEntries, the strings first and then the array. errno is
// put back because callers run this on their way out, when it may hold the error they are about to
// report.
static void
FreeNames(char **names, int count)
{
   int saved = errno;
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   errno = saved;
}

// An empty directory gives true, since no name speaks against it, while a failed listing gives
// false. Only the names are judged, so a subdirectory called "x.sf" passes too.
bool
File_DirectoryHasOnlySfEntries(const char *path)
{
   char **names;
   int count = File_DirectoryEntries(path, &names);
   if (count < 0) {
      return false;
   }
   bool onlySf = true;
   for (int i = 0; i < count && onlySf; i++) {
      onlySf = StrUtil_HasSuffix(names[i], ".sf");
   }
   FreeNames(names, count);
   return onlySf;
}

// A null mode turns the call into a test whether the attributes can be read. On failure *mode is
// left as it was.
bool
File_GetModeBits(const char *path, uint32_t *mode)
{
   FileAttributeRecord attrs;
   if (File_ReadAttributes(path, &attrs) != 0) {
      return false;
   }
   if (mode != nullptr) {
      *mode = attrs.mode;
   }
   return true;
}

// Tests the path and then calls itself with the directory part, so "/a/b/c" is followed by "/a/b"
// and "/a". The recursion ends at the first link, or when the split leaves no directory or no
// base.
bool
File_PathContainsSymlink(const char *path)
{
   VERIFY(path != nullptr);
   if (File_IsSymbolicLink(path)) {
      return true;
   }
   char *directory;
   char *base;
   File_SplitPath(path, &directory, &base);
   bool contains = directory[0] != '\0' && base[0] != '\0' && File_PathContainsSymlink(directory);
   FileFreeKeepErrno(directory);
   FileFreeKeepErrno(base);
   return contains;
}

/*
 * An absolute path with its "." and ".." components worked out by their
 * text. A full path keeps them where its tail does not exist yet, and a
 * missing component cannot be a link, so this is where the path leads.
 */
static std::string
WithoutDotComponents(const char *absolute)
{
   std::vector<std::string> parts;
   for (const char *cursor = absolute; *cursor != '\0';) {
      const char *slash = strchr(cursor, '/');
      size_t length = slash != nullptr ? (size_t)(slash - cursor) : strlen(cursor);
      std::string part(cursor, length);
      // ".." drops the component kept last; at the root there is nothing to drop and it is
      // ignored. So "/a/./b/../c" gives "/a/c" and "/../a" gives "/a".
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      // Steps over the slash if there is one. After the last component the cursor stands on the
      // final NUL and the loop ends.
      cursor += length + (slash != nullptr ? 1 : 0);
   }
   std::string joined;
   for (const std::string &part : parts) {
      joined += "/" + part;
   }
   // With no component left the path is the root, which the joining above would render as an empty
   // string.
   return joined.empty() ? "/" : joined;
}

// Compares the two full paths as text once their dot components are gone. A path is within itself,
// and the answer is false when either full path cannot be worked out.
bool
File_PathIsWithin(const char *base, const char *path)
{
   char *fullBase = File_FullPath(base);
   char *fullPath = fullBase != nullptr ? File_FullPath(path) : nullptr;
   bool within = false;
   if (fullPath != nullptr) {
      std::string inner = WithoutDotComponents(fullPath);
      // The root needs the extra case in the test below: for outer "/" and inner "/a" the byte
      // after the prefix is "a" and not a slash.
      std::string outer = WithoutDotComponents(fullBase);
      // "/a/bc" is not within "/a/b": the prefix must end at a component boundary.
      within = inner.compare(0, outer.size(), outer) == 0 &&
               (inner.size() == outer.size() || inner[outer.size()] == '/' || outer == "/");
   }
   FileFreeKeepErrno(fullBase);
   FileFreeKeepErrno(fullPath);
   return within;
}

/* ---- Removal ---- */

int
FileRemoveEntry(const char *path, bool followLink)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   // One level of link is followed: the entry named by the link text is unlinked, even if that
   // entry is a link again.
   if (followLink) {
      char *linkText = Posix_ReadLinkUtf8(path);
      if (linkText != nullptr) {
         char *target;
         if (File_PathIsAbsolute(linkText)) {
            target = linkText;
         } else {
            // A relative link text counts from the directory that holds the link: "x" read from
            // "/a/b/link" leads to "/a/b/x". The parts are joined without a separator, so the
            // directory part has to bring its own trailing slash.
            char *directory;
            File_SplitVolumeDirBase(path, nullptr, &directory, nullptr);
            target = Str_FormatAllocOrDie(nullptr, "%s%s", directory, linkText);
            free(directory);
            free(linkText);
         }
         int result = Posix_UnlinkUtf8(target) == 0 ? 0 : errno;
         FileFreeKeepErrno(target);
         if (result != ENOENT) {
            return result;
         }
         // The target is gone: the dangling link itself is what there is to remove.
      } else if (errno != EINVAL) {
         // readlink answers EINVAL when the path is not a link, and the plain unlink below deals
         // with that case. Other errors end the call here.
         return errno;
      }
   }
   return Posix_UnlinkUtf8(path) == 0 ? 0 : errno;
}

// errno takes the result as well, so it is 0 after a success instead of a leftover from some
// earlier call.
int
File_Remove(const char *path)
{
   int result = FileRemoveEntry(path, false);
   errno = result;
   return result;
}

// Needs no code of its own, because unlinking a name removes a link itself and leaves its target
// alone.
int
File_RemoveNoFollow(const char *path)
{
   return File_Remove(path);
}

// Leaves errno as the unlink left it, so after a success it is not reset to 0 as in File_Remove.
// Go by the returned code.
int
File_RemoveCode(const char *path)
{
   return FileRemoveEntry(path, false);
}

int
File_RemoveIfPresent(const char *path)
{
   int result = FileRemoveEntry(path, false);
   // A file that is already gone is in the wanted state, so ENOENT becomes 0 in both the result
   // and errno.
   if (result == ENOENT) {
      result = 0;
   }
   errno = result;
   return result;
}

int
File_RemoveStatus(const char *path)
{
   return FileRemoveEntry(path, false) == 0 ? 0 : -1;
}

// When the target can be removed, the link stays behind and dangles; a link that already dangles
// is removed itself.
int
File_RemoveFollowingLink(const char *path)
{
   int result = FileRemoveEntry(path, true);
   errno = result;
   return result;
}

// Turns the -1 and errno convention into a returned code with 0 for success, as FileRename and
// FileMakeDirectory do too. Callers can then keep the error across later calls that change errno.
int
FileRmdir(const char *path)
{
   return Posix_RmdirUtf8(path) == 0 ? 0 : errno;
}

int
FileRename(const char *from, const char *to)
{
   return Posix_RenameUtf8(from, to) == 0 ? 0 : errno;
}

int
FileMakeDirectory(const char *path, mode_t mode)
{
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return Posix_MkdirUtf8(path, mode) == 0 ? 0 : errno;
}

// rmdir refuses a directory that still has entries, so this cannot delete contents by mistake.
bool
File_RemoveEmptyDirectory(const char *path)
{
   return FileRmdir(path) == 0;
}

/* ---- Directory creation ---- */

bool
File_CreateDirectoryWithMode(const char *path, mode_t mode)
{
   return FileMakeDirectory(path, mode) == 0;
}

// The umask takes its bits off 0777: with a umask of 022 the directory gets 0755.
bool
File_CreateDirectory(const char *path)
{
   return File_CreateDirectoryWithMode(path, 0777);
}

// Tries to create first and looks at the type only after EEXIST. With a test first, another
// process could create the directory between the test and the creation, and the call would fail
// although the directory is there.
bool
File_MakeOrAcceptDirectory(const char *path, mode_t mode)
{
   int err = FileMakeDirectory(path, mode);
   if (err == 0) {
      return true;
   }
   if (err != EEXIST) {
      return false;
   }
   FileAttributeRecord attrs;
   if (File_ReadAttributes(path, &attrs) != 0) {
      return false;
   }
   if (attrs.type != FILE_TYPE_DIRECTORY) {
      // Tells the caller that something other than a directory holds the name.
      errno = ENOTDIR;
      return false;
   }
   return true;
}

/* 0 when prefix is (now) a directory; else the error. */
static int
MakeHierarchyStep(const char *prefix, mode_t mode, bool *created)
{
   *created = false;
   // *created separates a level made by this call from one that was there before. The caller's
   // rollback removes only the former, so directories made by others survive a failure.
   int err = FileMakeDirectory(prefix, mode);
   if (err == 0) {
      *created = true;
      return 0;
   }
   // Creating an existing directory we may not write to says EACCES rather than EEXIST.
   if (err == EACCES && Posix_EuidAccessUtf8(prefix, F_OK) == 0) {
      err = EEXIST;
   }
   if (err != EEXIST) {
      return err;
   }
   FileAttributeRecord attrs;
   // The name is taken, which is good enough only if a directory has it. A link or file in the way
   // is told apart by the attributes.
   err = File_ReadAttributes(prefix, &attrs);
   if (err != 0) {
      return err;
   }
   return attrs.type == FILE_TYPE_DIRECTORY ? 0 : ENOTDIR;
}

// Works from the top down, one prefix per step: "/a/b/c" is handled as "/a", "/a/b" and "/a/b/c".
// A null or empty path succeeds with nothing to do. *topmost becomes a new string naming the first
// level made here, and stays null when all levels existed or the call fails.
bool
File_CreateDirectoryHierarchyEx(const char *path, mode_t mode, char **topmost)
{
   if (topmost != nullptr) {
      *topmost = nullptr;
   }
   if (path == nullptr || path[0] == '\0') {
      return true;
   }
   // The levels this call made, so that a failure further down leaves none of them behind.
   std::vector<std::string> created;
   // Starting after the first character keeps a leading "/" from forming an empty first prefix.
   for (const char *cursor = path + 1;;) {
      const char *slash = strchr(cursor, '/');
      // The length counts from path and not from cursor, so each prefix is complete from the
      // start. A trailing slash is harmless: for "a/b/" the last step asks for "a/b/", which
      // exists by then.
      size_t length = slash != nullptr ? (size_t)(slash - path) : strlen(path);
      std::string prefix(path, length);
      bool made;
      int err = MakeHierarchyStep(prefix.c_str(), mode, &made);
      if (err != 0) {
         Log_Info("FILE: %s: Failure on '%s'. Error = %d\n", "File_CreateDirectoryHierarchyEx", prefix.c_str(), err);
         // Deepest level first, because rmdir refuses a directory that still holds another one.
         // These calls can change errno, so the original error is stored afterwards.
         for (auto level = created.rbegin(); level != created.rend(); ++level) {
            FileRmdir(level->c_str());
         }
         errno = err;
         return false;
      }
      if (made) {
         created.push_back(prefix);
      }
      if (slash == nullptr) {
         if (topmost != nullptr && !created.empty()) {
            *topmost = Util_StrdupOrDie(created.front().c_str());
         }
         return true;
      }
      cursor = slash + 1;
   }
}

bool
File_CreateDirectoryHierarchy(const char *path, char **topmost)
{
   return File_CreateDirectoryHierarchyEx(path, 0777, topmost);
}

/* ---- Recursive deletion ---- */

/*
 * The deletion works through directory descriptors (openat with O_NOFOLLOW,
 * unlinkat) so that a directory swapped for a link between the type check
 * and the descent is never followed out of the tree.
 */

/* The raw names of an open directory, without "." and "..". */
static bool
ListRawNames(int dirFd, std::vector<std::string> *names)
{
   // closedir also closes the descriptor under the stream, so the stream gets a duplicate and
   // dirFd stays usable for the caller. Both share one read position, which is at the end
   // afterwards; a second listing through the same dirFd would have to rewind first.
   int fd = dup(dirFd);
   if (fd == -1) {
      return false;
   }
   DIR *stream = fdopendir(fd);
   if (stream == nullptr) {
      int err = errno;
      // fdopendir takes over the descriptor only when it succeeds, so here it still has to be
      // closed.
      close(fd);
      errno = err;
      return false;
   }
   for (;;) {
      // readdir returns null at the end and on an error alike; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent *entry = readdir(stream);
      if (entry == nullptr) {
         break;
      }
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         // The name is copied into a string, since the next readdir may overwrite the entry.
         names->push_back(entry->d_name);
      }
   }
   int err = errno;
   closedir(stream);
   errno = err;
   return err == 0;
}

/* The UTF-8 path of an entry for log lines. */
static std::string
EntryPathText(const std::string &directory, const std::string &rawName)
{
   // The conversion serves messages only; DeleteChildren passes the raw name to the system calls.
   char *name = Unicode_AllocWithLength(rawName.c_str(), -1, STRING_ENCODING_DEFAULT);
   std::string text = directory + "/" + name;
   free(name);
   return text;
}

/* Deletes what is below the open directory dirFd; 0 or the last error. */
static int
DeleteChildren(int dirFd, const std::string &pathText)
{
   std::vector<std::string> names;
   // The whole list is read before the first removal, so deleting entries cannot disturb a
   // directory scan in progress.
   if (!ListRawNames(dirFd, &names)) {
      return errno;
   }
   int error = 0;
   // An error does not stop the loop: the remaining entries are still tried, and the error
   // recorded last is returned. ENOENT counts as done, because the entry is gone whoever removed
   // it.
   for (const std::string &name : names) {
      struct stat st;
      // Looks at a link itself, so a link to a directory is unlinked in the branch for
      // non-directories and its target keeps its contents.
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
         if (errno != ENOENT) {
            int err = errno;
            Log_Info("FILE: %s: Lstat of '%s' failed, errno = %d\n", "FileDeleteDirectoryTree",
                     EntryPathText(pathText, name).c_str(), err);
            error = err;
         }
         continue;
      }
      if (!S_ISDIR(st.st_mode)) {
         if (unlinkat(dirFd, name.c_str(), 0) == -1 && errno != ENOENT) {
            error = errno;
         }
         continue;
      }
      // The open fails if the name has become a link or another type since fstatat looked at it.
      // Each level of nesting holds one descriptor until its children are done, so very deep trees
      // use up descriptors.
      int childFd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd == -1) {
         int err = errno;
         if (err == ENOTDIR || err == ELOOP) {
            // No longer a directory: remove the entry that took its place, whatever it is.
            if (unlinkat(dirFd, name.c_str(), 0) == -1 && errno != ENOENT) {
               error = errno;
            }
         } else if (err != ENOENT) {
            error = err;
         }
         continue;
      }
      int childError = DeleteChildren(childFd, EntryPathText(pathText, name));
      close(childFd);
      // After a failure below, the rmdir is left out, so that its ENOTEMPTY does not replace the
      // error that explains the failure.
      if (childError == 0 && unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == -1 && errno != ENOENT) {
         childError = errno;
      }
      if (childError != 0) {
         error = childError;
      }
   }
   return error;
}

bool
FileDeleteDirectoryTree(const char *path, bool childrenOnly)
{
   if (Posix_EuidAccessUtf8(path, F_OK) == -1) {
      int err = errno;
      // Where the check for the effective user does not exist (ENOSYS), reading the attributes
      // decides instead.
      if (err == ENOSYS) {
         err = File_ReadAttributes(path, nullptr);
      }
      // Nothing at the path means nothing to delete, which counts as success. Other errors are
      // left for the open below to run into.
      if (err == ENOENT || err == ENOTDIR) {
         return true;
      }
   }
   int dirFd = Posix_OpenUtf8(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd == -1) {
      return false;
   }
   int error = DeleteChildren(dirFd, path);
   close(dirFd);
   // The directory itself goes last, and only if everything below it could be removed.
   if (error == 0 && !childrenOnly) {
      error = FileRmdir(path);
   }
   errno = error;
   return error == 0;
}

bool
File_ClearDirectory(const char *directory)
{
   return FileDeleteDirectoryTree(directory, true);
}

bool
File_RemoveDirectoryTree(const char *directory)
{
   return FileDeleteDirectoryTree(directory, false);
}

/* ---- Copying ---- */

/*
 * Opens path for reading only when it is a regular file. The open itself
 * does not wait, since a FIFO without a writer would hold it for ever; a
 * FIFO, device or socket is closed again and refused with EINVAL.
 */
static FileIOResult
FileOpenRegularForRead(FileIODescriptor *file, const char *path)
{
   // The non-blocking flag makes no difference to reads from a regular file, so it need not be
   // cleared for the files that get through.
   FileIOResult result = FileIO_OpenDefault(file, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   struct stat st;
   // The type is asked of the open descriptor and not of the path, so the answer concerns the very
   // file that will be read, even if the name is given to another file meanwhile.
   if (fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode)) {
      return FILEIO_SUCCESS;
   }
   FileIO_CloseRecord(file);
   // Set after the close, which may change errno itself.
   errno = EINVAL;
   return FILEIO_ERROR;
}

// Copies chunk by chunk until the source reports its end. Neither file is closed here; that stays
// with the caller. On failure a message is posted and the destination keeps what was written so
// far, so the caller also has to remove it.
bool
File_CopyFromFdToFd(FileIODescriptor source, FileIODescriptor destination)
{
   char buffer[FILE_COPY_CHUNK_SIZE];
   for (;;) {
      size_t got = 0;
      FileIOResult readResult = FileIO_ReadSome(&source, buffer, sizeof buffer, &got);
      if (readResult != FILEIO_SUCCESS && readResult != FILEIO_READ_ERROR_EOF) {
         Msg_AddPending(MSGID(msg.File.CopyFromFdToFd.read.failure) "Read error: %s.\n\n",
                        FileIO_MsgError(readResult));
         return false;
      }
      // The write comes before the test for the end, because a read that reports the end may have
      // delivered bytes as well. If it comes back with got at 100, those 100 bytes are written and
      // only then does the loop finish.
      FileIOResult writeResult = FileIO_WriteAll(&destination, buffer, got, nullptr);
      if (writeResult != FILEIO_SUCCESS) {
         Msg_AddPending(MSGID(msg.File.CopyFromFdToFd.write.failure) "Write error: %s.\n\n",
                        FileIO_MsgError(writeResult));
         return false;
      }
      if (readResult == FILEIO_READ_ERROR_EOF) {
         return true;
      }
   }
}

/* Closes a copy's destination; false (a message posted, the file removed) when that fails. */
static bool
CloseCopyDestination(FileIODescriptor *destination, const char *name, const char *created)
{
   // The system may hold a write error back until the close, so a copy counts as complete only
   // once the close has succeeded.
   if (FileIO_CloseRecord(destination) == FILEIO_SUCCESS) {
      return true;
   }
   int err = errno;
   Msg_AddPending(MSGID(msg.File.CopyFromFdToName.close.failure) "Unable to close the '%s' file: %s.\n\n", name,
                  Err_ErrnoToText(err));
   // created is the name the file has on disk at this point, which is the temporary's when
   // overwriting; name is the final one and appears only in the message.
   FileRemoveEntry(created, false);
   errno = err;
   return false;
}

// Without overwrite the file is written under its final name and removed again if the copy fails.
// With overwrite the order is copy, permissions, sync, close, rename. The rename has to be last,
// so that whoever opens name finds either the old file or the complete new one. source stays open
// for the caller.
bool
File_CopyFromFdToName(const char *name, FileIODescriptor source, bool overwrite)
{
   VERIFY(name != nullptr);
   FileIODescriptor destination;
   FileIO_InitRecord(&destination);
   if (!overwrite) {
      FileIOResult result = FileIO_OpenDefault(&destination, name, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
      if (result != FILEIO_SUCCESS) {
         Msg_AddPending(MSGID(msg.File.CopyFromFdToName.create.failure) "Unable to create a new '%s' file: %s.\n\n",
                        name, FileIO_MsgError(result));
         return false;
      }
      bool copied = File_CopyFromFdToFd(source, destination);
      // Kept now, because the close below comes before the result of the copy is looked at and may
      // change errno.
      int err = errno;
      if (!CloseCopyDestination(&destination, name, name)) {
         return false;
      }
      if (!copied) {
         FileRemoveEntry(name, false);
         errno = err;
      }
      return copied;
   }

   // The copy goes to a temporary beside the destination and replaces it only once
   // complete, so that a failed copy leaves the old destination as it was.
   FileIOResult result = FileIO_CreateTempBeside(&destination, name, FILEIO_OPEN_ACCESS_WRITE, FILEIO_DEFAULT_MODE);
   // The rename needs the name after the record has been closed, so a copy of it is taken here.
   char *tempName = result == FILEIO_SUCCESS ? Util_StrdupOrDie(FileIO_Name(&destination)) : nullptr;
   if (result != FILEIO_SUCCESS) {
      Msg_AddPending(MSGID(msg.File.CopyFromFdToName.create.failure) "Unable to create a new '%s' file: %s.\n\n",
                     name, FileIO_MsgError(result));
      return false;
   }
   bool copied = File_CopyFromFdToFd(source, destination);
   struct stat old;
   // A link at the name is replaced as it is; its target's permissions are not the old file's.
   bool replacing = copied && Posix_LstatUtf8(name, &old) == 0 && S_ISREG(old.st_mode);
   if (replacing) {
      // The new file takes our own file's permissions, and is on disk before the old one
      // goes. Someone else's file lends it nothing: their ownership or their permissions
      // would hand them content that is ours, so it stays ours with the private mode.
      if (old.st_uid == geteuid()) {
         // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
         // becomes 0644.
         fchmod(destination.fd, old.st_mode & 07777);
      }
      // A failed sync counts as a failed copy: the temporary is removed below and the old file
      // stays.
      copied = FileIO_SyncToDisk(&destination) == FILEIO_SUCCESS;
   }
   int err = errno;
   if (!CloseCopyDestination(&destination, name, tempName)) {
      // CloseCopyDestination has already removed the temporary file, so only its name is left to
      // free.
      FileFreeKeepErrno(tempName);
      return false;
   }
   if (copied) {
      // The temporary lies in the same directory as name, so one rename puts it in the old file's
      // place without a moment in which name is missing.
      int renameError = FileRename(tempName, name);
      if (renameError != 0) {
         Msg_AddPending(MSGID(msg.File.CopyFromFdToName.create.failure) "Unable to create a new '%s' file: %s.\n\n",
                        name, Err_ErrnoToText(renameError));
         copied = false;
         err = renameError;
      }
   }
   if (!copied) {
      // Reached after a failed copy, sync or rename alike. Whatever was at name before has not
      // been replaced.
      FileRemoveEntry(tempName, false);
   }
   FileFreeKeepErrno(tempName);
   if (!copied) {
      errno = err;
   }
   return copied;
}

// The source is opened first, so one that is missing or not a regular file fails before anything
// is created at the destination.
bool
File_Copy(const char *source, const char *destination, bool overwrite)
{
   VERIFY(source != nullptr && destination != nullptr);
   FileIODescriptor input;
   FileIO_InitRecord(&input);
   FileIOResult result = FileOpenRegularForRead(&input, source);
   if (result != FILEIO_SUCCESS) {
      Msg_AddPending(MSGID(msg.File.Copy.open.failure) "Unable to open the '%s' file for read access: %s.\n\n",
                     source, FileIO_MsgError(result));
      return false;
   }
   bool copied = File_CopyFromFdToName(destination, input, overwrite);
   int err = errno;
   if (FileIO_CloseRecord(&input) != FILEIO_SUCCESS) {
      int closeError = errno;
      Msg_AddPending(MSGID(msg.File.Copy.close.failure) "Unable to close the '%s' file: %s.\n\n", source,
                     Err_ErrnoToText(closeError));
      errno = closeError;
      return false;
   }
   // Brings back the errno of the copy, which the close above may have changed.
   errno = err;
   return copied;
}

// Copies what one directory holds and calls itself for each subdirectory. It stops at the first
// failure and leaves in place what was copied by then; cleaning up is the caller's business, as in
// File_MoveTree.
static bool
File_CopyTreeEntries(const char *source, const char *destination, bool overwrite, bool followLinks)
{
   char **names;
   int count = File_DirectoryEntries(source, &names);
   if (count < 0) {
      Msg_AddPending(MSGID(msg.File.CopyTree.walk.failure) "Unable to access '%s' when copying files.\n\n", source);
      return false;
   }
   File_MakeOrAcceptDirectory(destination, 0777);
   bool ok = true;
   for (int i = 0; i < count && ok; i++) {
      char *from = File_JoinPath(source, names[i]);
      struct stat st;
      // With followLinks the target is examined, so linked files and directories arrive as real
      // ones and the link branch below is not entered. Without it, links are recreated as links.
      int statResult = followLinks ? Posix_StatUtf8(from, &st) : Posix_LstatUtf8(from, &st);
      if (statResult == -1) {
         Msg_AddPending("@&!*@*@(msg.File.CopyTree.stat .failure)Unable to get information on '%s' when copying "
                        "files.\n\n",
                        from);
         FileFreeKeepErrno(from);
         ok = false;
         break;
      }
      char *to = File_JoinPath(destination, names[i]);
      if (S_ISDIR(st.st_mode)) {
         ok = File_CopyTreeEntries(from, to, overwrite, followLinks);
      } else if (S_ISLNK(st.st_mode)) {
         // The text is taken over as it stands, so a relative link counts from its new directory
         // afterwards.
         char *linkText = Posix_ReadLinkUtf8(from);
         if (linkText == nullptr || Posix_SymlinkUtf8(linkText, to) == -1) {
            int err = errno;
            Msg_AddPending(MSGID(msg.File.CopyTree.symlink.failure) "Unable to symlink '%s' to '%s': %s\n\n",
                           linkText != nullptr ? linkText : from, to, Err_ErrnoToText(err));
            errno = err;
            ok = false;
         }
         FileFreeKeepErrno(linkText);
      } else if (!File_Copy(from, to, overwrite)) {
         // FIFOs, devices and sockets also come this way, and File_Copy refuses them, so one such
         // entry ends the whole copy.
         int err = errno;
         Msg_AddPending(MSGID(msg.File.CopyTree.copy.failure) "Unable to copy '%s' to '%s': %s\n\n", from, to,
                        Err_ErrnoToText(err));
         errno = err;
         ok = false;
      }
      FileFreeKeepErrno(from);
      FileFreeKeepErrno(to);
   }
   FreeNames(names, count);
   return ok;
}

// Both directories have to exist. The contents of source go straight into destination: copying
// "/a" to "/b" turns "/a/x" into "/b/x", with no "/b/a" in between.
bool
File_CopyTree(const char *source, const char *destination, bool overwrite, bool followLinks)
{
   VERIFY(source != nullptr && destination != nullptr);
   if (!File_IsDirectoryPath(source)) {
      Msg_AddPending(MSGID(msg.File.CopyTree.source.notDirectory) "Source path '%s' is not a directory.", source);
      return false;
   }
   if (!File_IsDirectoryPath(destination)) {
      Msg_AddPending(MSGID(msg.File.CopyTree.dest.notDirectory) "Destination path '%s' is not a directory.",
                     destination);
      return false;
   }
   return File_CopyTreeEntries(source, destination, overwrite, followLinks);
}

/* ---- Moving ---- */

bool
File_RenameOrCopy(const char *source, const char *destination, bool *byRename)
{
   if (byRename != nullptr) {
      *byRename = false;
   }
   if (FileRename(source, destination) == 0) {
      if (byRename != nullptr) {
         *byRename = true;
      }
      errno = 0;
      return true;
   }
   // Any failed rename leads here, the usual cause being two different file systems. The copy
   // overwrites as a rename would, and when it fails the source has not been touched.
   if (!File_Copy(source, destination, true)) {
      return false;
   }
   // The source may be a link: it is the link that moved, not what it points to.
   FileRemoveEntry(source, false);
   // Clears what the failed rename left in errno, so both routes end with 0.
   errno = 0;
   return true;
}

bool
File_MoveTree(const char *source, const char *destination, bool overwrite, bool *byRename)
{
   VERIFY(source != nullptr && destination != nullptr);
   if (byRename != nullptr) {
      *byRename = false;
   }
   if (!File_IsDirectoryPath(source)) {
      Msg_AddPending(MSGID(msg.File.MoveTree.source.notDirectory) "Source path '%s' is not a directory.", source);
      return false;
   }
   // One rename moves the whole tree if both names lie in one file system and the destination is
   // missing or empty. Everything after this is the slow route: copy, then delete the source.
   if (FileRename(source, destination) == 0) {
      if (byRename != nullptr) {
         *byRename = true;
      }
      return true;
   }

   struct stat st;
   // Remembers whether the destination was made here. Only then may a failed copy delete it; an
   // existing directory can hold files that have nothing to do with this move.
   bool created = false;
   if (Posix_StatUtf8(destination, &st) == -1) {
      int err = errno;
      if (err != ENOENT) {
         Msg_AddPending(MSGID(msg.File.MoveTree.statFailed) "%d:Failed to stat destination '%s'.\n\n", err,
                        destination);
         errno = err;
         return false;
      }
      if (!File_CreateDirectoryHierarchy(destination, nullptr)) {
         Msg_AddPending(MSGID(msg.File.MoveTree.dst.couldntCreate) "Could not create '%s'.\n\n", destination);
         return false;
      }
      created = true;
      // Adding up the sizes walks the whole source before anything is copied. This is done for a
      // new destination only; an existing one goes straight to the copy.
      int64_t treeSize = File_GetTreeSize(source);
      int64_t freeSpace = File_GetFreeSpace(destination, true);
      if (freeSpace < treeSize) {
         char *sizeText = Msg_FormatSizeInBytes((uint64_t)treeSize);
         Msg_AddPending("@&!*@*@(msg.File.MoveTree.dst .insufficientSpace)There is not enough space in the file "
                        "system to move the directory tree. Free %s and try again.",
                        sizeText);
         free(sizeText);
         errno = ENOSPC;
         return false;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_AddPending("@&!*@*@(msg.File.MoveTree.dest .notDirectory)The destination path '%s' is not a directory.\n\n",
                     destination);
      errno = ENOTDIR;
      return false;
   }

   // Links are copied as links, as a rename would have kept them and as File_GetTreeSize counts
   // them.
   if (!File_CopyTree(source, destination, overwrite, false)) {
      int err = errno;
      Msg_AddPending(MSGID(msg.File.MoveTree.copyFailed) "Could not rename and failed to copy source directory "
                                                         "'%s'.\n\n",
                     source);
      if (created) {
         FileDeleteDirectoryTree(destination, false);
      }
      // Deleting the partial copy may have changed errno; the caller gets the reason why the copy
      // failed.
      errno = err;
      return false;
   }
   // The copy is complete by now, so a source that cannot be removed only adds a message. The
   // result is still true, and some or all of the source remains beside the copy.
   if (!FileDeleteDirectoryTree(source, false)) {
      Msg_AddPending(MSGID(msg.File.MoveTree.cleanupFailed) "Forced to copy '%s' into '%s' but unable to remove "
                                                            "source directory.\n\n",
                     source, destination);
   }
   return true;
}

/* ---- Sizes ---- */

int64_t
File_SizeViaOpen(const char *path)
{
   // Measures through an open descriptor, so a file that may not be read gives -1, as does
   // anything that is not a regular file. File_GetSizeByName below needs no read permission on the
   // file and also answers for directories.
   if (path == nullptr) {
      return -1;
   }
   FileIODescriptor fd;
   FileIO_InitRecord(&fd);
   if (FileOpenRegularForRead(&fd, path) != FILEIO_SUCCESS) {
      return -1;
   }
   int64_t size = FileIO_SizeOf(&fd);
   int err = errno;
   FileIO_CloseRecord(&fd);
   errno = err;
   return size;
}

// Adds up the files below a directory by calling itself for each entry; directories add nothing of
// their own. For a path that is no directory, the answer is that of File_SizeViaOpen.
int64_t
File_GetTreeSize(const char *path)
{
   if (path == nullptr) {
      return -1;
   }
   if (!File_IsDirectoryPath(path)) {
      return File_SizeViaOpen(path);
   }
   char **names;
   int count = File_DirectoryEntries(path, &names);
   if (count < 0) {
      return -1;
   }
   int64_t total = 0;
   for (int i = 0; i < count; i++) {
      char *entry = Str_FormatAllocOrDie(nullptr, "%s/%s", path, names[i]);
      struct stat st;
      int64_t size;
      // A link counts as itself: following links inside the tree could count a tree
      // twice or walk the whole file system, and a move copies links as links.
      if (Posix_LstatUtf8(entry, &st) == 0 && S_ISLNK(st.st_mode)) {
         // The size of a link is the length of its text: a link to "../lib" counts 6.
         size = st.st_size;
      } else {
         size = File_GetTreeSize(entry);
      }
      // An entry that cannot be measured answers -1 and must not lower the sum: entries of 10, -1
      // and 7 give 17.
      if (size > 0) {
         total += size;
      }
      free(entry);
   }
   FreeNames(names, count);
   return total;
}

bool
File_CanHoldLargeFiles(const char *path)
{
   // 2^32 bytes (4 GiB) is the smallest size that no longer fits in an unsigned 32-bit number.
   return File_SupportsFileSize(path, UINT64_C(1) << 32);
}

/* ---- Sizes and times ---- */

int64_t
File_GetSizeByName(const char *path)
{
   struct stat st;
   if (path == nullptr || Posix_StatUtf8(path, &st) == -1) {
      return -1;
   }
   return st.st_size;
}

int64_t
File_ModTimeSeconds(const char *path)
{
   struct stat st;
   if (Posix_StatUtf8(path, &st) == -1) {
      return -1;
   }
   return st.st_mtime;
}

char *
File_GetModTimeText(const char *path)
{
   struct stat st;
   if (Posix_StatUtf8(path, &st) == -1) {
      return nullptr;
   }
   return TimeUtil_TimeToString(st.st_mtime, nullptr, 0);
}

/* ---- Search path and directories ---- */

/* The candidate exists for the effective user. */
static bool
CandidateExists(const char *candidate)
{
   if (Posix_EuidAccessUtf8(candidate, F_OK) == 0) {
      return true;
   }
   // Only a missing access check (ENOSYS) earns a second try through the attributes. With any
   // other error the candidate counts as absent.
   return errno == ENOSYS && File_ReadAttributes(candidate, nullptr) == 0;
}

// Tries the elements of the ";" separated list in order and returns the first hit as a new string,
// or null. The list is cut up in place, hence the private copy.
static char *
SearchAlongPath(const char *name, const char *searchPath, const char *directory)
{
   char *copy = Util_StrdupOrDie(searchPath);
   char *found = nullptr;
   char *cursor = copy;
   while (found == nullptr && cursor != nullptr) {
      char *element = cursor;
      char *end = strchr(cursor, ';');
      if (end != nullptr) {
         *end = '\0';
         cursor = end + 1;
      } else {
         cursor = nullptr;
      }
      if (element[0] == '\0') {
         // Leading, trailing or doubled separators give empty elements. Without this skip they
         // would be looked up in directory itself.
         continue;
      }
      char *candidate;
      // For the name "f" and the directory "/d", the element "/x" gives "/x/f", "." gives "/d/f"
      // and "lib" gives "/d/lib/f".
      if (File_PathIsAbsolute(element)) {
         candidate = Str_FormatAllocOrDie(nullptr, "%s/%s", element, name);
      } else if (strcmp(element, ".") == 0) {
         candidate = Str_FormatAllocOrDie(nullptr, "%s/%s", directory, name);
      } else {
         candidate = Str_FormatAllocOrDie(nullptr, "%s/%s/%s", directory, element, name);
      }
      if (CandidateExists(candidate)) {
         // The hit is kept for the caller, and being non-null it also ends the loop.
         found = candidate;
      } else {
         FileFreeKeepErrno(candidate);
      }
   }
   FileFreeKeepErrno(copy);
   return found;
}

// Looks for name first as it is, or below directory when it is relative. Only a bare name goes on
// to the search path, so "sub/f" is not searched for any further. result may be null when just the
// answer is wanted.
bool
File_FindInSearchPath(const char *name, const char *searchPath, const char *directory, char **result)
{
   VERIFY(name != nullptr && directory != nullptr);
   if (result != nullptr) {
      *result = nullptr;
   }
   bool absolute = File_PathIsAbsolute(name);
   char *candidate = absolute ? Util_StrdupOrDie(name) : Str_FormatAllocOrDie(nullptr, "%s/%s", directory, name);
   if (!CandidateExists(candidate)) {
      FileFreeKeepErrno(candidate);
      if (absolute) {
         return false;
      }
      char *nameDirectory;
      File_SplitPath(name, &nameDirectory, nullptr);
      bool bare = nameDirectory[0] == '\0';
      FileFreeKeepErrno(nameDirectory);
      candidate = bare && searchPath != nullptr ? SearchAlongPath(name, searchPath, directory) : nullptr;
      if (candidate == nullptr) {
         return false;
      }
   }
   bool found = true;
   if (result != nullptr) {
      *result = File_FullPath(candidate);
      // A candidate whose full path cannot be worked out counts as not found, so true comes with a
      // non-null *result.
      found = *result != nullptr;
   }
   FileFreeKeepErrno(candidate);
   return found;
}

// Returns the expanded path as a string the caller frees, or null when the input is null, cannot
// be expanded or is not a writable directory.
char *
File_ExpandAndCheckDirectory(const char *directory)
{
   if (directory == nullptr) {
      return nullptr;
   }
   char *expanded = Util_ExpandString(directory);
   if (expanded == nullptr) {
      return nullptr;
   }
   if (!File_IsWritableDirectory(expanded)) {
      FileFreeKeepErrno(expanded);
      return nullptr;
   }
   size_t length = strlen(expanded);
   // Drops one trailing slash, so "/tmp/" comes back as "/tmp".
   if (length > 0 && expanded[length - 1] == '/') {
      expanded[length - 1] = '\0';
   }
   return expanded;
}

/* ---- Rotation ---- */

/*
 * The number N of an old copy named base-N<extension>: decimal digits without
 * a leading zero (a lone "0" only when zeroAllowed), below limit.
 */
static bool
ParseCopyNumber(const char *entry, const std::string &base, const char *extension, bool zeroAllowed, uint64_t limit,
                uint64_t *number)
{
   size_t entryLength = strlen(entry);
   size_t extensionLength = strlen(extension);
   // The 2 stands for the dash and at least one digit. The length test also comes first because it
   // keeps the positions used after it inside the entry.
   if (entryLength < base.size() + extensionLength + 2 || strncmp(entry, base.c_str(), base.size()) != 0 ||
       entry[base.size()] != '-' || strcmp(entry + entryLength - extensionLength, extension) != 0) {
      return false;
   }
   const char *digits = entry + base.size() + 1;
   // For "vm-12.log" with base "vm" and extension ".log" this is 9 - 4 - 2 - 1 = 2 digits.
   size_t digitCount = entryLength - extensionLength - base.size() - 1;
   // Refusing leading zeros leaves one spelling for each number, so a name rebuilt from the number
   // is exactly the name that was found.
   if (digits[0] == '0' && (!zeroAllowed || digitCount > 1)) {
      return false;
   }
   uint64_t value = 0;
   for (size_t i = 0; i < digitCount; i++) {
      if (digits[i] < '0' || digits[i] > '9') {
         return false;
      }
      value = value * 10 + (uint64_t)(digits[i] - '0');
      // Tested after every digit, so value is below limit whenever it is multiplied. With limits
      // up to 2^32 the product stays well inside 64 bits.
      if (value >= limit) {
         return false;
      }
   }
   *number = value;
   return true;
}

/*
 * The numbers of the old copies that exist, highest first. Only these move,
 * so a rotation costs the files present however large keep is. A folder that
 * cannot be listed is probed from copy 0 up to the first one missing.
 */
static std::vector<int>
ExistingRenameCopies(const std::string &stem, const char *extension, int keep,
                     const std::function<std::string(int)> &copyName)
{
   // "/v/vm" splits into "/v" and "vm", "/vm" into "/" and "vm", and a plain "vm" is looked for in
   // ".".
   size_t slash = stem.rfind('/');
   std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : stem.substr(0, slash);
   std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
   std::vector<int> numbers;
   char **entries;
   int count = File_DirectoryEntries(directory.c_str(), &entries);
   if (count >= 0) {
      for (int i = 0; i < count; i++) {
         uint64_t number;
         // With keep as the limit, copies numbered keep or higher are not listed, and the rotation
         // leaves them alone.
         if (ParseCopyNumber(entries[i], base, extension, true, (uint64_t)keep, &number)) {
            numbers.push_back((int)number);
         }
      }
      FreeNames(entries, count);
   } else {
      struct stat st;
      for (int i = 0; i < keep && Posix_LstatUtf8(copyName(i).c_str(), &st) == 0; i++) {
         numbers.push_back(i);
      }
   }
   // Sorting through reverse iterators puts the highest number first, the order RotateByRename
   // depends on.
   std::sort(numbers.rbegin(), numbers.rend());
   return numbers;
}

// Copy 0 is the newest. With keep 3 and copies 0, 1 and 2, copy 2 is removed, 1 becomes 2, 0
// becomes 1 and path becomes copy 0. *newName is set only if that last rename works.
static void
RotateByRename(const char *path, const std::string &stem, const char *extension, int keep, char **newName)
{
   static const char op[] = "FileRotateByRename";
   // A negative keep does nothing here, whereas RotateByRenumber takes it as no limit.
   if (keep < 0) {
      return;
   }
   auto copyName = [&](int i) { return stem + "-" + std::to_string(i) + extension; };
   auto removeLogged = [&](const std::string &victim) {
      int result = FileRemoveEntry(victim.c_str(), false);
      if (result != 0 && result != ENOENT) {
         Log_Info("FILE: %s: failed to remove %s: %s\n", op, victim.c_str(), Err_ErrnoToText(result));
      }
   };
   auto renameLogged = [&](const std::string &from, const std::string &to) {
      int result = FileRename(from.c_str(), to.c_str());
      // A file that is already gone is not worth a log line; the code still goes back to the
      // caller, who has to know whether the file moved.
      if (result != 0 && result != ENOENT) {
         Log_Info("FILE: %s: rename of %s -> %s failed: %s\n", op, from.c_str(), to.c_str(), Err_ErrnoToText(result));
      }
      return result;
   };
   // With no old copies wanted, the current file is removed and *newName stays null.
   if (keep == 0) {
      removeLogged(path);
      return;
   }
   // Highest first, so that every copy moves up into a place already vacated; the last one falls off.
   for (int number : ExistingRenameCopies(stem, extension, keep, copyName)) {
      if (number == keep - 1) {
         removeLogged(copyName(number));
      } else {
         renameLogged(copyName(number), copyName(number + 1));
      }
   }
   std::string first = copyName(0);
   if (renameLogged(path, first) == 0 && newName != nullptr) {
      *newName = Util_StrdupOrDie(first.c_str());
   }
}

// Numbers grow from 1 and the highest is the newest, so existing copies normally keep their names.
// With copies 4, 5 and 6 and keep 3, path becomes 7 and copy 4 is removed, leaving three.
static void
RotateByRenumber(const char *path, const std::string &stem, const char *extension, int keep, char **newName)
{
   static const char op[] = "FileRotateByRenumber";
   char *full = File_FullPath(stem.c_str());
   if (full == nullptr) {
      Log_Info("FILE: %s: failed to get full path for '%s'.\n", op, stem.c_str());
      return;
   }
   char *dirPart;
   char *basePart;
   File_SplitPath(full, &dirPart, &basePart);
   // An empty directory part stands for the root.
   std::string directory = dirPart[0] != '\0' ? dirPart : "/";
   std::string base = basePart;
   free(dirPart);
   free(basePart);
   if (base.empty()) {
      Log_Info("FILE: %s: failed to get base name for path '%s'.\n", op, full);
      free(full);
      return;
   }
   free(full);

   char **entries;
   int count = File_DirectoryEntries(directory.c_str(), &entries);
   if (count < 0) {
      Log_Info("FILE: %s: failed to read the directory '%s'.\n", op, directory.c_str());
      return;
   }
   std::vector<uint32_t> numbers;
   for (int i = 0; i < count; i++) {
      uint64_t number;
      // The limit is computed in 64 bits, so that the largest 32-bit number is still accepted.
      // Zero is not, as numbering starts at 1.
      if (ParseCopyNumber(entries[i], base, extension, false, (uint64_t)UINT32_MAX + 1, &number)) {
         numbers.push_back((uint32_t)number);
      }
   }
   FreeNames(entries, count);
   // The steps below rely on ascending order: the newest copy is at the back and the oldest ones
   // are removed from the front.
   std::sort(numbers.begin(), numbers.end());

   auto copyName = [&](uint32_t number) {
      return Str_FormatAllocOrDie(nullptr, "%s/%s-%u%s", directory.c_str(), base.c_str(), number, extension);
   };
   auto renameLogged = [&](const char *from, const char *to) {
      int result = FileRename(from, to);
      if (result != 0 && result != ENOENT) {
         Log_Info("FILE: %s: rename of %s -> %s failed: %s\n", op, from, to, Err_ErrnoToText(result));
      }
      return result;
   };

   if (!numbers.empty() && numbers.back() == UINT32_MAX) {
      // The numbers ran out: close the gaps from 1 upwards before going on.
      for (size_t j = 0; j < numbers.size(); j++) {
         // The numbers are distinct, sorted and at least 1, so none is below j + 1, and each
         // target is the copy's own name or a free one. Copies 3, 7 and 4294967295 become 1, 2 and
         // 3.
         char *from = copyName(numbers[j]);
         char *to = copyName((uint32_t)(j + 1));
         renameLogged(from, to);
         free(from);
         free(to);
         numbers[j] = (uint32_t)(j + 1);
      }
   }
   // The largest number was dealt with above, so adding 1 cannot wrap round to 0.
   uint32_t next = numbers.empty() ? 1 : numbers.back() + 1;
   char *target = copyName(next);
   // On success the string goes to a caller who asked for it; otherwise it is freed here.
   if (renameLogged(path, target) == 0 && newName != nullptr) {
      *newName = target;
   } else {
      free(target);
   }

   size_t found = numbers.size();
   if (keep >= 0 && found >= (size_t)keep) {
      // numbers holds the copies from before the rename, so the + 1 makes room for the new one: 3
      // found with keep 3 removes 1. The minimum matters for keep 0, where the sum would be one
      // more than the list holds.
      size_t removeCount = std::min(found, found - (size_t)keep + 1);
      for (size_t j = 0; j < removeCount; j++) {
         char *victim = copyName(numbers[j]);
         int result = FileRemoveEntry(victim, false);
         if (result != 0 && result != ENOENT) {
            Log_Info("FILE: %s: failed to remove %s: %s\n", op, victim, Err_ErrnoToText(result));
         }
         free(victim);
      }
   }
}

// Splits path so that the number goes between stem and extension: "/v/vm" and ".log" give names
// like "/v/vm-1.log". *newName is null unless the file was moved to a new name, and then it is a
// new string.
void
File_RotateOldCopies(const char *path, int keep, bool renumber, char **newName)
{
   VERIFY(path != nullptr);
   if (newName != nullptr) {
      *newName = nullptr;
   }
   // A dot in a directory name is no extension: only the last component has one.
   size_t offset = FileExtensionOffset(path);
   std::string stem(path, offset);
   const char *extension = path + offset;
   if (renumber) {
      RotateByRenumber(path, stem, extension, keep, newName);
   } else {
      RotateByRename(path, stem, extension, keep, newName);
   }
}

/* ---- Random ---- */

static std::atomic<int> xRandomBusy;
// Made on first use and kept from then on. It may be touched only by the thread that has set
// xRandomBusy.
static Tt800State *xRandomState;

uint32_t
File_ProcessRandom(void)
{
   // A spin lock: the thread that gets 0 back has taken it, the others yield and try again.
   // Acquire here pairs with the release store below, so each holder sees the generator state its
   // predecessor left.
   while (xRandomBusy.exchange(1, std::memory_order_acquire) == 1) {
      sched_yield();
   }
   if (xRandomState == nullptr) {
      // Done under the lock, so two threads cannot both create the generator. The seed is the
      // process id, so processes with different ids start from different seeds.
      xRandomState = Random_Tt800New((uint32_t)getpid());
   }
   uint32_t value = Random_Tt800Next(xRandomState);
   xRandomBusy.store(0, std::memory_order_release);
   return value;
}

uint32_t
File_RandomSleep(uint32_t minimumMs, uint32_t maximumMs)
{
   VERIFY(minimumMs <= maximumMs);
   uint32_t delay = minimumMs;
   if (minimumMs != maximumMs) {
      // Scales the draw by 2^32: for 100 to 200 ms, a draw of 2147483648 gives 0.5 and a delay of
      // 150. The highest draws round up to 1.0 as a float, so the maximum itself can occur.
      float fraction = (float)File_ProcessRandom() / 4294967296.0f;
      delay = minimumMs + (uint32_t)(fraction * (float)(maximumMs - minimumMs));
   }
   // Widened before multiplying, since 5000000 ms is already 5000000000 microseconds and does not
   // fit in 32 bits.
   Util_SleepMicros((int64_t)delay * 1000);
   return delay;
}
