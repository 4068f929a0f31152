/*
 * Writes bytes as hexadecimal text into a fixed buffer, cutting the input to the whole bytes that
 * fit and reporting whether that was all of it.
 */
#include "misc/hexDump.h"

#include <stdint.h>

bool
Hex_Dump(char *destination, size_t size, const void *bytes, size_t count, char separator)
{
   static const char kDigits[] = "0123456789ABCDEF";
   if (size == 0) {
      return false;
   }
   size_t room = separator != '\0' ? size / 3 : (size - 1) / 2;
   size_t n = count < room ? count : room;
   const uint8_t *in = (const uint8_t *)bytes;
   char *out = destination;
   for (size_t k = 0; k < n; k++) {
      *out++ = kDigits[in[k] >> 4];
      *out++ = kDigits[in[k] & 15];
      if (separator != '\0') {
         *out++ = separator;
      }
   }
   if (separator != '\0' && n > 0) {
      // Steps back so that the NUL overwrites the last separator; with n at 0 this would leave the
      // buffer.
      out--;
   }
   *out = '\0';
   return n == count;
}

bool
Hex_DumpSpaced(char *destination, size_t size, const void *bytes, size_t count)
{
   return Hex_Dump(destination, size, bytes, count, ' ');
}
