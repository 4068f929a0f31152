/*
 * Pixel-rectangle operations. Every conversion between two non-32-bit depths
 * goes through one 32-bit pixel per step: unpacking widens each channel to
 * eight bits by repeating its top bits, packing keeps each channel's top bits,
 * so a round trip through 32 bits is the same as shifting channel to channel.
 */
#include "raster/rasterConv.h"

#include <string.h>

#include "misc/panicRoutine.h"

namespace {

// Each mask must be one unbroken run of bits and not zero, because ChannelToMask derives both the
// shift and the width from it. Blue at depth 8 (0xC0) gives shift 6 and two bits, so four levels;
// red (0x07) gives eight.
struct ByteMasks {
   uint8_t red;
   uint8_t green;
   uint8_t blue;
};

// Also serves StoreFrom32 as the test for a byte-mask depth. On false the masks stay unwritten, so
// the caller may not read them.
bool
MasksOfDepth(int depth, ByteMasks *masks)
{
   switch (depth) {
   case 3:
      *masks = {0x04, 0x20, 0x80};
      return true;
   case 6:
      *masks = {0x30, 0x0C, 0x03};
      return true;
   case 8:
      *masks = {0x07, 0x38, 0xC0};
      return true;
   default:
      return false;
   }
}

/* The top bits of an 8-bit channel, placed at a contiguous mask. */
uint8_t
ChannelToMask(uint32_t channel, uint8_t mask)
{
   // A zero mask would make the count of trailing zeros undefined. Example: channel 0xB5 with mask
   // 0x38 has shift 3 and three bits, so 0xB5 >> 5 is 5 and the result is 0x28.
   int shift = __builtin_ctz(mask);
   int bits = __builtin_popcount(mask);
   return (uint8_t)(((channel >> (8 - bits)) << shift) & mask);
}

// The top three bits fill the low end, so 31 becomes 255 where a plain shift would stop at 248. 16
// becomes 132, and 132 >> 3 gives 16 back. Input above 31 would spill into the neighbouring
// channel.
uint32_t
Widen5(uint32_t c)
{
   return (c << 3) | (c >> 2);
}

// The six-bit form repeats the top two bits: 63 becomes 255, and 32 becomes 130, which packs back
// to 32.
uint32_t
Widen6(uint32_t g)
{
   return (g << 2) | (g >> 4);
}

// Bit 15 is ignored and alpha is forced to 0xFF: 0x7C00 and 0xFC00 both give 0xFFFF0000.
uint32_t
Unpack15(uint16_t p)
{
   return 0xFF000000u | Widen5((p >> 10) & 0x1F) << 16 | Widen5((p >> 5) & 0x1F) << 8 | Widen5(p & 0x1F);
}

// Green has six bits here, which moves red up to bit 11: 0x07E0 gives 0xFF00FF00.
uint32_t
Unpack16(uint16_t p)
{
   return 0xFF000000u | Widen5((p >> 11) & 0x1F) << 16 | Widen6((p >> 5) & 0x3F) << 8 | Widen5(p & 0x1F);
}

// Takes the top five bits of each channel and drops alpha; bit 15 stays 0. 0xFF8040C0 has channels
// 16, 8 and 24 after the cut and packs to 0x4118.
uint16_t
Pack15(uint32_t p)
{
   return (uint16_t)((((p >> 19) & 0x1F) << 10) | (((p >> 11) & 0x1F) << 5) | ((p >> 3) & 0x1F));
}

// Green is taken from bit 10 instead of 11 to keep its sixth bit, so 0xFF8040C0 packs to 0x8218.
uint16_t
Pack16(uint32_t p)
{
   return (uint16_t)((((p >> 19) & 0x1F) << 11) | (((p >> 10) & 0x3F) << 5) | ((p >> 3) & 0x1F));
}

// Depths 3, 6 and 15 need their own answers because the division would give 0, 0 and 1 for them.
uint32_t
BytesPerPixelOfDepth(int depth)
{
   if (depth == 3 || depth == 6) {
      return 1;
   }
   if (depth == 15) {
      return 2;
   }
   return (uint32_t)depth / 8;
}

// Copying instead of dereferencing a uint16_t pointer allows any address, since an odd stride or
// base may leave a pixel unaligned. The value is in host byte order.
uint16_t
Load16(const uint8_t *p)
{
   uint16_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void
Store16(uint8_t *p, uint16_t v)
{
   memcpy(p, &v, sizeof v);
}

/* One source pixel of depth 15, 16, 24 or 32 as 0xAARRGGBB. */
uint32_t
LoadAs32(const uint8_t *p, int depth)
{
   switch (depth) {
   case 15:
      return Unpack15(Load16(p));
   case 16:
      return Unpack16(Load16(p));
   case 24:
      // Memory order is blue, green, red. Reading three single bytes keeps the last pixel of an
      // image from touching a fourth byte beyond it.
      return 0xFF000000u | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
   // Every depth not named above is read as four bytes with its alpha kept, so callers must have
   // turned the byte-sized depths away before this point.
   default: {
      uint32_t v;
      memcpy(&v, p, sizeof v);
      return v;
   }
   }
}

/* Stores a 32-bit pixel at depth 3, 6, 8, 15, 16, 24 or 32; false for any other depth. */
bool
StoreFrom32(uint8_t *p, int depth, uint32_t pixel)
{
   ByteMasks masks;
   // Byte-mask depths lose alpha and most colour bits. At depth 8, 0xFFFF8040 gives red 0x07,
   // green 0x20 and blue 0x40, stored as 0x67.
   if (MasksOfDepth(depth, &masks)) {
      *p = (uint8_t)(ChannelToMask((pixel >> 16) & 0xFF, masks.red) |
                     ChannelToMask((pixel >> 8) & 0xFF, masks.green) | ChannelToMask(pixel & 0xFF, masks.blue));
      return true;
   }
   switch (depth) {
   case 15:
      Store16(p, Pack15(pixel));
      return true;
   case 16:
      Store16(p, Pack16(pixel));
      return true;
   case 24:
      p[0] = (uint8_t)pixel;
      p[1] = (uint8_t)(pixel >> 8);
      p[2] = (uint8_t)(pixel >> 16);
      return true;
   case 32:
      memcpy(p, &pixel, sizeof pixel);
      return true;
   default:
      return false;
   }
}

/* Converts pixel by pixel between the depths that LoadAs32 reads and StoreFrom32 writes. */
void
ConvertThrough32(uint8_t *dst, uint32_t dstStride, int dstDepth, const uint8_t *src, uint32_t srcStride,
                 int srcDepth, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                 uint32_t height)
{
   uint32_t srcBpp = BytesPerPixelOfDepth(srcDepth);
   uint32_t dstBpp = BytesPerPixelOfDepth(dstDepth);
   for (uint32_t row = 0; row < height; row++) {
      // Row offsets are multiplied in size_t, so an image larger than 4 GiB does not wrap the
      // product. Rows and pixels go forward without regard to overlap, so a source must not lie
      // where earlier steps have already written.
      const uint8_t *s = src + (size_t)(srcY + row) * srcStride + (size_t)srcX * srcBpp;
      uint8_t *d = dst + (size_t)(dstY + row) * dstStride + (size_t)dstX * dstBpp;
      for (uint32_t col = 0; col < width; col++, s += srcBpp, d += dstBpp) {
         // The result is ignored: an unsupported target depth would leave the pixels as they were,
         // which is why the public functions check the depth first.
         StoreFrom32(d, dstDepth, LoadAs32(s, srcDepth));
      }
   }
}

// Must name the same depths as MasksOfDepth, since the entry points use it to admit what
// StoreFrom32 then looks up there.
bool
IsByteMaskDepth(int depth)
{
   return depth == 3 || depth == 6 || depth == 8;
}

}  // namespace

void
Raster_CopyRect(void *dst, uint32_t dstStride, const void *src, uint32_t srcStride, uint32_t bytesPerPixel,
                uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   // Besides saving work, this keeps height - 1 below from wrapping to 0xFFFFFFFF.
   if (width == 0 || height == 0) {
      return;
   }
   const uint8_t *s = (const uint8_t *)src + (size_t)srcY * srcStride + (size_t)srcX * bytesPerPixel;
   uint8_t *d = (uint8_t *)dst + (size_t)dstY * dstStride + (size_t)dstX * bytesPerPixel;
   size_t rowBytes = (size_t)width * bytesPerPixel;
   // One past the last byte touched: full strides for all rows but the last, then only the row's
   // own bytes. With stride 100, 40-byte rows and height 3 the end is 240 bytes after s.
   const uint8_t *srcEnd = s + rowBytes + (size_t)srcStride * (height - 1);
   const uint8_t *dstEnd = d + rowBytes + (size_t)dstStride * (height - 1);
   // The ranges include the gaps between rows, so two side-by-side rectangles of one image also
   // count as overlapping; that costs speed, not correctness.
   bool overlap = (d >= s && d < srcEnd) || (s >= d && s < dstEnd);

   if (overlap) {
      // Moving down inside one image must start at the bottom, or a row would be overwritten
      // before it is read: from row 0 to row 1 with height 3 the order is 2, 1, 0. A sideways
      // shift within a row is left to memmove.
      if (srcY < dstY) {
         for (uint32_t row = height; row-- > 0;) {
            memmove(d + (size_t)row * dstStride, s + (size_t)row * srcStride, rowBytes);
         }
      } else {
         for (uint32_t row = 0; row < height; row++) {
            memmove(d + (size_t)row * dstStride, s + (size_t)row * srcStride, rowBytes);
         }
      }
      return;
   }
   // One block copy is right only when neither image has bytes between its rows; otherwise it
   // would overwrite what lies beside the rectangle.
   if (srcStride == rowBytes && dstStride == rowBytes) {
      memcpy(d, s, rowBytes * height);
      return;
   }
   for (uint32_t row = 0; row < height; row++) {
      memcpy(d + (size_t)row * dstStride, s + (size_t)row * srcStride, rowBytes);
   }
}

void
Raster_ConvertPalettedTo32(uint32_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
                           const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                           uint32_t width, uint32_t height)
{
   for (uint32_t row = 0; row < height; row++) {
      const uint8_t *s = src + (size_t)(srcY + row) * srcStride + srcX;
      // The stride counts bytes, so the row is found through a byte pointer, and dstX is added
      // after the cast, where it counts pixels.
      uint32_t *d = (uint32_t *)((uint8_t *)dst + (size_t)(dstY + row) * dstStride) + dstX;
      uint32_t col = 0;
      // Four pixels per round, the rest singly: width 10 takes two rounds and then columns 8 and
      // 9.
      for (; col + 4 <= width; col += 4) {
         d[col] = palette[s[col]];
         d[col + 1] = palette[s[col + 1]];
         d[col + 2] = palette[s[col + 2]];
         d[col + 3] = palette[s[col + 3]];
      }
      for (; col < width; col++) {
         d[col] = palette[s[col]];
      }
   }
}

void
Raster_ConvertPixelsTo32(uint32_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride, int srcDepth,
                         bool pseudoColor, const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                         uint32_t dstY, uint32_t width, uint32_t height)
{
   // Any depth up to 8 is accepted and read as one index per byte, so indices are not unpacked
   // from packed bits.
   if (pseudoColor) {
      if (srcDepth > 8) {
         PanicExit("Raster convert pixels invalid depth for pseudo color %d\n", srcDepth);
      }
      Raster_ConvertPalettedTo32(dst, dstStride, src, srcStride, palette, srcX, srcY, dstX, dstY, width, height);
      return;
   }
   switch (srcDepth) {
   case 15:
   case 16:
   case 24:
      ConvertThrough32((uint8_t *)dst, dstStride, 32, src, srcStride, srcDepth, srcX, srcY, dstX, dstY, width,
                       height);
      return;
   case 32:
      // Equal formats keep the source's alpha, and overlap is handled by the copy.
      Raster_CopyRect(dst, dstStride, src, srcStride, 4, srcX, srcY, dstX, dstY, width, height);
      return;
   default:
      PanicExit("Raster convert pixels invalid source depth %d\n", srcDepth);
   }
}

void
Raster_FillRect32(uint32_t *dst, uint32_t stride, uint8_t value, uint32_t x, uint32_t y, uint32_t width,
                  uint32_t height)
{
   for (uint32_t row = 0; row < height; row++) {
      uint8_t *p = (uint8_t *)dst + (size_t)(y + row) * stride + (size_t)x * 4;
      for (uint32_t col = 0; col < width; col++, p += 4) {
         // Byte 3 holds bits 24-31 of a little-endian word: value 0xAA turns 0x00123456 into
         // 0xAA123456.
         p[3] = value;
      }
   }
}

uint8_t
Raster_RopByte(uint8_t src, uint8_t dst, int op)
{
   switch (op) {
   case 0: return 0;
   case 1: return src & dst;
   // The complement is computed as an int with its high bits set; the cast brings it back to one
   // byte before it is combined.
   case 2: return src & (uint8_t)~dst;
   case 3: return src;
   case 4: return (uint8_t)~src & dst;
   case 5: return dst;
   case 6: return src ^ dst;
   case 7: return src | dst;
   case 8: return (uint8_t)~(src | dst);
   case 9: return (uint8_t)~(src ^ dst);
   case 10: return (uint8_t)~dst;
   case 11: return src | (uint8_t)~dst;
   case 12: return (uint8_t)~src;
   case 13: return (uint8_t)~src | dst;
   case 14: return (uint8_t)~(src & dst);
   case 15: return 0xFF;
   default: {
      uint8_t result = 0;
      for (int bit = 0; bit < 8; bit++) {
         // Only the low four bits of the code matter. Code 0x16 has bits 1 and 2 set there, so the
         // result bit is 1 exactly when source and destination differ, as in xor.
         int index = 2 * ((src >> bit) & 1) + ((dst >> bit) & 1);
         result |= (uint8_t)(((op >> index) & 1) << bit);
      }
      return result;
   }
   }
}

void
Raster_FillRectRop(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, int op, uint32_t x,
                   uint32_t y, uint32_t width, uint32_t height)
{
   for (uint32_t row = 0; row < height; row++) {
      uint8_t *p = dst + (size_t)(y + row) * stride + (size_t)x * bytesPerPixel;
      for (uint32_t col = 0; col < width; col++) {
         // Taking k modulo 4 repeats the value for pixels wider than four bytes. A 3-byte pixel
         // with value 0x00112233 combines with 0x33, 0x22 and 0x11 in memory order.
         for (uint32_t k = 0; k < bytesPerPixel; k++, p++) {
            *p = Raster_RopByte((uint8_t)(value >> (8 * (k % 4))), *p, op);
         }
      }
   }
}

void
Raster_FillRect(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, uint32_t x, uint32_t y,
                uint32_t width, uint32_t height)
{
   // Other sizes, such as 3, take the bytewise route with the copy operation, because the
   // shortcuts below handle just 1, 2 and 4.
   if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) {
      Raster_FillRectRop(dst, stride, bytesPerPixel, value, 3, x, y, width, height);
      return;
   }
   if (width == 0 || height == 0) {
      return;
   }
   size_t rowBytes = (size_t)width * bytesPerPixel;
   uint8_t *start = dst + (size_t)y * stride + (size_t)x * bytesPerPixel;
   uint8_t low = (uint8_t)value;
   // A pixel made of one repeated byte can be filled by memset. 0xFFFFFFFF passes; 0xFF000000 has
   // low byte 0, whose product is 0, and takes the pixel loop.
   bool sameBytes = bytesPerPixel == 1 || (bytesPerPixel == 2 && (uint8_t)(value >> 8) == low) ||
                    (bytesPerPixel == 4 && value == low * 0x01010101u);
   if (sameBytes) {
      if (stride == rowBytes) {
         memset(start, low, rowBytes * height);
      } else {
         for (uint32_t row = 0; row < height; row++) {
            memset(start + (size_t)row * stride, low, rowBytes);
         }
      }
      return;
   }
   for (uint32_t row = 0; row < height; row++) {
      uint8_t *p = start + (size_t)row * stride;
      for (uint32_t col = 0; col < width; col++, p += bytesPerPixel) {
         memcpy(p, &value, bytesPerPixel);
      }
   }
}

void
Raster_Fill(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, int op, uint32_t x, uint32_t y,
            uint32_t width, uint32_t height)
{
   // Both branches would store the same bytes for operation 3; the plain fill just avoids reading
   // the destination.
   if (op == 3) {
      Raster_FillRect(dst, stride, bytesPerPixel, value, x, y, width, height);
   } else {
      Raster_FillRectRop(dst, stride, bytesPerPixel, value, op, x, y, width, height);
   }
}

void
Raster_CopyRectRop(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride, uint32_t bytesPerPixel,
                   uint32_t srcX, uint32_t srcY, int op, uint32_t dstX, uint32_t dstY, uint32_t width,
                   uint32_t height)
{
   // The plain copy copes with overlap. The combining loops below run forward, so there an
   // overlapping source could be read after it was changed.
   if (op == 3) {
      Raster_CopyRect(dst, dstStride, src, srcStride, bytesPerPixel, srcX, srcY, dstX, dstY, width, height);
      return;
   }
   for (uint32_t row = 0; row < height; row++) {
      const uint8_t *s = src + (size_t)(srcY + row) * srcStride + (size_t)srcX * bytesPerPixel;
      uint8_t *d = dst + (size_t)(dstY + row) * dstStride + (size_t)dstX * bytesPerPixel;
      // And and xor treat each bit alone, so a whole word gives the same bytes as four calls of
      // Raster_RopByte.
      if (bytesPerPixel == 4 && (op == 1 || op == 6)) {
         for (uint32_t col = 0; col < width; col++, s += 4, d += 4) {
            uint32_t a, b;
            memcpy(&a, s, 4);
            memcpy(&b, d, 4);
            b = op == 1 ? (a & b) : (a ^ b);
            memcpy(d, &b, 4);
         }
         continue;
      }
      for (size_t k = 0; k < (size_t)width * bytesPerPixel; k++) {
         d[k] = Raster_RopByte(s[k], d[k], op);
      }
   }
}

void
Raster_CopyRectDepth(void *dst, uint32_t dstStride, const void *src, uint32_t srcStride, int depth, uint32_t srcX,
                     uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   Raster_CopyRect(dst, dstStride, src, srcStride, BytesPerPixelOfDepth(depth), srcX, srcY, dstX, dstY, width,
                   height);
}

void
Raster_SwapRedBlue(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride, uint32_t bytesPerPixel,
                   uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   if (bytesPerPixel != 3 && bytesPerPixel != 4) {
      return;
   }
   for (uint32_t row = 0; row < height; row++) {
      const uint8_t *s = src + (size_t)(srcY + row) * srcStride + (size_t)srcX * bytesPerPixel;
      uint8_t *d = dst + (size_t)(dstY + row) * dstStride + (size_t)dstX * bytesPerPixel;
      for (uint32_t col = 0; col < width; col++, s += bytesPerPixel, d += bytesPerPixel) {
         // Both outer bytes are read before anything is written, so source and destination may be
         // the same rectangle.
         uint8_t first = s[0];
         uint8_t third = s[2];
         d[1] = s[1];
         if (bytesPerPixel == 4) {
            d[3] = s[3];
         }
         d[0] = third;
         d[2] = first;
      }
   }
}

void
Raster_Convert32ToDepth(uint8_t *dst, uint32_t dstStride, int depth, const uint32_t *src, uint32_t srcStride,
                        uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   // Checked here because ConvertThrough32 would silently leave the destination unchanged for an
   // unknown depth.
   if (!IsByteMaskDepth(depth) && depth != 15 && depth != 16 && depth != 24 && depth != 32) {
      PanicExit("Raster convert pixels invalid depth %d\n", depth);
   }
   ConvertThrough32(dst, dstStride, depth, (const uint8_t *)src, srcStride, 32, srcX, srcY, dstX, dstY, width,
                    height);
}

void
Raster_Convert16To8(uint8_t *dst, uint32_t dstStride, int dstDepth, const uint8_t *src, uint32_t srcStride,
                    int srcDepth, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                    uint32_t height)
{
   if (!IsByteMaskDepth(dstDepth) || (srcDepth != 15 && srcDepth != 16)) {
      PanicExit("Raster convert pixels invalid conversion (case=%d, src_bppdepth=%d, bppdepth=%d)\n", 1, srcDepth,
                dstDepth);
   }
   ConvertThrough32(dst, dstStride, dstDepth, src, srcStride, srcDepth, srcX, srcY, dstX, dstY, width, height);
}

void
Raster_ConvertPixels(uint8_t *dst, uint32_t dstStride, int dstDepth, const uint8_t *src, uint32_t srcStride,
                     int srcDepth, bool pseudoColor, const uint32_t *palette, uint32_t srcX, uint32_t srcY,
                     uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   if (dstDepth == 32) {
      Raster_ConvertPixelsTo32((uint32_t *)dst, dstStride, src, srcStride, srcDepth, pseudoColor, palette, srcX,
                               srcY, dstX, dstY, width, height);
      return;
   }
   // Palette entries are already 32-bit pixels, so they go straight to StoreFrom32 without
   // LoadAs32, which cannot read byte-sized sources.
   if (pseudoColor && srcDepth <= 8) {
      if (!IsByteMaskDepth(dstDepth) && dstDepth != 15 && dstDepth != 16 && dstDepth != 24) {
         PanicExit("Raster convert pixels invalid conversion (case=%d, src_bppdepth=%d, bppdepth=%d)\n", 0,
                   srcDepth, dstDepth);
      }
      uint32_t dstBpp = BytesPerPixelOfDepth(dstDepth);
      for (uint32_t row = 0; row < height; row++) {
         const uint8_t *s = src + (size_t)(srcY + row) * srcStride + srcX;
         uint8_t *d = dst + (size_t)(dstY + row) * dstStride + (size_t)dstX * dstBpp;
         for (uint32_t col = 0; col < width; col++, d += dstBpp) {
            StoreFrom32(d, dstDepth, palette[s[col]]);
         }
      }
      return;
   }
   // Equal depths are copied as bytes, so no channel is repacked and overlap is allowed.
   if (dstDepth == srcDepth && !pseudoColor) {
      Raster_CopyRectDepth(dst, dstStride, src, srcStride, srcDepth, srcX, srcY, dstX, dstY, width, height);
      return;
   }
   if (srcDepth == 32 && !pseudoColor) {
      Raster_Convert32ToDepth(dst, dstStride, dstDepth, (const uint32_t *)src, srcStride, srcX, srcY, dstX, dstY,
                              width, height);
      return;
   }
   bool wideSource = !pseudoColor && (srcDepth == 15 || srcDepth == 16 || srcDepth == 24);
   bool knownTarget = IsByteMaskDepth(dstDepth) || dstDepth == 15 || dstDepth == 16 || dstDepth == 24;
   // A low target depth such as 4 reports case 2 whatever the source is; the other refused pairs
   // report case 3.
   if (dstDepth <= 8 && !IsByteMaskDepth(dstDepth)) {
      PanicExit("Raster convert pixels invalid conversion (case=%d, src_bppdepth=%d, bppdepth=%d)\n", 2, srcDepth,
                dstDepth);
   }
   if (!wideSource || !knownTarget) {
      PanicExit("Raster convert pixels invalid conversion (case=%d, src_bppdepth=%d, bppdepth=%d)\n", 3, srcDepth,
                dstDepth);
   }
   ConvertThrough32(dst, dstStride, dstDepth, src, srcStride, srcDepth, srcX, srcY, dstX, dstY, width, height);
}

bool
Raster_DepthMatchesBpp(int depth, int bitsPerPixel, bool pseudoColor)
{
   if (pseudoColor) {
      return bitsPerPixel == 8;
   }
   // 32 bits per pixel go with depth 24, the fourth byte not counting as colour; depth 32 itself
   // does not match. Pseudo colour looks at the pixel size alone.
   if (bitsPerPixel == 24 || bitsPerPixel == 32) {
      return depth == 24;
   }
   if (bitsPerPixel == 16) {
      return depth == 15 || depth == 16;
   }
   return false;
}

bool
Raster_IsValidDepth(int depth, bool pseudoColor)
{
   if (IsByteMaskDepth(depth)) {
      return true;
   }
   return !pseudoColor && (depth == 15 || depth == 16 || depth == 24 || depth == 32);
}

bool
Raster_IsConversionSupported(int dstDepth, int srcDepth, bool pseudoColor)
{
   if (!Raster_IsValidDepth(srcDepth, pseudoColor)) {
      return false;
   }
   bool dstKnown = IsByteMaskDepth(dstDepth) || dstDepth == 15 || dstDepth == 16 || dstDepth == 24 ||
                   dstDepth == 32;
   if (!dstKnown) {
      return false;
   }
   // Byte-mask pixels can be written but not decoded, so a source of depth 3, 6 or 8 needs a
   // palette: 24 to 8 is supported, 8 to 24 without pseudo colour is not.
   return srcDepth > 8 || pseudoColor;
}
