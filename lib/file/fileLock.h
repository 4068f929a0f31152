/*
 * Advisory file locks between processes, on this machine and on others that
 * share the file system, built only on atomic mkdir, exclusive create and
 * rename. The lock of a file is a folder beside it (the path followed by
 * FILELOCK_SUFFIX) in which every holder or waiter keeps one member file of
 * FILELOCK_MEMBER_SIZE bytes; the order among them is a bakery ticket. Shared
 * holders do not wait for each other; an exclusive one waits for everybody
 * ahead of it. Members left by dead processes of this machine are removed by
 * the next locker; members of other machines are only waited for.
 *
 * Errors are errno values: EAGAIN the lock was not obtained in time, EBUSY no
 * entry folder could be made in FILELOCK_PROGRESS_LIMIT_MS, EDOM the lock
 * folder could not be listed. A shared request on a folder that cannot be
 * written (EACCES, EROFS) succeeds without anything on disk.
 *
 * Message lists (may be null) receive only the text of FileLockReportError;
 * every other diagnosis goes to the log, lines beginning "FILE: ".
 *
 * Threads: no lock is taken; a handle belongs to one thread at a time.
 */
#ifndef QV_FILE_FILELOCK_H
#define QV_FILE_FILELOCK_H

#include <stdint.h>

#include "user/msg.h"

typedef struct FileLockHandle FileLockHandle;

#define FILELOCK_SUFFIX ".lck"
/* Every member file has exactly this size: the text, then NUL bytes. */
#define FILELOCK_MEMBER_SIZE 512
/* The maximum wait that never ends. */
#define FILELOCK_WAIT_FOREVER 0xFFFFFFFFu
/* An entry folder seen this long is abandoned; no entry folder made in this long is EBUSY. */
#define FILELOCK_PROGRESS_LIMIT_MS 8000u

/*
 * Takes the lock of path: shared when readOnly, else exclusive, waiting at
 * most maxWaitMs (0: not at all). Null with *error set on failure (EAGAIN
 * when the wait ran out).
 */
FileLockHandle *FileLock_Acquire(const char *path, bool readOnly, uint32_t maxWaitMs, int *error,
                                 MsgList **messages);
/* Gives the lock up and frees the handle, even on failure. error may be null. */
bool FileLock_Release(FileLockHandle *handle, int *error, MsgList **messages);
/* Whether the lock folder of path holds a member file (a holder or a waiter). error may be null. */
bool FileLock_IsHeld(const char *path, int *error, MsgList **messages);
/* New string: the full path the handle locks. */
char *FileLock_HandlePath(const FileLockHandle *handle);

/* Appends "A file locking error (%d) has occurred: %s." with the error's text; nothing without a list. */
void FileLockReportError(MsgList **messages, int error);

/*
 * Whether two machine ids name the same machine. Ids of the "uuid=" form match
 * by what follows; a "uuid=" id of this host matches a current id by the
 * hardware half alone.
 */
bool OldMachineIDMatch(const char *first, const char *second);
/*
 * An execution id ("pid-starttime(command)") is valid unless its process is
 * gone or now has another start time. An id that cannot be parsed is valid.
 */
bool FileLockValidExecutionID(const char *executionId);

#endif
