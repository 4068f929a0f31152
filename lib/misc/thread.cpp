/*
 * Gives the calling thread its kernel id, a name and a signal-handler depth, all from one
 * thread-local record. Both ways of building a name from the id go through Thread_KernelId, and an
 * empty first byte of the name means that none is set.
 */
#include "misc/thread.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadRecord {
   int32_t cachedPid;
   int32_t kernelId;
   char name[THREAD_NAME_SIZE];
   /* volatile: a handler that interrupts this thread changes it. */
   volatile int32_t signalDepth;
};

/* Zero-initialised, so a new thread starts with no name and depth 0. */
thread_local ThreadRecord tRecord;

}  // namespace

long
Thread_KernelId(void)
{
   int32_t pid = (int32_t)getpid();
   // A fresh record holds process id 0, so the first call misses. After fork the child inherits
   // the record, but getpid differs and the id is read again.
   if (tRecord.cachedPid != pid) {
      tRecord.kernelId = (int32_t)syscall(SYS_gettid);
      tRecord.cachedPid = pid;
   }
   return tRecord.kernelId;
}

const char *
Thread_CurrentName(void)
{
   if (tRecord.name[0] == '\0') {
      snprintf(tRecord.name, THREAD_NAME_MAX, "host-%lu", (unsigned long)Thread_KernelId());
   }
   return tRecord.name;
}

void
Thread_SetCurrentName(const char *name)
{
   strncpy(tRecord.name, name, THREAD_NAME_MAX);
   // strncpy writes no NUL when the name has 31 bytes or more.
   tRecord.name[THREAD_NAME_MAX] = '\0';
}

void
Thread_SetCurrentNameWithTid(const char *prefix)
{
   char buf[THREAD_NAME_SIZE];
   snprintf(buf, sizeof buf, "%s-%lu", prefix, (unsigned long)Thread_KernelId());
   Thread_SetCurrentName(buf);
}

void
Thread_ClearCurrentName(void)
{
   memset(tRecord.name, 0, sizeof tRecord.name);
}

bool
Thread_InSignalHandler(void)
{
   return tRecord.signalDepth > 0;
}

void
Thread_SetInSignalHandler(bool entering)
{
   tRecord.signalDepth = tRecord.signalDepth + (entering ? 1 : -1);
}
