/*
 * What a forked child hands on to the program it runs: every descriptor that
 * its parent held without close-on-exec, unless it closes them first. Only
 * system calls, no allocator and no lock: safe between fork and exec, also
 * in a child of a process with threads.
 */
#ifndef QV_MISC_CHILDFDS_H
#define QV_MISC_CHILDFDS_H

#include <stddef.h>

/* Bytes of directory entries read from /proc/self/fd at a time (on the stack). */
#define CHILDFDS_DIRENT_BUFFER 2048
/* Readings of /proc/self/fd before one that finds nothing left to close must come. */
#define CHILDFDS_LISTING_PASSES 4
/* The largest descriptor table that is closed slot by slot when nothing better is there (well under 1 s). */
#define CHILDFDS_SLOT_LIMIT (1 << 20)

/*
 * Closes every descriptor from 3 up but those in keepFds (null when
 * numKeepFds is 0), however high it is and whatever the file limits are
 * now. Where close_range is refused (an older kernel, a seccomp filter) it
 * closes the open descriptors that /proc/self/fd lists, and without procfs
 * every slot of the descriptor table. 0 once none is left; else the errno
 * of why that cannot be made sure (some may be closed by then), and the
 * child must not run the program.
 */
int ChildFds_CloseAllBut(const int *keepFds, size_t numKeepFds);

/*
 * The same, but marks them close-on-exec, so that what the child's own
 * library holds (an NSS socket, a cached database) stays usable up to the
 * exec, which closes them all.
 */
int ChildFds_CloseAtExecAllBut(const int *keepFds, size_t numKeepFds);

#endif
