/*
 * Unicode strings: conversions to and from byte buffers, validation, escaping
 * and the start-up of the process arguments.
 */
#include "unicode/unicodeSimpleBase.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "misc/codeset.h"
#include "misc/escape.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/bsd_vsnprintf.h"

#define UNICODE_STARTUP_MESSAGE_SIZE 1024
#define UNICODE_STARTUP_RETRY_USEC (250 * 1000)

/*
 * The UTF-8 automaton: each byte maps to one of 12 classes; 9 states, 0
 * accepting and 1 rejecting (absorbing). Accepts exactly the well-formed
 * sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
 */
enum { UTF8_ACCEPT = 0, UTF8_REJECT = 1 };

// Groups bytes that the automaton treats alike. Continuation bytes need three classes (80-8F,
// 90-9F, A0-BF) because E0, ED, F0 and F4 each restrict the byte that follows them. C0, C1 and
// F5-FF can never occur in UTF-8 and share class 8.
static constexpr uint8_t
UnicodeUtf8Class(unsigned byte)
{
   return byte < 0x80   ? 0
          : byte < 0x90 ? 1
          : byte < 0xA0 ? 9
          : byte < 0xC0 ? 7
          : byte < 0xC2 ? 8
          : byte < 0xE0 ? 2
          : byte == 0xE0 ? 10
          : byte == 0xED ? 4
          : byte < 0xF0 ? 3
          : byte == 0xF0 ? 11
          : byte < 0xF4 ? 6
          : byte == 0xF4 ? 5
                         : 8;
}

// Indexed by state, then class; the value is the next state. For E2 82 AC the classes are 3, 1 and
// 7, so the states run 0, 3, 2, 0 and the sequence is accepted. C0 is class 8 and goes straight
// from 0 to 1.
static const uint8_t kUtf8Transitions[9][12] = {
   // class: 0  1  2  3  4  5  6  7  8  9 10 11
   {0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6}, // start
   {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, // rejected
   {1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1}, // one continuation left
   {1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1}, // two left
   {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1}, // after E0: A0-BF
   {1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1}, // after ED: 80-9F
   {1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1}, // after F0: 90-BF
   {1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1}, // after F1-F3
   {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, // after F4: 80-8F
};

// Expands the class function into a 256-entry table at compile time, so that each step costs two
// lookups instead of a chain of comparisons.
struct UnicodeUtf8Classes {
   uint8_t of[256];
   constexpr UnicodeUtf8Classes() : of()
   {
      for (unsigned b = 0; b < 256; b++) {
         of[b] = UnicodeUtf8Class(b);
      }
   }
};
static constexpr UnicodeUtf8Classes kUtf8Classes;

static inline uint8_t
UnicodeUtf8Step(uint8_t state, uint8_t byte)
{
   return kUtf8Transitions[state][kUtf8Classes.of[byte]];
}

// Remembers the end of the last complete character, so a sequence cut off by the end of the buffer
// is left out as well as a malformed one. For 61 E2 82 the result is 1.
size_t
UnicodeUtf8ValidPrefix(const char *buffer, size_t length)
{
   uint8_t state = UTF8_ACCEPT;
   size_t lastBoundary = 0;
   for (size_t i = 0; i < length; i++) {
      state = UnicodeUtf8Step(state, (uint8_t)buffer[i]);
      if (state == UTF8_ACCEPT) {
         lastBoundary = i + 1;
      } else if (state == UTF8_REJECT) {
         break;
      }
   }
   return lastBoundary;
}

// Expects the buffer to start at the bad sequence, that is, after the prefix
// UnicodeUtf8ValidPrefix measured; on well-formed input it just returns the whole length.
size_t
UnicodeUtf8IllFormedLength(const char *buffer, size_t length)
{
   uint8_t state = UTF8_ACCEPT;
   for (size_t i = 0; i < length; i++) {
      state = UnicodeUtf8Step(state, (uint8_t)buffer[i]);
      if (state == UTF8_REJECT) {
         // The rejecting byte is not counted, because it may start a character of its own: E2 82
         // 41 gives 2 and leaves the 41. A byte rejected at once counts as 1, so that a caller
         // skipping the result makes progress.
         return i == 0 ? 1 : i;
      }
   }
   // No rejection means the buffer ended inside a sequence, and all of what is left belongs to it.
   return length;
}

bool
Utf8_IsValidBuffer(const char *buffer, size_t length)
{
   uint8_t state = UTF8_ACCEPT;
   size_t i = 0;
   while (i < length && state != UTF8_REJECT) {
      // Runs of ASCII, the common case in paths, skip the automaton eight bytes at a time.
      if (state == UTF8_ACCEPT) {
         uint64_t word;
         // The mask tests the top bit of all eight bytes at once, and memcpy permits an unaligned
         // position. The length check comes first, so nothing past the buffer is read.
         while (i + 8 <= length && (memcpy(&word, buffer + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
         }
         // The skip may have consumed the whole buffer, in which case there is no byte left for
         // the step below.
         if (i == length) {
            break;
         }
      }
      state = UnicodeUtf8Step(state, (uint8_t)buffer[i]);
      i++;
   }
   // Ending in any other state means a malformed or an unfinished sequence. An empty buffer is
   // valid.
   return state == UTF8_ACCEPT;
}

bool
Utf8_IsValidBufferNoNul(const char *buffer, size_t length)
{
   // NUL needs its own search, since the automaton accepts it as an ordinary ASCII character.
   return memchr(buffer, '\0', length) == nullptr && Utf8_IsValidBuffer(buffer, length);
}

bool
Utf8_IsValidString(const char *str)
{
   uint8_t state = UTF8_ACCEPT;
   for (const char *p = str; *p != '\0' && state != UTF8_REJECT; p++) {
      state = UnicodeUtf8Step(state, (uint8_t)*p);
   }
   return state == UTF8_ACCEPT;
}

bool
Unicode_IsValidUtf8(const char *str)
{
   return Utf8_IsValidString(str);
}

static bool
UnicodeIsWide16(UnicodeEncoding encoding)
{
   // A range test, so the UTF-16 enumerators must stay next to each other in the enum; the UTF-32
   // test below depends on order in the same way.
   return encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16;
}

static bool
UnicodeIsWide32(UnicodeEncoding encoding)
{
   return encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32;
}

// Counts whole units up to a zero unit, because single zero bytes are normal in wide text: "ab" in
// UTF-16LE is 61 00 62 00 and gives 4, where strlen would stop at 1. The terminator is not
// included, and the buffer must have one.
size_t
Unicode_BufferByteLength(const void *buffer, UnicodeEncoding encoding)
{
   encoding = Unicode_ResolveDefaultEncoding(encoding);
   if (UnicodeIsWide16(encoding)) {
      const uint16_t *p = (const uint16_t *)buffer;
      size_t n = 0;
      while (p[n] != 0) {
         n++;
      }
      return n * 2;
   }
   if (UnicodeIsWide32(encoding)) {
      const uint32_t *p = (const uint32_t *)buffer;
      size_t n = 0;
      while (p[n] != 0) {
         n++;
      }
      return n * 4;
   }
   return strlen((const char *)buffer);
}

/* The engine's name for an encoding; the current code set itself when it is not a supported entry. */
static const char *
UnicodeEncodingName(UnicodeEncoding encoding)
{
   return Unicode_EncodingEnumToName(encoding);
}

char *
Unicode_EscapeBytes(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   // Built once, on the first call. The backslash is escaped too, so that a literal "\x41" in the
   // input cannot be mistaken for an escape in the output.
   static const struct EscapedBytes {
      int table[ESCAPE_TABLE_SIZE];
      EscapedBytes() : table()
      {
         for (int b = 0; b < ESCAPE_TABLE_SIZE; b++) {
            table[b] = b <= 0x1F || b == 0x5C || b >= 0x7F;
         }
      }
   } escaped;
   if (lengthInBytes < 0) {
      lengthInBytes = (ssize_t)Unicode_BufferByteLength(buffer, encoding);
   }
   return Escape_HexWithPrefix("\\x", escaped.table, buffer, (size_t)lengthInBytes, nullptr);
}

char *
Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   if (lengthInBytes < 0) {
      lengthInBytes = (ssize_t)Unicode_BufferByteLength(buffer, encoding);
   }
   // Well-formed UTF-8 would come back unchanged; copying it directly spares the converter's buffers.
   if (Unicode_ResolveDefaultEncoding(encoding) == STRING_ENCODING_UTF8 &&
       Utf8_IsValidBuffer((const char *)buffer, (size_t)lengthInBytes)) {
      char *copy = (char *)Util_MallocOrDie((size_t)lengthInBytes + 1);
      memcpy(copy, buffer, (size_t)lengthInBytes);
      copy[lengthInBytes] = '\0';
      return copy;
   }
   const char *name = UnicodeEncodingName(encoding);
   char *result = nullptr;
   if (!CodeSet_ConvertAlloc(name, (const char *)buffer, (size_t)lengthInBytes, "UTF-8",
                             CODESET_MODE_SUBSTITUTE, &result, nullptr)) {
      // The length is no longer negative here, so the encoding passed has no effect on the
      // escaping.
      char *escaped = Unicode_EscapeBytes(buffer, lengthInBytes, STRING_ENCODING_US_ASCII);
      Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n", "Unicode_AllocWithLength",
            escaped != nullptr ? escaped : "(couldn't escape bytes)", name);
   }
   return result;
}

static bool
UnicodeAllAscii(const char *str, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      if ((uint8_t)str[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

/* The conversion behind ToEncodingAlloc; resultLength excludes the terminator. */
static void *
UnicodeToEncoding(const char *str, UnicodeEncoding encoding, size_t length, size_t *resultLength)
{
   // On a null result *resultLength may be unset, so callers must test the pointer first.
   UnicodeEncoding resolved = Unicode_ResolveDefaultEncoding(encoding);
   if (resolved == STRING_ENCODING_UTF16_LE) {
      char *result;
      if (!CodeSet_Utf8ToUtf16le(str, length, &result, resultLength)) {
         NOT_IMPLEMENTED();
      }
      return result;
   }
   // US-ASCII is a subset of UTF-8, so after this check the text can be copied as it stands. A
   // single byte of 0x80 or more makes the whole conversion fail; nothing is substituted.
   if (resolved == STRING_ENCODING_US_ASCII && !UnicodeAllAscii(str, length)) {
      return nullptr;
   }
   if (resolved == STRING_ENCODING_US_ASCII || resolved == STRING_ENCODING_UTF8) {
      char *copy = (char *)Util_MallocOrDie(length + 1);
      memcpy(copy, str, length);
      copy[length] = '\0';
      *resultLength = length;
      return copy;
   }
   char *result;
   // Strict mode, in contrast to Unicode_AllocWithLength: a character the target lacks gives null
   // rather than a replacement.
   if (!CodeSet_ConvertAlloc("UTF-8", str, length, UnicodeEncodingName(encoding), CODESET_MODE_STRICT, &result,
                             resultLength)) {
      return nullptr;
   }
   return result;
}

void *
Unicode_ToEncodingAllocWithLength(const char *str, UnicodeEncoding encoding, ssize_t lengthInBytes)
{
   if (str == nullptr) {
      return nullptr;
   }
   size_t length = lengthInBytes < 0 ? strlen(str) : (size_t)lengthInBytes;
   size_t resultLength;
   // The byte count is dropped, so the caller has to find the end of the result by its terminator.
   return UnicodeToEncoding(str, encoding, length, &resultLength);
}

void *
Unicode_ToEncodingAlloc(const char *str, UnicodeEncoding encoding)
{
   return Unicode_ToEncodingAllocWithLength(str, encoding, -1);
}

bool
Unicode_Convertible(const char *str, UnicodeEncoding encoding)
{
   if (str == nullptr) {
      return true;
   }
   // Answers by doing the whole conversion and discarding it. A caller that needs the converted
   // text anyway saves work by converting and testing for null.
   void *converted = Unicode_ToEncodingAlloc(str, encoding);
   free(converted);
   return converted != nullptr;
}

bool
Unicode_CopyToBuffer(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes, size_t *retLength,
                     UnicodeEncoding encoding)
{
   size_t written = 0;
   bool fitted = false;
   UnicodeEncoding resolved = Unicode_ResolveDefaultEncoding(encoding);
   size_t length = srcBuffer != nullptr ? strlen(srcBuffer) : 0;
   char *dest = (char *)destBuffer;

   if (resolved == STRING_ENCODING_UTF16_LE) {
      // Below the size of the zero unit nothing can be written.
      if (maxLengthInBytes >= 2) {
         size_t convertedLength = 0;
         char *converted = (char *)UnicodeToEncoding(srcBuffer != nullptr ? srcBuffer : "",
                                                     STRING_ENCODING_UTF16_LE, length, &convertedLength);
         // Two bytes are reserved for the zero unit, and the rest is rounded down to whole units.
         // With "abc" (6 bytes) and room for 5, written goes from 3 to 2: one letter is stored and
         // the result is false.
         written = convertedLength < maxLengthInBytes - 2 ? convertedLength : maxLengthInBytes - 2;
         written &= ~(size_t)1;
         if (written >= 2) {
            uint16_t last = (uint8_t)converted[written - 2] | (uint16_t)((uint8_t)converted[written - 1] << 8);
            // A high surrogate in last place has lost its partner to the cut, so it is dropped
            // too. U+1F600 is D83D DE00; with room for 5 bytes only D83D would fit, and written
            // falls from 2 to 0.
            if (last >= 0xD800 && last <= 0xDBFF) {
               written -= 2;
            }
         }
         memcpy(dest, converted, written);
         dest[written] = 0;
         dest[written + 1] = 0;
         fitted = written == convertedLength;
         free(converted);
      }
   } else if (maxLengthInBytes >= 1) {
      size_t room = maxLengthInBytes - 1;
      if (resolved == STRING_ENCODING_UTF8 || resolved == STRING_ENCODING_US_ASCII) {
         if (resolved == STRING_ENCODING_UTF8 || UnicodeAllAscii(srcBuffer, length)) {
            written = length < room ? length : room;
            // Only a shortened copy can end inside a multi-byte character; a complete one needs no
            // adjustment.
            if (written < length) {
               written = StrFmt_Utf8CutLength((const char *)srcBuffer, written);
            }
            memcpy(dest, srcBuffer, written);
            dest[written] = '\0';
            fitted = written == length;
         }
      } else {
         size_t convertedLength = 0;
         char *converted = (char *)UnicodeToEncoding(srcBuffer, encoding, length, &convertedLength);
         if (converted != nullptr) {
            written = convertedLength < room ? convertedLength : room;
            memcpy(dest, converted, written);
            dest[written] = '\0';
            fitted = written == convertedLength;
            free(converted);
         }
      }
   }
   if (retLength != nullptr) {
      *retLength = written;
   }
   return fitted;
}

/* Entries a list operation covers: the given count, or for -1 up to and with the null entry. */
static size_t
UnicodeListCount(const void *const *list, ssize_t length)
{
   if (length >= 0) {
      return (size_t)length;
   }
   size_t count = 0;
   while (list[count] != nullptr) {
      count++;
   }
   // The null entry is counted so that the list operations copy it, which leaves their results
   // null-terminated as well.
   return count + 1;
}

char **
Unicode_ListFromEncoding(void *const *srcArray, ssize_t length, UnicodeEncoding encoding)
{
   size_t count = UnicodeListCount((const void *const *)srcArray, length);
   // At least one byte is requested, so an empty list still gives a pointer that can be freed.
   char **result = (char **)Util_MallocOrDie(count > 0 ? count * sizeof *result : 1);
   for (size_t i = 0; i < count; i++) {
      // Null entries come back as null, which also carries over the terminating entry.
      result[i] = Unicode_AllocWithLength(srcArray[i], -1, encoding);
   }
   return result;
}

void **
Unicode_ListToEncoding(char *const *srcArray, ssize_t length, UnicodeEncoding encoding)
{
   size_t count = UnicodeListCount((const void *const *)srcArray, length);
   void **result = (void **)Util_MallocOrDie(count > 0 ? count * sizeof *result : 1);
   for (size_t i = 0; i < count; i++) {
      result[i] = nullptr;
      // Handled before converting, because a null result from the conversion below means failure
      // and a null entry is not one.
      if (srcArray[i] == nullptr) {
         continue;
      }
      result[i] = Unicode_ToEncodingAlloc(srcArray[i], encoding);
      if (result[i] == nullptr) {
         // Entries before i are the only ones filled. Some may be null, which free accepts.
         for (size_t j = 0; j < i; j++) {
            free(result[j]);
         }
         free(result);
         return nullptr;
      }
   }
   return result;
}

char *
Unicode_Dup(const char *str)
{
   return Util_StrdupOrDie(str);
}

size_t
Unicode_EstimateEncodedSize(const char *str, UnicodeEncoding encoding)
{
   encoding = Unicode_ResolveDefaultEncoding(encoding);
   size_t length = strlen(str);
   // Exact in this case, terminator included; the other encodings get an estimate.
   if (encoding == STRING_ENCODING_UTF8) {
      return length + 1;
   }
   size_t unit;
   size_t slack;
   if (UnicodeIsWide16(encoding)) {
      unit = 2;
      slack = 20;
   } else if (UnicodeIsWide32(encoding)) {
      unit = 4;
      slack = 40;
   } else if (encoding == STRING_ENCODING_US_ASCII || encoding == STRING_ENCODING_ISO_8859_1 ||
              encoding == STRING_ENCODING_WINDOWS_1252) {
      unit = 1;
      slack = 10;
   } else {
      // Encodings not named above get a generous allowance per counted step, since their width per
      // character is not known here.
      unit = 7;
      slack = 70;
   }
   size_t sum = 0;
   // An ASCII byte counts as one unit, and any other byte counts one unit and advances two. For
   // "a" followed by the three bytes E2 82 AC in UTF-16 there are three steps, so the result is 3
   // * 2 + 20 = 26.
   for (const char *p = str; *p != '\0';) {
      sum += unit;
      if ((uint8_t)*p < 0x80) {
         // The test for a NUL in p[1] below keeps the two-byte advance from jumping over the
         // terminator.
         p++;
      } else if (p[1] == '\0') {
         break;
      } else {
         p += 2;
      }
   }
   return sum + slack;
}

static int
UnicodeHexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   // NUL also lands here, so an escape cut short by the end of the text is noticed before the
   // reader passes the terminator.
   return -1;
}

char *
Unicode_AllocFromEscapedAscii(const char *text, bool unescape)
{
   if (!unescape) {
      return Util_StrdupOrDie(text);
   }
   // Collected as UTF-16 so that an escape of any size becomes one or two units, then converted to
   // UTF-8 in a single call at the end.
   std::u16string units;
   for (const char *p = text; *p != '\0'; p++) {
      VERIFY((uint8_t)*p < 0x80);
      if (*p != '\\') {
         units += (char16_t)*p;
         continue;
      }
      p++;
      // A lone backslash at the end is dropped. Without this break the loop's own increment would
      // step past the terminator.
      if (*p == '\0') {
         break;
      }
      int digits = *p == 'u' ? 4 : *p == 'U' ? 8 : 0;
      // Any character other than u or U stands for itself, so a doubled backslash gives one
      // backslash and \n gives the letter n, not a newline.
      if (digits == 0) {
         VERIFY((uint8_t)*p < 0x80);
         units += (char16_t)*p;
         continue;
      }
      uint32_t value = 0;
      for (int i = 0; i < digits; i++) {
         // p stays on the last character consumed and the digit is read ahead of it, which leaves
         // the final advance to the loop's increment.
         int d = UnicodeHexDigit(p[1]);
         if (d < 0) {
            NOT_IMPLEMENTED();
         }
         value = value << 4 | (uint32_t)d;
         p++;
      }
      VERIFY(value <= 0x10FFFF);
      if (value > 0xFFFF) {
         // Splits the value into a surrogate pair. For \U0001F600 the offset is 0xF600: its upper
         // part 0x3D gives D83D and its low ten bits 0x200 give DE00.
         units += (char16_t)(0xD800 + ((value - 0x10000) >> 10));
         units += (char16_t)(0xDC00 + ((value - 0x10000) & 0x3FF));
      } else {
         units += (char16_t)value;
      }
   }
   return Unicode_AllocWithLength(units.data(), (ssize_t)(units.size() * 2), STRING_ENCODING_UTF16_LE);
}

bool
Unicode_BufferValid(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   if (buffer == nullptr) {
      return true;
   }
   UnicodeEncoding resolved = Unicode_ResolveDefaultEncoding(encoding);
   const char *bytes = (const char *)buffer;
   if (resolved == STRING_ENCODING_UTF8) {
      // The unbounded check finds the terminator while validating, which spares a separate strlen.
      return lengthInBytes < 0 ? Utf8_IsValidString(bytes) : Utf8_IsValidBuffer(bytes, (size_t)lengthInBytes);
   }
   if (resolved == STRING_ENCODING_US_ASCII) {
      size_t length = lengthInBytes < 0 ? strlen(bytes) : (size_t)lengthInBytes;
      return UnicodeAllAscii(bytes, length);
   }
   if (lengthInBytes < 0) {
      lengthInBytes = (ssize_t)Unicode_BufferByteLength(buffer, encoding);
   }
   return CodeSet_CheckBuffer(bytes, (size_t)lengthInBytes, UnicodeEncodingName(encoding));
}

/* Start-up state. */
static int xStartupLock;
// Read and written only while xStartupLock is held.
static bool xInitialized;

static void
UnicodeStartupLock(void)
{
   int expected = 0;
   while (!__atomic_compare_exchange_n(&xStartupLock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      // A failed exchange stores the value it saw, 1, in expected. Without the reset the next
      // attempt would match a held lock and seem to acquire it.
      expected = 0;
      usleep(UNICODE_STARTUP_RETRY_USEC);
   }
}

static void
UnicodeStartupUnlock(void)
{
   __atomic_store_n(&xStartupLock, 0, __ATOMIC_RELEASE);
}

[[noreturn]] static void
UnicodeStartupFail(const char *message)
{
   // Released before the panic, so that code running while the process ends does not wait forever
   // if it reaches start-up again.
   UnicodeStartupUnlock();
   Panic("%s", message);
}

static void
UnicodeInitInternal(int argc, uint16_t **wargv, uint16_t **wenvp, char ***argv, char ***envp, const char *icuDir,
                    bool wide)
{
   UnicodeStartupLock();
   // A later call leaves argv and envp exactly as passed, so its caller still holds the vectors it
   // supplied, not converted ones.
   if (xInitialized) {
      UnicodeStartupUnlock();
      return;
   }
   // Has to come before the name lookup and the conversions below, which rely on the code-set
   // layer.
   CodeSet_Setup(icuDir);

   const char *name = CodeSet_CurrentName();
   int32_t row = UnicodeIANALookup(name);
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(nullptr);
   // Checked before anything is converted: a row of -1 would index outside the table, and the
   // default-encoding conversions need a supported code set.
   if (row < 0 || !rows[row].supported || rows[row].encoding > UNICODE_ENCODING_COUNT - 1) {
      char message[UNICODE_STARTUP_MESSAGE_SIZE];
      snprintf(message, sizeof message, "Unsupported local character encoding \"%s\".\n", name);
      UnicodeStartupFail(message);
   }

   if (wide) {
      if (wargv != nullptr) {
         // The extra entry is the null that ends the argument vector, so for argc 2 three entries
         // are converted and the new vector ends in null too.
         char **list = Unicode_ListFromEncoding((void *const *)wargv, argc + 1, STRING_ENCODING_UTF16_LE);
         if (list == nullptr) {
            UnicodeStartupFail("Unicode_AllocList1 failed.\n");
         }
         *argv = list;
      }
      if (wenvp != nullptr) {
         char **list = Unicode_ListFromEncoding((void *const *)wenvp, -1, STRING_ENCODING_UTF16_LE);
         if (list == nullptr) {
            UnicodeStartupFail("Unicode_AllocList3 failed.\n");
         }
         *envp = list;
      }
   } else {
      if (argv != nullptr) {
         // The vector passed in is only read; the caller's pointer is then switched to the new
         // one, and the old vector is not freed.
         char **list = Unicode_ListFromEncoding((void *const *)*argv, argc + 1, STRING_ENCODING_DEFAULT);
         if (list == nullptr) {
            UnicodeStartupFail("Unicode_AllocList2 failed.\n");
         }
         *argv = list;
      }
      if (envp != nullptr) {
         char **list = Unicode_ListFromEncoding((void *const *)*envp, -1, STRING_ENCODING_DEFAULT);
         if (list == nullptr) {
            UnicodeStartupFail("Unicode_AllocList failed.\n");
         }
         *envp = list;
      }
   }
   // Set while the lock is still held and after all conversions, so a thread that was waiting
   // finds start-up finished.
   xInitialized = true;
   UnicodeStartupUnlock();
}

void
Unicode_InitWithArgs(int argc, char ***argv, char ***envp)
{
   UnicodeInitInternal(argc, nullptr, nullptr, argv, envp, nullptr, false);
}

void
Unicode_InitWithIcuDir(int argc, char ***argv, char ***envp, const char *icuDataDir)
{
   UnicodeInitInternal(argc, nullptr, nullptr, argv, envp, icuDataDir, false);
}

void
Unicode_InitWithWideArgs(int argc, uint16_t **wargv, uint16_t **wenvp, char ***argv, char ***envp)
{
   // Here argv and envp are outputs only, each written just when its wide counterpart is given.
   UnicodeInitInternal(argc, wargv, wenvp, argv, envp, nullptr, true);
}

void
Unicode_FreeArgs(int argc, char **argv, char **envp)
{
   int savedErrno = errno;
   if (argv != nullptr) {
      // A count below -1 means the length is unknown, so the walk ends at the null entry.
      // Otherwise argc + 1 entries are freed, and freeing the final null does nothing.
      if (argc + 1 < 0) {
         for (char **p = argv; *p != nullptr; p++) {
            free(*p);
         }
      } else {
         for (int i = 0; i < argc + 1; i++) {
            free(argv[i]);
         }
      }
      free(argv);
   }
   if (envp != nullptr) {
      for (char **p = envp; *p != nullptr; p++) {
         free(*p);
      }
      free(envp);
   }
   UnicodeFreeNameCache();
   // Restored last, since the calls above may change it.
   errno = savedErrno;
}
