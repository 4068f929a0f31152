/*
 * Formats into caller-owned or heap buffers, and copies, appends, searches and changes the case of
 * C strings. Str_VFormat is the core of the bounded formatting and Str_VFormatAlloc that of the
 * allocating kind; the variadic forms wrap them, apart from Str_FormatCLocaleOrDie, which calls
 * its own formatter. Output that does not fit is either cut and reported as -1 or ends the
 * process, depending on the routine. The copy and append routines measure first and write
 * afterwards.
 */
#include "string/str.h"

#include <string.h>

#include "public/verify.h"
#include "string/bsd_vsnprintf.h"

#define BUFFER_TOO_SMALL() Panic("%s:%d Buffer too small\n", QV_SOURCE_PATH, __LINE__)

namespace {

/* Ends a cut output on a character boundary. */
void
CutAtCharacter(char *buffer, size_t size)
{
   // One byte has room for the NUL alone, so there is no text to cut.
   if (size == 1) {
      buffer[0] = '\0';
      return;
   }
   buffer[StrFmt_Utf8CutLength(buffer, size - 1)] = '\0';
}

}  // namespace

int
Str_VFormat(char *buffer, size_t size, const char *format, va_list args)
{
   // Size 0 must stop here: the formatter takes it as a request for a heap buffer, which is how
   // Str_VFormatAlloc uses it.
   if (size == 0) {
      return -1;
   }
   int r = StrFmt_VFormatLocale(&buffer, size, format, args);
   // r leaves out the NUL, so r equal to size is already too long: with size 4, "abc" gives 3 and
   // fits, while "abcd" gives 4 and is cut.
   if (r < 0 || (size_t)r >= size) {
      CutAtCharacter(buffer, size);
      return -1;
   }
   return r;
}

int
Str_Format(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int r = Str_VFormat(buffer, size, format, args);
   va_end(args);
   return r;
}

int
Str_FormatOrDie(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int r = Str_VFormat(buffer, size, format, args);
   va_end(args);
   if (r < 0) {
      BUFFER_TOO_SMALL();
   }
   return r;
}

int
Str_FormatCLocaleOrDie(char *buffer, size_t size, const char *format, ...)
{
   if (size == 0) {
      BUFFER_TOO_SMALL();
   }
   va_list args;
   va_start(args, format);
   int r = StrFmt_VFormatCLocale(&buffer, size, format, args);
   va_end(args);
   if (r < 0 || (size_t)r >= size) {
      CutAtCharacter(buffer, size);
      BUFFER_TOO_SMALL();
   }
   return r;
}

char *
Str_VFormatAlloc(size_t *length, const char *format, va_list args)
{
   char *buffer = nullptr;
   // The null buffer and size 0 make the formatter allocate the text and store it through &buffer;
   // the caller then owns it.
   int r = StrFmt_VFormatLocale(&buffer, 0, format, args);
   if (r < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = (size_t)r;
   }
   return buffer;
}

char *
Str_FormatAlloc(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Str_VFormatAlloc(length, format, args);
   va_end(args);
   return text;
}

char *
Str_VFormatAllocOrDie(size_t *length, const char *format, va_list args)
{
   char *text = Str_VFormatAlloc(length, format, args);
   VERIFY(text != nullptr);
   return text;
}

char *
Str_FormatAllocOrDie(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Str_VFormatAllocOrDie(length, format, args);
   va_end(args);
   return text;
}

char *
Str_CopyOrDie(char *destination, const char *source, size_t destinationSize)
{
   size_t length = strlen(source);
   if (length >= destinationSize) {
      BUFFER_TOO_SMALL();
   }
   memcpy(destination, source, length + 1);
   return destination;
}

char *
Str_CopyNOrDie(char *destination, size_t destinationSize, const char *source, size_t n)
{
   // strnlen reads at most n bytes, so source needs no NUL when it holds at least n bytes.
   size_t length = strnlen(source, n);
   if (length >= destinationSize) {
      BUFFER_TOO_SMALL();
   }
   memcpy(destination, source, length);
   destination[length] = '\0';
   return destination;
}

char *
Str_AppendOrDie(char *destination, const char *source, size_t destinationSize)
{
   size_t current = strlen(destination);
   size_t add = strlen(source);
   // With size 8, "abc" plus "defg" makes 7 and fits with its NUL; one more character makes 8 and
   // panics.
   if (current + add >= destinationSize) {
      BUFFER_TOO_SMALL();
   }
   memcpy(destination + current, source, add + 1);
   return destination;
}

char *
Str_AppendNOrDie(char *destination, size_t destinationSize, const char *source, size_t n)
{
   size_t current = strnlen(destination, destinationSize);
   // Either bound proves the append fits: n itself, or the text's own length.
   if (current + n < destinationSize || current + strlen(source) < destinationSize) {
      // With size 8, "abc" and n 100, the source "de" still gets here through the second test,
      // since 3 + 2 is below 8.
      return strncat(destination, source, n);
   }
   BUFFER_TOO_SMALL();
}

size_t
Str_BoundedLength(const char *text, size_t maximum)
{
   return strnlen(text, maximum);
}

char *
Str_FindN(const char *text, const char *pattern, size_t maximum)
{
   size_t patternLength = strlen(pattern);
   // An empty pattern matches at the start of the text, even when maximum is 0.
   if (patternLength == 0) {
      return (char *)text;
   }
   size_t textLength = strnlen(text, maximum);
   if (patternLength > textLength) {
      return nullptr;
   }
   // The library's memmem finds the first occurrence without comparing at every position.
   return (char *)memmem(text, textLength, pattern, patternLength);
}

char *
Str_ToLower(char *text)
{
   for (char *p = text; *p != '\0'; p++) {
      // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay as they are.
      if (*p >= 'A' && *p <= 'Z') {
         *p = (char)(*p + ('a' - 'A'));
      }
   }
   return text;
}

char *
Str_ToUpper(char *text)
{
   for (char *p = text; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - ('a' - 'A'));
      }
   }
   return text;
}
