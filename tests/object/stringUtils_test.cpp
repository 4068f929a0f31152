/*
 * Runs the string helpers on small tables of inputs and compares the results with literal values,
 * or with the C library's own snprintf where text is cut to a buffer. Much of the weight lies on
 * the borders: null and empty arguments, text that just fits or just misses its buffer, numbers
 * beyond 32 or 64 bits. The configuration tests also depend on the process and the disk: they set
 * HOME and write scratch files before they ask for values.
 */
#include "object/stringUtils.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scopedEnv.h"
#include "support/scratchDir.h"

using namespace StringUtils;

TEST(StringUtilsSearch, FindsStartsAndEndsWithOrWithoutCase)
{
   const char *text = "a_all_b";
   EXPECT_EQ(FindNoCase(text, "ALL"), text + 2);
   EXPECT_EQ(FindNoCase(text, ""), text);
   EXPECT_EQ(FindNoCase(text, nullptr), text);
   EXPECT_EQ(FindNoCase(nullptr, "x"), nullptr);
   EXPECT_EQ(FindNoCase(text, "all_c"), nullptr);
   EXPECT_EQ(FindNoCase("<ALL_URLS>", "<all_urls>") != nullptr, true);

   // The last argument true asks for an exact comparison, false ignores case; EndsWith, IndexOf
   // and ReplaceFirst read it the same way.
   EXPECT_FALSE(StartsWith("abc", "AB", true));
   EXPECT_TRUE(StartsWith("abc", "AB", false));
   EXPECT_TRUE(StartsWith(std::string("abc"), std::string(""), true));
   EXPECT_FALSE(StartsWith(nullptr, "a", false));
   EXPECT_FALSE(StartsWith("a", nullptr, false));
   EXPECT_TRUE(EndsWith("file.LOG", ".log", false));
   EXPECT_FALSE(EndsWith("file.LOG", ".log", true));
   // The suffix is longer than the text, so the lengths have to be compared first; otherwise the
   // tail to compare would begin before the text.
   EXPECT_FALSE(EndsWith("og", ".log", false));
   EXPECT_FALSE(EndsWith(std::string("og"), std::string(".log"), false));
   EXPECT_FALSE(EndsWith(nullptr, "", false));

   std::vector<std::string> list = {"Alpha", "beta", "alpha"};
   EXPECT_EQ(IndexOf("alpha", list, true), 2);
   EXPECT_EQ(IndexOf("ALPHA", list, false), 0);
   EXPECT_EQ(IndexOf(std::string("gamma"), list, false), -1);
   EXPECT_EQ(IndexOf(nullptr, list, false), -1);
}

TEST(StringUtilsCompareVersions, ComparesMajorMinorPatchWithMissingPartsAsZero)
{
   // Parts are compared as numbers from left to right: 8.10 is above 8.9.5 because 10 > 9,
   // although as text it would sort first. A null version reads as 0.0.0, so it is below 0.1.
   struct Case {
      const char *a;
      const char *b;
      int expected;
   } cases[] = {
      {"8.10", "8.9.5", 1}, {"1.2", "1.2.0", 0}, {"1.2.3", "1.2.4", -1}, {"2", "10", -1},
      {"", "0.0.0", 0},     {nullptr, "0.1", -1}, {"3.0.0", nullptr, 1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
   }
}

TEST(StringUtilsBoundedCopy, AppendAndCopyStayInsideTheirBuffers)
{
   // Exact-size heap buffers, so that a write past the end shows under ASan.
   std::unique_ptr<char[]> dst(new char[8]);
   strcpy(dst.get(), "abc");
   // The size is that of the whole buffer: 3 characters are there, 4 of the new ones fit, and the
   // eighth byte takes the terminator.
   EXPECT_STREQ(StrAppend(dst.get(), "defghij", 8), "abcdefg");
   EXPECT_STREQ(StrAppend(dst.get(), "x", 8), "abcdefg");  // already full
   strcpy(dst.get(), "abcdefg");
   EXPECT_STREQ(StrAppend(dst.get(), "x", 4), "abcdefg");  // longer than size: no room, no change
   EXPECT_EQ(StrAppend(nullptr, "x", 4), nullptr);

   // Here the limit counts characters without the terminator, unlike in StrAppend, so a limit of 4
   // needs 5 bytes.
   std::unique_ptr<char[]> copy(new char[5]);
   EXPECT_EQ(StrCopyN(copy.get(), "abcdef", 4), 4);
   EXPECT_STREQ(copy.get(), "abcd");
   EXPECT_EQ(StrCopyN(copy.get(), "ab", 4), 2);
   EXPECT_STREQ(copy.get(), "ab");
   EXPECT_EQ(StrCopyN(copy.get(), nullptr, 4), 0);
   EXPECT_STREQ(copy.get(), "");
   // Gives the buffer visible content, so that the empty result below proves that a limit of 0
   // still writes the terminator.
   strcpy(copy.get(), "zz");
   EXPECT_EQ(StrCopyN(copy.get(), "abc", 0), 0);
   EXPECT_STREQ(copy.get(), "");
   EXPECT_EQ(StrCopyN(nullptr, "abc", 3), 0);
}

TEST(StringUtilsSnprintf, CutsLikeGlibcAndAnswersSizeMinusOne)
{
   // glibc's snprintf is the oracle for the text; the answer differs only when cut.
   for (int size = 1; size <= 24; size++) {
      std::unique_ptr<char[]> ours(new char[size]);
      std::vector<char> theirs(size);
      int written = Snprintf(ours.get(), size, "%s-%05d", "0123456789abc", 42);
      int full = snprintf(theirs.data(), size, "%s-%05d", "0123456789abc", 42);
      EXPECT_STREQ(ours.get(), theirs.data()) << size;
      // The full text has 13 + 1 + 5 = 19 characters. At size 19 the terminator takes one place,
      // so snprintf still answers 19 but Snprintf answers 18; from size 20 on both answer 19.
      EXPECT_EQ(written, full < size ? full : size - 1) << size;
   }
   char buf[8];
   EXPECT_EQ(Snprintf(buf, 8, "%s", "01234567890123456789"), 7);
   EXPECT_STREQ(buf, "0123456");
   EXPECT_EQ(Snprintf(nullptr, 8, "x"), 0);

   std::string exact(kFormatBufferSize - 1, 'x');
   EXPECT_EQ(Format("%s", exact.c_str()), exact);
   EXPECT_EQ(Format("%sy", exact.c_str()), exact);
   EXPECT_EQ(Format("%d-%s", 7, "a"), "7-a");

   wchar_t wide[4];
   EXPECT_EQ(Snprintf(wide, 4, L"%ls", L"ab"), 2);
   EXPECT_EQ(std::wstring(wide), L"ab");
   // The standard vswprintf answers a negative number when the text does not fit, not the length
   // needed. The wide form must still report size minus one, 3 here, and terminate the buffer.
   EXPECT_EQ(Snprintf(wide, 4, L"%ls", L"abcdef"), 3);
   EXPECT_EQ(wide[3], L'\0');
   std::wstring wideExact(kWideFormatBufferSize - 1, L'w');
   EXPECT_EQ(Format(L"%ls", wideExact.c_str()), wideExact);
   EXPECT_EQ(Format(L"%lsz", wideExact.c_str()).size(), (size_t)kWideFormatBufferSize - 1);
}

TEST(StringUtilsSnprintf, FormattingErrorGivesAnEmptyBufferAndZero)
{
   // A wide text that the C locale cannot convert makes vsnprintf fail with EILSEQ.
   const wchar_t unconvertible[] = {0x00E9, 0};
   char buf[16] = "untouched";
   // An error differs from a cut: the answer is 0, not 15, and the old content is gone. This holds
   // only while the process stays in the C locale; under a UTF-8 locale the conversion would
   // succeed.
   EXPECT_EQ(Snprintf(buf, sizeof buf, "%ls", unconvertible), 0);
   EXPECT_STREQ(buf, "");
   EXPECT_EQ(Format("%ls", unconvertible), "");
}

TEST(StringUtilsEditing, TrimSplitJoinAndReplaceFirst)
{
   EXPECT_EQ(Trim(" \t\n x y \r\v\f"), "x y");
   EXPECT_EQ(Trim(" \t \t"), "");
   EXPECT_EQ(Trim(""), "");
   EXPECT_EQ(Trim("same"), "same");

   // A text with n separators gives n + 1 pieces, so ",," gives three empty ones and an empty text
   // gives one. Dropping empty pieces would break the way back through Join.
   struct Case {
      std::string text;
      std::vector<std::string> pieces;
   } cases[] = {
      {"a,b,", {"a", "b", ""}}, {",a", {"", "a"}}, {"", {""}}, {"abc", {"abc"}}, {",,", {"", "", ""}},
   };
   for (const Case &c : cases) {
      std::vector<std::string> out = {"kept"};
      EXPECT_EQ(Split(c.text, ',', out), (int)c.pieces.size()) << c.text;
      std::vector<std::string> expected = {"kept"};
      expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
      EXPECT_EQ(out, expected) << c.text;
      EXPECT_EQ(Join(c.pieces, ','), c.text);
   }
   EXPECT_EQ(Join({}, ','), "");

   std::string out = "unchanged";
   EXPECT_FALSE(ReplaceFirst("abc", "X", "y", out, true));
   EXPECT_EQ(out, "unchanged");
   EXPECT_TRUE(ReplaceFirst("a-B-b", "b", "[x]", out, true));
   EXPECT_EQ(out, "a-B-[x]");
   EXPECT_TRUE(ReplaceFirst(std::string("a-B-b"), "b", "[x]", out, false));
   EXPECT_EQ(out, "a-[x]-b");
}

TEST(StringUtilsShortFunctionName, KeepsTheNameAfterTheLastSpaceWithEmptyParentheses)
{
   // The name begins after the last space before the opening parenthesis, so spaces inside a
   // template return type or between arguments do not matter, nor does a trailing const. Text
   // without parentheses gets none added, and after a leading @ the rest is kept with its spaces.
   struct Case {
      const char *signature;
      const char *expected;
   } cases[] = {
      {"bool FileUtils::CreateFolder(const std::string&)", "FileUtils::CreateFolder()"},
      {"static bool RtPollThread::SchedulerThreadCB(void*, RtThread*)", "RtPollThread::SchedulerThreadCB()"},
      {"virtual bool ConfigSettingsReader::PollConfigFileWatcher::Run(bool)",
       "ConfigSettingsReader::PollConfigFileWatcher::Run()"},
      {"std::map<int, std::string> Registry::Names() const", "Registry::Names()"},
      {"@Log Level", "Log Level"},
      {"main", "main"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ShortFunctionName(std::string(c.signature)), c.expected) << c.signature;
   }

   // Buffers exactly as long as given: the copy stops for good after length - 2 characters.
   const char *signature = "bool Foo::Bar(int)";
   // At length 6 the limit of 4 is used up by "bool" before the space is seen, so the return type
   // remains. At 7 the space is reached, the copy starts over and "Foo::" fills the 5 places. At
   // 10 the name fits, but with "()" and the terminator it would need 11.
   struct Small {
      int length;
      const char *expected;
   } smalls[] = {{1, ""}, {2, ""}, {3, "b"}, {6, "bool"}, {7, "Foo::"}, {10, "Foo::Bar"}, {11, "Foo::Bar()"}};
   for (const Small &s : smalls) {
      std::unique_ptr<char[]> buffer(new char[s.length]);
      EXPECT_STREQ(ShortFunctionName(signature, buffer.get(), s.length), s.expected) << s.length;
   }
   char untouched = 'x';
   EXPECT_EQ(ShortFunctionName(signature, &untouched, 0), &untouched);
   EXPECT_EQ(untouched, 'x');
}

TEST(StringUtilsParsing, SizesWithUnitsAndClamping)
{
   // Units are powers of 1024, so 1.5KB is 1536. A unit needs both letters ("10K" is 10), and what
   // follows them is ignored ("2KBytes" is 2048). Values out of range stop at the nearest limit:
   // 3GB fits in 64 bits but becomes INT32_MAX in the 32-bit form. NaN lies on neither side of a
   // limit and gives 0.
   struct Case {
      const char *text;
      int64_t size;
      int32_t sizeInt;
   } cases[] = {
      {"1.5KB", 1536, 1536},
      {"2mb", 2097152, 2097152},
      {"10", 10, 10},
      {"10K", 10, 10},
      {"7XB", 7, 7},
      {"-1KB", -1024, -1024},
      {"3GB", 3221225472LL, INT32_MAX},
      {"-3GB", -3221225472LL, INT32_MIN},
      {"1PB", 1125899906842624LL, INT32_MAX},
      {"1e30PB", INT64_MAX, INT32_MAX},
      {"-1e30", INT64_MIN, INT32_MIN},
      {"inf", INT64_MAX, INT32_MAX},
      {"nan", 0, 0},
      {"0KB", 0, 0},
      {"abc", 0, 0},
      {"2KBytes", 2048, 2048},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ParseSize(c.text), c.size) << c.text;
      EXPECT_EQ(ParseSize64(std::string(c.text)), c.size) << c.text;
      EXPECT_EQ(ParseSizeInt(c.text), c.sizeInt) << c.text;
   }
   EXPECT_EQ(ParseSize64((const char *)nullptr), 0);
   EXPECT_EQ(ParseSizeInt((const char *)nullptr), 0);

   EXPECT_EQ(FirstNumber("build-1234.5"), 1234);
   EXPECT_EQ(FirstNumber("x-12"), 12);
   EXPECT_EQ(FirstNumber("none"), 0);
   EXPECT_EQ(FirstNumber(nullptr), 0);
}

TEST(StringUtilsParsing, BooleansAndLogLevels)
{
   // Each recognized word is tried with the opposite default, so its result cannot come from
   // there; an unknown word returns whichever default it is given.
   struct BoolCase {
      const char *text;
      bool def;
      bool expected;
   } bools[] = {
      {"YES", false, true}, {"True", false, true}, {"1", false, true},   {"no", true, false},
      {"FALSE", true, false}, {"0", true, false}, {"maybe", true, true}, {"maybe", false, false},
      {"", true, true},      {nullptr, true, true},
   };
   for (const BoolCase &c : bools) {
      EXPECT_EQ(ParseBool(c.text, c.def), c.expected) << (c.text ? c.text : "null");
   }
   EXPECT_TRUE(ParseBool(std::string("yes"), false));

   const char *names[] = {"ALWAYS", "error", "Warn", "info", "Debug", "trace", "VERBOSE", "never"};
   for (int level = 0; level < 8; level++) {
      EXPECT_EQ(ParseLogLevel(names[level], 3), level);
   }
   EXPECT_EQ(ParseLogLevel("warning", 6), 6);
   // A default that is no level itself, such as 9 or -1, is replaced by 3; 7 is still a level and
   // is kept.
   EXPECT_EQ(ParseLogLevel("unknown", 9), 3);
   EXPECT_EQ(ParseLogLevel("unknown", -1), 3);
   EXPECT_EQ(ParseLogLevel(nullptr, 7), 7);
   EXPECT_EQ(ParseLogLevel(std::string("Debug"), 0), 4);
}

TEST(StringUtilsConfig, FileListPutsTheUsersFileFirst)
{
   ScopedEnv env;
   env.Set("HOME", "/home/someone");
   std::vector<std::string> list = {"kept"};
   GetConfigFileList(list, true);
   EXPECT_EQ(list, (std::vector<std::string>{"kept", "/home/someone/.quorvane/config", "/usr/lib/quorvane/config",
                                             "/etc/quorvane/config"}));

   // Without HOME the password database gives the folder.
   env.Set("HOME", nullptr);
   list.clear();
   GetConfigFileList(list, false);
   ASSERT_EQ(list.size(), 3u);
   EXPECT_EQ(list[0].substr(list[0].size() - 17), "/.quorvane/config");

   EXPECT_EQ(ReadRegistryString("HKLM\\Software\\Quorvane\\Meridia\\TraceEnabled", false), "");
}

TEST(StringUtilsConfig, GetConfigValueTakesTheFirstNonZeroValueUserFirst)
{
   ScratchDir dir;
   std::string user = dir.WriteFile("user", "mediaHub.port = 0\nmediaHub.depth = 3\nMEDIAHUB.mode = 2\n");
   std::string system = dir.WriteFile("system", "mediaHub.port = 5\nmediaHub.depth = 5\nother.gone = 1\n");
   // The missing file stands between the two others, so port is found only if the search goes on
   // past a file it cannot open.
   std::vector<std::string> files = {user, dir.Join("missing"), system};
   struct Case {
      const char *section;
      const char *key;
      bool found;
      uint32_t value;
   } cases[] = {
      {"mediaHub", "port", true, 5},    // 0 in the user's file does not stop the search
      {"mediaHub", "depth", true, 3},   // the user's non-zero value wins
      {"mediahub", "mode", true, 2},    // sections in any case
      {"mediaHub", "gone", false, 77},  // nowhere: unchanged
   };
   for (const Case &c : cases) {
      uint32_t value = 77;
      EXPECT_EQ(GetConfigValueIn(files, c.section, c.key, &value), c.found) << c.key;
      EXPECT_EQ(value, c.value) << c.key;
   }
   EXPECT_FALSE(GetConfigValueIn(files, "mediaHub", "port", nullptr));

   // The real list: the user's file under HOME.
   ScopedEnv env;
   env.Set("HOME", dir.Path().c_str());
   ASSERT_EQ(mkdir(dir.Join(".quorvane").c_str(), 0700), 0);
   // GetConfigValue makes its own list, which also names system-wide files of the machine. The
   // user's file comes first and 9 is not zero, so what those hold cannot change the result.
   dir.WriteFile(".quorvane/config", "qvTestSection.qvTestKey = 9\n");
   uint32_t value = 0;
   EXPECT_TRUE(GetConfigValue("qvTestSection", "qvTestKey", &value, false));
   EXPECT_EQ(value, 9u);
}
