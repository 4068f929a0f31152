#include "misc/childFds.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Closes now, or only marks close-on-exec: what the child's own library holds (an NSS socket) keeps working up to exec. */
enum ChildFdsMode { CHILDFDS_NOW, CHILDFDS_AT_EXEC };

static bool
IsKept(long fd, const int *keepFds, size_t numKeepFds)
{
   for (size_t i = 0; i < numKeepFds; i++) {
      if (keepFds[i] == fd) {
         return true;
      }
   }
   return false;
}

/* The lowest kept descriptor at or above from; -1 when there is none. */
static long
NextKept(long from, const int *keepFds, size_t numKeepFds)
{
   long next = -1;
   for (size_t i = 0; i < numKeepFds; i++) {
      if (keepFds[i] >= from && (next < 0 || keepFds[i] < next)) {
         next = keepFds[i];
      }
   }
   return next;
}

/* close_range over the gaps between the kept descriptors, the last gap up to the highest number there is. */
static int
CloseByRange(ChildFdsMode mode, const int *keepFds, size_t numKeepFds)
{
#ifdef SYS_close_range
   // Any failure counts: a kernel of 5.9 or 5.10 has the call, but answers EINVAL to the flag.
   const unsigned flags = mode == CHILDFDS_AT_EXEC ? CLOSE_RANGE_CLOEXEC : 0u;
   long next = 3;
   for (;;) {
      long kept = NextKept(next, keepFds, numKeepFds);
      if (kept != next &&
          syscall(SYS_close_range, (unsigned)next, kept < 0 ? ~0u : (unsigned)(kept - 1), flags) != 0) {
         return errno;
      }
      if (kept < 0) {
         return 0;
      }
      next = kept + 1;
   }
#else
   (void)mode;
   (void)keepFds;
   (void)numKeepFds;
   return ENOSYS;
#endif
}

struct ChildFdsDirent {
   uint64_t ino;
   int64_t off;
   unsigned short reclen;
   unsigned char type;
   char name[1];
};

/* The descriptor that an entry of /proc/self/fd names; -1 for "." and "..". */
static long
EntryNumber(const char *name)
{
   long number = 0;
   if (*name == '\0') {
      return -1;
   }
   for (; *name != '\0'; name++) {
      if (*name < '0' || *name > '9' || number > INT_MAX / 10) {
         return -1;
      }
      number = number * 10 + (*name - '0');
   }
   return number;
}

/*
 * Closes (or marks) one open descriptor. True when it changed anything; a
 * failure to mark sets *error.
 */
static bool
CloseOne(ChildFdsMode mode, int fd, int *error)
{
   if (mode == CHILDFDS_NOW) {
      return close(fd) == 0 || errno != EBADF;  // closed also when close answers EINTR or EIO
   }
   int flags = fcntl(fd, F_GETFD);
   if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
      return false;
   }
   if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      *error = errno;
   }
   return true;
}

/* Closes (or marks) what /proc/self/fd lists. */
static int
CloseByListing(ChildFdsMode mode, const int *keepFds, size_t numKeepFds)
{
   int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dir < 0) {
      return errno;
   }
   // Anything else at /proc (an empty folder in a container) lists nothing, and so would close nothing.
   struct statfs fs;
   int error = 0;
   if (fstatfs(dir, &fs) != 0) {
      error = errno;
   } else if (fs.f_type != PROC_SUPER_MAGIC) {
      error = ENODEV;
   }
   // Reads the list again from its start until a reading finds nothing left to change, so that the result
   // does not hang on how a listing goes on past the entries it closed; a list that keeps changing fails.
   int passes = 0;
   for (bool closedAny = true; error == 0 && closedAny; passes++) {
      if (passes == CHILDFDS_LISTING_PASSES) {
         error = EAGAIN;
         break;
      }
      closedAny = false;
      if (lseek(dir, 0, SEEK_SET) != 0) {
         error = errno;
         break;
      }
      for (;;) {
         alignas(8) char buffer[CHILDFDS_DIRENT_BUFFER];
         long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
         if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
         }
         for (long at = 0; at < got;) {
            const ChildFdsDirent *entry = (const ChildFdsDirent *)(buffer + at);
            if (entry->reclen == 0) {
               error = EIO;
               break;
            }
            at += entry->reclen;
            long fd = EntryNumber(entry->name);
            if (fd >= 3 && fd != dir && !IsKept(fd, keepFds, numKeepFds) && CloseOne(mode, (int)fd, &error)) {
               closedAny = true;
            }
         }
         if (error != 0) {
            break;
         }
      }
   }
   close(dir);
   return error;
}

/*
 * The number of slots of the descriptor table: every open descriptor is
 * below it. The file limits bound nothing here: a descriptor is opened below
 * the soft RLIMIT_NOFILE of that moment, and both limits may be lowered after
 * (service managers set the soft limit back before they exec), which leaves
 * that descriptor open above them. The table itself only grows, and a child
 * made by fork gets one sized to what its parent has open. select answers
 * EBADF for a closed descriptor inside the table and cuts its count to the
 * table's size, so a closed number that it takes without EBADF lies past the
 * table's end. The table is looked for up to CHILDFDS_SLOT_LIMIT; above, EMFILE.
 */
static int
TableSlots(long *slots)
{
#ifdef SYS_pselect6
   const size_t bytes = CHILDFDS_SLOT_LIMIT / 8;
   void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (map == MAP_FAILED) {
      return errno;
   }
   unsigned long *bits = (unsigned long *)map;
   const long perWord = 8 * sizeof *bits;
   int error = EMFILE;
   for (long probe = perWord; probe < CHILDFDS_SLOT_LIMIT; probe *= 2) {
      if (fcntl((int)probe, F_GETFD) != -1) {
         continue;  // open, so inside the table
      }
      if (errno != EBADF) {
         error = errno;
         break;
      }
      bits[probe / perWord] = 1ul << (probe % perWord);
      struct timespec none = {0, 0};
      long ready;
      do {
         ready = syscall(SYS_pselect6, probe + 1, bits, nullptr, nullptr, &none, nullptr);
      } while (ready < 0 && errno == EINTR);
      int selectError = errno;
      bits[probe / perWord] = 0;
      if (ready == 0) {
         *slots = probe;
         error = 0;
         break;
      }
      if (ready > 0 || selectError != EBADF) {
         error = ready > 0 ? EIO : selectError;
         break;
      }
   }
   munmap(map, bytes);
   return error;
#else
   (void)slots;
   return ENOSYS;
#endif
}

static int
CloseAllBut(ChildFdsMode mode, const int *keepFds, size_t numKeepFds)
{
   int savedErrno = errno;
   int error = CloseByRange(mode, keepFds, numKeepFds);
   if (error != 0) {
      error = CloseByListing(mode, keepFds, numKeepFds);
   }
   if (error != 0) {
      long slots = 0;
      error = TableSlots(&slots);
      for (long fd = 3; error == 0 && fd < slots; fd++) {
         if (!IsKept(fd, keepFds, numKeepFds)) {
            CloseOne(mode, (int)fd, &error);
         }
      }
   }
   errno = savedErrno;
   return error;
}

int
ChildFds_CloseAllBut(const int *keepFds, size_t numKeepFds)
{
   return CloseAllBut(CHILDFDS_NOW, keepFds, numKeepFds);
}

int
ChildFds_CloseAtExecAllBut(const int *keepFds, size_t numKeepFds)
{
   return CloseAllBut(CHILDFDS_AT_EXEC, keepFds, numKeepFds);
}
