/*
 * Copies between a flat buffer and a three-element vector in both directions, comparing the
 * returned byte count and the resulting contents.
 */
#include "misc/iovector.h"

#include <string>

#include <gtest/gtest.h>

#include "support/panicCapture.h"

namespace {

TEST(IOVector, GatherAndScatterStopAtTheSizeOrTheLastElement)
{
   struct Case {
      size_t size;
      size_t moved;
      std::string flat;      // the buffer after gathering
      std::string elements;  // the elements after scattering "0123456789" with that size
   } cases[] = {
      {0, 0, "", "......."},
      {4, 4, "abcd", "0123..."},
      {7, 7, "abcdefg", "0123456"},
      {9, 7, "abcdefg", "0123456"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      // The empty middle element must be passed over: size 4 takes 3 bytes from a, none from b and
      // 1 from d, while size 9 ends at 7.
      char a[] = "abc", b[] = "", d[] = "defg";
      struct iovec source[] = {{a, 3}, {b, 0}, {d, 4}};
      // Zero filling terminates the gathered text at whatever length was copied.
      char flat[16] = {};
      EXPECT_EQ(IOV_GatherToBuffer(source, 3, flat, c.size), c.moved);
      EXPECT_EQ(std::string(flat), c.flat);

      char x[] = "...", y[] = "", z[] = "....";
      struct iovec target[] = {{x, 3}, {y, 0}, {z, 4}};
      EXPECT_EQ(IOV_ScatterFromBuffer("0123456789", c.size, target, 3), c.moved);
      EXPECT_EQ(std::string(x) + y + z, c.elements);
   }
   // Searching backwards from position 0 can match only at the start, so 0 means the panic text
   // begins with this prefix.
   EXPECT_EQ(PanicCapture_TextOf([] { IOV_ScatterFromBuffer(nullptr, 1, nullptr, 0); }).rfind("VERIFY lib/misc/iovector:", 0),
             0u);
}

}  // namespace
