/*
 * The texts of the kernel's port range and reserved ports as the loopback
 * pair reads them: what counts, and what is refused (and so replaced by the
 * default range or no reserved ports).
 */
#include "asyncsocket/loopbackPorts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds literal texts to the two parsers and compares the verdict and the parsed ports row by row.
// The parsers get their input as strings, so no row depends on the machine's own port settings.
TEST(LoopbackPorts, RangeTexts)
{
   struct Row {
      const char *text;
      bool ok;
      unsigned int low;
      unsigned int high;
   };
   const Row rows[] = {
      {"32768\t60999\n", true, 32768, 60999},
      {"40000 40000\n", true, 40000, 40000},
      {"  1 65535", true, 1, 65535},
      {"", false, 0, 0},
      {"40001 40000\n", false, 0, 0},
      {"0 100\n", false, 0, 0},
      {"1024 65536\n", false, 0, 0},
      {"1024\n", false, 0, 0},
      {"1024 2048 4096\n", false, 0, 0},
      {"-5 100\n", false, 0, 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.text);
      // Neither 0 nor 7 is a bound in an accepted row, so a bound the parser left unset would
      // show. After a refusal the outputs are not looked at.
      unsigned int low = 7;
      unsigned int high = 7;
      EXPECT_EQ(row.ok, LoopbackPorts_ParseRange(row.text, &low, &high));
      if (row.ok) {
         EXPECT_EQ(row.low, low);
         EXPECT_EQ(row.high, high);
      }
   }
}

TEST(LoopbackPorts, ReservedTexts)
{
   struct Row {
      const char *text;
      bool ok;
      std::vector<unsigned int> marked;
   };
   const Row rows[] = {
      {"\n", true, {}},
      {"", true, {}},
      {"8080\n", true, {8080}},
      {"8080,9000-9002\n", true, {8080, 9000, 9001, 9002}},
      {"65535", true, {65535}},
      {"9002-9000\n", false, {}},
      {"8080,\n", false, {}},
      {"8080;9000\n", false, {}},
      {"65536\n", false, {}},
      {"9000-\n", false, {}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.text);
      std::vector<bool> reserved;
      // A wrong verdict ends the test here, because the set is only read after a parse that
      // succeeded.
      ASSERT_EQ(row.ok, LoopbackPorts_ParseReserved(row.text, &reserved));
      if (!row.ok) {
         continue;
      }
      // One flag for each port from 0 to 65535, so the port is the index: "8080,9000-9002" sets
      // exactly the flags 8080, 9000, 9001 and 9002.
      ASSERT_EQ(65536u, reserved.size());
      std::vector<unsigned int> marked;
      for (unsigned int port = 0; port < reserved.size(); port++) {
         if (reserved[port]) {
            marked.push_back(port);
         }
      }
      EXPECT_EQ(row.marked, marked);
   }
}

}  // namespace
