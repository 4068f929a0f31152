#include "misc/checksum.h"

#include <stddef.h>
#include <string.h>

static inline uint32_t
LoadLittleEndian(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t
Checksum_XorWords(const uint32_t *words, int32_t length)
{
   uint32_t sum = 0;
   for (int32_t k = 0; k < length / 4; k++) {
      sum ^= words[k];
   }
   return sum;
}

static uint32_t
XorBytes(const uint8_t *p, size_t length)
{
   uint32_t sum = 0;
   size_t whole = length & ~(size_t)3;
   for (size_t k = 0; k < whole; k += 4) {
      sum ^= LoadLittleEndian(p + k);
   }
   for (size_t k = whole; k < length; k++) {
      sum ^= (uint32_t)p[k] << (8 * (k & 3));
   }
   return sum;
}

uint32_t
Checksum_XorBytes(const void *bytes, int32_t length)
{
   return length <= 0 ? 0 : XorBytes((const uint8_t *)bytes, (size_t)length);
}

uint32_t
Checksum_XorIov(const struct iovec *pieces, int32_t pieceCount)
{
   // A piece that starts k bytes into a word has its byte lanes shifted by k,
   // and the lanes wrap around the word, hence the rotation.
   uint32_t sum = 0;
   size_t offset = 0;
   for (int32_t n = 0; n < pieceCount; n++) {
      uint32_t piece = XorBytes((const uint8_t *)pieces[n].iov_base, pieces[n].iov_len);
      unsigned shift = 8 * (offset & 3);
      sum ^= shift == 0 ? piece : (piece << shift | piece >> (32 - shift));
      offset += pieces[n].iov_len;
   }
   return sum;
}

uint32_t
Hash_Djb2(const char *text)
{
   uint32_t h = 5381;
   for (const char *c = text; *c != '\0'; c++) {
      h = h * 33 + (uint32_t)(int32_t)(signed char)*c;
   }
   return h;
}

/*
 * Row 0 is the classic byte table of the reflected polynomial; rows 1 to 7
 * let the loop take eight bytes a step (still one lookup per byte) without a
 * carried dependency through every byte. Constant, so no first-use race.
 */
struct Crc32Tables {
   uint32_t row[8][256];

   constexpr Crc32Tables() : row()
   {
      for (uint32_t n = 0; n < 256; n++) {
         uint32_t c = n;
         for (int k = 0; k < 8; k++) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
         }
         row[0][n] = c;
      }
      for (uint32_t n = 0; n < 256; n++) {
         for (int r = 1; r < 8; r++) {
            row[r][n] = (row[r - 1][n] >> 8) ^ row[0][row[r - 1][n] & 0xFF];
         }
      }
   }
};

static constexpr Crc32Tables kCrc;

uint32_t
Crc32_Compute(const void *bytes, int32_t length)
{
   if (length <= 0) {
      return 0;
   }
   const uint8_t *p = (const uint8_t *)bytes;
   size_t left = (size_t)length;
   uint32_t crc = 0xFFFFFFFF;
   for (; left >= 8; left -= 8, p += 8) {
      uint32_t lo = LoadLittleEndian(p) ^ crc;
      uint32_t hi = LoadLittleEndian(p + 4);
      crc = kCrc.row[7][lo & 0xFF] ^ kCrc.row[6][lo >> 8 & 0xFF] ^ kCrc.row[5][lo >> 16 & 0xFF] ^
            kCrc.row[4][lo >> 24] ^ kCrc.row[3][hi & 0xFF] ^ kCrc.row[2][hi >> 8 & 0xFF] ^
            kCrc.row[1][hi >> 16 & 0xFF] ^ kCrc.row[0][hi >> 24];
   }
   for (; left > 0; left--, p++) {
      crc = kCrc.row[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
   }
   return ~crc;
}
