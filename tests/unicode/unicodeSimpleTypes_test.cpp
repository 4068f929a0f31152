/*
 * Pins the table of character encodings and the lookups built on it: the shape of the rows, the
 * order in which a name is matched, the cache of names, and how the environment decides the
 * current encoding. UnicodeIANALookup returns a row index, which is not the encoding value, so
 * tests go through Unicode_RegistryRows to get from one to the other. Looked-up names stay cached
 * between calls, so tests that depend on the first spelling free the cache or use a child process.
 * Children also contain changes to the environment and calls that end the process.
 */
#include "unicode/unicodeSimpleTypes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "misc/codeset.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"

namespace {

const char *PreferredName(const UnicodeEncodingRow &row) { return row.names[row.preferredIndex]; }

TEST(UnicodeRegistry, HasTheStatedShape)
{
   size_t count = 0;
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(&count);
   ASSERT_EQ(count, 325u);
   int noMib = 0, noCodePage = 0, supported = 0;
   std::set<UnicodeEncoding> values;
   std::vector<int> rowsOfValue(UNICODE_ENCODING_COUNT);
   for (size_t i = 0; i < count; i++) {
      const UnicodeEncodingRow &row = rows[i];
      noMib += row.mibEnum == -1;
      noCodePage += row.codePage == -1;
      supported += row.supported;
      // Must stop the test on failure, because the value is used as an index into rowsOfValue just
      // below.
      ASSERT_TRUE(Unicode_EncodingInRange(row.encoding)) << i;
      values.insert(row.encoding);
      rowsOfValue[row.encoding]++;
      size_t names = 0;
      // Each name list ends with a null pointer, and the preferred index has to fall before it.
      while (row.names[names] != nullptr) {
         names++;
      }
      EXPECT_GE(names, 1u) << i;
      EXPECT_LE(names, 21u) << i;
      EXPECT_LT((size_t)row.preferredIndex, names) << i;
   }
   EXPECT_EQ(noMib, 67);
   EXPECT_EQ(noCodePage, 172);
   EXPECT_EQ(supported, 77);
   // One less than the number of rows, because value 13 has two rows; the loop below checks that
   // no other value is doubled or missing.
   EXPECT_EQ(values.size(), 324u);
   for (int v = 0; v < UNICODE_ENCODING_COUNT; v++) {
      EXPECT_EQ(rowsOfValue[v], v == 13 ? 2 : 1) << v;
   }
}

TEST(UnicodeRegistry, FixedValuesKeepTheirNames)
{
   struct Case {
      UnicodeEncoding value;
      const char *name;
   } cases[] = {
      {0, "UTF-8"}, {1, "UTF-16LE"}, {2, "UTF-16BE"}, {3, "UTF-16"}, {4, "UTF-32LE"}, {5, "UTF-32BE"},
      {6, "UTF-32"}, {7, "ASCII"}, {8, "ISO-8859-1"}, {13, "ISO-8859-6"}, {21, "GB18030"}, {29, "ISO-2022-JP"},
      {35, "windows-1252"}, {56, "ISO_646.irv:1983"}, {62, "KS_C_5601-1987"}, {103, "ISO-8859-6-E"},
      {188, "IBM437"}, {293, "csISO2022JP"}, {314, "Windows-57011"}, {316, "ibm-943_P130-1999"},
      {323, "ibm-874"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(Unicode_EncodingEnumToName(c.value), c.name);
      int32_t row = UnicodeIANALookup(c.name);
      ASSERT_GE(row, 0) << c.name;
      // Compares the encoding and not the row index, since two rows can carry the same value.
      EXPECT_EQ(Unicode_RegistryRows(nullptr)[row].encoding, c.value) << c.name;
   }
}

TEST(UnicodeRegistry, LookupOrderCodePageExactLoose)
{
   // Shows the three steps by names that only one of them explains: "windows-28591" is reached by
   // its code page although its row is called ISO-8859-1, "latin1" is an alias, and "utf8" matches
   // only once punctuation and case are ignored.
   struct Case {
      const char *name;
      UnicodeEncoding value;
   } cases[] = {
      {"utf8", 0}, {"UTF8", 0}, {"Utf_8", 0},                 // loose
      {"windows-1252", 35}, {"Windows-1252", 35},             // code page
      {"windows-28591", 8}, {"windows-20127", 7},             // code page of a differently named row
      {"US-ASCII", 7}, {"latin1", 8}, {"ASMO-708", 13},       // exact aliases
      {"iso_8859-15", 20}, {"ISO885915", 20},                 // loose
      {"GB18030", STRING_ENCODING_UNKNOWN},                   // found but unsupported
      {"no-such-encoding", STRING_ENCODING_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_EncodingFromName(c.name), c.value) << c.name;
   }
   // The row lookup does not look at support: GB18030 has a row here, while
   // Unicode_EncodingFromName above reports it as unknown.
   EXPECT_GE(UnicodeIANALookup("GB18030"), 0);
   EXPECT_EQ(UnicodeIANALookup("no-such-encoding"), -1);
   // "windows-" with nothing after it is code page 0, which no row has: on to the names.
   EXPECT_EQ(UnicodeIANALookup("windows-"), -1);
   EXPECT_EQ(UnicodeIANALookup("windows-12x"), -1);
}

TEST(UnicodeRegistry, EveryCodePageIsReachable)
{
   size_t count;
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(&count);
   for (size_t i = 0; i < count; i++) {
      if (rows[i].codePage < 0) {
         continue;
      }
      std::string name = "windows-" + std::to_string(rows[i].codePage);
      int32_t found = UnicodeIANALookup(name.c_str());
      ASSERT_GE(found, 0) << name;
      EXPECT_EQ(rows[found].codePage, rows[i].codePage) << name;
      // Rows may share a code page, and the first one wins, so the row found can come before this
      // one but not after it.
      EXPECT_LE((size_t)found, i) << name;
   }
}

TEST(UnicodeRegistry, EveryPreferredNameFindsItsFirstRow)
{
   size_t count;
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(&count);
   for (size_t i = 0; i < count; i++) {
      // A fresh cache each time: it is caseless, and "iso-8859-8-i" and "ISO-8859-8-I" are two rows.
      UnicodeFreeNameCache();
      const char *name = PreferredName(rows[i]);
      int32_t found = UnicodeIANALookup(name);
      ASSERT_GE(found, 0) << name;
      if (rows[i].codePage >= 0 && strncasecmp(name, "windows-", 8) == 0) {
         // The code page comes first: "Windows-10000" is also the code page of "macintosh".
         EXPECT_EQ(rows[found].codePage, rows[i].codePage) << name;
      } else {
         // This comparison is case-sensitive, so landing on the row whose name differs only in
         // case would fail.
         EXPECT_STREQ(PreferredName(rows[found]), name);
      }
   }
}

TEST(UnicodeRegistry, CacheKeepsTheCallersSpellingCaselessly)
{
   // "ISO-8859-8-I" and "iso-8859-8-i" are different rows by exact name; the
   // cache is caseless, so whichever spelling comes first answers for both.
   ASSERT_EQ(RunInChild([] {
                // The child reports through its exit status, as a failed expectation inside it
                // would not reach the parent.
                int32_t upper = UnicodeIANALookup("ISO-8859-8-I");
                int32_t lower = UnicodeIANALookup("iso-8859-8-i");
                exit(upper == lower ? 0 : 1);
             }).exitStatus,
             0);
   ASSERT_EQ(RunInChild([] {
                int32_t lower = UnicodeIANALookup("iso-8859-8-i");
                // Without this the second spelling would be answered from the cache and both rows
                // would be the same.
                UnicodeFreeNameCache();
                int32_t upper = UnicodeIANALookup("ISO-8859-8-I");
                exit(upper != lower ? 0 : 1);
             }).exitStatus,
             0);
}

TEST(UnicodeRegistry, EnumToNameOfAValueWithoutARowEndsTheProcess)
{
   // Covers the unknown marker, the first value past the last row, and a negative value.
   for (UnicodeEncoding value : {STRING_ENCODING_UNKNOWN, (UnicodeEncoding)324, (UnicodeEncoding)-7}) {
      ChildResult r = RunInChild([value] {
         // Installed in the child only. If the call returned instead of panicking, the exit status
         // would not be kPanicCaptureStatus.
         PanicCapture_Install();
         Unicode_EncodingEnumToName(value);
      });
      EXPECT_EQ(r.exitStatus, kPanicCaptureStatus);
      EXPECT_NE(r.err.find("NOT_REACHED lib/unicode/unicodeSimpleTypes:"), std::string::npos) << r.err;
   }
}

TEST(UnicodeRegistry, CurrentEncodingFollowsTheCurrentCodeSet)
{
   struct Case {
      const char *filenameEncoding;
      UnicodeEncoding expected;
      const char *defaultName;
   } cases[] = {
      {nullptr, STRING_ENCODING_UTF8, "UTF-8"},
      {"ISO-8859-15,UTF-8", 20, "ISO-8859-15"},
      // Unsupported: the default still names the code set itself instead of ending the process.
      {"KOI8-R", STRING_ENCODING_UNKNOWN, "KOI8-R"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&c] {
         // The child inherits the parent's environment, so each variable is set or cleared before
         // the first query. From a list such as "ISO-8859-15,UTF-8" the first entry is the one
         // that counts.
         unsetenv("G_BROKEN_FILENAMES");
         if (c.filenameEncoding != nullptr) {
            setenv("G_FILENAME_ENCODING", c.filenameEncoding, 1);
         } else {
            unsetenv("G_FILENAME_ENCODING");
         }
         bool ok = Unicode_CurrentEncoding() == c.expected && Unicode_DetectCurrentEncoding() == c.expected &&
                   Unicode_ResolveDefaultEncoding(STRING_ENCODING_DEFAULT) == c.expected &&
                   std::string(Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT)) == c.defaultName;
         exit(ok ? 0 : 1);
      });
      EXPECT_EQ(r.exitStatus, 0) << (c.filenameEncoding ? c.filenameEncoding : "(unset)");
   }
}

TEST(UnicodeRegistry, LookupsFromManyThreadsAgree)
{
   // Mixes loose, exact, code-page and unsuccessful lookups. The threads walk the names in the
   // same order, so they are likely to meet on names not yet cached, and later rounds repeat them.
   const char *names[] = {"utf8", "latin1", "windows-1252", "Shift_JIS", "ISO885915", "nope"};
   std::vector<std::thread> threads;
   std::atomic<int> mismatches{0};
   // Read once before the threads start, as the value they must all agree with.
   const UnicodeEncoding current = Unicode_DetectCurrentEncoding();
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 200; i++) {
            const char *name = names[i % 6];
            UnicodeEncoding expected[] = {0, 8, 35, 27, 20, STRING_ENCODING_UNKNOWN};
            if (Unicode_EncodingFromName(name) != expected[i % 6] ||
                Unicode_CurrentEncoding() != current) {
               mismatches++;
            }
         }
      });
   }
   // The threads use locals of this test by reference, so they must end before the count is read
   // and the locals go away.
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(mismatches.load(), 0);
}

TEST(UnicodeRegistry, InRangeIsUnsignedBelowTheCount)
{
   EXPECT_TRUE(Unicode_EncodingInRange(0));
   EXPECT_TRUE(Unicode_EncodingInRange(323));
   EXPECT_FALSE(Unicode_EncodingInRange(324));
   // Taken as unsigned, a negative value is larger than the count, so one upper bound rejects both
   // kinds.
   EXPECT_FALSE(Unicode_EncodingInRange(-1));
   EXPECT_FALSE(Unicode_EncodingInRange(-2));
   // A value that is not the default marker comes back unchanged.
   EXPECT_EQ(Unicode_ResolveDefaultEncoding(8), 8);
}

} // namespace
