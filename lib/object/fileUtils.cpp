/*
 * Splits and joins paths as plain text and wraps the stat, open, mkdir, unlink and stdio calls
 * behind true-or-false answers. The path-part rules are written once as templates, and the
 * overloads for each text width only forward to them. The existence and type tests all go through
 * GetFileAttributes, so its length limit holds for them and for the folder functions, while the
 * size, time and space queries call the system directly. The temporary-folder function joins the
 * pieces: it builds the name, tests for the folder, creates it when missing and then checks its
 * ownership and mode.
 */
#include "object/fileUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <initializer_list>

#include "object/objectLog.h"
#include "object/stringUtils.h"

bool
GetFileAttributes(const char *path, size_t length, int kind)
{
   // The length includes the NUL, so a path of 254 characters (length 255) still passes and one of
   // 255 characters is refused.
   if (length > kFileUtilsMaxPathBytes) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf("bool GetFileAttributes(const char*, size_t, int)", LOGGER_ERROR,
                   "File Name too long. GetFileAttributes Failed.\n");
      }
      return false;
   }
   struct stat st;
   // stat follows links, so a link to a directory counts as a directory and a dangling link as
   // missing.
   if (path == nullptr || stat(path, &st) != 0) {
      return false;
   }
   switch (kind) {
   case FILE_ATTRIBUTE_ANY:
      return true;
   case FILE_ATTRIBUTE_REGULAR:
      return S_ISREG(st.st_mode);
   case FILE_ATTRIBUTE_DIRECTORY:
      return S_ISDIR(st.st_mode);
   default:
      return false;
   }
}

namespace FileUtils {

namespace {

/* The path-part rules, once for every width of text. */
template <typename Text>
Text
DirNameOf(const Text &path)
{
   typename Text::size_type slash = path.rfind('/');
   if (slash == Text::npos) {
      return Text(1, '.');
   }
   if (slash == 0) {
      return Text(1, '/');
   }
   // Keeps the slash of a drive root: "C:/x" gives "C:/", while "C:/a/b" has its last slash at 4
   // and gives "C:/a".
   if (slash == 2 && path[1] == ':') {
      return path.substr(0, 3);
   }
   return path.substr(0, slash);
}

template <typename Text>
Text
FileNameOf(const Text &path)
{
   typename Text::size_type slash = path.rfind('/');
   return slash == Text::npos ? path : path.substr(slash + 1);
}

// Without a dot rfind gives npos, and substr then keeps the whole name; "a.tar.gz" gives "a.tar".
template <typename Text>
Text
FileTitleOf(const Text &path)
{
   Text name = FileNameOf(path);
   return name.substr(0, name.rfind('.'));
}

// The dot is looked for in the last component only, so "conf.d/hosts" has no extension; ".profile"
// has the extension "profile".
template <typename Text>
Text
FileExtensionOf(const Text &path)
{
   Text name = FileNameOf(path);
   typename Text::size_type dot = name.rfind('.');
   return dot == Text::npos ? Text() : name.substr(dot + 1);
}

// Only the end of dir is looked at: a name that begins with a slash keeps it, so "a" and "/b" give
// "a//b".
template <typename Text>
Text
JoinPathOf(const Text &dir, const Text &name)
{
   if (dir.empty()) {
      return name;
   }
   Text joined = dir;
   if (joined.back() != '/') {
      joined += '/';
   }
   return joined + name;
}

/* Owns one stdio stream and closes it on every path out. */
class StdioFile {
public:
   explicit StdioFile(FILE *file) : file_(file) {}
   ~StdioFile()
   {
      if (file_ != nullptr) {
         fclose(file_);
      }
   }
   StdioFile(const StdioFile &) = delete;
   StdioFile &operator=(const StdioFile &) = delete;
   FILE *Get() const { return file_; }

private:
   FILE *file_;
};

const char kTempPathFunction[] = "bool FileUtils::GetTessaryUserTempPath(std::string&)";

// The order of the names is their priority. A variable set to an empty text counts as set and ends
// the search; null means that none is set.
const char *
FirstSetVariable(std::initializer_list<const char *> names)
{
   for (const char *name : names) {
      const char *value = getenv(name);
      if (value != nullptr) {
         return value;
      }
   }
   return nullptr;
}

/*
 * The folder is ours alone: a real directory (lstat: a symbolic link planted
 * in a shared temporary directory is refused), and the directory actually
 * opened, without following a link, is the one looked at, owned by the
 * effective user with mode 0700 (the set-group-id bit inherited from a parent
 * is ignored). A folder made just now first gets that mode whatever the umask.
 */
bool
IsPrivateFolder(const std::string &path, bool madeNow)
{
   struct stat named;
   if (lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) {
      return false;
   }
   int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) {
      return false;
   }
   // Device and inode must match those lstat saw, which proves that the path was not exchanged
   // between the two calls. From here on everything goes through the descriptor, so a later
   // exchange cannot matter either.
   struct stat opened;
   bool ok = fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode) && opened.st_dev == named.st_dev &&
             opened.st_ino == named.st_ino && opened.st_uid == geteuid();
   if (ok && madeNow) {
      ok = fchmod(fd, (opened.st_mode & S_ISGID) | kPrivateFolderMode) == 0;
   } else {
      // A folder that was there before is judged as it stands and never repaired: mode 0755 fails,
      // 02700 passes, and a sticky or set-user-id bit fails too.
      ok = ok && (opened.st_mode & 07777 & ~(mode_t)S_ISGID) == kPrivateFolderMode;
   }
   close(fd);
   return ok;
}

// The system call is passed in so that files and folders share one treatment of errors. For a
// missing path the answer is true, yet *error still receives ENOENT, so a caller can tell the two
// cases apart.
bool
DeleteWith(int (*remove)(const char *), const std::string &path, int *error)
{
   int result = remove(path.c_str()) == 0 ? 0 : errno;
   if (error != nullptr) {
      *error = result;
   }
   return result == 0 || result == ENOENT;
}

}  // namespace

std::string
GetDirName(const std::string &path)
{
   return DirNameOf(path);
}

std::wstring
GetDirName(const std::wstring &path)
{
   return DirNameOf(path);
}

std::u16string
GetDirName(const std::u16string &path)
{
   return DirNameOf(path);
}

std::string
GetFileName(const std::string &path)
{
   return FileNameOf(path);
}

std::wstring
GetFileName(const std::wstring &path)
{
   return FileNameOf(path);
}

std::u16string
GetFileName(const std::u16string &path)
{
   return FileNameOf(path);
}

std::string
GetFileTitle(const std::string &path)
{
   return FileTitleOf(path);
}

std::wstring
GetFileTitle(const std::wstring &path)
{
   return FileTitleOf(path);
}

std::string
GetFileExtension(const std::string &path)
{
   return FileExtensionOf(path);
}

std::wstring
GetFileExtension(const std::wstring &path)
{
   return FileExtensionOf(path);
}

std::string
JoinPath(const std::string &dir, const std::string &name)
{
   return JoinPathOf(dir, name);
}

std::wstring
JoinPath(const std::wstring &dir, const std::wstring &name)
{
   return JoinPathOf(dir, name);
}

std::u16string
JoinPath(const std::u16string &dir, const std::u16string &name)
{
   return JoinPathOf(dir, name);
}

void
NormalizePath(std::string &path)
{
   for (char &c : path) {
      if (c == '\\') {
         c = '/';
      }
   }
   // The size test keeps the root: "/" stays "/", while "a\b\" becomes "a/b". Only one slash goes,
   // so "a//" becomes "a/".
   if (path.size() >= 2 && path.back() == '/') {
      path.pop_back();
   }
}

bool
FileExists(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, FILE_ATTRIBUTE_ANY);
}

bool
IsRegularFile(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, FILE_ATTRIBUTE_REGULAR);
}

bool
IsDirectory(const std::string &path)
{
   return GetFileAttributes(path.c_str(), path.size() + 1, FILE_ATTRIBUTE_DIRECTORY);
}

bool
GetFileSize(const std::string &path, uint64_t *size)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return false;
   }
   if (size != nullptr) {
      *size = (uint64_t)st.st_size;
   }
   return true;
}

bool
GetFileModifyTime(const std::string &path, time_t *modified)
{
   struct stat st;
   if (modified == nullptr || stat(path.c_str(), &st) != 0) {
      return false;
   }
   *modified = st.st_mtime;
   return true;
}

bool
GetFreeDiskSpace(const std::string &path, uint64_t *bytes)
{
   struct statvfs fs;
   if (bytes == nullptr || statvfs(path.c_str(), &fs) != 0) {
      // f_bavail counts blocks of f_frsize bytes; both factors are widened first so that the
      // product is formed in 64 bits.
      return false;
   }
   *bytes = (uint64_t)fs.f_frsize * (uint64_t)fs.f_bavail;
   return true;
}

bool
CreateFile(const std::string &path, bool truncate)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), kCreatedFileMode);
   if (fd == -1) {
      return false;
   }
   // Through the descriptor, so that the mode lands on the file just opened.
   fchmod(fd, kCreatedFileMode);
   close(fd);
   return true;
}

bool
CreateFolder(const std::string &path)
{
   // A folder that already exists makes mkdir fail as well, so it is logged too; the answer comes
   // from the test below, not from mkdir.
   if (mkdir(path.c_str(), kPrivateFolderMode) != 0 && IsLogLevelEnabled(LOGGER_ERROR)) {
      LogPrintf("bool FileUtils::CreateFolder(const std::string&)", LOGGER_ERROR,
                "Error in creating Log Directory - %s \n", strerror(errno));
   }
   return GetFileAttributes(path.c_str(), path.size() + 1, FILE_ATTRIBUTE_DIRECTORY);
}

bool
DeleteFile(const std::string &path, int *error)
{
   return DeleteWith(unlink, path, error);
}

bool
DeleteFolder(const std::string &path, int *error)
{
   return DeleteWith(rmdir, path, error);
}

bool
ReadFile(const std::string &path, std::string *text, bool byteMode)
{
   if (text != nullptr) {
      text->clear();
   }
   StdioFile file(fopen(path.c_str(), byteMode ? "rb" : "rt"));
   if (file.Get() == nullptr) {
      return false;
   }
   if (text == nullptr) {
      return true;
   }
   char chunk[kReadChunkBytes];
   size_t n;
   // fread returns 0 at the end of the file and on an error alike, so the loop cannot tell them
   // apart; ferror decides afterwards.
   while ((n = fread(chunk, 1, sizeof chunk, file.Get())) > 0) {
      text->append(chunk, n);
   }
   return ferror(file.Get()) == 0;
}

bool
GetTessaryUserTempPath(std::string &path)
{
   const char *user = getenv("USER");
   if (user == nullptr) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf(kTempPathFunction, LOGGER_ERROR,
                   "Unable to read $USER variable. Use username as 'default'.\n");
      }
      user = "default";
   }
   // Both texts are cut to their limits before they are joined, which bounds the work on an
   // oversized environment; the joined path is then checked against its own limit.
   const char *base = FirstSetVariable({"TMPDIR", "TMP", "TEMP"});
   std::string userName(user, strnlen(user, kTempUserMaxBytes));
   std::string baseFolder = base != nullptr ? std::string(base, strnlen(base, kTempBaseMaxBytes)) : "/tmp";

   std::string candidate = StringUtils::Format("%s/%s-%s", baseFolder.c_str(), "quorvane", userName.c_str());
   if (candidate.size() > kTempPathMaxBytes) {
      return false;
   }
   // Remembers whether this call found the folder missing, because only then may IsPrivateFolder
   // set the mode instead of just demanding it.
   bool madeNow = false;
   if (!GetFileAttributes(candidate.c_str(), candidate.size() + 1, FILE_ATTRIBUTE_DIRECTORY)) {
      if (!CreateFolder(candidate)) {
         return false;
      }
      madeNow = true;
   }
   if (!IsPrivateFolder(candidate, madeNow)) {
      return false;
   }
   // Assigned last, so that every failure above leaves the caller's text as it was.
   path = candidate;
   return true;
}

}  // namespace FileUtils
