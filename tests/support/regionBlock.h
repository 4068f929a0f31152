/*
 * Reading the region block of an overlay update (RPC 24): a 32-byte header,
 * then one rectangle per 16 bytes, left, top, right and bottom as
 * little-endian signed 32-bit values. A short tail is ignored.
 */
#ifndef QV_TESTS_SUPPORT_REGIONBLOCK_H
#define QV_TESTS_SUPPORT_REGIONBLOCK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "html5mmr/tracking/trackTypes.h"

inline std::vector<RtRect> RegionsOfBlock(const uint8_t *data, size_t size)
{
   auto le32 = [](const uint8_t *p) {
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
   };
   std::vector<RtRect> regions;
   for (size_t offset = 32; offset + 16 <= size; offset += 16) {
      const uint8_t *p = data + offset;
      regions.push_back({le32(p), le32(p + 4), le32(p + 8), le32(p + 12)});
   }
   return regions;
}

#endif
