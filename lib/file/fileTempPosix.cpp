/*
 * The safe temporary directory and race-free temporary entries (see the
 * header for the rules a directory must meet).
 */
#include "file/fileTempPosix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "file/file.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/codeset.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "string/str.h"

#define SAFE_DIR_MODE 0700

static MXUserExclLock *lookupLock;

/* Guarded by lookupLock. */
static struct {
   bool valid;
   uid_t uid;
   char *perUser;
   char *perProcess;
} safeDirCache;

/*
 * Gives a directory this process has just made the safe mode, whatever the
 * umask left of it, and checks that it is ours. It is opened without following
 * a link, so a swap of the name after mkdir cannot turn the change onto
 * another entry. The set-group-id bit, inherited from the parent, stays.
 */
static bool
FileFixNewDirectory(const char *path, uid_t uid)
{
   int fd = Posix_OpenUtf8(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) {
      return false;
   }
   struct stat st;
   bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
             fchmod(fd, (st.st_mode & S_ISGID) | SAFE_DIR_MODE) == 0;
   int error = errno;
   close(fd);
   errno = error;
   return ok;
}

/*
 * Opens the entry name of the open folder parentFd as a safe directory for
 * uid: made just now (its mode then fixed to 0700 whatever the umask), or
 * already there as a real directory of mode 0700 (set-group-id ignored) owned
 * by uid. The checks are made on the descriptor that is answered, never on a
 * path, so whoever may rename entries of the parent cannot swap a link or
 * another directory in between the check and the use: what the caller gets
 * is what was checked. The descriptor (close-on-exec), or -1.
 */
static int
FileOpenSafeDirAt(int parentFd, const char *name, uid_t uid)
{
   bool madeNow = Posix_MkdirAtUtf8(parentFd, name, SAFE_DIR_MODE) == 0;
   if (!madeNow && errno != EEXIST) {
      return -1;
   }
   int fd = Posix_OpenAtUtf8(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) {
      return -1;
   }
   struct stat st;
   bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
   if (ok && madeNow) {
      ok = fchmod(fd, (st.st_mode & S_ISGID) | SAFE_DIR_MODE) == 0;
   } else if (ok) {
      ok = (st.st_mode & 07777 & ~(mode_t)S_ISGID) == SAFE_DIR_MODE;
   }
   if (!ok) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
   }
   return fd;
}

/* The same for a path: its last component, relative to the folder the rest names. */
static int
FileOpenSafeDir(const char *path, uid_t uid)
{
   char *parent = nullptr;
   char *name = nullptr;
   File_SplitPath(path, &parent, &name);
   const char *parentPath = parent[0] != '\0' ? parent : path[0] == '/' ? "/" : ".";
   int parentFd = Posix_OpenUtf8(parentPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
   int fd = parentFd != -1 ? FileOpenSafeDirAt(parentFd, name, uid) : -1;
   int error = errno;
   if (parentFd != -1) {
      close(parentFd);
   }
   free(parent);
   free(name);
   errno = error;
   return fd;
}

/* Candidates in order; the first that is a directory the effective user may write and search. */
static char *
FileGetTmpDir(bool useConf)
{
   char *configured = useConf ? Config_GetStringFmt(nullptr, "tmpDirectory") : nullptr;
   const char *patterns[] = {configured, Posix_GetenvUtf8("TMPDIR"), "/tmp", "~"};
   char *found = nullptr;
   for (const char *pattern : patterns) {
      if (pattern == nullptr) {
         continue;
      }
      char *expanded = Util_ExpandString(pattern);
      if (expanded != nullptr && File_IsWritableDirectory(expanded)) {
         found = expanded;
         break;
      }
      free(expanded);
   }
   free(configured);

   // The current directory is a real path, not a pattern: a "$" in it is no variable.
   if (found == nullptr) {
      found = File_Cwd(nullptr);
      if (found != nullptr && !File_IsWritableDirectory(found)) {
         free(found);
         found = nullptr;
      }
   }
   if (found == nullptr && File_IsWritableDirectory("/")) {
      found = Util_StrdupOrDie("/");
   }
   if (found == nullptr) {
      Log_Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
   }
   return found;
}

static char *
FileGetUserName(uid_t uid)
{
   errno = 0;
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   if (errno != 0 || size == 0) {
      Log_Warning("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", "FileGetUserName");
   }
   if (size <= 0) {
      size = FILE_PW_BUFFER_DEFAULT;
   }
   char *buffer = (char *)Util_MallocOrDie((size_t)size);
   struct passwd pw;
   struct passwd *entry = nullptr;
   char *name = nullptr;
   if (Posix_GetpwuidRUtf8(uid, &pw, buffer, (size_t)size, &entry) != 0 || entry == nullptr) {
      Log_Warning("%s: Unable to retrieve the user name associated with UID %u.\n", "FileGetUserName",
                  (unsigned)uid);
   } else {
      name = Util_StrdupOrDie(entry->pw_name);
   }
   free(buffer);
   return name;
}

static char *
FileGetUserIdentifier(uid_t uid, bool perProcess)
{
   char *name = FileGetUserName(uid);
   if (name == nullptr) {
      Log_Warning("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
      name = Str_FormatAllocOrDie(nullptr, "uid_%u", (unsigned)uid);
   }
   if (perProcess) {
      char *withPid = Str_FormatAllocOrDie(nullptr, "%s_%u", name, (unsigned)getpid());
      free(name);
      name = withPid;
   }
   return name;
}

/* base + "/" + entry: the path of an entry of the base folder, as the lookup answers it. */
static char *
FileSafeDirPath(const char *base, const char *entry)
{
   return Str_FormatAllocOrDie(nullptr, "%s%s%s", base, "/", entry);
}

/*
 * The first acceptable directory of the base folder (open as baseFd) whose
 * name begins "quorvane-<name>-", in listing order; its path, with its
 * descriptor in *dirFd.
 */
static char *
FileFindRandomSafeDir(const char *base, int baseFd, const char *name, uid_t uid, int *dirFd)
{
   int listingFd = openat(baseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   DIR *listing = listingFd != -1 ? fdopendir(listingFd) : nullptr;
   if (listing == nullptr) {
      if (listingFd != -1) {
         close(listingFd);
      }
      return nullptr;
   }
   char *prefix = Str_FormatAllocOrDie(nullptr, "%s-%s-", FILE_SAFE_TMP_PRODUCT, name);
   size_t prefixLength = strlen(prefix);
   char *found = nullptr;
   struct dirent *entry;
   while (found == nullptr && (entry = readdir(listing)) != nullptr) {
      char *entryName = nullptr;
      if (!CodeSet_LocalToUtf8(entry->d_name, strlen(entry->d_name), &entryName, nullptr)) {
         continue;
      }
      if (strncmp(entryName, prefix, prefixLength) == 0 &&
          (*dirFd = FileOpenSafeDirAt(baseFd, entryName, uid)) != -1) {
         found = FileSafeDirPath(base, entryName);
      }
      free(entryName);
   }
   closedir(listing);
   free(prefix);
   return found;
}

static char *
FileCreateSafeTmpDir(const char *base, int baseFd, const char *name, uid_t uid, int *dirFd)
{
   char *entry = nullptr;
   for (int attempt = 0; attempt < FILE_SAFE_TMP_MAX_ATTEMPTS; attempt++) {
      free(entry);
      entry = Str_FormatAllocOrDie(nullptr, "%s-%s-%u", FILE_SAFE_TMP_PRODUCT, name, File_ProcessRandom());
      if ((*dirFd = FileOpenSafeDirAt(baseFd, entry, uid)) != -1) {
         char *path = FileSafeDirPath(base, entry);
         free(entry);
         return path;
      }
   }
   char *path = FileSafeDirPath(base, entry);
   Log_Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of attempts "
               "was exceeded.\n",
               "FileCreateSafeTmpDir", path);
   free(path);
   free(entry);
   return nullptr;
}

static void
FileCacheSafeDir(uid_t uid, bool perProcess, const char *path)
{
   if (!safeDirCache.valid || safeDirCache.uid != uid) {
      free(safeDirCache.perUser);
      free(safeDirCache.perProcess);
      safeDirCache.perUser = nullptr;
      safeDirCache.perProcess = nullptr;
      safeDirCache.uid = uid;
      safeDirCache.valid = true;
   }
   char **slot = perProcess ? &safeDirCache.perProcess : &safeDirCache.perUser;
   free(*slot);
   *slot = Util_StrdupOrDie(path);
}

/*
 * Every step below works relative to descriptors: the base folder is opened
 * once and each candidate is checked on its own descriptor, which is what
 * the caller gets in *dirFd. A path is only ever the name it is shown by.
 */
static char *
FileSafeTempDirectoryLookupLocked(bool useConf, bool perProcess, int *dirFd)
{
   *dirFd = -1;
   uid_t uid = geteuid();
   const char *cached = perProcess ? safeDirCache.perProcess : safeDirCache.perUser;
   if (safeDirCache.valid && safeDirCache.uid == uid && cached != nullptr &&
       (*dirFd = FileOpenSafeDir(cached, uid)) != -1) {
      return Util_StrdupOrDie(cached);
   }

   char *base = FileGetTmpDir(useConf);
   if (base == nullptr) {
      return nullptr;
   }
   int baseFd = Posix_OpenUtf8(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (baseFd == -1) {
      free(base);
      return nullptr;
   }
   char *name = FileGetUserIdentifier(uid, perProcess);
   char *found = nullptr;
   if (!perProcess) {
      char *plain = Str_FormatAllocOrDie(nullptr, "%s-%s", FILE_SAFE_TMP_PRODUCT, name);
      if ((*dirFd = FileOpenSafeDirAt(baseFd, plain, uid)) != -1) {
         found = FileSafeDirPath(base, plain);
      }
      free(plain);
   }
   if (found == nullptr) {
      found = FileFindRandomSafeDir(base, baseFd, name, uid, dirFd);
   }
   if (found == nullptr) {
      found = FileCreateSafeTmpDir(base, baseFd, name, uid, dirFd);
   }
   if (found != nullptr) {
      FileCacheSafeDir(uid, perProcess, found);
   }
   close(baseFd);
   free(name);
   free(base);
   return found;
}

static char *
FileSafeTempDirectoryLookup(bool useConf, bool perProcess, int *dirFd)
{
   MXUserExclLock *lock = MXUser_CreateExclLockOnce(&lookupLock, "getSafeTmpDirLock", RANK_getSafeTmpDirLock);
   MXUser_AcquireExclLock(lock);
   int fd = -1;
   char *path = FileSafeTempDirectoryLookupLocked(useConf, perProcess, &fd);
   MXUser_ReleaseExclLock(lock);
   if (dirFd != nullptr) {
      *dirFd = fd;
   } else if (fd != -1) {
      close(fd);
   }
   return path;
}

char *
File_SafeTempDirectory(bool useConf)
{
   return FileSafeTempDirectoryLookup(useConf, false, nullptr);
}

char *
File_OpenSafeTempDirectory(bool useConf, int *dirFd)
{
   return FileSafeTempDirectoryLookup(useConf, false, dirFd);
}

char *
File_SafeProcessTempDirectory(bool useConf)
{
   return FileSafeTempDirectoryLookup(useConf, true, nullptr);
}

char *
FileNumberedName(uint32_t number, const void *prefix)
{
   if (prefix == nullptr) {
      return nullptr;
   }
   return Str_FormatAllocOrDie(nullptr, "%s%u", (const char *)prefix, number);
}

/*
 * A new subdirectory of a safe directory, made safe for the effective user.
 * Null with errno on failure (EEXIST when the name is taken).
 */
static char *
FileMakeSafeSubdirectory(const char *directory, const char *name)
{
   uid_t uid = geteuid();
   struct stat st;
   if (Posix_LstatUtf8(directory, &st) != 0) {
      return nullptr;
   }
   if ((st.st_mode & ~(mode_t)S_ISGID) != (S_IFDIR | SAFE_DIR_MODE) || st.st_uid != uid) {
      errno = EACCES;
      return nullptr;
   }
   char *path = File_JoinPath(directory, name);
   if (Posix_MkdirUtf8(path, SAFE_DIR_MODE) == 0 && FileFixNewDirectory(path, uid)) {
      return path;
   }
   int error = errno;
   free(path);
   errno = error;
   return nullptr;
}

int
File_CreateUniqueEntry(const char *directory, bool createFile, bool safeDir, FileNameMaker maker,
                       const void *makerData, char **outPath)
{
   if (outPath != nullptr) {
      *outPath = nullptr;
   }
   if (directory == nullptr || maker == nullptr) {
      errno = EFAULT;
      return -1;
   }
   const char *kind = createFile ? "file" : "directory";
   uint32_t number = 0;
   for (uint32_t tries = 0; tries < FILE_UNIQUE_MAX_TRIES; tries++) {
      number += (File_ProcessRandom() >> 8) & 0xFF;
      number = createFile ? (number | 1u) : (number & ~1u);
      char *name = maker(number, makerData);
      if (name == nullptr) {
         errno = EFAULT;
         return -1;
      }

      char *path = nullptr;
      int result = -1;
      if (createFile) {
         path = File_JoinPath(directory, name);
         result = Posix_OpenUtf8(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      } else if (safeDir) {
         path = FileMakeSafeSubdirectory(directory, name);
         result = path != nullptr ? 0 : -1;
      } else {
         path = File_JoinPath(directory, name);
         result = Posix_MkdirUtf8(path, SAFE_DIR_MODE) == 0 && FileFixNewDirectory(path, geteuid()) ? 0 : -1;
      }

      if (result != -1) {
         free(name);
         if (outPath != nullptr) {
            *outPath = path;
         } else {
            free(path);
         }
         return result;
      }
      int error = errno;
      free(path);
      if (error != EEXIST) {
         Log_Info("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", errno %d\n", kind, directory,
                  name, error);
         free(name);
         errno = error;
         return -1;
      }
      free(name);
   }
   Log_Warning("FILE: Failed to create temporary %s: The name space is full.\n", kind);
   errno = EAGAIN;
   return -1;
}

int
File_CreateUnique(const char *directory, bool createFile, FileNameMaker maker, const void *makerData,
                  char **outPath)
{
   return File_CreateUniqueEntry(directory, createFile, false, maker, makerData, outPath);
}

int
File_CreateUniqueFile(const char *directory, const char *prefix, char **outPath)
{
   return File_CreateUniqueEntry(directory, true, false, FileNumberedName, prefix, outPath);
}

char *
File_CreateSafeRandomDirectory(const char *prefix)
{
   char *safeDir = File_SafeTempDirectory(true);
   if (safeDir == nullptr) {
      return nullptr;
   }
   char *path = nullptr;
   File_CreateUniqueEntry(safeDir, false, true, FileNumberedName, prefix != nullptr ? prefix : FILE_SAFE_DIR_PREFIX,
                          &path);
   free(safeDir);
   return path;
}

int
File_CreateSafeTempFile(const char *tag, char **outPath)
{
   char *directory = nullptr;
   char *prefix = nullptr;
   if (tag != nullptr && tag[0] == '/') {
      File_SplitPath(tag, &directory, &prefix);
   } else {
      directory = File_SafeTempDirectory(true);
      prefix = Util_StrdupOrDie(tag != nullptr ? tag : FILE_TEMP_FILE_PREFIX);
   }
   int fd = -1;
   if (directory == nullptr) {
      if (outPath != nullptr) {
         *outPath = nullptr;
      }
      errno = EFAULT;
   } else {
      fd = File_CreateUniqueEntry(directory, true, false, FileNumberedName, prefix, outPath);
   }
   int error = errno;
   free(directory);
   free(prefix);
   errno = error;
   return fd;
}
