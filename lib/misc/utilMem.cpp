/*
 * Puts the system allocator behind calls that end the process when memory runs out. The OrDie
 * functions choose a reporter object and pass it to a shared template, which makes the request and
 * hands the failed byte count to the reporter when null comes back for a request that was not
 * empty. Util_DupBytes stands apart: it answers null on failure and fills its new block through
 * Util_CopyBytes. No state is kept here.
 */
#include "misc/utilMem.h"

#include <stdlib.h>
#include <string.h>

#include "misc/panicRoutine.h"

[[noreturn]] static void
UtilPanicBytes(size_t bytes)
{
   Panic("Unrecoverable memory allocation failure, %zu bytes attempted\n", bytes);
}

void
Util_PanicAllocFailure(int32_t bugNumber, const char *file, uint32_t line)
{
   if (bugNumber == -1) {
      // Panic has to end the process: this function is declared noreturn, and coming back would
      // run on into the second report.
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, (int)line);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
         file, (int)line, bugNumber);
}

/*
 * Each allocator is written once over a failure reporter, so the plain and the
 * ...At variants differ only in the message.
 */
struct SizeReporter {
   [[noreturn]] void operator()(size_t bytes) const { UtilPanicBytes(bytes); }
};

struct PlaceReporter {
   int32_t bugNumber;
   const char *file;
   uint32_t line;
   [[noreturn]] void operator()(size_t) const { Util_PanicAllocFailure(bugNumber, file, line); }
};

template <typename Fail>
static void *
MallocOr(size_t size, Fail fail)
{
   void *block = malloc(size);
   // malloc(0) may answer null without having failed, so null is a failure only when bytes were
   // asked for.
   if (block == nullptr && size != 0) {
      fail(size);
   }
   return block;
}

template <typename Fail>
static void *
ReallocOr(void *block, size_t newSize, Fail fail)
{
   void *result = realloc(block, newSize);
   // A request for 0 bytes may free the block and answer null, which is no failure. The old block
   // needs no care on a real failure, because the process ends.
   if (result == nullptr && newSize != 0) {
      fail(newSize);
   }
   return result;
}

template <typename Fail>
static void *
CallocOr(size_t count, size_t size, Fail fail)
{
   void *block = calloc(count, size);
   if (block == nullptr && count != 0 && size != 0) {
      size_t bytes;
      // The product is worked out for the report alone, since calloc itself refuses one that
      // overflows. With a 64-bit size_t, 2^33 items of 2^33 bytes make 2^66, which does not fit,
      // so SIZE_MAX is reported.
      fail(__builtin_mul_overflow(count, size, &bytes) ? SIZE_MAX : bytes);
   }
   return block;
}

template <typename Fail>
static char *
StrdupOr(const char *text, Fail fail)
{
   if (text == nullptr) {
      return nullptr;
   }
   char *copy = strdup(text);
   if (copy == nullptr) {
      fail(strlen(text) + 1);
   }
   return copy;
}

template <typename Fail>
static char *
StrndupOr(const char *text, size_t n, Fail fail)
{
   if (text == nullptr) {
      return nullptr;
   }
   // memchr stops at the first NUL, so nothing past it is read.
   const char *nul = static_cast<const char *>(memchr(text, '\0', n));
   // For "abcdef", n = 3 finds no NUL and gives length 3; n = 10 finds it at offset 6 and gives 6.
   size_t length = nul != nullptr ? static_cast<size_t>(nul - text) : n;
   // Here length + 1 would wrap to 0, and the writes below would run past an empty block.
   if (length == SIZE_MAX) {
      fail(SIZE_MAX);
   }
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy == nullptr) {
      fail(length + 1);
   }
   copy[length] = '\0';
   memcpy(copy, text, length);
   return copy;
}

void *Util_MallocOrDie(size_t size) { return MallocOr(size, SizeReporter()); }
void *Util_ReallocOrDie(void *block, size_t newSize) { return ReallocOr(block, newSize, SizeReporter()); }
void *Util_CallocOrDie(size_t count, size_t size) { return CallocOr(count, size, SizeReporter()); }
char *Util_StrdupOrDie(const char *text) { return StrdupOr(text, SizeReporter()); }
char *Util_StrndupOrDie(const char *text, size_t n) { return StrndupOr(text, n, SizeReporter()); }

void *
Util_MallocOrDieAt(size_t size, int32_t bugNumber, const char *file, uint32_t line)
{
   return MallocOr(size, PlaceReporter{bugNumber, file, line});
}

void *
Util_ReallocOrDieAt(void *block, size_t newSize, int32_t bugNumber, const char *file, uint32_t line)
{
   return ReallocOr(block, newSize, PlaceReporter{bugNumber, file, line});
}

void *
Util_CallocOrDieAt(size_t count, size_t size, int32_t bugNumber, const char *file, uint32_t line)
{
   return CallocOr(count, size, PlaceReporter{bugNumber, file, line});
}

char *
Util_StrdupOrDieAt(const char *text, int32_t bugNumber, const char *file, uint32_t line)
{
   return StrdupOr(text, PlaceReporter{bugNumber, file, line});
}

char *
Util_StrndupOrDieAt(const char *text, size_t n, int32_t bugNumber, const char *file, uint32_t line)
{
   return StrndupOr(text, n, PlaceReporter{bugNumber, file, line});
}

void *
Util_DupBytes(const void *source, size_t size)
{
   // Answered before source is looked at, so source may be null when size is 0.
   if (size == 0) {
      return nullptr;
   }
   void *copy = malloc(size);
   if (copy == nullptr) {
      return nullptr;
   }
   return Util_CopyBytes(copy, source, size);
}

/* Word copies go through fixed-size memcpy, which keeps them free of aliasing rules. */
template <size_t Width>
static void
CopyWords(unsigned char *dst, const unsigned char *src, size_t size)
{
   // The size must be a multiple of Width: 12 bytes in words of 8 would copy 16 and overrun both
   // ranges.
   for (size_t offset = 0; offset < size; offset += Width) {
      memcpy(dst + offset, src + offset, Width);
   }
}

void *
Util_CopyBytes(void *destination, const void *source, size_t size)
{
   // A low bit of the OR is clear only if it is clear in both addresses and the size, so one mask
   // tests all three. Addresses 0x1000 and 0x2008 with size 12 leave low bits 1100: not a multiple
   // of 8, but of 4, so three four-byte words are copied.
   uintptr_t all = reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source) | size;
   unsigned char *dst = static_cast<unsigned char *>(destination);
   const unsigned char *src = static_cast<const unsigned char *>(source);
   if ((all & 7) == 0) {
      CopyWords<8>(dst, src, size);
   } else if ((all & 3) == 0) {
      CopyWords<4>(dst, src, size);
   } else if (size != 0) {
      memcpy(dst, src, size);
   }
   return destination;
}

void
Util_FreeMem(void *block)
{
   free(block);
}
