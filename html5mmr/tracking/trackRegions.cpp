/*
 * Turns the pixels of a captured area into a bounded list of rectangles. BuildKeyMask marks
 * matching pixels with 1, MaskBands merges equal neighbouring rows of the mask into bands, and
 * BuildRegionBlock lays the result out as bytes. OverlayRegionLimit supplies the bound and
 * SameRegionSet compares two results. Only MaskBands keeps state: its rows must come top to bottom
 * and Finish must follow, since open bands are not yet in the output.
 */
#include "html5mmr/tracking/trackRegions.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>

int32_t
ClampToInt32(int64_t value)
{
   return (int32_t)std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, value));
}

static int32_t
SizeOf(int32_t low, int32_t high)
{
   int64_t size = (int64_t)high - low;
   if (size <= 0) {
      return 0;
   }
   return size > INT32_MAX ? INT32_MAX : (int32_t)size;
}

int32_t
RtRect_Width(const RtRect &rect)
{
   return SizeOf(rect.left, rect.right);
}

int32_t
RtRect_Height(const RtRect &rect)
{
   return SizeOf(rect.top, rect.bottom);
}

bool
RtRect_Equal(const RtRect &a, const RtRect &b)
{
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool
ComputeTrackRectScreen(const RtRect &windowRect, const RtRect *opaque, const RtRect &area, RtRect *out)
{
   if (area.left >= area.right || area.top >= area.bottom) {
      return false;
   }
   int64_t width = RtRect_Width(area);
   int64_t height = RtRect_Height(area);
   int64_t left;
   int64_t bottom;
   if (opaque != nullptr) {
      // With the window at (100, 50), an opaque rectangle {10, 20, 990, 780} and the area {30, 40,
      // 330, 240}, left is 100 + 10 + 30 = 140 and bottom is 50 + 20 + 760 = 830, which gives
      // {140, 630, 440, 830}.
      left = (int64_t)windowRect.left + opaque->left + area.left;
      bottom = (int64_t)windowRect.top + opaque->top + RtRect_Height(*opaque);
   } else {
      left = (int64_t)windowRect.left + area.left;
      bottom = (int64_t)windowRect.top + RtRect_Height(windowRect);
   }
   out->left = ClampToInt32(left);
   out->bottom = ClampToInt32(bottom);
   out->top = ClampToInt32((int64_t)out->bottom - height);
   out->right = ClampToInt32((int64_t)out->left + width);
   return true;
}

MaskBands::MaskBands(uint32_t width, size_t maxRegions, std::vector<RtRect> *out)
   : width_(width), budget_(maxRegions), out_(out), previousRow_(width)
{
}

void
MaskBands::CloseAll()
{
   for (const RtRect &rect : open_) {
      // Rectangles beyond the budget are dropped, so Finish adds nothing after AddRow has answered
      // false.
      if (budget_ == 0) {
         break;
      }
      out_->push_back(rect);
      budget_--;
   }
   open_.clear();
}

bool
MaskBands::AddRow(const uint8_t *row)
{
   if (budget_ == 0) {
      return false;
   }
   // A row equal to the one above has the same runs; most rows of a video area are.
   if (width_ == 0 || (y_ > 0 && memcmp(row, previousRow_.data(), width_) == 0)) {
      return RepeatRow();
   }
   int32_t y = y_++;
   memcpy(previousRow_.data(), row, width_);
   current_.clear();
   for (uint32_t x = 0; x < width_;) {
      // The row 0 1 1 0 1 gives the runs 1..2 and 4..4. A run starts at a byte of exactly 1 and
      // ends at a 0, so the mask must hold no other values.
      const uint8_t *hit = (const uint8_t *)memchr(row + x, 1, width_ - x);
      if (hit == nullptr) {
         break;
      }
      uint32_t first = (uint32_t)(hit - row);
      const uint8_t *gap = (const uint8_t *)memchr(hit, 0, width_ - first);
      uint32_t end = gap == nullptr ? width_ : (uint32_t)(gap - row);
      current_.push_back({first, end - 1});
      x = end;
   }
   // For a mask of 0 and 1 bytes this holds only when the first row has no 1: a later row with the
   // same runs has the same bytes and was handled above.
   if (current_ == previous_) {
      ExtendOpen();
      return true;
   }
   CloseAll();
   for (const Run &run : current_) {
      open_.push_back({(int32_t)run.first, y, (int32_t)run.last, y + 1});
   }
   previous_.swap(current_);
   return budget_ > 0;
}

bool
MaskBands::RepeatRow()
{
   if (budget_ == 0) {
      return false;
   }
   // The row is counted here too, or the next band would start too high.
   y_++;
   ExtendOpen();
   return true;
}

void
MaskBands::ExtendOpen()
{
   for (RtRect &rect : open_) {
      rect.bottom++;
   }
}

void
MaskBands::Finish()
{
   CloseAll();
}

void
FindMaskRegions(const uint8_t *mask, uint32_t width, uint32_t height, size_t maxRegions, std::vector<RtRect> *out)
{
   MaskBands bands(width, maxRegions, out);
   for (uint32_t y = 0; y < height && bands.AddRow(mask + (size_t)y * width); y++) {
   }
   bands.Finish();
}

// The tick's hottest loop: built to be vectorised whatever the build's optimisation level. Clang has no
// optimisation attribute of a function, and vectorises such a loop from -O2 on.
#if defined(__clang__)
#define QV_VECTORISED_LOOP
#else
#define QV_VECTORISED_LOOP __attribute__((optimize("O3")))
#endif

QV_VECTORISED_LOOP void
BuildKeyMask(const uint32_t *pixels, size_t count, uint32_t key, uint8_t *mask)
{
   for (size_t i = 0; i < count; i++) {
      // The xor is 0 where the bits agree and the top byte is masked off, so 0xFF00FF00 matches
      // the key 0x0000FF00.
      mask[i] = (uint8_t)(((pixels[i] ^ key) & 0xFFFFFFu) == 0);
   }
}

int64_t
OverlayRegionLimit(const RtRect &screenRect)
{
   int64_t limit = ((int64_t)screenRect.bottom - screenRect.top) * kOverlayRegionsPerRow;
   return std::min(limit, kMaxOverlayRegions);
}

static void
PutLe32(uint8_t *p, uint32_t value)
{
   p[0] = (uint8_t)value;
   p[1] = (uint8_t)(value >> 8);
   p[2] = (uint8_t)(value >> 16);
   p[3] = (uint8_t)(value >> 24);
}

std::vector<uint8_t>
BuildRegionBlock(const std::vector<RtRect> &regions)
{
   std::vector<uint8_t> block((regions.size() + 2) * 16, 0);
   // One region makes 48 bytes: the words 32, 0, 1 and 16, sixteen zero bytes, then the rectangle
   // at offset 32.
   PutLe32(&block[0], 32);
   PutLe32(&block[4], 0);
   PutLe32(&block[8], (uint32_t)regions.size());
   PutLe32(&block[12], (uint32_t)(regions.size() * 16));
   uint8_t *p = &block[32];
   for (const RtRect &rect : regions) {
      PutLe32(p, (uint32_t)rect.left);
      PutLe32(p + 4, (uint32_t)rect.top);
      PutLe32(p + 8, (uint32_t)rect.right);
      PutLe32(p + 12, (uint32_t)rect.bottom);
      p += 16;
   }
   return block;
}

bool
SameRegionSet(const std::vector<RtRect> &previous, const std::vector<RtRect> &next)
{
   if (previous.size() != next.size()) {
      return false;
   }
   auto less = [](const RtRect &a, const RtRect &b) {
      return std::tie(a.left, a.top, a.right, a.bottom) < std::tie(b.left, b.top, b.right, b.bottom);
   };
   // Sorting a copy lets the order differ and leaves previous untouched. The search runs one way
   // only, which with equal counts is enough as long as next holds no duplicates.
   std::vector<RtRect> sorted(previous);
   std::sort(sorted.begin(), sorted.end(), less);
   for (const RtRect &rect : next) {
      auto it = std::lower_bound(sorted.begin(), sorted.end(), rect, less);
      if (it == sorted.end() || !RtRect_Equal(*it, rect)) {
         return false;
      }
   }
   return true;
}
