/*
 * The object runtime's platform layer: atomic counters and pointer exchange,
 * the small per-thread number that log lines show, the process identity, the
 * process-ending routine, the ProcessUtils queries that the logger's start-up
 * lines print, and a few conversions. Every operation may be called from any
 * thread.
 */
#ifndef QV_OBJECT_PLATFORM_H
#define QV_OBJECT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

/*
 * PanicExit (format, ...) ends the process with exit status -1 (255 to the
 * parent) through exit(), printing nothing; it is the base library's routine
 * and is shared here rather than defined twice.
 */
#include "misc/panicRoutine.h"

/* Unsigned 32-bit milliseconds, the time-out type of the object runtime. */
typedef uint32_t DWORD;

/* A time-out that waits without limit. */
const DWORD RT_INFINITE = 0xFFFFFFFFu;

/* Locked (sequentially consistent) add and subtract of 1; answer the new value. */
int64_t AtomicIncrement(volatile int64_t *counter);
int64_t AtomicDecrement(volatile int64_t *counter);

/* Stores value in *slot and answers what was there, as one atomic step. */
template <class T>
inline T *
AtomicExchangePointer(T **slot, T *value)
{
   return __atomic_exchange_n(slot, value, __ATOMIC_SEQ_CST);
}

/*
 * The calling thread's number, computed on its first request and kept for
 * its lifetime: n * (2 * (pid & 0xFFFF) + 1) in 64 bits, where n is the low
 * 32 bits of the next value of a process-wide counter that starts at 11 (so
 * the first thread to ask gets n = 12). Never 0.
 */
uint64_t CurrentThreadId(void);

pid_t CurrentProcessId(void);

namespace ProcessUtils {

/* Number of characters of GetVersionString's answer: "version=" and the banner. */
const size_t kVersionStringLength = 66;
/* GetOSVersion's answer is cut to this many bytes. */
const size_t kOSVersionMaxLength = 405;

/* The module's name; always empty on this platform. */
std::string GetModuleName(bool withPath);

/*
 * "version=" followed by the build banner (build type, "build-" and the
 * build number, the source revision, the build date and time in
 * parentheses), kVersionStringLength characters whatever the argument.
 */
std::string GetVersionString(const std::string &moduleName);

/* "<system>, <release>, <version>" from uname, or "Linux" when it fails. */
std::string GetOSVersion(void);

/* The session id unchanged (there is one session per process here). */
uint32_t ResolveSessionId(int kind, uint32_t sessionId);

/* Session impersonation does not exist on this platform: always false. */
bool IsValidSessionId(uint32_t sessionId, bool flag);

/* $HOME joined with relative by one "/"; empty (and an ERROR line) without HOME. */
std::string GetHomePath(const std::string &relative);

}  // namespace ProcessUtils

/*
 * The current locale's multibyte text as a NUL-terminated wide text that the
 * caller frees with free(); *length (when given) receives its length. Null,
 * with an ERROR line, for an invalid sequence or when allocation fails.
 */
wchar_t *MultiByteToWideStr(const char *text, size_t *length);

/*
 * Copies each of count bytes into one 16-bit unit (bytes from 0x80 up keep
 * their value) and stores the bytes written (count * 2) in *size; false for a
 * null destination or source.
 */
bool WidenBytes(uint16_t *dest, const char *src, size_t count, size_t *size);

/* Wall-clock milliseconds since the epoch, cut to 32 bits; 0 when the clock fails. */
uint32_t GetTimeOfDayMs(void);

/* dlopen with lazy binding; null on failure. */
void *OpenSharedLibrary(const char *path);

#endif
