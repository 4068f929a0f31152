/*
 * Pixel-rectangle operations over caller-owned images: copies, depth
 * conversions, fills and raster-operation combines.
 *
 * An image is a byte pointer and a stride (bytes from one row to the next);
 * a rectangle is its left column, top row, width and height. Source and
 * destination have their own stride and origin. Nothing is allocated.
 *
 * Depths: 3, 6 and 8 are 8-bit pixels with the channel masks below (or
 * palette indices under pseudo colour); 15 is 5-5-5 in 16 bits, 16 is 5-6-5,
 * 24 is three bytes blue, green, red, 32 is the word 0xAARRGGBB.
 *
 *   depth   red    green  blue
 *     3     0x04   0x20   0x80
 *     6     0x30   0x0C   0x03
 *     8     0x07   0x38   0xC0
 *
 * A depth or conversion that an operation does not support ends the process
 * through PanicExit (status 255); the callers check depths first.
 */
#ifndef QV_RASTER_RASTERCONV_H
#define QV_RASTER_RASTERCONV_H

#include <stdint.h>

/* Copies width x bytesPerPixel bytes of height rows; overlapping images are safe. */
void Raster_CopyRect(void *dst, uint32_t dstStride, const void *src, uint32_t srcStride,
                     uint32_t bytesPerPixel, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                     uint32_t width, uint32_t height);

/*
 * Any supported source depth to 32-bit pixels with alpha 0xFF (a 32-bit source
 * is copied as it is). With pseudoColor the source bytes index the 256-entry
 * palette, for depths up to 8.
 */
void Raster_ConvertPixelsTo32(uint32_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
                              int srcDepth, bool pseudoColor, const uint32_t *palette, uint32_t srcX,
                              uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height);

/* Sets the alpha byte (bits 24-31) of every pixel; the colour bytes stay. */
void Raster_FillRect32(uint32_t *dst, uint32_t stride, uint8_t value, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height);

/* Each source byte selects its palette entry, stored unchanged. */
void Raster_ConvertPalettedTo32(uint32_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
                                const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                                uint32_t dstY, uint32_t width, uint32_t height);

/*
 * Combines two bytes by an X11 raster operation: 0 clear, 1 and, 2 src and
 * not dst, 3 copy, 4 not src and dst, 5 no-op, 6 xor, 7 or, 8 nor, 9 equiv,
 * 10 invert, 11 src or not dst, 12 not src, 13 not src or dst, 14 nand,
 * 15 set. Any other code is a truth table: bit i of the result is bit
 * (2 x src bit i + dst bit i) of the code.
 */
uint8_t Raster_RopByte(uint8_t src, uint8_t dst, int op);

/* Byte k of each pixel becomes Raster_RopByte (byte k of value, that byte, op). */
void Raster_FillRectRop(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, int op,
                        uint32_t x, uint32_t y, uint32_t width, uint32_t height);

/* A plain fill with the low bytesPerPixel bytes of value. */
void Raster_FillRect(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, uint32_t x,
                     uint32_t y, uint32_t width, uint32_t height);

/* Operation 3 fills plainly; the others combine. */
void Raster_Fill(uint8_t *dst, uint32_t stride, uint32_t bytesPerPixel, uint32_t value, int op, uint32_t x,
                 uint32_t y, uint32_t width, uint32_t height);

/* Copies combining source into destination by the raster operation. */
void Raster_CopyRectRop(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
                        uint32_t bytesPerPixel, uint32_t srcX, uint32_t srcY, int op, uint32_t dstX,
                        uint32_t dstY, uint32_t width, uint32_t height);

/* Raster_CopyRect with the bytes per pixel of a depth. */
void Raster_CopyRectDepth(void *dst, uint32_t dstStride, const void *src, uint32_t srcStride, int depth,
                          uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                          uint32_t height);

/* Copies swapping the first and third byte of 3- and 4-byte pixels; other sizes do nothing. */
void Raster_SwapRedBlue(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
                        uint32_t bytesPerPixel, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                        uint32_t width, uint32_t height);

/* 32-bit pixels to depth 3, 6, 8, 15, 16, 24 or 32 (each channel keeps its high bits). */
void Raster_Convert32ToDepth(uint8_t *dst, uint32_t dstStride, int depth, const uint32_t *src,
                             uint32_t srcStride, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                             uint32_t width, uint32_t height);

/* 15- or 16-bit pixels to an 8-bit mask format (depth 3, 6 or 8). */
void Raster_Convert16To8(uint8_t *dst, uint32_t dstStride, int dstDepth, const uint8_t *src,
                         uint32_t srcStride, int srcDepth, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                         uint32_t dstY, uint32_t width, uint32_t height);

/* Any supported pair of depths (see Raster_IsConversionSupported). */
void Raster_ConvertPixels(uint8_t *dst, uint32_t dstStride, int dstDepth, const uint8_t *src,
                          uint32_t srcStride, int srcDepth, bool pseudoColor, const uint32_t *palette,
                          uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                          uint32_t height);

bool Raster_DepthMatchesBpp(int depth, int bitsPerPixel, bool pseudoColor);
bool Raster_IsValidDepth(int depth, bool pseudoColor);
bool Raster_IsConversionSupported(int dstDepth, int srcDepth, bool pseudoColor);

#endif
