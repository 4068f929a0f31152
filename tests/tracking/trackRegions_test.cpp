/*
 * Checks the geometry behind tracking on plain values, with no window involved: splitting a key
 * mask into rectangles, placing an area on the screen, limiting the number of regions, and packing
 * and comparing them. Mask pictures go through RegionsOf, which computes the regions in two ways
 * and expects the same answer. Mask regions have an inclusive right and an exclusive bottom,
 * whereas the size and placement functions take the width as right minus left.
 */
#include "html5mmr/tracking/trackRegions.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/rtRectTesting.h"

namespace {

/* A mask from rows of '#' (key) and '.' (other). */
std::vector<uint8_t>
Mask(const std::vector<std::string> &rows)
{
   std::vector<uint8_t> mask;
   for (const std::string &row : rows) {
      for (char c : row) {
         mask.push_back(c == '#' ? 1 : 0);
      }
   }
   return mask;
}

// Compares FindMaskRegions on the whole mask with MaskBands fed row by row, order of the
// rectangles included. There must be at least one row, and the rows must all be as long as the
// first, which sets the width.
std::vector<RtRect>
RegionsOf(const std::vector<std::string> &rows, size_t maxRegions = 100000)
{
   std::vector<uint8_t> mask = Mask(rows);
   std::vector<RtRect> out;
   FindMaskRegions(mask.data(), (uint32_t)rows[0].size(), (uint32_t)rows.size(), maxRegions, &out);

   // Fed a row at a time, with rows equal to the one above announced as
   // repeats (as the tracker does from the pixels), the bands are the same.
   std::vector<RtRect> fed;
   MaskBands bands((uint32_t)rows[0].size(), maxRegions, &fed);
   for (size_t y = 0; y < rows.size(); y++) {
      const uint8_t *row = mask.data() + y * rows[0].size();
      // The first row has no row above it and so goes to AddRow. A false result from either call
      // ends the feeding, as when the budget is used up.
      if (!(y > 0 && rows[y] == rows[y - 1] ? bands.RepeatRow() : bands.AddRow(row))) {
         break;
      }
   }
   // Rectangles that reach the last row are still open until this call. It also runs after an
   // early stop, where it must add nothing beyond the budget.
   bands.Finish();
   EXPECT_EQ(fed, out);
   return out;
}

TEST(FindMaskRegions, BandTable)
{
   struct Case {
      const char *name;
      std::vector<std::string> rows;
      std::vector<RtRect> expected;
   };
   // In the gap case, rows 0 and 1 hold two runs that open at top 0. Row 2 has one wide run
   // instead, so both close with bottom 2 and {0, 2, 2, 4} covers the rest. In the case after the
   // staircase, the left column is key in all three rows but is still cut into three rectangles,
   // because the other run changes.
   const Case cases[] = {
      {"one corner pixel", {"#..", "...", "..."}, {{0, 0, 0, 1}}},
      {"nothing", {"...", "..."}, {}},
      {"two columns then the gap closes",
       {"#.#", "#.#", "###", "###"},
       {{0, 0, 0, 2}, {2, 0, 2, 2}, {0, 2, 2, 4}}},
      {"staircase", {"#...", "##..", "###."}, {{0, 0, 0, 1}, {0, 1, 1, 2}, {0, 2, 2, 3}}},
      {"a change in one run closes every open rectangle",
       {"#.#", "#..", "#.#"},
       {{0, 0, 0, 1}, {2, 0, 2, 1}, {0, 1, 0, 2}, {0, 2, 0, 3}, {2, 2, 2, 3}}},
      {"last row", {"...", ".##"}, {{1, 1, 2, 2}}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(RegionsOf(c.rows), c.expected) << c.name;
   }

   std::vector<std::string> full(50, std::string(100, '#'));
   EXPECT_EQ(RegionsOf(full), std::vector<RtRect>({{0, 0, 99, 50}}));
}

TEST(FindMaskRegions, StopsAtTheBudget)
{
   std::vector<std::string> checker;
   for (int y = 0; y < 40; y++) {
      std::string row;
      for (int x = 0; x < 40; x++) {
         row += ((x + y) % 2 == 0) ? '#' : '.';
      }
      checker.push_back(row);
   }
   // Each row has 20 key pixels and no row equals the one above, so 40 rows give 800 single-pixel
   // rectangles.
   EXPECT_EQ(RegionsOf(checker).size(), 800u);
   std::vector<RtRect> cut = RegionsOf(checker, 321);
   // 16 rows use 320 of the budget, so 321 ends inside a row: the cut is exact and not rounded to
   // whole bands.
   ASSERT_EQ(cut.size(), 321u);
   EXPECT_EQ(cut[0], (RtRect{0, 0, 0, 1}));
}

TEST(RtRectSize, WidthsFollowTheSizeRule)
{
   EXPECT_EQ(RtRect_Width({10, 0, 30, 0}), 20);
   EXPECT_EQ(RtRect_Width({30, 0, 10, 0}), 0);
   // The true difference is 2^32 - 1, so the width saturates; a reversed rectangle, as above,
   // gives 0.
   EXPECT_EQ(RtRect_Width({INT32_MIN, 0, INT32_MAX, 0}), INT32_MAX);
   EXPECT_EQ(RtRect_Height({0, -5, 0, 5}), 10);
}

TEST(ComputeTrackRectScreen, BottomAlignsTheAreaInTheWindowOrItsOpaqueRectangle)
{
   RtRect window{100, 80, 500, 380};
   RtRect area{10, 999, 110, 1049};  // only the height of the vertical values counts
   RtRect out;
   ASSERT_TRUE(ComputeTrackRectScreen(window, nullptr, area, &out));
   // Left is 100 + 10, bottom is the window's 380, and top is 380 less the height of 50.
   EXPECT_EQ(out, (RtRect{110, 330, 210, 380}));

   RtRect opaque{0, 20, 400, 300};
   ASSERT_TRUE(ComputeTrackRectScreen(window, &opaque, area, &out));
   EXPECT_EQ(out, (RtRect{110, 330, 210, 380}));
   RtRect inset{5, 20, 300, 220};
   ASSERT_TRUE(ComputeTrackRectScreen(window, &inset, area, &out));
   // The opaque rectangle is relative to the window: left is 100 + 5 + 10, and bottom is 80 + 220.
   EXPECT_EQ(out, (RtRect{115, 250, 215, 300}));

   // An area without width, or without height as in the next line, is refused.
   EXPECT_FALSE(ComputeTrackRectScreen(window, nullptr, {10, 10, 10, 20}, &out));
   EXPECT_FALSE(ComputeTrackRectScreen(window, nullptr, {10, 20, 20, 20}, &out));
}

TEST(ComputeTrackRectScreen, HugeRectanglesClampInsteadOfOverflowing)
{
   RtRect window{100, 80, 500, 380};
   RtRect out;
   ASSERT_TRUE(ComputeTrackRectScreen(window, nullptr, {0, 0, INT32_MAX, INT32_MAX}, &out));
   EXPECT_EQ(out.left, 100);
   EXPECT_EQ(out.right, INT32_MAX);
   EXPECT_EQ(out.bottom, 380);
   EXPECT_EQ(out.top, 380 - INT32_MAX);
   ASSERT_TRUE(ComputeTrackRectScreen(window, nullptr, {INT32_MAX - 1, 0, INT32_MAX, 10}, &out));
   // Both edges clamp to the same value, so a true result can carry a rectangle of zero width.
   EXPECT_EQ(out.left, INT32_MAX);
   EXPECT_EQ(out.right, INT32_MAX);
   // Such a rectangle's limit stays the cap, not a wrapped negative number.
   EXPECT_EQ(OverlayRegionLimit({0, INT32_MIN, 0, INT32_MAX}), kMaxOverlayRegions);
}

TEST(OverlayRegionLimit, ThirtyTwoPerRowUpTo4320)
{
   EXPECT_EQ(OverlayRegionLimit({0, 0, 100, 10}), 320);
   EXPECT_EQ(OverlayRegionLimit({0, 0, 100, 1080}), 4320);
   EXPECT_EQ(OverlayRegionLimit({0, 0, 0, 0}), 0);
   // A reversed rectangle gives a negative limit, so a caller must expect values below 0. The
   // width plays no part.
   EXPECT_EQ(OverlayRegionLimit({0, 10, 0, 0}), -320);
}

TEST(BuildRegionBlock, LittleEndianHeaderThenRectangles)
{
   std::vector<uint8_t> empty = BuildRegionBlock({});
   EXPECT_EQ(empty, std::vector<uint8_t>({32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

   std::vector<uint8_t> three = BuildRegionBlock({{1, 2, 3, 4}, {0x01020304, 0, 0, -1}, {7, 8, 9, 10}});
   // 32 header bytes and three rectangles of 16. The header holds the count at offset 8 and the
   // rectangles' byte length, 48, at offset 12.
   ASSERT_EQ(three.size(), 80u);
   const uint8_t header[16] = {32, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 48, 0, 0, 0};
   EXPECT_EQ(std::vector<uint8_t>(three.begin(), three.begin() + 16), std::vector<uint8_t>(header, header + 16));
   EXPECT_EQ(std::vector<uint8_t>(three.begin() + 16, three.begin() + 32), std::vector<uint8_t>(16, 0));
   const uint8_t first[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
   EXPECT_EQ(std::vector<uint8_t>(three.begin() + 32, three.begin() + 48), std::vector<uint8_t>(first, first + 16));
   // 0x01020304 shows the byte order, and -1 is stored as four FF bytes.
   const uint8_t second[16] = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
   EXPECT_EQ(std::vector<uint8_t>(three.begin() + 48, three.begin() + 64),
             std::vector<uint8_t>(second, second + 16));
}

TEST(SameRegionSet, OrderDoesNotMatterButMembersAndCountDo)
{
   std::vector<RtRect> a = {{0, 0, 1, 1}, {2, 2, 3, 3}};
   EXPECT_TRUE(SameRegionSet(a, {{2, 2, 3, 3}, {0, 0, 1, 1}}));
   // The second rectangle differs only in its bottom, which is enough to make the sets unequal.
   EXPECT_FALSE(SameRegionSet(a, {{2, 2, 3, 3}, {0, 0, 1, 2}}));
   EXPECT_FALSE(SameRegionSet(a, {{2, 2, 3, 3}}));
   EXPECT_TRUE(SameRegionSet({}, {}));
}

}  // namespace
