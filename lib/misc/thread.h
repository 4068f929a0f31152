/*
 * Thread identity: a small record per thread, in thread-local storage, with no
 * allocation and no lock. Every operation acts on the calling thread only and
 * may be called from a signal handler of that thread.
 */
#ifndef QV_MISC_THREAD_H
#define QV_MISC_THREAD_H

/* Longest thread name in characters; the stored name has one byte more. */
#define THREAD_NAME_MAX 31
#define THREAD_NAME_SIZE (THREAD_NAME_MAX + 1)

#include <pthread.h>

/*
 * The pthread identifier that lock owners and the poll loop compare. Every
 * lock acquisition asks it, so it is inline: with glibc on x86-64 the
 * identifier is the thread pointer itself, read without a call.
 */
static inline unsigned long
Thread_CurrentId(void)
{
#if defined(__x86_64__) && defined(__GLIBC__)
   return (unsigned long)__builtin_thread_pointer();
#else
   return (unsigned long)pthread_self();
#endif
}

/*
 * The kernel thread id. Cached per thread for the process id it was read in,
 * so a child made by fork reads its own id on its first query.
 */
long Thread_KernelId(void);

/*
 * The calling thread's name, in thread-owned storage valid for the thread's
 * lifetime. A thread without a name gets "host-<kernel thread id>", computed
 * once and then kept like a name that was set (also across fork).
 */
const char *Thread_CurrentName(void);

/* Copies at most 31 bytes (a multibyte character may be cut in its middle). */
void Thread_SetCurrentName(const char *name);

/* Names the thread "<prefix>-<kernel thread id>", cut to 31 characters. */
void Thread_SetCurrentNameWithTid(const char *prefix);

/* Forgets the name; the next Thread_CurrentName gives the default again. */
void Thread_ClearCurrentName(void);

/* True while the thread runs at least one signal handler (nesting counts). */
bool Thread_InSignalHandler(void);
void Thread_SetInSignalHandler(bool entering);

#endif
