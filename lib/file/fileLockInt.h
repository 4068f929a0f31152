/*
 * The two halves of the file lock module (file/fileLock.h): the identities of
 * this machine and of processes (fileLockPosix.cpp) and the on-disk protocol
 * (fileLockPrimitive.cpp). Not for use outside lib/file.
 */
#ifndef QV_FILE_FILELOCKINT_H
#define QV_FILE_FILELOCKINT_H

#include <stdint.h>

#include "file/fileLock.h"

/* 'F', 'L', 'C', 'K'. */
#define FILELOCK_SIGNATURE 0x464C434Bu

struct FileLockHandle {
   uint32_t signature;
   char *pathName;        // the full path that is locked
   char *memberFilePath;  // FileLockImplicitMarker() for a lock with nothing on disk
};

/* The member path of an implicit shared lock: compared by address only. */
char *FileLockImplicitMarker(void);

/* This machine's id: 16 Base64 characters with "-" for "/" (static, computed once). */
const char *FileLockMachineIdText(void);
/* New string: the execution id of pid; null when the process is gone, "pid-0" when /proc cannot tell. */
char *FileLockProcessIdentity(int pid);
/* New string: the execution id of the calling process (read once per process; a child reads its own). */
char *FileLockExecutionId(void);

/* The protocol on the full path; null with *error (0 when the wait ran out) on failure. */
FileLockHandle *FileLockIntrinsicPortable(const char *pathName, bool exclusive, uint32_t maxWaitMs, int *error);
/* Removes the member and, when empty, the lock folder; frees the handle. 0 or an errno value. */
int FileLockIntrinsicRelease(FileLockHandle *handle);
/* Whether the lock folder of the full path holds a member; *error 0 when it does not exist. */
bool FileLockIntrinsicIsHeld(const char *pathName, int *error);

#endif
