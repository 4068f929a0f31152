/*
 * Named threads of the capture agent: every thread is created joinable, named
 * both in the thread-name record and in the kernel ("<program>-<name>", of
 * which the kernel keeps 15 characters), and registered in a process-wide
 * registry from its start until it is joined. The creator returns only once
 * the new thread has written its id and registered itself.
 *
 * A thread id (UThreadID) is the thread's Thread_CurrentId value.
 *
 * UThread_Init must run once, on the main thread, before any other call.
 * Every other operation may be called from any thread.
 */
#ifndef QV_THREAD_UTHREADPOSIX_H
#define QV_THREAD_UTHREADPOSIX_H

#include <stddef.h>
#include <stdint.h>

typedef unsigned long UThreadID;
typedef void (*UThreadBody)(void *data);
typedef void (*UThreadStartHook)(void);

/* Registry lock rank; also the rank of the start semaphore. */
#define RANK_uthreadHash 0xFF000000u
/* Longest name that a thread keeps, in characters. */
#define UTHREAD_NAME_MAX 31

/*
 * Once only: creates the registry, names the calling thread after the program
 * and registers it (with no start function). Later calls do nothing.
 */
void UThread_Init(const char *programName);

/*
 * Creates and starts a thread running body(data) and waits until it runs.
 * name may be null ("uthread-<kernel tid>"); stackSize 0 takes the module
 * default. On failure a pending user message is added, *id (when given)
 * becomes 0 and the answer is false.
 */
bool UThreadCreate(UThreadBody body, void *data, const char *name, size_t stackSize, UThreadID *id);
bool UThread_CreateThread(UThreadBody body, void *data, const char *name, UThreadID *id);
bool UThread_CreateThreadWithStack(UThreadBody body, void *data, const char *name, size_t stackSize,
                                   UThreadID *id);
bool UThread_CreateUnnamedThread(UThreadBody body, void *data, UThreadID *id);

/*
 * Removes the thread from the registry and joins it; a thread that joins
 * itself is detached instead. The id must be one this module created and that
 * was not joined yet.
 */
void UThread_JoinThread(UThreadID id);

/*
 * Ends the calling thread (status 0 when clean, else 1), or the whole process
 * when no other registered thread remains: exit(0) when clean, _exit(1) when
 * not. Inside a signal handler: _exit(1).
 */
[[noreturn]] void UThread_Exit(bool clean);

const char *UThread_ProgramName(void);

/* Turns on clamping of priorities to [minimum, maximum]. */
void UThread_SetPriorityRange(int32_t minimum, int32_t maximum);
void UThread_ApplyPriority(int32_t priority);
/* SCHED_OTHER with the priority for the calling thread; false with errno set on failure. */
bool UThread_SetPriority(int32_t priority);

/* Logs every registered thread at info level. */
void UThread_DumpActiveThreads(void);
void UThread_SetDefaultStackSize(size_t bytes);
/* Stack bytes (less guard pages) of all registered threads that could be measured. */
uint64_t UThread_StackBytesInUse(void);
/* Whether the address lies within the calling thread's stack (false when unknown). */
bool UThread_IsAddressOnStack(const void *address);
/* Every thread created afterwards calls hook before its body. */
void UThread_SetStartHook(UThreadStartHook hook);

/* For tests and diagnostics: the number of registered threads and whether id is one. */
uint64_t UThread_RegisteredCount(void);
bool UThread_IsRegistered(UThreadID id);

#endif
