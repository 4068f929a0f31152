/*
 * Writes a root-owned file so that a reader sees the old content or the new
 * one, never a part, and a crash leaves no cut file at the name: the
 * content goes to a new temporary name in the same folder, gets its mode,
 * is flushed to disk and closed (close checked), and is renamed over the
 * target; the folder is flushed after the rename.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_REPLACEFILE_H
#define QV_LINKDISPATCHER_INSTALL_REPLACEFILE_H

#include <sys/types.h>

#include <string>
#include <vector>

enum ReplaceResult {
   REPLACE_DONE,
   /* The temporary file could not be made (as an open of the target would have failed). */
   REPLACE_OPEN_FAILED,
   /* Writing, flushing, closing or renaming failed. */
   REPLACE_WRITE_FAILED,
};

/*
 * Replaces (or creates) path with content and the given mode. On failure
 * error describes the failed step and errorNumber holds its errno; the
 * temporary file is then gone and the target as it was.
 */
ReplaceResult ReplaceFileContent(const std::string &path, const std::string &content, mode_t mode,
                                 std::string &error, int &errorNumber);

/*
 * The same in the folder open at folderFd, for a folder that its user
 * controls: the temporary file is created new (O_EXCL|O_NOFOLLOW) and
 * every step goes through the descriptor, so no link is followed.
 */
ReplaceResult ReplaceFileContentAt(int folderFd, const std::string &name, const std::string &content, mode_t mode,
                                   std::string &error, int &errorNumber);

/*
 * Removes what replacements of name in the folder open at folderFd left when
 * they were cut short (a kill between the temporary file and its rename):
 * regular files of the running account, with one link, whose name is
 * exactly a temporary name of name. Nothing else is touched and no link is
 * followed. Answers the names removed.
 */
std::vector<std::string> RemoveTemporaryLeftoversAt(int folderFd, const std::string &name);

/* The default mode of a new file: 0666 less the process's file-creation mask. */
mode_t DefaultFileMode();

/* Makes the folder and every missing ancestor; false with a description in error. */
bool MakeFolders(const std::string &path, std::string &error);

/* Writes every byte of content to fd, again after short writes and EINTR; false on an error. */
bool WriteAllBytes(int fd, const std::string &content);

/*
 * Removes what stands at path: a file or link (never its target), or an
 * empty folder; never anything below a folder. True when nothing is there
 * afterwards (removed tells whether something was); false with a
 * description in error.
 */
bool RemoveIfPresent(const std::string &path, bool &removed, std::string &error);

#endif
