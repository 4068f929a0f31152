// The uid line of the session files: plain decimal digits, read as a number,
// and at most the largest uid that is not the kernel's "unchanged".
#include "screenTap/sessionFiles.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionFileUid, DigitsAreReadAsTheirNumberWithinTheUidRange)
{
   struct Case {
      const char *text;
      SessionUidResult result;
      uid_t uid;
   } cases[] = {
      {"0", SESSION_UID_OK, 0},
      {"1000", SESSION_UID_OK, 1000},
      {"00000000007", SESSION_UID_OK, 7},   // eleven digits, but the number is 7
      {"0000", SESSION_UID_OK, 0},
      {"0004294967294", SESSION_UID_OK, 4294967294u},
      {"4294967294", SESSION_UID_OK, 4294967294u},
      {"4294967295", SESSION_UID_OUT_OF_RANGE, 0},
      {"04294967295", SESSION_UID_OUT_OF_RANGE, 0},
      {"9999999999", SESSION_UID_OUT_OF_RANGE, 0},
      {"42949672950", SESSION_UID_OUT_OF_RANGE, 0},
      {"000000000000000000000000000042949672950", SESSION_UID_OUT_OF_RANGE, 0},
      {"", SESSION_UID_INVALID, 0},
      {"-0", SESSION_UID_INVALID, 0},
      {"+7", SESSION_UID_INVALID, 0},
      {" 7", SESSION_UID_INVALID, 0},
      {"7 ", SESSION_UID_INVALID, 0},
      {"0x10", SESSION_UID_INVALID, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string("\"") + c.text + "\"");
      uid_t uid = 12345;
      EXPECT_EQ(SessionFile_ParseUid(c.text, &uid), c.result);
      EXPECT_EQ(uid, c.result == SESSION_UID_OK ? c.uid : 12345u) << "a refused line leaves the uid alone";
   }
}

}  // namespace
