/*
 * Small file-system functions of the object runtime: the parts of
 * slash-separated paths, existence and type tests, size, time and free-space
 * queries, creating and deleting files and folders, reading a whole file, and
 * the per-user temporary folder that the object logger falls back on.
 *
 * Paths are UTF-8 bytes handed to the system unchanged; the path-part
 * functions work on bytes (or units, for the wide and 16-bit forms) without
 * examining them. Nothing throws and nothing keeps state: failures answer
 * false, and the few diagnostic lines go to the object log at ERROR.
 */
#ifndef QV_OBJECT_FILEUTILS_H
#define QV_OBJECT_FILEUTILS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

/* The attribute tests refuse paths of this many bytes or more (the NUL not counted) before any system call. */
const size_t kFileUtilsMaxPathBytes = 255;

/* What GetFileAttributes asks of a path. */
enum FileAttributeKind {
   FILE_ATTRIBUTE_ANY = 0,        // exists (links followed)
   FILE_ATTRIBUTE_REGULAR = 1,    // is a regular file
   FILE_ATTRIBUTE_DIRECTORY = 2,  // is a directory
};

/*
 * Whether stat succeeds on path and it is of the kind (any other kind value
 * answers false). length counts the path with its NUL; a path of
 * kFileUtilsMaxPathBytes or more is refused with a logged line.
 */
bool GetFileAttributes(const char *path, size_t length, int kind);

namespace FileUtils {

/* Mode of the folders CreateFolder makes and of the per-user temporary folder. */
const unsigned kPrivateFolderMode = 0700;
/* Mode CreateFile gives, whatever the umask. */
const unsigned kCreatedFileMode = 0640;
/* Bytes of USER, and of the base folder, that the temporary folder's path uses; and its longest path. */
const size_t kTempUserMaxBytes = 255;
const size_t kTempBaseMaxBytes = 1023;
const size_t kTempPathMaxBytes = 1023;
/* ReadFile reads in chunks of this many bytes. */
const size_t kReadChunkBytes = 1024;

/*
 * The text before the last slash: "." without a slash (or for the empty
 * path), "/" when the slash is the first character, "X:/" for a path of the
 * form X:/name. A trailing slash is not stripped first: "a/b/" gives "a/b".
 */
std::string GetDirName(const std::string &path);
std::wstring GetDirName(const std::wstring &path);
std::u16string GetDirName(const std::u16string &path);
/* The text after the last slash (empty when the path ends with one), or the whole path. */
std::string GetFileName(const std::string &path);
std::wstring GetFileName(const std::wstring &path);
std::u16string GetFileName(const std::u16string &path);
/* The last component up to its last dot: ".profile" has an empty title. */
std::string GetFileTitle(const std::string &path);
std::wstring GetFileTitle(const std::wstring &path);
/* The text after the last dot of the last component, without the dot; empty without one. */
std::string GetFileExtension(const std::string &path);
std::wstring GetFileExtension(const std::wstring &path);
/* dir, a slash unless dir ends with one, and name; an empty dir gives name. */
std::string JoinPath(const std::string &dir, const std::string &name);
std::wstring JoinPath(const std::wstring &dir, const std::wstring &name);
std::u16string JoinPath(const std::u16string &dir, const std::u16string &name);
/* Backslashes become slashes; then one final slash is removed from a path of two or more characters. */
void NormalizePath(std::string &path);

/* GetFileAttributes with the three kinds. */
bool FileExists(const std::string &path);
bool IsRegularFile(const std::string &path);
bool IsDirectory(const std::string &path);

/* False when stat fails; the size is stored when size is not null. */
bool GetFileSize(const std::string &path, uint64_t *size);
/* The modification time in seconds since the epoch; false for a null out-pointer or when stat fails. */
bool GetFileModifyTime(const std::string &path, time_t *modified);
/* Bytes available to unprivileged users on path's file system; false when statvfs fails or bytes is null. */
bool GetFreeDiskSpace(const std::string &path, uint64_t *bytes);

/* Creates (or opens, truncating when asked) the file and gives it exactly kCreatedFileMode. */
bool CreateFile(const std::string &path, bool truncate);
/*
 * Makes one folder level, mode kPrivateFolderMode (a failure is logged).
 * True when path is a directory afterwards, made now or there before.
 */
bool CreateFolder(const std::string &path);
/*
 * unlink (rmdir for DeleteFolder). The error number goes to *error (0 on
 * success) when error is not null. A path that did not exist counts as
 * deleted.
 */
bool DeleteFile(const std::string &path, int *error);
bool DeleteFolder(const std::string &path, int *error);

/*
 * The whole file appended to *text, which is emptied first; "rb" when
 * byteMode, else "rt". With a null text, only whether the file opens. False
 * when it does not open, or when a read fails (*text then holds what was read
 * before).
 */
bool ReadFile(const std::string &path, std::string *text, bool byteMode);

/*
 * The per-user temporary folder "<base>/quorvane-<user>", made when missing:
 * base from TMPDIR, TMP or TEMP (the first set) or "/tmp", user from USER
 * ("default", with a logged line, when unset). The folder is used only when
 * it is a real directory, not a symbolic link, owned by the effective user
 * with mode 0700. On failure path is left unchanged.
 */
bool GetTessaryUserTempPath(std::string &path);

}  // namespace FileUtils

#endif
