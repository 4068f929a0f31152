/*
 * Turns byte strings into escaped or quoted copies and back. The producers hand a body to Produce,
 * which runs it against a counting writer and then against the allocated buffer, so a body must
 * emit the same bytes on both runs and change nothing outside its writer. Three functions give the
 * caller no new string: one searches, one decodes in place, and one copies a finished result into
 * the caller's buffer.
 */
#include "misc/escape.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

/*
 * Each producer runs its body twice: once with a writer that only counts, so
 * the result is allocated once at its exact size, then to fill it.
 */
struct ByteWriter {
   char *data;
   size_t size;

   void Put(char c)
   {
      // Null data marks the counting pass: size advances as usual but nothing is stored.
      if (data != nullptr) {
         data[size] = c;
      }
      size++;
   }

   void Put(const char *bytes, size_t length)
   {
      if (data != nullptr) {
         memcpy(data + size, bytes, length);
      }
      size += length;
   }
};

template <typename Body>
char *
Produce(const Body &body, size_t *sizeOut)
{
   ByteWriter counter = {nullptr, 0};
   body(counter);
   // A size of SIZE_MAX would wrap to 0 when the byte for the NUL is added, and the fill pass
   // would then overrun a tiny allocation.
   if (counter.size == SIZE_MAX) {
      return nullptr;
   }
   char *result = static_cast<char *>(malloc(counter.size + 1));
   if (result == nullptr) {
      return nullptr;
   }
   ByteWriter writer = {result, 0};
   body(writer);
   result[writer.size] = '\0';
   if (sizeOut != nullptr) {
      *sizeOut = writer.size;
   }
   return result;
}

const char kHexDigits[] = "0123456789ABCDEF";

int
HexValue(uint8_t c)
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
   return -1;
}

bool
IsOctalDigit(char c)
{
   return c >= '0' && c <= '7';
}

}  // namespace

/* The prefix goes by length so that a NUL escape byte works too. */
static char *
HexEscape(const char *prefix, size_t prefixLength, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
          size_t *sizeOut)
{
   // Unsigned bytes index the table from 0 to 255, where a plain char could be negative. With '#'
   // marked and used as prefix, the byte 0x23 becomes #23. The table must mark the escape byte
   // itself if Escape_UndoHex is to give the input back, or a literal #41 would return as A.
   const uint8_t *in = static_cast<const uint8_t *>(bufIn);
   return Produce(
      [&](ByteWriter &out) {
         for (size_t i = 0; i < sizeIn; i++) {
            if (bytesToEsc[in[i]] != 0) {
               out.Put(prefix, prefixLength);
               out.Put(kHexDigits[in[i] >> 4]);
               out.Put(kHexDigits[in[i] & 0xF]);
            } else {
               out.Put(static_cast<char>(in[i]));
            }
         }
      },
      sizeOut);
}

char *
Escape_HexWithPrefix(const char *escStr, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                     size_t *sizeOut)
{
   return HexEscape(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *
Escape_HexWithByte(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   return HexEscape(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *
Escape_UndoHex(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const uint8_t *in = static_cast<const uint8_t *>(bufIn);
   return Produce(
      [&](ByteWriter &out) {
         for (size_t i = 0; i < sizeIn; i++) {
            // Three bytes must remain, so that both digits are read inside the input. For #4a the
            // values 4 and 10 give 0x4A; i += 2 and the loop's own step then pass the whole
            // escape.
            if (in[i] == static_cast<uint8_t>(escByte) && sizeIn - i >= 3) {
               int high = HexValue(in[i + 1]);
               int low = HexValue(in[i + 2]);
               if (high >= 0 && low >= 0) {
                  out.Put(static_cast<char>(high << 4 | low));
                  i += 2;
                  continue;
               }
            }
            out.Put(static_cast<char>(in[i]));
         }
      },
      sizeOut);
}

bool
Escape_UndoHexTo(char escByte, const void *bufIn, size_t sizeIn, void *bufOut, size_t bufOutSize)
{
   size_t size;
   char *result = Escape_UndoHex(escByte, bufIn, sizeIn, &size);
   // The null test comes first because size is read only once a result exists. The strict
   // comparison leaves room for the NUL, which the copy of size + 1 bytes includes.
   bool fits = result != nullptr && size < bufOutSize;
   if (fits) {
      memcpy(bufOut, result, size + 1);
   }
   free(result);
   return fits;
}

char *
Escape_StripCr(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = static_cast<const char *>(bufIn);
   return Produce(
      [&](ByteWriter &out) {
         for (size_t i = 0; i < sizeIn; i++) {
            // A carriage return goes only when a line feed directly follows: \r\r\n becomes \r\n,
            // and one at the very end of the input stays.
            if (!(in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n')) {
               out.Put(in[i]);
            }
         }
      },
      sizeOut);
}

char *
Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = static_cast<const char *>(bufIn);
   return Produce(
      [&](ByteWriter &out) {
         out.Put('\'');
         for (size_t i = 0; i < sizeIn; i++) {
            if (in[i] == '\'') {
               out.Put("'\"'\"'", 5);
            } else {
               out.Put(in[i]);
            }
         }
         out.Put('\'');
      },
      sizeOut);
}

char *
Escape_RegexChars(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const char *in = static_cast<const char *>(bufIn);
   return Produce(
      [&](ByteWriter &out) {
         for (size_t i = 0; i < sizeIn; i++) {
            // strchr also finds the terminator of its own list, so without the first test a NUL
            // byte would get a backslash.
            if (in[i] != '\0' && strchr("$*.[\\]^", in[i]) != nullptr) {
               out.Put('\\');
            }
            out.Put(in[i]);
         }
      },
      sizeOut);
}

const char *
Escape_FindUnescaped(char escByte, const char *str, char c)
{
   for (const char *p = str; *p != '\0'; p++) {
      if (*p == escByte) {
         // A trailing escape byte has nothing after it; stepping over the pair would carry p past
         // the terminator.
         if (p[1] == '\0') {
            break;
         }
         p++;
      } else if (*p == c) {
         return p;
      }
   }
   return nullptr;
}

char *
Escape_RemoveEscapes(char escByte, const char *str)
{
   return Produce(
      [&](ByteWriter &out) {
         for (const char *p = str; *p != '\0'; p++) {
            if (*p == escByte) {
               if (p[1] == '\0') {
                  break;
               }
               p++;
            }
            out.Put(*p);
         }
      },
      nullptr);
}

size_t
Escape_DecodeBackslashInPlace(char *str)
{
   size_t out = 0;
   for (size_t i = 0; str[i] != '\0'; i++) {
      // An escape takes two or four bytes and writes one, so out never passes i and unread input
      // is not overwritten. The tests run left to right and stop at the terminator. For \101 the
      // digits give 1 << 6 | 0 << 3 | 1 = 65, the letter A.
      if (str[i] == '\\') {
         if (str[i + 1] == 'n') {
            str[out++] = '\n';
            i++;
            continue;
         }
         if (str[i + 1] == '\\') {
            str[out++] = '\\';
            i++;
            continue;
         }
         // The first digit is at most 3, so three digits fit a byte.
         if (str[i + 1] >= '0' && str[i + 1] <= '3' && IsOctalDigit(str[i + 2]) && IsOctalDigit(str[i + 3])) {
            str[out++] = static_cast<char>((str[i + 1] - '0') << 6 | (str[i + 2] - '0') << 3 | (str[i + 3] - '0'));
            i += 3;
            continue;
         }
      }
      str[out++] = str[i];
   }
   str[out] = '\0';
   return out;
}

char *
Escape_CommaList(const char *str)
{
   if (str == nullptr) {
      return nullptr;
   }
   return Produce(
      [&](ByteWriter &out) {
         for (const char *p = str; *p != '\0'; p++) {
            if (*p == ',' || *p == '\\') {
               out.Put('\\');
            }
            out.Put(*p);
         }
      },
      nullptr);
}
