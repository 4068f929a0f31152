/*
 * Backs the object runtime with atomic builtins, the C library and the dynamic loader. Most
 * functions stand alone; the thread number is what keeps state, drawn once from a process-wide
 * counter and then read from a thread-local copy. Failures come back as an empty, null, zero or
 * fixed value, and the home path and wide-text conversions also log an ERROR line when that level
 * is on.
 */
#include "object/platform.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>

#include "object/objectLog.h"
#include "productState/buildInfo.h"

#ifndef QV_SOURCE_REVISION
#define QV_SOURCE_REVISION "devtree"
#endif

int64_t
AtomicIncrement(volatile int64_t *counter)
{
   return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int64_t
AtomicDecrement(volatile int64_t *counter)
{
   return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

/* Numbers the threads; the first one handed out is 12. */
static volatile int64_t gThreadCounter = 11;
static thread_local uint64_t tThreadId = 0;

uint64_t
CurrentThreadId(void)
{
   if (tThreadId != 0) {
      return tThreadId;
   }
   // At most 131071, so the product with a 32-bit n fits in 64 bits. With pid 1000 the factor is
   // 2001 and the first thread gets 12 * 2001 = 24012.
   static const uint64_t pidFactor = 2 * ((uint64_t)getpid() & 0xFFFF) + 1;
   uint32_t n = (uint32_t)AtomicIncrement(&gThreadCounter);
   tThreadId = (uint64_t)n * pidFactor;
   return tThreadId;
}

pid_t
CurrentProcessId(void)
{
   return getpid();
}

namespace ProcessUtils {

std::string
GetModuleName(bool)
{
   return std::string();
}

std::string
GetVersionString(const std::string &)
{
   // The banner has fixed-width fields so that its length never varies.
   char banner[kVersionStringLength + 1];
   // The widths must add up to kVersionStringLength: 8 + 8 + 1 + 16 + 1 + 9 + 1 + 22 = 66, the
   // last being the date and time with their parentheses. Changing a field means changing the
   // constant too.
   snprintf(banner, sizeof banner, "version=%-8.8s build-%010llu %-9.9s (%s)", QV_BUILD_TYPE,
            (unsigned long long)QV_BUILD_NUMBER, QV_SOURCE_REVISION, __DATE__ " " __TIME__);
   return banner;
}

std::string
GetOSVersion(void)
{
   struct utsname names;
   if (uname(&names) != 0) {
      return "Linux";
   }
   char text[kOSVersionMaxLength + 1];
   snprintf(text, sizeof text, "%s, %s, %s", names.sysname, names.release, names.version);
   return text;
}

uint32_t
ResolveSessionId(int, uint32_t sessionId)
{
   return sessionId;
}

bool
IsValidSessionId(uint32_t, bool)
{
   return false;
}

std::string
GetHomePath(const std::string &relative)
{
   const char *home = getenv("HOME");
   if (home == nullptr) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf("std::string ProcessUtils::GetHomePath(const std::string&)", LOGGER_ERROR, "Home folder not found");
      }
      return std::string();
   }
   std::string path = home;
   // "/home/u" and "/home/u/" give the same result; a HOME that is set but empty gives a path from
   // the root.
   if (path.empty() || path.back() != '/') {
      path += '/';
   }
   return path + relative;
}

}  // namespace ProcessUtils

wchar_t *
MultiByteToWideStr(const char *text, size_t *length)
{
   static const char *const kFunction = "wchar_t* MultiByteToWideStr(const char*, size_t*)";
   mbstate_t state;
   memset(&state, 0, sizeof state);
   const char *cursor = text;
   // Without a destination this pass only counts, leaving out the terminator, so the buffer can be
   // sized exactly.
   size_t count = mbsrtowcs(nullptr, &cursor, 0, &state);
   if (count == (size_t)-1) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf(kFunction, LOGGER_ERROR, "Invalid Multi-Byte Sequence!\n");
      }
      return nullptr;
   }
   wchar_t *wide = (wchar_t *)malloc((count + 1) * sizeof(wchar_t));
   if (wide == nullptr) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf(kFunction, LOGGER_ERROR, "Memory allocation Failed!\n");
      }
      return nullptr;
   }
   // The second pass must start again from the initial conversion state and the start of the text.
   memset(&state, 0, sizeof state);
   cursor = text;
   mbsrtowcs(wide, &cursor, count + 1, &state);
   wide[count] = L'\0';
   if (length != nullptr) {
      *length = count;
   }
   return wide;
}

bool
WidenBytes(uint16_t *dest, const char *src, size_t count, size_t *size)
{
   if (dest == nullptr || src == nullptr) {
      return false;
   }
   for (size_t i = 0; i < count; i++) {
      // The cast keeps 0x80 as 0x0080; a signed char would be extended to 0xFF80.
      dest[i] = (uint8_t)src[i];
   }
   if (size != nullptr) {
      *size = count * 2;
   }
   return true;
}

uint32_t
GetTimeOfDayMs(void)
{
   struct timeval now;
   if (gettimeofday(&now, nullptr) != 0) {
      return 0;
   }
   // The cut makes the value wrap about every 49.7 days, so a later reading can be the smaller
   // one.
   return (uint32_t)((uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_usec / 1000);
}

void *
OpenSharedLibrary(const char *path)
{
   return dlopen(path, RTLD_LAZY);
}
