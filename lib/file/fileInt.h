/*
 * Helpers shared by the sources of the file module (file.h); not for use
 * outside lib/file.
 */
#ifndef QV_FILE_FILEINT_H
#define QV_FILE_FILEINT_H

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>

/*
 * Removes path; with followLink a symbolic link's target goes instead (the
 * link stays), unless the target is already gone. 0 or the errno value; a
 * null path gives EFAULT.
 */
int FileRemoveEntry(const char *path, bool followLink);
/* Each answers 0 or the errno value of the system call. */
int FileRmdir(const char *path);
int FileRename(const char *from, const char *to);
int FileMakeDirectory(const char *path, mode_t mode);
/* The tree below path, and path itself unless childrenOnly; see File_RemoveDirectoryTree. */
bool FileDeleteDirectoryTree(const char *path, bool childrenOnly);

/* The longest leading part of path that exists; "/" or "." when none does. */
char *FilePosixNearestAncestor(const char *path);
/* Every run of "/" becomes one "/". */
char *FilePosixCollapseSlashes(const char *path);
/* True, path unchanged, for "/"; otherwise *path becomes its parent and the answer is false. */
bool FilePosixStripLastComponent(char **path);

/* The offset of the last component's extension (its last "."), or the length when it has none. */
size_t FileExtensionOffset(const char *path);

static inline void
FileFreeKeepErrno(void *block)
{
   int saved = errno;
   free(block);
   errno = saved;
}

#endif
