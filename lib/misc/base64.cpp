#include "misc/base64.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : uint8_t {
   kSkip = 0xFD,
   kEnd = 0xFE,
   kInvalid = 0xFF,
};

struct DecodeTable {
   uint8_t value[256];

   constexpr DecodeTable() : value()
   {
      for (int c = 0; c < 256; c++) {
         value[c] = kInvalid;
      }
      for (int v = 0; v < 64; v++) {
         value[(uint8_t)kAlphabet[v]] = (uint8_t)v;
      }
      value[0] = kEnd;
      value[(uint8_t)'='] = kEnd;
      for (int c = 0x09; c <= 0x0D; c++) {
         value[c] = kSkip;
      }
      value[(uint8_t)' '] = kSkip;
   }
};

static constexpr DecodeTable kDecode;

/* The two characters of every 12-bit value, so that a group of three bytes is two lookups. */
struct PairTable {
   char pair[4096][2];

   constexpr PairTable() : pair()
   {
      for (int v = 0; v < 4096; v++) {
         pair[v][0] = kAlphabet[v >> 6];
         pair[v][1] = kAlphabet[v & 63];
      }
   }
};

static constexpr PairTable kPairs;

size_t
Base64_EncodedSize(size_t n)
{
   return (n + 2) / 3 * 4 + 1;
}

size_t
Base64_DecodedSize(const char *text, size_t length)
{
   size_t size = length / 4 * 3;
   if (length > 3) {
      size -= text[length - 1] == '=';
      size -= text[length - 2] == '=';
   }
   return size;
}

bool
Base64_EncodeTo(const void *bytes, size_t n, char *destination, size_t destinationSize,
                size_t *textLength)
{
   // Written so that nothing overflows for any n: the division keeps the
   // comparison within range where EncodedSize itself would wrap.
   if (textLength != nullptr) {
      *textLength = 0;
   }
   if (n > SIZE_MAX - 2 || destinationSize == 0 || (destinationSize - 1) / 4 < (n + 2) / 3) {
      return false;
   }
   const uint8_t *in = (const uint8_t *)bytes;
   char *out = destination;
   size_t whole = n - n % 3;
   for (size_t k = 0; k < whole; k += 3) {
      uint32_t group = (uint32_t)in[k] << 16 | (uint32_t)in[k + 1] << 8 | in[k + 2];
      memcpy(out, kPairs.pair[group >> 12], 2);
      memcpy(out + 2, kPairs.pair[group & 4095], 2);
      out += 4;
   }
   if (n - whole == 1) {
      out[0] = kAlphabet[in[whole] >> 2];
      out[1] = kAlphabet[(in[whole] & 3) << 4];
      out[2] = '=';
      out[3] = '=';
      out += 4;
   } else if (n - whole == 2) {
      out[0] = kAlphabet[in[whole] >> 2];
      out[1] = kAlphabet[(in[whole] & 3) << 4 | in[whole + 1] >> 4];
      out[2] = kAlphabet[(in[whole + 1] & 15) << 2];
      out[3] = '=';
      out += 4;
   }
   *out = '\0';
   if (textLength != nullptr) {
      *textLength = (size_t)(out - destination);
   }
   return true;
}

bool
Base64_EncodeNew(const void *bytes, size_t n, char **text)
{
   *text = nullptr;
   if (n > (SIZE_MAX - 1) / 4 * 3 - 2) {
      return false;
   }
   size_t size = Base64_EncodedSize(n);
   char *buffer = (char *)malloc(size);
   if (buffer == nullptr) {
      return false;
   }
   if (!Base64_EncodeTo(bytes, n, buffer, size, nullptr)) {
      free(buffer);
      return false;
   }
   *text = buffer;
   return true;
}

/*
 * The one decoder behind every form; a NUL-terminated text is passed with
 * length SIZE_MAX, since the NUL ends the data anyway.
 */
static bool
Base64Decode(const char *text, size_t length, uint8_t *destination, size_t destinationSize,
             size_t *count)
{
   uint32_t bits = 0;
   int pending = 0;
   size_t written = 0;
   *count = 0;
   const uint8_t *in = (const uint8_t *)text;
   for (size_t k = 0; k < length; k++) {
      // Whole groups of four alphabet characters on a byte boundary go three
      // bytes at a time; each character is checked before the next is read,
      // so a NUL still ends the text where it stands.
      while (pending == 0 && length - k >= 4 && destinationSize - written >= 3) {
         uint32_t a = kDecode.value[in[k]], b, c, d;
         if (a >= 64 || (b = kDecode.value[in[k + 1]]) >= 64 || (c = kDecode.value[in[k + 2]]) >= 64 ||
             (d = kDecode.value[in[k + 3]]) >= 64) {
            break;
         }
         uint32_t group = a << 18 | b << 12 | c << 6 | d;
         destination[written] = (uint8_t)(group >> 16);
         destination[written + 1] = (uint8_t)(group >> 8);
         destination[written + 2] = (uint8_t)group;
         written += 3;
         k += 4;
      }
      if (k == length) {
         break;
      }
      uint8_t v = kDecode.value[in[k]];
      if (v < 64) {
         bits = bits << 6 | v;
         pending += 6;
         if (pending >= 8) {
            pending -= 8;
            if (written == destinationSize) {
               return false;
            }
            destination[written++] = (uint8_t)(bits >> pending);
         }
      } else if (v == kEnd) {
         break;
      } else if (v == kInvalid) {
         return false;
      }
   }
   *count = written;
   return true;
}

bool
Base64_DecodeTo(const char *text, uint8_t *destination, size_t destinationSize, size_t *count)
{
   return Base64Decode(text, SIZE_MAX, destination, destinationSize, count);
}

bool
Base64_DecodeBufferTo(const char *text, size_t length, uint8_t *destination,
                      size_t destinationSize, size_t *count)
{
   return Base64Decode(text, length, destination, destinationSize, count);
}

bool
Base64_DecodeNew(const char *text, uint8_t **bytes, size_t *count)
{
   *bytes = nullptr;
   *count = 0;
   size_t size = Base64_DecodedSize(text, strlen(text));
   // One byte more than needed so that an empty result is still a block the
   // caller can free like any other.
   uint8_t *buffer = (uint8_t *)malloc(size + 1);
   if (buffer == nullptr) {
      return false;
   }
   if (!Base64Decode(text, SIZE_MAX, buffer, size, count)) {
      free(buffer);
      return false;
   }
   *bytes = buffer;
   return true;
}

bool
Base64_DecodeCopy(const char *text, uint8_t *destination, size_t destinationSize)
{
   uint8_t *bytes;
   size_t count;
   if (!Base64_DecodeNew(text, &bytes, &count)) {
      return false;
   }
   bool fits = count <= destinationSize;
   if (fits && count > 0) {
      memcpy(destination, bytes, count);
   }
   free(bytes);
   return fits;
}

bool
Base64_IsValid(const char *text, size_t length)
{
   for (size_t k = 0; k < length; k++) {
      unsigned char c = (unsigned char)text[k];
      if (!isalnum(c) && c != '+' && c != '/' && c != '=') {
         return false;
      }
   }
   return true;
}
