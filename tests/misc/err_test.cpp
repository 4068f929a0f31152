/*
 * Checks the two-way mapping between errno values and their texts, which the module keeps in
 * tables shared by all threads. A text is turned back into its number by its address, so a pointer
 * stays meaningful until Err_FreeTables, which the fixture calls after each test. Several tests
 * set errno to an odd value first and compare it at the end, because these calls must leave it
 * alone.
 */
#include "misc/err.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

class ErrTest : public ::testing::Test {
protected:
   void TearDown() override { Err_FreeTables(); }
};

TEST_F(ErrTest, TextsAreStableAndFoundAgainByAddressOnly)
{
   errno = 4321;
   const char *text = Err_ErrnoToText(ENOENT);
   EXPECT_STREQ("No such file or directory", text);
   EXPECT_EQ(text, Err_ErrnoToText(ENOENT));
   EXPECT_EQ(ENOENT, Err_TextToErrno(text));

   // Equal characters at another address are not recognised, nor is a pointer into the middle of a
   // known text.
   std::string copy = text;
   EXPECT_EQ(-1, Err_TextToErrno(copy.c_str()));
   EXPECT_EQ(-1, Err_TextToErrno(nullptr));
   EXPECT_EQ(-1, Err_TextToErrno(text + 1));

   EXPECT_STREQ("Unknown error 99999", Err_ErrnoToText(99999));
   EXPECT_STREQ("Unknown error -5", Err_ErrnoToText(-5));
   EXPECT_EQ(-5, Err_TextToErrno(Err_ErrnoToText(-5)));
   EXPECT_EQ(4321, errno);

   errno = EACCES;
   EXPECT_EQ(Err_ErrnoToText(EACCES), Err_CurrentErrnoText());
   EXPECT_EQ(EACCES, errno);
}

TEST_F(ErrTest, StrerrorAnswersTheSystemTextInItsGnuForm)
{
   char buffer[64];
   errno = 77;
   EXPECT_STREQ("Permission denied", Err_Strerror(EACCES, buffer, sizeof buffer));
   // An unknown value is written into the buffer, cut to its size.
   char small[8];
   // Seven characters and the terminator fill the eight bytes.
   EXPECT_STREQ("Unknown", Err_Strerror(123456, small, sizeof small));
   EXPECT_EQ(77, errno);
}

TEST_F(ErrTest, FreedTablesAreBuiltAgainOnTheNextCall)
{
   const char *first = Err_ErrnoToText(EBADF);
   EXPECT_EQ(EBADF, Err_TextToErrno(first));
   errno = 9876;
   Err_FreeTables();
   Err_FreeTables();  // nothing left to free
   EXPECT_EQ(9876, errno);
   const char *again = Err_ErrnoToText(EBADF);
   EXPECT_STREQ("Bad file descriptor", again);
   EXPECT_EQ(EBADF, Err_TextToErrno(again));
}

/* Racing first uses of the same values converge on one record each. */
TEST_F(ErrTest, ConcurrentCallersShareOneTextPerValue)
{
   const int kThreads = 16;
   const int kValues = 40;
   std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kValues));
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         errno = t;
         for (int v = 0; v < kValues; v++) {
            // 7 and 40 have no common factor, so each thread meets all 40 values once, in an order
            // that starts at its own number.
            int value = (v * 7 + t) % kValues;
            // Each thread writes to its own row, so the vectors need no lock.
            seen[t][value] = Err_ErrnoToText(value);
            if (Err_TextToErrno(seen[t][value]) != value) {
               ADD_FAILURE() << "reverse lookup of " << value;
            }
         }
         if (errno != t) {
            ADD_FAILURE() << "errno changed";
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   std::set<const char *> distinct;
   for (int v = 0; v < kValues; v++) {
      for (int t = 0; t < kThreads; t++) {
         ASSERT_EQ(seen[0][v], seen[t][v]) << v;
      }
      EXPECT_STREQ(strerror(v), seen[0][v]);
      distinct.insert(seen[0][v]);
   }
   // Forty different addresses: no two values share a text.
   EXPECT_EQ(static_cast<size_t>(kValues), distinct.size());
}
