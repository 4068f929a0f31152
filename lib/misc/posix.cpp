/*
 * Lets callers use UTF-8 text with system calls that expect the current encoding. Calls with text
 * arguments mostly go through PosixWithText or PosixWithTexts, which convert, run a lambda and
 * free the temporary copies, so a lambda's result must not point into its arguments. Account,
 * group and mount records travel the other way: their texts are copied as UTF-8 either into static
 * records, which a later lookup of that kind replaces, or back into the caller's buffer for the
 * reentrant forms. The exec family converts whole argument lists first and frees them only if the
 * exec call comes back.
 */
#include "misc/posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "misc/posixInt.h"
#include "misc/utilMem.h"
#include "unicode/unicodeSimpleBase.h"

/* Converts one text, runs the call on the result, and frees it with errno kept. */
template <typename Result, typename Call>
static Result
PosixWithText(const char *text, Result failure, Call call)
{
   // Result is deduced from failure alone, so the caller's failure value also fixes the return
   // type: -1 gives int, -1L gives long, and a null pointer has to be cast to the type wanted.
   char *converted;
   if (!PosixConvertToCurrent(text, &converted)) {
      return failure;
   }
   Result result = call(converted);
   PosixFree(converted);
   return result;
}

/* The same for two texts, converted in order; a failed second frees the first. */
template <typename Result, typename Call>
static Result
PosixWithTexts(const char *first, const char *second, Result failure, Call call)
{
   char *convertedFirst;
   char *convertedSecond;
   if (!PosixConvertToCurrent(first, &convertedFirst)) {
      return failure;
   }
   if (!PosixConvertToCurrent(second, &convertedSecond)) {
      PosixFree(convertedFirst);
      return failure;
   }
   Result result = call(convertedFirst, convertedSecond);
   PosixFree(convertedFirst);
   PosixFree(convertedSecond);
   return result;
}

/* The mode argument of an open, which is there only when flags hold O_CREAT. */
static mode_t
PosixOpenMode(int flags, va_list *args)
{
   return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(*args, int)) : 0;
}

int
Posix_OpenUtf8(const char *pathName, int flags, ...)
{
   va_list args;
   va_start(args, flags);
   mode_t mode = PosixOpenMode(flags, &args);
   va_end(args);
   return PosixWithText(pathName, -1, [&](const char *p) { return open(p, flags, mode); });
}

int
Posix_CreatUtf8(const char *pathName, mode_t mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return open(p, O_WRONLY | O_CREAT | O_TRUNC, mode); });
}

int
Posix_OpenAtUtf8(int dirFd, const char *pathName, int flags, ...)
{
   va_list args;
   va_start(args, flags);
   mode_t mode = PosixOpenMode(flags, &args);
   va_end(args);
   return PosixWithText(pathName, -1, [&](const char *p) { return openat(dirFd, p, flags, mode); });
}

int
Posix_MkdirAtUtf8(int dirFd, const char *pathName, mode_t mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return mkdirat(dirFd, p, mode); });
}

int
Posix_FstatAtUtf8(int dirFd, const char *pathName, struct stat *statBuf, int flags)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return fstatat(dirFd, p, statBuf, flags); });
}

int
Posix_UnlinkAtUtf8(int dirFd, const char *pathName, int flags)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return unlinkat(dirFd, p, flags); });
}

FILE *
Posix_FopenUtf8(const char *pathName, const char *mode)
{
   return PosixWithText(pathName, static_cast<FILE *>(nullptr), [&](const char *p) { return fopen(p, mode); });
}

FILE *
Posix_FreopenUtf8(const char *pathName, const char *mode, FILE *stream)
{
   return PosixWithText(pathName, static_cast<FILE *>(nullptr),
                        [&](const char *p) { return freopen(p, mode, stream); });
}

int
Posix_StatUtf8(const char *pathName, struct stat *statBuf)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return stat(p, statBuf); });
}

int
Posix_LstatUtf8(const char *pathName, struct stat *statBuf)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return lstat(p, statBuf); });
}

int
Posix_StatfsUtf8(const char *pathName, struct statfs *statfsBuf)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return statfs(p, statfsBuf); });
}

int
Posix_AccessUtf8(const char *pathName, int mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return access(p, mode); });
}

int
Posix_EuidAccessUtf8(const char *pathName, int mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return euidaccess(p, mode); });
}

int
Posix_ChmodUtf8(const char *pathName, mode_t mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return chmod(p, mode); });
}

int
Posix_ChownUtf8(const char *pathName, uid_t owner, gid_t group)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return chown(p, owner, group); });
}

int
Posix_LchownUtf8(const char *pathName, uid_t owner, gid_t group)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return lchown(p, owner, group); });
}

int
Posix_UnlinkUtf8(const char *pathName)
{
   return PosixWithText(pathName, -1, [](const char *p) { return unlink(p); });
}

int
Posix_RmdirUtf8(const char *pathName)
{
   return PosixWithText(pathName, -1, [](const char *p) { return rmdir(p); });
}

int
Posix_MkdirUtf8(const char *pathName, mode_t mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return mkdir(p, mode); });
}

int
Posix_ChdirUtf8(const char *pathName)
{
   return PosixWithText(pathName, -1, [](const char *p) { return chdir(p); });
}

int
Posix_MknodUtf8(const char *pathName, mode_t mode, dev_t dev)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return mknod(p, mode, dev); });
}

int
Posix_MkfifoUtf8(const char *pathName, mode_t mode)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return mkfifo(p, mode); });
}

int
Posix_TruncateUtf8(const char *pathName, int64_t length)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return truncate(p, static_cast<off_t>(length)); });
}

int
Posix_UtimeUtf8(const char *pathName, const struct utimbuf *times)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return utime(p, times); });
}

int
Posix_UtimesUtf8(const char *pathName, const struct timeval *times)
{
   return PosixWithText(pathName, -1, [&](const char *p) { return utimes(p, times); });
}

long
Posix_PathconfUtf8(const char *pathName, int name)
{
   return PosixWithText(pathName, -1L, [&](const char *p) { return pathconf(p, name); });
}

int
Posix_RenameUtf8(const char *fromPathName, const char *toPathName)
{
   return PosixWithTexts(fromPathName, toPathName, -1, [](const char *a, const char *b) { return rename(a, b); });
}

int
Posix_LinkUtf8(const char *oldPathName, const char *newPathName)
{
   return PosixWithTexts(oldPathName, newPathName, -1, [](const char *a, const char *b) { return link(a, b); });
}

// The target is stored in the link as text and need not exist. It is converted like a path so that
// it names the same file when the system follows the link; Posix_ReadLinkUtf8 converts it back.
int
Posix_SymlinkUtf8(const char *target, const char *linkPathName)
{
   return PosixWithTexts(target, linkPathName, -1, [](const char *a, const char *b) { return symlink(a, b); });
}

DIR *
Posix_OpenDirUtf8(const char *pathName)
{
   return PosixWithText(pathName, static_cast<DIR *>(nullptr), [](const char *p) { return opendir(p); });
}

// Resolves the converted path into a stack buffer and returns a new UTF-8 copy, which the caller
// owns. Null means that the path did not convert, that realpath failed or that its result did not
// convert back.
char *
Posix_RealPathUtf8(const char *pathName)
{
   return PosixWithText(pathName, static_cast<char *>(nullptr), [](const char *p) -> char * {
      char resolved[POSIX_REALPATH_BUFFER_SIZE];
      if (realpath(p, resolved) == nullptr) {
         return nullptr;
      }
      return PosixConvertFromCurrent(resolved);
   });
}

// Reads the link into larger and larger buffers until the text is shorter than its buffer, then
// returns it as a new UTF-8 text that the caller owns. readlink neither adds a NUL nor reports a
// cut. The test for a shorter length therefore also secures the place for the NUL: in a buffer of
// 64 bytes, a text of 63 is accepted and ended at index 63, while one of 64 leads to another
// round.
char *
Posix_ReadLinkUtf8(const char *pathName)
{
   return PosixWithText(pathName, static_cast<char *>(nullptr), [](const char *p) -> char * {
      size_t size = POSIX_READLINK_INITIAL_SIZE;
      for (;;) {
         char *buffer = static_cast<char *>(Util_MallocOrDie(size));
         ssize_t length = readlink(p, buffer, size);
         if (length < 0) {
            PosixFree(buffer);
            return nullptr;
         }
         // A text that fills the buffer may have been cut: read again with more room.
         if (static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            char *result = PosixConvertFromCurrent(buffer);
            PosixFree(buffer);
            return result;
         }
         PosixFree(buffer);
         size += POSIX_READLINK_GROWTH;
      }
   });
}

void *
Posix_DlopenUtf8(const char *pathName, int flags)
{
   return PosixWithText(pathName, static_cast<void *>(nullptr), [&](const char *p) { return dlopen(p, flags); });
}

FILE *
Posix_PopenUtf8(const char *command, const char *mode)
{
   return PosixWithText(command, static_cast<FILE *>(nullptr), [&](const char *c) { return popen(c, mode); });
}

// -1 stands for a command that did not convert as well as for a failure of system itself;
// otherwise the value is the shell's wait status, not a plain exit code.
int
Posix_SystemUtf8(const char *command)
{
   return PosixWithText(command, -1, [](const char *c) { return system(c); });
}

/* Converts the path and the lists, runs the exec call, and frees all with errno kept. */
template <typename Call>
static int
PosixExec(const char *pathName, char *const argv[], char *const envp[], Call call)
{
   char *path;
   char **args;
   char **env;
   if (!PosixConvertToCurrent(pathName, &path)) {
      return -1;
   }
   if (!PosixConvertListToCurrent(argv, &args)) {
      PosixFree(path);
      return -1;
   }
   if (!PosixConvertListToCurrent(envp, &env)) {
      PosixFreeList(args);
      PosixFree(path);
      return -1;
   }
   // A successful exec replaces the process and never returns, so the frees below run only after a
   // failure, and the result is then -1.
   int result = call(path, args, env);
   PosixFreeList(env);
   PosixFreeList(args);
   PosixFree(path);
   return result;
}

// The null environment list only fills PosixExec's parameter; the lambda ignores what comes of it,
// and execv keeps the process's own environment.
int
Posix_ExecvUtf8(const char *pathName, char *const argv[])
{
   return PosixExec(pathName, argv, nullptr, [](const char *p, char **a, char **) { return execv(p, a); });
}

int
Posix_ExecvpUtf8(const char *fileName, char *const argv[])
{
   return PosixExec(fileName, argv, nullptr, [](const char *p, char **a, char **) { return execvp(p, a); });
}

int
Posix_ExecveUtf8(const char *pathName, char *const argv[], char *const envp[])
{
   return PosixExec(pathName, argv, envp, [](const char *p, char **a, char **e) { return execve(p, a, e); });
}

/*
 * The converted list of arg0 and the variable arguments up to their null; the
 * block itself comes from the plain allocator, as an exec path must not end
 * the process. Null with errno set on failure.
 */
static char **
PosixExeclArgs(const char *arg0, va_list args)
{
   size_t count = 0;
   if (arg0 != nullptr) {
      va_list counting;
      // Walking a copy first gives the length for the block and leaves args at its start for the
      // second pass. An arg0 of "ls" followed by "-l" and null gives count 2 and a block of three
      // pointers, the last one null. A null arg0 gives an empty list without reading args.
      va_copy(counting, args);
      count = 1;
      while (va_arg(counting, const char *) != nullptr) {
         count++;
      }
      va_end(counting);
   }
   char **list = static_cast<char **>(malloc((count + 1) * sizeof *list));
   if (list == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   for (size_t i = 0; i < count; i++) {
      const char *arg = i == 0 ? arg0 : va_arg(args, const char *);
      if (!PosixConvertToCurrent(arg, &list[i])) {
         // Ending the list at the failed entry lets PosixFreeList release the i texts made so far
         // without reaching the unset slots after it.
         list[i] = nullptr;
         PosixFreeList(list);
         return nullptr;
      }
   }
   list[count] = nullptr;
   return list;
}

// Shared body of the variable-argument exec calls: the arguments become an array, so the lambdas
// use execv and execvp in place of execl and execlp. The list is freed after PosixWithText comes
// back, on a failed path conversion as well as on a failed exec.
template <typename Exec>
static int
PosixExecl(const char *pathName, const char *arg0, va_list args, Exec exec)
{
   char **list = PosixExeclArgs(arg0, args);
   if (list == nullptr) {
      return -1;
   }
   int result = PosixWithText(pathName, -1, [&](const char *p) { return exec(p, list); });
   PosixFreeList(list);
   return result;
}

int
Posix_ExeclUtf8(const char *pathName, const char *arg0, ...)
{
   va_list args;
   va_start(args, arg0);
   int result = PosixExecl(pathName, arg0, args, [](const char *p, char **a) { return execv(p, a); });
   va_end(args);
   return result;
}

int
Posix_ExeclpUtf8(const char *fileName, const char *arg0, ...)
{
   va_list args;
   va_start(args, arg0);
   int result = PosixExecl(fileName, arg0, args, [](const char *p, char **a) { return execvp(p, a); });
   va_end(args);
   return result;
}

// Returns the variable's value as UTF-8, or null when it is unset or the name does not convert.
// getenv's pointer leads into the environment rather than into the converted name, so it outlives
// PosixWithText; the new copy then goes to PosixEnvCacheIntern, whose answer is returned.
const char *
Posix_GetenvUtf8(const char *name)
{
   const char *raw = PosixWithText(name, static_cast<const char *>(nullptr),
                                   [](const char *n) -> const char * { return getenv(n); });
   if (raw == nullptr) {
      return nullptr;
   }
   return PosixEnvCacheIntern(name, PosixConvertFromCurrent(raw));
}

int
Posix_SetenvUtf8(const char *name, const char *value, int overwrite)
{
   return PosixWithTexts(name, value, -1, [&](const char *n, const char *v) { return setenv(n, v, overwrite); });
}

int
Posix_UnsetenvUtf8(const char *name)
{
   return PosixWithText(name, -1, [](const char *n) { return unsetenv(n); });
}

// Takes string without conversion, since putenv puts the caller's own pointer into the environment
// and a temporary copy would be freed while still in use there. The caller must keep string alive,
// and later writes to it change the environment.
int
Posix_Putenv(char *string)
{
   return putenv(string);
}

void
Posix_PerrorUtf8(const char *message)
{
   int savedErrno = errno;
   char *converted;
   PosixConvertToCurrent(message, &converted);
   // perror prints the caller's errno, not what the conversion left.
   errno = savedErrno;
   perror(converted);
   PosixFree(converted);
}

// Formats in UTF-8 first and converts the finished text, so the format and its arguments share one
// encoding and one conversion. The converted text is printed through "%s", which keeps percent
// signs that came from an argument from being read as conversions. The result counts the bytes of
// the converted text, or is negative when formatting, conversion or output fails.
static int
PosixVFprintf(FILE *stream, const char *format, va_list args)
{
   char *text = Str_VFormatAlloc(nullptr, format, args);
   if (text == nullptr) {
      return -1;
   }
   int result = PosixWithText(text, -1, [&](const char *t) { return fprintf(stream, "%s", t); });
   PosixFree(text);
   return result;
}

int
Posix_PrintfUtf8(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int result = PosixVFprintf(stdout, format, args);
   va_end(args);
   return result;
}

int
Posix_FprintfUtf8(FILE *stream, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int result = PosixVFprintf(stream, format, args);
   va_end(args);
   return result;
}

/*
 * New UTF-8 copies of count texts (a null text stays null). False, with
 * nothing left allocated, when one does not convert.
 */
static bool
PosixCopyTexts(const char *const *texts, size_t count, char **copies)
{
   for (size_t i = 0; i < count; i++) {
      copies[i] = texts[i] != nullptr ? PosixConvertFromCurrent(texts[i]) : nullptr;
      // A null copy counts as a failure only when its source was not null. Entry i holds nothing
      // then, so just the copies before it are freed.
      if (texts[i] != nullptr && copies[i] == nullptr) {
         for (size_t j = 0; j < i; j++) {
            PosixFree(copies[j]);
         }
         return false;
      }
   }
   return true;
}

static void
PosixFreeTexts(char **texts, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      PosixFree(texts[i]);
   }
}

/*
 * Copies the texts one after the other, each with its NUL, into buf from its
 * start, and points placed[i] at each copy (null texts stay null). ERANGE
 * when they do not all fit into limit bytes.
 */
static int
PosixPackTexts(char *const *texts, size_t count, char *buf, size_t limit, char **placed)
{
   size_t used = 0;
   for (size_t i = 0; i < count; i++) {
      if (texts[i] == nullptr) {
         placed[i] = nullptr;
         continue;
      }
      size_t length = strlen(texts[i]) + 1;
      // used never exceeds limit, so the subtraction cannot wrap. With a limit of 10, "root" takes
      // 5 bytes and "x" takes 2; of the 3 left, "abc" with its NUL needs 4 and gives ERANGE.
      if (length > limit - used) {
         return ERANGE;
      }
      memcpy(buf + used, texts[i], length);
      placed[i] = buf + used;
      used += length;
   }
   return 0;
}

/* The text fields of a system record, in the order they are packed into a caller's buffer. */
template <typename Record>
using PosixTextField = char *Record::*;

// Only texts are listed: PosixStoreRecord carries the user and group numbers over by assigning the
// whole struct, and PosixRepackRecord leaves them as they are. A text field left out of this list
// would keep pointing to the system's unconverted text.
static const PosixTextField<struct passwd> kPasswdFields[] = {
   &passwd::pw_name, &passwd::pw_passwd, &passwd::pw_gecos, &passwd::pw_dir, &passwd::pw_shell,
};
static const PosixTextField<struct mntent> kMntentFields[] = {
   &mntent::mnt_fsname, &mntent::mnt_dir, &mntent::mnt_type, &mntent::mnt_opts,
};

/*
 * Fills a static record from the system's, its texts converted to UTF-8 and
 * owned by the record; the copies of the call before are freed then. Null for
 * a null system record or, with ENOMEM and the old record kept, for a text
 * that does not convert.
 */
template <typename Record, size_t N>
static Record *
PosixStoreRecord(const Record *system, Record *store, const PosixTextField<Record> (&fields)[N])
{
   if (system == nullptr) {
      return nullptr;
   }
   const char *texts[N];
   char *copies[N];
   for (size_t i = 0; i < N; i++) {
      texts[i] = system->*fields[i];
   }
   if (!PosixCopyTexts(texts, N, copies)) {
      errno = ENOMEM;
      return nullptr;
   }
   // The old texts go before the assignment, which overwrites the only pointers to them. On the
   // first call they are null, as the static records start zeroed.
   for (size_t i = 0; i < N; i++) {
      PosixFree(store->*fields[i]);
   }
   *store = *system;
   // The assignment brought in the system's own text pointers; each is replaced so that the next
   // call frees only copies made here.
   for (size_t i = 0; i < N; i++) {
      store->*fields[i] = copies[i];
   }
   return store;
}

/* Converts a record's texts and packs them into buf from its start; 0, ENOMEM or ERANGE. */
template <typename Record, size_t N>
static int
PosixRepackRecord(Record *record, char *buf, size_t size, const PosixTextField<Record> (&fields)[N])
{
   const char *texts[N];
   char *copies[N];
   for (size_t i = 0; i < N; i++) {
      texts[i] = record->*fields[i];
   }
   // The texts may point into buf itself, so heap copies are made before packing writes over it.
   // On ERANGE part of buf may already be overwritten while the fields still hold their old
   // pointers, so after an error the record must not be read.
   if (!PosixCopyTexts(texts, N, copies)) {
      return ENOMEM;
   }
   char *placed[N];
   int error = PosixPackTexts(copies, N, buf, size, placed);
   PosixFreeTexts(copies, N);
   if (error == 0) {
      for (size_t i = 0; i < N; i++) {
         record->*fields[i] = placed[i];
      }
   }
   return error;
}

// One record serves the lookups by name, by number and by enumeration, so a successful call to any
// of the three replaces what the others returned before.
static struct passwd xPasswd;

struct passwd *
Posix_GetpwnamUtf8(const char *name)
{
   return PosixWithText(name, static_cast<struct passwd *>(nullptr),
                        [](const char *n) { return PosixStoreRecord(getpwnam(n), &xPasswd, kPasswdFields); });
}

struct passwd *
Posix_GetpwuidUtf8(uid_t uid)
{
   return PosixStoreRecord(getpwuid(uid), &xPasswd, kPasswdFields);
}

struct passwd *
Posix_GetpwentUtf8(void)
{
   return PosixStoreRecord(getpwent(), &xPasswd, kPasswdFields);
}

void
Posix_EndpwentUtf8(void)
{
   endpwent();
}

/* After a *_r lookup: a found entry has its texts repacked as UTF-8; a failed repack leaves no result. */
template <typename Record, typename Repack>
static int
PosixFinishLookupR(int error, Record **result, Repack repack)
{
   // The *_r calls report an unknown name or number as 0 with a null result, which passes through
   // unchanged.
   if (error != 0 || *result == nullptr) {
      return error;
   }
   // UTF-8 can take more bytes than the system's encoding (an accented Latin-1 letter grows from
   // one byte to two), so this may answer ERANGE although the lookup itself fitted. A caller that
   // retries with a larger buffer handles both cases alike.
   error = repack();
   if (error != 0) {
      *result = nullptr;
   }
   return error;
}

/* A *_r lookup by name: a name that does not convert answers ERANGE (errno too) and no result. */
template <typename Record, typename Lookup, typename Repack>
static int
PosixLookupByNameR(const char *name, Record **result, Lookup lookup, Repack repack)
{
   char *converted;
   if (!PosixConvertToCurrent(name, &converted)) {
      *result = nullptr;
      return ERANGE;
   }
   int error = lookup(converted);
   PosixFree(converted);
   return PosixFinishLookupR(error, result, repack);
}

int
Posix_GetpwnamRUtf8(const char *name, struct passwd *pw, char *buf, size_t size, struct passwd **result)
{
   return PosixLookupByNameR(
      name, result, [&](const char *n) { return getpwnam_r(n, pw, buf, size, result); },
      [&] { return PosixRepackRecord(pw, buf, size, kPasswdFields); });
}

int
Posix_GetpwuidRUtf8(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **result)
{
   return PosixFinishLookupR(getpwuid_r(uid, pw, buf, size, result), result,
                             [&] { return PosixRepackRecord(pw, buf, size, kPasswdFields); });
}

static struct group xGroup;

// Does for a group what PosixStoreRecord does for flat records; the member list needs its own
// conversion, being an array of texts. Name and password must convert, or the call gives null with
// ENOMEM and leaves xGroup unchanged.
static struct group *
PosixStoreGroup(const struct group *system)
{
   if (system == nullptr) {
      return nullptr;
   }
   const char *texts[2] = {system->gr_name, system->gr_passwd};
   char *copies[2];
   if (!PosixCopyTexts(texts, 2, copies)) {
      errno = ENOMEM;
      return nullptr;
   }
   // A member list that does not convert leaves the list out; the group itself is still good.
   char **members = nullptr;
   if (system->gr_mem != nullptr) {
      int savedErrno = errno;
      members = Unicode_ListFromEncoding(reinterpret_cast<void *const *>(system->gr_mem), -1,
                                         STRING_ENCODING_DEFAULT);
      errno = savedErrno;
   }
   PosixFree(xGroup.gr_name);
   PosixFree(xGroup.gr_passwd);
   PosixFreeList(xGroup.gr_mem);
   xGroup.gr_gid = system->gr_gid;
   xGroup.gr_name = copies[0];
   xGroup.gr_passwd = copies[1];
   xGroup.gr_mem = members;
   return &xGroup;
}

struct group *
Posix_GetgrnamUtf8(const char *name)
{
   return PosixWithText(name, static_cast<struct group *>(nullptr),
                        [](const char *n) { return PosixStoreGroup(getgrnam(n)); });
}

/*
 * Texts go to the buffer from its start; the member pointer array sits at its
 * end, aligned, so that no text is written over it.
 */
static int
PosixRepackGroup(struct group *gr, char *buf, size_t size)
{
   size_t memberCount = 0;
   while (gr->gr_mem != nullptr && gr->gr_mem[memberCount] != nullptr) {
      memberCount++;
   }
   // Slots 0 and 1 hold the name and the password and the members follow from 2, in texts, copies
   // and placed alike, so one index links source, copy and final place.
   size_t textCount = 2 + memberCount;
   const char **texts = static_cast<const char **>(Util_MallocOrDie(textCount * sizeof *texts));
   char **copies = static_cast<char **>(Util_MallocOrDie(textCount * sizeof *copies));
   texts[0] = gr->gr_name;
   texts[1] = gr->gr_passwd;
   for (size_t i = 0; i < memberCount; i++) {
      texts[2 + i] = gr->gr_mem[i];
   }
   int error = 0;
   if (!PosixCopyTexts(texts, textCount, copies)) {
      error = ENOMEM;
   } else {
      size_t arrayBytes = (memberCount + 1) * sizeof(char *);
      uintptr_t end = reinterpret_cast<uintptr_t>(buf) + size;
      // The array needs one pointer per member and a null, and its start is rounded down to
      // pointer alignment. With 8-byte pointers, two members and a buffer of 101 bytes at address
      // 1000, the end is 1101; 24 bytes before it is 1077, rounded to 1072, which leaves 72 bytes
      // for texts.
      uintptr_t arrayStart = (end - arrayBytes) & ~(uintptr_t)(alignof(char *) - 1);
      // Rounding loses less than one alignment unit, so the extra alignof keeps the start inside
      // buf. For a smaller buffer the unsigned subtraction above may have wrapped, and arrayStart
      // is then not used.
      if (size < arrayBytes + alignof(char *) || arrayStart < reinterpret_cast<uintptr_t>(buf)) {
         error = ERANGE;
      } else {
         char **members = reinterpret_cast<char **>(arrayStart);
         char **placed = static_cast<char **>(Util_MallocOrDie(textCount * sizeof *placed));
         error = PosixPackTexts(copies, textCount, buf, arrayStart - reinterpret_cast<uintptr_t>(buf), placed);
         // gr is switched over only when all texts fitted. The new member array may cover the old
         // one, as the old pointers were read into texts at the start.
         if (error == 0) {
            gr->gr_name = placed[0];
            gr->gr_passwd = placed[1];
            for (size_t i = 0; i < memberCount; i++) {
               members[i] = placed[2 + i];
            }
            members[memberCount] = nullptr;
            gr->gr_mem = members;
         }
         PosixFree(placed);
      }
      // A failed PosixCopyTexts has freed its copies already, so this belongs to the branch where
      // it succeeded.
      PosixFreeTexts(copies, textCount);
   }
   PosixFree(copies);
   PosixFree(texts);
   return error;
}

int
Posix_GetgrnamRUtf8(const char *name, struct group *gr, char *buf, size_t size, struct group **result)
{
   return PosixLookupByNameR(
      name, result, [&](const char *n) { return getgrnam_r(n, gr, buf, size, result); },
      [&] { return PosixRepackGroup(gr, buf, size); });
}

int
Posix_GetgrouplistUtf8(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
   char *converted;
   if (!PosixConvertToCurrent(user, &converted)) {
      // A name that does not convert is treated as a user with no group but the given one. As with
      // getgrouplist, *ngroups gets the number needed: room 0 gives *ngroups 1 and the result -1,
      // while room 4 gives *ngroups 1, the group in groups[0] and the result 1.
      int room = *ngroups;
      *ngroups = 1;
      if (room <= 0) {
         return -1;
      }
      groups[0] = group;
      return 1;
   }
   int result = getgrouplist(converted, group, groups, ngroups);
   PosixFree(converted);
   return result;
}

FILE *
Posix_SetmntentUtf8(const char *pathName, const char *mode)
{
   return PosixWithText(pathName, static_cast<FILE *>(nullptr), [&](const char *p) { return setmntent(p, mode); });
}

static struct mntent xMntent;

// Null means the end of the table as well as an entry that did not convert; for the second,
// PosixStoreRecord sets ENOMEM. An entry's texts stay valid until the next entry has been stored.
struct mntent *
Posix_GetmntentUtf8(FILE *stream)
{
   return PosixStoreRecord(getmntent(stream), &xMntent, kMntentFields);
}

struct mntent *
Posix_GetmntentRUtf8(FILE *stream, struct mntent *entry, char *buf, int size)
{
   if (getmntent_r(stream, entry, buf, size) == nullptr) {
      return nullptr;
   }
   // size comes as an int, so a negative one counts as 0 here rather than turning into a huge
   // size_t.
   int error = PosixRepackRecord(entry, buf, size > 0 ? static_cast<size_t>(size) : 0, kMntentFields);
   if (error != 0) {
      errno = error;
      return nullptr;
   }
   return entry;
}

// Only the two paths are converted; the file system type and data, whose meaning depends on that
// type, go to mount as given.
int
Posix_MountUtf8(const char *source, const char *target, const char *fileSystemType, unsigned long mountFlags,
                const void *data)
{
   return PosixWithTexts(source, target, -1, [&](const char *s, const char *t) {
      return mount(s, t, fileSystemType, mountFlags, data);
   });
}

int
Posix_UmountUtf8(const char *target)
{
   return PosixWithText(target, -1, [](const char *t) { return umount(t); });
}
