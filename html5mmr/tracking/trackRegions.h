/*
 * The arithmetic of tracked areas, free of X and of the channel: rectangle
 * sizes, the screen rectangle of an area, the visible regions of a key mask,
 * the region limit of an update and the region block it carries.
 *
 * Everything is computed in 64 bits and clamped to the int32 range, so no
 * rectangle that the browser extension reports can overflow.
 */
#ifndef QV_HTML5MMR_TRACKING_TRACKREGIONS_H
#define QV_HTML5MMR_TRACKING_TRACKREGIONS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "html5mmr/tracking/trackTypes.h"

/* The most regions an update carries, whatever the area's height. */
const int64_t kMaxOverlayRegions = 4320;
/* Regions allowed per pixel row of the area. */
const int64_t kOverlayRegionsPerRow = 32;

int32_t ClampToInt32(int64_t value);

/* right - left when positive, else 0; 2147483647 when the difference does not fit. */
int32_t RtRect_Width(const RtRect &rect);
int32_t RtRect_Height(const RtRect &rect);
bool RtRect_Equal(const RtRect &a, const RtRect &b);

/*
 * The screen rectangle of an area rectangle of a window's page: its left is
 * the x offset inside the content, and only its height counts vertically,
 * since the content ends at the bottom of the window's opaque rectangle (or
 * of the window, when opaque is null). False when the area has no width or
 * no height.
 */
bool ComputeTrackRectScreen(const RtRect &windowRect, const RtRect *opaque, const RtRect &area, RtRect *out);

/*
 * The rectangles of the 1 bytes of a mask fed one row at a time, top to
 * bottom, band by band: a row whose runs equal the previous row's extends
 * the open rectangles, any other row closes them all (in the order they
 * opened) and opens one per run. Right is the last column (inclusive),
 * bottom the row after the last. The caller needs no more than the current
 * row, so a mask never has to be held whole.
 */
class MaskBands {
public:
   /* Rows of width bytes; appends to out, at most maxRegions rectangles in all. */
   MaskBands(uint32_t width, size_t maxRegions, std::vector<RtRect> *out);
   /* The next row. False once maxRegions were appended: later rows would change nothing. */
   bool AddRow(const uint8_t *row);
   /* The next row, known to equal the one before it. */
   bool RepeatRow();
   /* Appends the rectangles still open; once, after the last row. */
   void Finish();

private:
   struct Run {
      uint32_t first;
      uint32_t last;
      bool operator==(const Run &other) const { return first == other.first && last == other.last; }
   };
   void CloseAll();
   void ExtendOpen();

   uint32_t width_;
   size_t budget_;
   std::vector<RtRect> *out_;
   int32_t y_ = 0;
   std::vector<uint8_t> previousRow_;
   std::vector<Run> previous_;
   std::vector<Run> current_;
   std::vector<RtRect> open_;
};

/* MaskBands over a whole width x height mask. */
void FindMaskRegions(const uint8_t *mask, uint32_t width, uint32_t height, size_t maxRegions,
                     std::vector<RtRect> *out);

/* Sets mask[i] to 1 where the low 24 bits of pixels[i] equal key, else 0. */
void BuildKeyMask(const uint32_t *pixels, size_t count, uint32_t key, uint8_t *mask);

/* Rows x 32, at most 4320; negative for a negative height. */
int64_t OverlayRegionLimit(const RtRect &screenRect);

/*
 * The region block of an update: little-endian header 32, 0, n, n x 16, 16
 * zero bytes, then left, top, right, bottom per region; (n + 2) x 16 bytes.
 */
std::vector<uint8_t> BuildRegionBlock(const std::vector<RtRect> &regions);

/* Same count, and every rectangle of next is one of previous. */
bool SameRegionSet(const std::vector<RtRect> &previous, const std::vector<RtRect> &next);

#endif
