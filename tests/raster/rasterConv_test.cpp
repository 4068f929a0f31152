/*
 * Runs pixel conversion, fills, rectangle copies and raster operations on tiny images in memory,
 * comparing them with values worked out by hand or with a simple reference. Strides are in bytes,
 * while positions and sizes are in pixels. Where source and destination both have an origin, the
 * source's comes first. Expected 32-bit values assume little-endian storage, with blue in the
 * lowest byte and alpha in the highest. Bytes next to a target rectangle are often checked too, so
 * that writing too much is caught.
 */
#include "raster/rasterConv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The source holds the pixel's bytes in memory order, low byte first: 0xE0, 0x07 is the 16-bit
// value 0x07E0.
struct PixelCase {
   const char *name;
   int depth;
   std::vector<uint8_t> source;
   uint32_t expected;
};

TEST(RasterConvertPixelsTo32, ConvertsOnePixelOfEachDepth)
{
   // Short channels are widened by repeating their top bits: blue 16 of 31 becomes 16 * 8 + 16 / 4
   // = 132, or 0x84, so that 31 reaches a full 255. Depths below 32 get alpha 0xFF, whereas 32
   // keeps the alpha it came with.
   const PixelCase cases[] = {
      {"555 white", 15, {0xFF, 0x7F}, 0xFFFFFFFFu},
      {"555 black", 15, {0x00, 0x00}, 0xFF000000u},
      {"555 red", 15, {0x00, 0x7C}, 0xFFFF0000u},
      {"565 green", 16, {0xE0, 0x07}, 0xFF00FF00u},
      {"565 mid blue", 16, {0x10, 0x00}, 0xFF000084u},
      {"24 bit bytes", 24, {0x11, 0x22, 0x33}, 0xFF332211u},
      {"32 bit copied with alpha", 32, {0x11, 0x22, 0x33, 0x44}, 0x44332211u},
   };
   for (const PixelCase &c : cases) {
      uint32_t out = 0;
      Raster_ConvertPixelsTo32(&out, 4, c.source.data(), (uint32_t)c.source.size(), c.depth, false, nullptr, 0, 0, 0,
                               0, 1, 1);
      EXPECT_EQ(out, c.expected) << c.name;
   }
}

TEST(RasterConvertPixelsTo32, HonoursOriginsAndStridesAndPalettes)
{
   // Two rows of 3 pixels at 24 bits with 2 padding bytes; convert the lower right 2x1.
   std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0};
   uint32_t dst[2][4] = {};
   // The source starts at 1 * 11 + 1 * 3 = byte 14, which holds 13, 14, 15 and gives 0xFF0F0E0D.
   // It lands at column 2 of row 1.
   Raster_ConvertPixelsTo32(&dst[0][0], 16, src.data(), 11, 24, false, nullptr, 1, 1, 2, 1, 2, 1);
   EXPECT_EQ(dst[1][2], 0xFF0F0E0Du);
   EXPECT_EQ(dst[1][3], 0xFF121110u);
   EXPECT_EQ(dst[0][0], 0u);
   EXPECT_EQ(dst[1][1], 0u);

   uint32_t palette[256];
   for (int i = 0; i < 256; i++) {
      // The index is repeated in the alpha byte, so entry 7 is 0x07000007. A conversion that
      // forced alpha to 0xFF would fail for it.
      palette[i] = 0x01000000u * (uint32_t)i + (uint32_t)i;
   }
   const uint8_t indices[6] = {0, 7, 255, 1, 2, 3};
   uint32_t out[6] = {};
   Raster_ConvertPixelsTo32(out, 24, indices, 6, 8, true, palette, 0, 0, 0, 0, 6, 1);
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(out[i], palette[indices[i]]) << i;
   }
}

TEST(RasterFillRect32, SetsOnlyTheAlphaByte)
{
   uint32_t pixels[2][3] = {{0xFF332211u, 0xFF332211u, 0xFF332211u}, {0xFF332211u, 0xFF332211u, 0xFF332211u}};
   // Clears the alpha of the last two pixels in row 1; their colour bytes must survive.
   Raster_FillRect32(&pixels[0][0], 12, 0, 1, 1, 2, 1);
   EXPECT_EQ(pixels[1][1], 0x00332211u);
   EXPECT_EQ(pixels[1][2], 0x00332211u);
   EXPECT_EQ(pixels[0][1], 0xFF332211u);
   EXPECT_EQ(pixels[1][0], 0xFF332211u);
}

/* The same rows moved one at a time with memmove, the way a correct overlapping copy must end. */
std::vector<uint8_t>
ReferenceCopy(std::vector<uint8_t> image, uint32_t stride, uint32_t bpp, uint32_t srcX, uint32_t srcY,
              uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   // Rows are read from this untouched copy, so a row already written can never serve as a later
   // source.
   std::vector<uint8_t> copy(image);
   for (uint32_t row = 0; row < height; row++) {
      memmove(&image[(dstY + row) * stride + dstX * bpp], &copy[(srcY + row) * stride + srcX * bpp], width * bpp);
   }
   return image;
}

TEST(RasterCopyRect, OverlappingCopiesMatchACopyFromTheOriginal)
{
   struct Shift {
      uint32_t srcX, srcY, dstX, dstY;
   };
   // The shifts go down, up, right, left, nowhere and diagonally. Going down, a copy from the top
   // row on would overwrite row 2 before reading it, so the order of rows has to follow the
   // direction. The furthest target ends at column 8 of 10 and row 7 of 8, inside the image.
   const Shift shifts[] = {{1, 1, 1, 2}, {1, 2, 1, 1}, {1, 1, 2, 1}, {2, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 2, 2}};
   const uint32_t stride = 40, bpp = 4, width = 6, height = 5;
   for (const Shift &s : shifts) {
      std::vector<uint8_t> image(stride * 8);
      for (size_t i = 0; i < image.size(); i++) {
         // Since 7 is odd, the values repeat only after 256 bytes, so a row or pixel copied from a
         // nearby wrong place differs.
         image[i] = (uint8_t)(i * 7 + 3);
      }
      std::vector<uint8_t> expected = ReferenceCopy(image, stride, bpp, s.srcX, s.srcY, s.dstX, s.dstY, width, height);
      Raster_CopyRect(image.data(), stride, image.data(), stride, bpp, s.srcX, s.srcY, s.dstX, s.dstY, width, height);
      EXPECT_EQ(image, expected) << s.srcX << "," << s.srcY << " -> " << s.dstX << "," << s.dstY;
   }
}

TEST(RasterCopyRect, CopiesBetweenImagesOfOtherStrides)
{
   std::vector<uint8_t> src(4 * 10), dst(3 * 8, 0xEE);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (uint8_t)i;
   }
   // Reading starts at 1 * 10 + 1 * 2 = byte 12 and takes 3 * 2 = 6 bytes for each row, written
   // from byte 8 of the destination. The next source row starts 10 bytes on, the next destination
   // row 8.
   Raster_CopyRect(dst.data(), 8, src.data(), 10, 2, 1, 1, 0, 1, 3, 2);
   EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 8, dst.begin() + 14), std::vector<uint8_t>({12, 13, 14, 15, 16, 17}));
   EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 16, dst.begin() + 22),
             std::vector<uint8_t>({22, 23, 24, 25, 26, 27}));
   EXPECT_EQ(dst[0], 0xEE);
   EXPECT_EQ(dst[14], 0xEE);
}

TEST(Raster, EmptyRectanglesLeaveTheDestinationUntouched)
{
   std::vector<uint8_t> src(64, 0x11);
   // Width and height are zero in turn, because a loop guarded on just one of them could still
   // write.
   for (auto size : {std::make_pair(0u, 3u), std::make_pair(3u, 0u)}) {
      std::vector<uint8_t> dst(64, 0xEE);
      Raster_CopyRect(dst.data(), 16, src.data(), 16, 4, 0, 0, 0, 0, size.first, size.second);
      Raster_ConvertPixelsTo32((uint32_t *)dst.data(), 16, src.data(), 16, 24, false, nullptr, 0, 0, 0, 0,
                               size.first, size.second);
      Raster_FillRect32((uint32_t *)dst.data(), 16, 0, 0, 0, size.first, size.second);
      Raster_FillRect(dst.data(), 16, 4, 0x12345678u, 0, 0, size.first, size.second);
      // Operation 6 is xor, and 0xEE xor 0x11 is 0xFF, so a single processed byte would show.
      Raster_CopyRectRop(dst.data(), 16, src.data(), 16, 4, 0, 0, 6, 0, 0, size.first, size.second);
      EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xEE));
   }
}

TEST(RasterRopByte, NamedOperationsAndTruthTables)
{
   // A second implementation to compare against: codes 0 to 15 are spelled out, and higher codes
   // are evaluated bit by bit. The narrow return type drops the upper bits that the inversions
   // set.
   auto expected = [](int op, uint8_t s, uint8_t d) -> uint8_t {
      switch (op) {
      case 0: return 0;
      case 1: return s & d;
      case 2: return s & ~d;
      case 3: return s;
      case 4: return ~s & d;
      case 5: return d;
      case 6: return s ^ d;
      case 7: return s | d;
      case 8: return ~(s | d);
      case 9: return ~(s ^ d);
      case 10: return ~d;
      case 11: return s | ~d;
      case 12: return ~s;
      case 13: return ~s | d;
      case 14: return ~(s & d);
      case 15: return 0xFF;
      default: {
         uint8_t r = 0;
         for (int bit = 0; bit < 8; bit++) {
            // The source and destination bits form an index of 2 * s + d into the low four bits of
            // the code. With 6, binary 0110, s = 1 and d = 0 picks bit 2, which is 1, while s = d
            // = 1 picks bit 3, which is 0.
            r |= ((op >> (2 * ((s >> bit) & 1) + ((d >> bit) & 1))) & 1) << bit;
         }
         return r;
      }
      }
   };
   // Pairs such as 0x0F with 0x3C contain all four combinations of a source and a destination bit,
   // so each entry of a truth table gets used.
   const uint8_t samples[] = {0x00, 0xFF, 0x0F, 0xA5, 0x3C, 0x81};
   for (int op = 0; op < 256; op++) {
      for (uint8_t s : samples) {
         for (uint8_t d : samples) {
            ASSERT_EQ(Raster_RopByte(s, d, op), expected(op, s, d)) << "op " << op;
         }
      }
   }
   // A code of 16 or more is the truth table itself: 0x6 is xor, 0xE is or.
   EXPECT_EQ(Raster_RopByte(0xF0, 0xCC, 0x106), (uint8_t)(0xF0 ^ 0xCC));
}

TEST(RasterFill, PlainAndCombinedFills)
{
   uint8_t image[2][12];
   memset(image, 0xF0, sizeof image);
   // Operation 3 stores the colour itself, low byte first. Pixel 1 starts at byte 3 and two pixels
   // end at byte 8, so byte 9 keeps its old value.
   Raster_Fill(&image[0][0], 12, 3, 0x0A0B0C, 3, 1, 1, 2, 1);
   EXPECT_EQ(image[1][3], 0x0C);
   EXPECT_EQ(image[1][4], 0x0B);
   EXPECT_EQ(image[1][5], 0x0A);
   EXPECT_EQ(image[1][8], 0x0A);
   EXPECT_EQ(image[1][9], 0xF0);
   // Operation 6 combines with what is there: 0xF0 xor 0x0F is 0xFF.
   Raster_Fill(&image[0][0], 12, 3, 0x0F0F0F, 6, 0, 0, 1, 1);
   EXPECT_EQ(image[0][0], 0xFF);

   uint16_t words[4] = {1, 2, 3, 4};
   Raster_FillRect((uint8_t *)words, 8, 2, 0xABCD, 1, 0, 2, 1);
   EXPECT_EQ(words[0], 1);
   EXPECT_EQ(words[1], 0xABCD);
   EXPECT_EQ(words[2], 0xABCD);
   EXPECT_EQ(words[3], 4);
}

TEST(RasterConvertPixels, RoundTripsBetweenDepths)
{
   const uint32_t white = 0xFFFFFFFFu;
   // The channels are all 0 or 255 because only such extremes survive every depth; five bits hold
   // just 32 levels, so most other values could not come back exactly.
   const uint32_t samples[] = {0xFF000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, white};
   for (int depth : {15, 16, 24}) {
      for (uint32_t pixel : samples) {
         uint8_t packed[4] = {};
         Raster_ConvertPixels(packed, 4, depth, (const uint8_t *)&pixel, 4, 32, false, nullptr, 0, 0, 0, 0, 1, 1);
         uint32_t back = 0;
         Raster_ConvertPixels((uint8_t *)&back, 4, 32, packed, 4, depth, false, nullptr, 0, 0, 0, 0, 1, 1);
         EXPECT_EQ(back, pixel) << "depth " << depth;
      }
   }
   // 8-bit mask formats keep each channel's top bits at its mask.
   uint8_t mask = 0;
   uint32_t red = 0xFFFF0000u;
   Raster_Convert32ToDepth(&mask, 1, 8, &red, 4, 0, 0, 0, 0, 1, 1);
   // At depth 8 red fills the lowest three bits, but at depth 3 it is the single bit 2, so the
   // channel order differs between the mask formats.
   EXPECT_EQ(mask, 0x07);
   Raster_Convert32ToDepth(&mask, 1, 3, &red, 4, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(mask, 0x04);
   uint16_t green565 = 0x07E0;
   Raster_ConvertPixels(&mask, 1, 6, (const uint8_t *)&green565, 2, 16, false, nullptr, 0, 0, 0, 0, 1, 1);
   // Full green at depth 6 fills bits 2 and 3.
   EXPECT_EQ(mask, 0x0C);
   uint16_t green555 = 0;
   Raster_ConvertPixels((uint8_t *)&green555, 2, 15, (const uint8_t *)&green565, 2, 16, false, nullptr, 0, 0, 0, 0, 1,
                        1);
   // Green drops from six bits to five: 63 becomes 31, and 31 shifted left by 5 is 0x03E0.
   EXPECT_EQ(green555, 0x03E0);

   uint8_t rgb[3] = {1, 2, 3};
   uint8_t swapped[3] = {};
   Raster_SwapRedBlue(swapped, 3, rgb, 3, 3, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(swapped[0], 3);
   EXPECT_EQ(swapped[1], 2);
   EXPECT_EQ(swapped[2], 1);
}

TEST(RasterDepths, ValidityAndSupportTables)
{
   // The flag selects a different set of depths: 3 is valid with it, and 16 only without it.
   EXPECT_TRUE(Raster_IsValidDepth(3, true));
   EXPECT_TRUE(Raster_IsValidDepth(16, false));
   EXPECT_FALSE(Raster_IsValidDepth(16, true));
   EXPECT_FALSE(Raster_IsValidDepth(12, false));
   // Depth counts the bits in use and bpp the bits stored, so 24 may sit in 32 and 15 in 16, but
   // 16 does not match 24.
   EXPECT_TRUE(Raster_DepthMatchesBpp(24, 32, false));
   EXPECT_TRUE(Raster_DepthMatchesBpp(15, 16, false));
   EXPECT_FALSE(Raster_DepthMatchesBpp(16, 24, false));
   EXPECT_TRUE(Raster_DepthMatchesBpp(3, 8, true));
   EXPECT_TRUE(Raster_IsConversionSupported(32, 8, true));
   EXPECT_FALSE(Raster_IsConversionSupported(32, 8, false));
   EXPECT_FALSE(Raster_IsConversionSupported(12, 24, false));
}

// Each statement runs in a child process because the call ends it. The three cases are depth 8
// without the flag, depth 16 with it, and 12 as a target depth.
TEST(RasterConvertPixelsTo32DeathTest, UnsupportedDepthsEndTheProcessWith255)
{
   uint8_t src[8] = {};
   uint32_t dst[2] = {};
   EXPECT_EXIT(Raster_ConvertPixelsTo32(dst, 8, src, 8, 8, false, nullptr, 0, 0, 0, 0, 1, 1),
               ::testing::ExitedWithCode(255), "");
   EXPECT_EXIT(Raster_ConvertPixelsTo32(dst, 8, src, 8, 16, true, nullptr, 0, 0, 0, 0, 1, 1),
               ::testing::ExitedWithCode(255), "");
   EXPECT_EXIT(Raster_Convert32ToDepth((uint8_t *)dst, 8, 12, dst, 8, 0, 0, 0, 0, 1, 1),
               ::testing::ExitedWithCode(255), "");
}

}  // namespace
