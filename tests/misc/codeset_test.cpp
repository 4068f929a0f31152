/*
 * Checks the CodeSet conversions on both engines, iconv and ICU, against fixed byte strings and
 * against the command line tools iconv and uconv as oracles. Convert runs one conversion in the
 * process and Pipe runs the same text through a shell command; both answer "(failed)" on failure,
 * so their results can be compared directly. The engine is state of the whole process: WithIcu
 * switches to ICU for one body and then back to iconv, which the other tests rely on. Cases that
 * change the environment or are meant to panic run in a child process.
 */
#include "misc/codeset.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/testLocale.h"
#include "unicode/unicodeSimpleTypes.h"

namespace {

/* Runs an allocating conversion; "(failed)" when it fails. Checks the terminator. */
std::string
Convert(const char *from, const std::string &in, const char *to, int mode)
{
   char *out = nullptr;
   // Starts away from zero, so a call that left the length unset could not pass for the empty
   // result that the zero-length test expects.
   size_t length = 12345;
   if (!CodeSet_ConvertAlloc(from, in.data(), in.size(), to, mode, &out, &length)) {
      return "(failed)";
   }
   // Four zero bytes end a string in UTF-32 as well as in UTF-16 and UTF-8. They lie past the
   // reported length, so the buffer has to be at least length + 4 bytes long.
   EXPECT_EQ(memcmp(out + length, "\0\0\0\0", 4), 0);
   // Built from the length, because UTF-16 output has zero bytes inside: "a" becomes 61 00.
   std::string result(out, length);
   free(out);
   return result;
}

/* Output of a command fed with the input on standard input, or "(failed)". */
std::string
Pipe(const std::string &command, const std::string &input, const ScratchDir &dir)
{
   // Both file names are fixed, so calls that share a ScratchDir use the same two files and must
   // run one after the other.
   std::string inPath = dir.WriteFile("pipe-in", input);
   std::string outPath = dir.Join("pipe-out");
   // The paths are quoted but the command goes to the shell as it is, so callers quote any
   // encoding name that needs it.
   std::string full = command + " < '" + inPath + "' > '" + outPath + "' 2>/dev/null";
   // A non-zero status covers a tool that is not installed as well as input or an encoding name
   // that the tool refuses.
   if (system(full.c_str()) != 0) {
      return "(failed)";
   }
   return dir.ReadFile("pipe-out");
}

// Writes the low byte first whatever the byte order of the host: 0xD83D becomes 3D D8. Surrogates
// are not checked, so the tests can build ill-formed text with it.
std::string
Utf16le(std::initializer_list<uint16_t> units)
{
   std::string bytes;
   for (uint16_t u : units) {
      bytes += (char)(u & 0xFF);
      bytes += (char)(u >> 8);
   }
   return bytes;
}

/* Runs the body with the ICU engine switched on through a stand-in data file. */
template <typename Body>
void
WithIcu(Body body)
{
   ScratchDir dir;
   // The content plays no part in the choice of engine: an empty file of this name is enough for
   // CodeSet_Setup to pick ICU.
   dir.WriteFile(CODESET_ICU_DATA_FILE, "");
   CodeSet_Setup(dir.Path().c_str());
   ASSERT_FALSE(CodeSet_UsesIconv());
   // An ASSERT that fails inside the body returns from the body alone, so the switch back to iconv
   // below still happens.
   body();
   CodeSet_ForceIconv();
}

// The order of precedence: a non-empty G_FILENAME_ENCODING wins with the first name of its list,
// where "@locale" stands for the character set of the locale. An empty one counts as unset. After
// that G_BROKEN_FILENAMES, even when set to "", selects the character set of the locale, and
// without it the answer is UTF-8.
TEST(CodeSet, CurrentNameFollowsTheFileNameVariables)
{
   // Generated in a child: the locale machinery keeps memory it never frees, which the leak check would flag.
   bool haveLatin1 = RunInChild([] { _exit(TestLocale_Ensure("en_US.ISO-8859-1") ? 0 : 1); }).exitStatus == 0;
   struct Case {
      const char *filenameEncoding;  // null: unset
      const char *broken;            // null: unset
      const char *locale;
      const char *expected;
   } cases[] = {
      {"ISO-8859-15,UTF-8", nullptr, "C", "ISO-8859-15"},
      {"KOI8-R", "1", "C", "KOI8-R"},
      {"", nullptr, "C", "UTF-8"},
      {nullptr, nullptr, "en_US.ISO-8859-1", "UTF-8"},
      {nullptr, "", "C", "ANSI_X3.4-1968"},
      {"@locale", nullptr, "en_US.ISO-8859-1", "ISO-8859-1"},
      {"@locale,UTF-8", nullptr, "C.UTF-8", "UTF-8"},
      {nullptr, "1", "en_US.ISO-8859-1", "ISO-8859-1"},
      {"", "1", "en_US.ISO-8859-1", "ISO-8859-1"},
   };
   for (const Case &c : cases) {
      // Leaves out just the rows that run under the Latin-1 locale; those under C and C.UTF-8 need
      // nothing generated.
      if (!haveLatin1 && strstr(c.locale, "ISO-8859-1") != nullptr) {
         continue;
      }
      // One child for each row, because the name is worked out once in a process and a second row
      // would get the answer of the first.
      ChildResult r = RunInChild([&c] {
         auto set = [](const char *name, const char *value) {
            value != nullptr ? setenv(name, value, 1) : unsetenv(name);
         };
         // The earlier call ran in another child, so nothing it changed in its own memory or
         // environment reaches this one.
         TestLocale_Ensure("en_US.ISO-8859-1");
         set("G_FILENAME_ENCODING", c.filenameEncoding);
         set("G_BROKEN_FILENAMES", c.broken);
         // LC_ALL overrides LANG and the other LC_ variables, so the locale of whoever runs the
         // test has no influence.
         setenv("LC_ALL", c.locale, 1);
         printf("%s", CodeSet_CurrentName());
         // Worked out once: later changes do not count.
         setenv("G_FILENAME_ENCODING", "ISO-8859-2", 1);
         printf("|%s", CodeSet_CurrentName());
         // Skips the leak check for the same reason.
         fflush(stdout);
         // _exit does not write out stdio buffers, which is why the flush has to come first.
         _exit(0);
      });
      // Both halves must match, as in "KOI8-R|KOI8-R"; the second was asked for after the variable
      // had changed.
      EXPECT_EQ(r.out, std::string(c.expected) + "|" + c.expected)
         << (c.filenameEncoding ? c.filenameEncoding : "(unset)") << " " << c.locale;
   }
}

// An empty input succeeds before the encoding name matters: even "no-such-encoding" passes the
// check with zero bytes, while the ICU test below sees it refused with three.
TEST(CodeSet, ZeroLengthConversionYieldsOnlyTheTerminator)
{
   for (int mode : {CODESET_MODE_STRICT, CODESET_MODE_SUBSTITUTE}) {
      EXPECT_EQ(Convert("UTF-8", "", "UTF-16LE", mode), "");
      EXPECT_EQ(Convert("ISO-8859-1", "", "UTF-8", mode), "");
   }
   EXPECT_TRUE(CodeSet_CheckBuffer("", 0, "no-such-encoding"));
   EXPECT_TRUE(CodeSet_CheckBuffer("", 0, "UTF-8"));
}

// A high surrogate must be followed by a low one: D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200 =
// U+1F600. Either half alone, a high one before 'a', and an odd number of bytes all make the
// conversion fail.
TEST(CodeSet, OwnUtf16ConvertersFollowTheSurrogateRules)
{
   struct Case {
      std::string in;
      const char *expected;  // null: fails
   } cases[] = {
      {Utf16le({'a', 0xE9}), "a\xC3\xA9"},
      {Utf16le({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {Utf16le({0xDE00}), nullptr},
      {Utf16le({0xD83D}), nullptr},
      {Utf16le({0xD83D, 'a'}), nullptr},
      {std::string("a\0b", 3), nullptr},
      {"", ""},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      size_t length = 0;
      bool ok = CodeSet_Utf16leToUtf8Alloc(c.in.data(), c.in.size(), &out, &length);
      ASSERT_EQ(ok, c.expected != nullptr);
      if (ok) {
         EXPECT_EQ(std::string(out, length), c.expected);
         // And back again.
         char *back = nullptr;
         size_t backLength = 0;
         ASSERT_TRUE(CodeSet_Utf8ToUtf16le(out, length, &back, &backLength));
         EXPECT_EQ(std::string(back, backLength), c.in);
         free(back);
      }
      free(out);

      std::string be = c.in;
      // Swaps the bytes of each unit to get the big-endian form. An odd last byte stays where it
      // is, so the three-byte case is still odd and must still fail.
      for (size_t i = 0; i + 1 < be.size(); i += 2) {
         std::swap(be[i], be[i + 1]);
      }
      ok = CodeSetIconv_Utf16beToUtf8Alloc(be.data(), be.size(), &out, &length);
      EXPECT_EQ(ok, c.expected != nullptr);
      // On failure out may still hold the pointer that was freed above, so it is freed again only
      // after a success has stored a new one.
      free(ok ? out : nullptr);
   }
   // In order: an encoded surrogate (U+D800), a value above U+10FFFF, a sequence cut after its
   // first byte, and an overlong form of NUL.
   for (const char *bad : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xC0\x80"}) {
      char *out = nullptr;
      EXPECT_FALSE(CodeSet_Utf8ToUtf16le(bad, strlen(bad), &out, nullptr)) << bad;
   }
}

// The flags choose between failing, substituting and, with 2, dropping what ASCII cannot hold.
// Towards ASCII the two bytes of C3 A9 are one character and the stray FF is another, hence two 1A
// in the substituted result.
TEST(CodeSet, OwnAsciiConvertersHonourTheirFlags)
{
   struct Case {
      uint32_t flags;
      const char *toUtf8;  // from "a\xE9b"; null: fails
      const char *toAscii; // from "a\xC3\xA9\xFF" "b"; null: fails
   } cases[] = {
      {CODESET_ASCII_FAIL, nullptr, nullptr},
      {CODESET_ASCII_SUBSTITUTE, "a\xEF\xBF\xBD" "b", "a\x1A\x1A" "b"},
      {2, "ab", "ab"},
   };
   for (const Case &c : cases) {
      DynBuf buf = {nullptr, 0, 0};
      // Bytes already in the buffer show that the converter appends to it.
      ASSERT_TRUE(DynBuf_AppendBytes(&buf, "keep", 4));
      bool ok = CodeSetIconv_AsciiToUtf8Buf("a\xE9" "b", 3, c.flags, &buf);
      EXPECT_EQ(ok, c.toUtf8 != nullptr);
      // On failure the buffer must hold "keep" alone: the 'a' that precedes the bad byte may not
      // be left behind.
      EXPECT_EQ(std::string(buf.data, buf.size), std::string("keep") + (c.toUtf8 ? c.toUtf8 : ""));
      DynBuf_FreeStorage(&buf);

      char *out = nullptr;
      size_t length = 0;
      ok = CodeSetIconv_Utf8ToAsciiAlloc("a\xC3\xA9\xFF" "b", 5, c.flags, &out, &length);
      ASSERT_EQ(ok, c.toAscii != nullptr);
      if (ok) {
         EXPECT_EQ(std::string(out, length), c.toAscii);
         free(out);
      }
   }
}

// The euro sign has no place in ISO-8859-1, so strict mode fails and lenient mode writes "EUR".
// Leniency covers the text and not the names: an unknown encoding fails in either mode.
TEST(CodeSet, StrictFailsWhereLenientTransliterates)
{
   EXPECT_EQ(Convert("UTF-8", "\xE2\x82\xAC", "ISO-8859-1", CODESET_MODE_STRICT), "(failed)");
   EXPECT_EQ(Convert("UTF-8", "\xE2\x82\xAC", "ISO-8859-1", CODESET_MODE_SUBSTITUTE), "EUR");
   EXPECT_EQ(Convert("UTF-8", "caf\xC3\xA9", "ISO-8859-1", CODESET_MODE_STRICT), "caf\xE9");
   EXPECT_EQ(Convert("UTF-8", "a\xFF", "UTF-8", CODESET_MODE_STRICT), "(failed)");
   EXPECT_EQ(Convert("no-such-encoding", "a", "UTF-8", CODESET_MODE_SUBSTITUTE), "(failed)");
   // iconv's own UCS-4 reader would answer values above U+10FFFF with ill-formed UTF-8.
   const std::string beyond("\x00\x00\x00" "a\x2B\x9F\x69\xA5", 8);
   EXPECT_EQ(Convert("ISO-10646-UCS-4", beyond, "UTF-8", CODESET_MODE_STRICT), "(failed)");
   // The eight bytes are two big-endian units, 0x61 and 0x2B9F69A5. The second is replaced as a
   // whole, by one U+FFFD and not one for each byte.
   EXPECT_EQ(Convert("ISO-10646-UCS-4", beyond, "UTF-8", CODESET_MODE_SUBSTITUTE), "a\xEF\xBF\xBD");
}

/* Lenient conversions of malformed and cut input, the same on both engines. */
struct LenientCase {
   const char *from;
   std::string in;
   const char *to;
   int mode;
   std::string expected;
   // ICU's own replacement where it differs: its legacy converters substitute U+001A.
   std::string icuExpected = "";
};

// Replacements are counted by maximal subpart. E2 82 is a valid start that was cut, so it gives
// one U+FFFD; in ED A0 80 the A0 may not follow ED, so each of the three bytes gives its own. Skip
// mode drops the same pieces without a trace.
std::vector<LenientCase>
LenientCases()
{
   const std::string fffd = "\xEF\xBF\xBD";
   return {
      {"UTF-8", "a\xFF" "b", "UTF-8", CODESET_MODE_SUBSTITUTE, "a" + fffd + "b"},
      {"UTF-8", "a\xFF" "b", "UTF-16LE", CODESET_MODE_SUBSTITUTE, Utf16le({'a', 0xFFFD, 'b'})},
      {"UTF-8", "a\xFF" "b", "UTF-16LE", CODESET_MODE_SKIP, Utf16le({'a', 'b'})},
      {"UTF-8", "\xFF" "ab", "UTF-8", CODESET_MODE_SUBSTITUTE, fffd + "ab"},
      {"UTF-8", "ab\xC3", "UTF-8", CODESET_MODE_SUBSTITUTE, "ab" + fffd},
      {"UTF-8", "ab\xE2\x82", "UTF-16LE", CODESET_MODE_SUBSTITUTE, Utf16le({'a', 'b', 0xFFFD})},
      {"UTF-8", "ab\xE2\x82", "UTF-8", CODESET_MODE_SKIP, "ab"},
      // A cut sequence in the middle is one maximal subpart: one replacement.
      {"UTF-8", "a\xE2\x82" "b", "UTF-8", CODESET_MODE_SUBSTITUTE, "a" + fffd + "b"},
      {"UTF-8", "\xED\xA0\x80", "UTF-8", CODESET_MODE_SUBSTITUTE, fffd + fffd + fffd},
      {"UTF-16LE", Utf16le({'a', 0xDE00, 'b'}), "UTF-8", CODESET_MODE_SUBSTITUTE, "a" + fffd + "b"},
      {"UTF-16LE", Utf16le({'a', 'b'}) + "c", "UTF-8", CODESET_MODE_SUBSTITUTE, "ab" + fffd},
      {"Shift_JIS", "a\x82", "UTF-8", CODESET_MODE_SUBSTITUTE, "a" + fffd, "a\x1A"},
      {"UTF-32LE", std::string("a\0\0\0\0\xD8\0\0b\0\0\0", 12), "UTF-8", CODESET_MODE_SUBSTITUTE, "a" + fffd + "b"},
   };
}

TEST(CodeSet, LenientConversionReplacesBadInputAndGoesOn)
{
   for (const LenientCase &c : LenientCases()) {
      EXPECT_EQ(Convert(c.from, c.in, c.to, c.mode), c.expected) << c.from << " -> " << c.to << " " << c.mode;
   }
}

TEST(CodeSet, LenientConversionMatchesOnTheIcuEngine)
{
   WithIcu([] {
      for (const LenientCase &c : LenientCases()) {
         // An empty icuExpected means the same result as iconv, so a row cannot use it to ask for
         // empty output from ICU alone.
         EXPECT_EQ(Convert(c.from, c.in, c.to, c.mode), c.icuExpected.empty() ? c.expected : c.icuExpected)
            << c.from << " -> " << c.to << " " << c.mode;
      }
   });
}

// ISO-2022-JP has to return to ASCII with ESC ( B, and UTF-7 has to close its base64 run with "-".
// The text ends in kanji so that the converter is still in the shifted state when the input runs
// out and must add the closing bytes itself.
TEST(CodeSet, StatefulTargetsEndInTheirInitialShiftState)
{
   ScratchDir dir;
   const std::string text = "a\xE6\x97\xA5\xE6\x9C\xAC";  // "a" and two kanji
   struct Case {
      const char *to;
      const char *closing;
   } cases[] = {
      {"ISO-2022-JP", "\x1B(B"},
      {"UTF-7", "-"},
   };
   for (const Case &c : cases) {
      std::string oracle = Pipe(std::string("iconv -f UTF-8 -t ") + c.to, text, dir);
      for (int mode : {CODESET_MODE_STRICT, CODESET_MODE_SUBSTITUTE}) {
         std::string ours = Convert("UTF-8", text, c.to, mode);
         EXPECT_EQ(ours, oracle) << c.to;
         // Guards the subtraction in the next line, which would wrap around for a result shorter
         // than the closing bytes.
         ASSERT_GE(ours.size(), strlen(c.closing));
         EXPECT_EQ(ours.substr(ours.size() - strlen(c.closing)), c.closing) << c.to;
      }
      EXPECT_EQ(Convert(c.to, oracle, "UTF-8", CODESET_MODE_STRICT), text);
   }
   WithIcu([&] {
      std::string ours = Convert("UTF-8", text, "ISO-2022-JP", CODESET_MODE_STRICT);
      EXPECT_EQ(ours, Pipe("uconv -f UTF-8 -t ISO-2022-JP", text, dir));
      EXPECT_EQ(ours.substr(ours.size() - 3), "\x1B(B");
   });
}

// Goes through the registry of encodings and compares each supported one with the iconv tool in
// both directions. Encodings that iconv lacks are collected and compared with the list of known
// gaps.
TEST(CodeSet, EverySupportedEncodingIconvHasRoundTrips)
{
   ScratchDir dir;
   // The supported encodings that glibc's iconv has under none of their names.
   const std::vector<std::string> missing = {
      "SCSU", "CESU-8", "BOCU-1", "HZ-GB-2312", "Windows-720", "Windows-57002", "Windows-57003", "Windows-57004",
      "Windows-57005", "Windows-57006", "Windows-57007", "Windows-57008", "Windows-57009", "Windows-57010",
      "Windows-57011",
   };
   const std::vector<std::string> samples = {
      "Hello, world 0123456789",
      "caf\xC3\xA9 \xC3\x9F",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xEC\x95\x88\xEB\x85\x95",
   };
   size_t count;
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(&count);
   std::vector<std::string> refused;
   for (size_t i = 0; i < count; i++) {
      if (!rows[i].supported) {
         continue;
      }
      const char *name = rows[i].names[rows[i].preferredIndex];
      const char *usable = CodeSetIconvUsableName(name);
      if (usable == nullptr) {
         refused.push_back(name);
         continue;
      }
      // Many encodings cannot hold every sample. Then the tool and the library both give
      // "(failed)", and that agreement is part of the test.
      for (const std::string &sample : samples) {
         std::string oracle = Pipe(std::string("iconv -f UTF-8 -t '") + usable + "'", sample, dir);
         std::string ours = Convert("UTF-8", sample, name, CODESET_MODE_STRICT);
         EXPECT_EQ(ours, oracle) << name << " (" << usable << ") " << sample;
         if (ours != "(failed)") {
            std::string back = Pipe(std::string("iconv -f '") + usable + "' -t UTF-8", ours, dir);
            // The way back is compared with what the tool decodes from the same bytes, not with
            // the sample.
            EXPECT_EQ(Convert(name, ours, "UTF-8", CODESET_MODE_STRICT), back) << name;
            EXPECT_TRUE(CodeSet_CheckBuffer(ours.data(), ours.size(), name)) << name;
         }
      }
   }
   // Compares order as well as content, so the list above has to follow the order of the registry
   // rows. An encoding that iconv gains or loses shows up here.
   EXPECT_EQ(refused, missing);
}

// The text mixes an accented Latin letter with Japanese and Chinese characters, so that a target
// such as windows-1252 has to substitute. The callback option makes uconv substitute too instead
// of stopping.
TEST(CodeSet, IcuEngineAgreesWithUconv)
{
   ScratchDir dir;
   const std::string text = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE4\xB8\xAD\xE6\x96\x87";
   WithIcu([&] {
      for (const char *to : {"Shift_JIS", "GBK", "Big5", "windows-1252", "UTF-16BE", "SCSU", "BOCU-1"}) {
         std::string oracle = Pipe(std::string("uconv --callback substitute -f UTF-8 -t ") + to, text, dir);
         EXPECT_EQ(Convert("UTF-8", text, to, CODESET_MODE_SUBSTITUTE), oracle) << to;
      }
      EXPECT_TRUE(CodeSet_KnowsEncoding("SCSU"));
      EXPECT_FALSE(CodeSet_KnowsEncoding("no-such-encoding"));
   });
}

TEST(CodeSet, IcuEngineAppendsAndAnswersUnknownNames)
{
   WithIcu([] {
      DynBuf buf = {nullptr, 0, 0};
      ASSERT_TRUE(DynBuf_AppendBytes(&buf, "keep:", 5));
      ASSERT_TRUE(CodeSet_ConvertToBuf("ISO-8859-1", "caf\xE9", 4, "UTF-8", CODESET_MODE_STRICT, &buf));
      EXPECT_EQ(std::string(buf.data, buf.size), "keep:caf\xC3\xA9");
      DynBuf_FreeStorage(&buf);

      EXPECT_FALSE(CodeSet_CheckBuffer("abc", 3, "no-such-encoding"));
      EXPECT_FALSE(CodeSet_CheckBuffer("a\xFF", 2, "UTF-8"));
      EXPECT_TRUE(CodeSet_CheckBuffer("a\xC3\xA9", 3, "UTF-8"));

      // Mode 3 is not supported and panics, which ends the process. In the child, PanicCapture
      // turns that into a known exit status and a message on standard error.
      ChildResult r = RunInChild([] {
         PanicCapture_Install();
         char *out;
         CodeSet_ConvertAlloc("UTF-8", "a", 1, "UTF-16LE", 3, &out, nullptr);
      });
      EXPECT_EQ(r.exitStatus, kPanicCaptureStatus);
      EXPECT_NE(r.err.find("NOT_IMPLEMENTED lib/misc/codeset:"), std::string::npos) << r.err;
   });
}

// The engine depends on a regular file of the right name in the folder: an empty folder gives
// iconv, and so does a directory that bears the name.
TEST(CodeSet, SetupPicksTheEngineByTheDataFile)
{
   ScratchDir dir;
   CodeSet_Setup(dir.Path().c_str());
   EXPECT_TRUE(CodeSet_UsesIconv());
   mkdir(dir.Join(CODESET_ICU_DATA_FILE).c_str(), 0700);
   CodeSet_Setup(dir.Path().c_str());
   EXPECT_TRUE(CodeSet_UsesIconv()) << "a folder of that name is not the data file";
   EXPECT_EQ(CodeSet_Utf16ToNativePath(u"x" ? (const uint16_t *)u"x" : nullptr), nullptr);
}

TEST(CodeSet, IconvAppendsAfterTheCallersBytes)
{
   DynBuf buf = {nullptr, 0, 0};
   ASSERT_TRUE(DynBuf_AppendBytes(&buf, "keep:", 5));
   // Large enough that the buffer has to grow well beyond the five bytes it starts with: 5 + 2 *
   // 100000 in the end.
   std::string big(100000, 'x');
   ASSERT_TRUE(CodeSet_ConvertToBuf("UTF-8", big.data(), big.size(), "UTF-16LE", CODESET_MODE_SUBSTITUTE, &buf));
   ASSERT_EQ(buf.size, 5 + 2 * big.size());
   EXPECT_EQ(std::string(buf.data, 5), "keep:");
   // The last unit is 'x' followed by a zero byte, so the letter sits two bytes before the end.
   EXPECT_EQ(buf.data[buf.size - 2], 'x');
   DynBuf_FreeStorage(&buf);
}

} // namespace
