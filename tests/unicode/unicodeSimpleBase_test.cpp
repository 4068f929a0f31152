/*
 * Checks the Unicode layer: validating buffers, converting to and from UTF-8, cutting text to a
 * buffer, escaping bytes, and converting program arguments at startup. Validation is compared with
 * a separate reference function, and conversions are mostly driven by small tables of input and
 * expected bytes. Cases that end the process or set process-wide startup state run in a child,
 * whose exit status, and for panics its error text, the parent then checks. Returned strings and
 * lists belong to the caller, so the tests free them.
 */
#include "unicode/unicodeSimpleBase.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "misc/codeset.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/takeText.h"

namespace {

/* The well-formed UTF-8 rule, written out independently of the automaton. */
bool
ReferenceValid(const uint8_t *s, size_t n)
{
   // Reads one character per round. The lead byte fixes the length and the range of the second
   // byte; later bytes need only lie in 80 to BF. An empty buffer is valid.
   size_t i = 0;
   while (i < n) {
      uint8_t b = s[i];
      size_t len;
      uint8_t lo = 0x80, hi = 0xBF;
      if (b < 0x80) {
         i++;
         continue;
      } else if (b >= 0xC2 && b <= 0xDF) {
         len = 2;
      } else if (b >= 0xE0 && b <= 0xEF) {
         len = 3;
         // After E0 a second byte below A0 would be an overlong form of a code point under U+0800.
         lo = b == 0xE0 ? 0xA0 : 0x80;
         // After ED a second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
         hi = b == 0xED ? 0x9F : 0xBF;
      } else if (b >= 0xF0 && b <= 0xF4) {
         len = 4;
         // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
         lo = b == 0xF0 ? 0x90 : 0x80;
         hi = b == 0xF4 ? 0x8F : 0xBF;
      } else {
         return false;
      }
      // The length test comes first, so a character cut off at the end is refused before s[i + 1]
      // is read outside the buffer.
      if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) {
         return false;
      }
      for (size_t k = 2; k < len; k++) {
         if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
            return false;
         }
      }
      i += len;
   }
   return true;
}

TEST(UnicodeValidation, AutomatonMatchesTheWellFormedTableExhaustively)
{
   uint8_t buf[4];
   // Every sequence of one to three bytes, and four-byte ones with a sampled last byte.
   for (uint32_t v = 0; v < 0x1000000; v++) {
      buf[0] = (uint8_t)(v >> 16);
      buf[1] = (uint8_t)(v >> 8);
      buf[2] = (uint8_t)v;
      for (size_t n : {(size_t)1, (size_t)2, (size_t)3}) {
         // Runs a shorter sequence only when the bytes it leaves unused are zero, so it is tested
         // once rather than for each value of those bytes. For n = 1 the mask is FFFF: 410000
         // tests the byte 41, and 410001 is skipped.
         if (n < 3 && (v & ((1u << (8 * (3 - n))) - 1)) != 0) {
            continue;
         }
         ASSERT_EQ(Utf8_IsValidBuffer((const char *)buf, n), ReferenceValid(buf, n)) << std::hex << v << " " << n;
      }
      // Leads from F0 up take every second byte here, but the third byte only the values 00, 40,
      // 80 and C0. This keeps the four-byte part small.
      if ((v & 0x3F) == 0 && buf[0] >= 0xF0) {
         // Values on both sides of each end of the continuation range 80 to BF, and zero.
         for (uint8_t last : {0x00, 0x7F, 0x80, 0xBF, 0xC0}) {
            buf[3] = last;
            ASSERT_EQ(Utf8_IsValidBuffer((const char *)buf, 4), ReferenceValid(buf, 4)) << std::hex << v;
         }
      }
   }
}

TEST(UnicodeValidation, NulHandlingOfTheThreeForms)
{
   EXPECT_TRUE(Utf8_IsValidBuffer("a\0b", 3));
   EXPECT_FALSE(Utf8_IsValidBufferNoNul("a\0b", 3));
   EXPECT_TRUE(Utf8_IsValidBufferNoNul("", 0));
   EXPECT_TRUE(Utf8_IsValidString("a\xC3\xA9"));
   // The string form stops at the NUL, so the bad byte after it is not looked at.
   EXPECT_TRUE(Utf8_IsValidString("ab\0\xFF"));
   EXPECT_FALSE(Unicode_IsValidUtf8("ab\xC3"));

   // A null buffer is valid whatever length comes with it.
   EXPECT_TRUE(Unicode_BufferValid(nullptr, 5, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_BufferValid("a\xFF", -1, STRING_ENCODING_UTF8));
   // The length of 2 covers the NUL and leaves the FF outside. With -1 the text is measured up to
   // its terminator.
   EXPECT_TRUE(Unicode_BufferValid("a\0\xFF", 2, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_BufferValid("a\x80", -1, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_BufferValid("a\x80", 1, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_BufferValid("caf\xE9", -1, STRING_ENCODING_ISO_8859_1));
   EXPECT_FALSE(Unicode_BufferValid("\x82", -1, 27));  // a cut Shift_JIS character
   // A low surrogate with no high one before it. The 16-bit zero ends the text, since the length
   // is given as -1.
   const uint16_t lone[] = {0xDE00, 0};
   EXPECT_FALSE(Unicode_BufferValid(lone, -1, STRING_ENCODING_UTF16_LE));
}

TEST(UnicodeConversion, AllocWithLengthRepairsInsteadOfTruncating)
{
   // Bad input is replaced by U+FFFD (EF BF BD), whether it stands in the middle or is a character
   // cut at the end, and the text after it is kept. The literals are split before the b because b
   // is a hex digit and would be read as part of the escape.
   struct Case {
      std::string in;
      UnicodeEncoding encoding;
      std::string expected;
   } cases[] = {
      {"a\xFF" "b", STRING_ENCODING_UTF8, "a\xEF\xBF\xBD" "b"},
      {"name\xC3", STRING_ENCODING_UTF8, "name\xEF\xBF\xBD"},
      {"caf\xE9", STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9"},
      {"\x80", STRING_ENCODING_WINDOWS_1252, "\xE2\x82\xAC"},
      {std::string("a\0b\0", 4), STRING_ENCODING_UTF16_LE, "ab"},
      {"plain", STRING_ENCODING_DEFAULT, "plain"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TakeText(Unicode_AllocWithLength(c.in.data(), (ssize_t)c.in.size(), c.encoding)), c.expected);
   }
   // Null in gives null out, which is not treated as a failed conversion.
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);
   const uint16_t wide[] = {'h', 'i', 0};
   EXPECT_EQ(TakeText(Unicode_AllocWithLength(wide, -1, STRING_ENCODING_UTF16_LE)), "hi");
}

TEST(UnicodeConversion, AllocWithLengthOfAnUnconvertibleBufferEndsTheProcess)
{
   // SCSU is supported by the registry but not by iconv.
   ChildResult r = RunInChild([] {
      // Must come before the call that panics, so that the child ends with the status and message
      // the parent compares.
      PanicCapture_Install();
      Unicode_AllocWithLength("a\\\x01", 3, Unicode_EncodingFromName("SCSU"));
   });
   EXPECT_EQ(r.exitStatus, kPanicCaptureStatus);
   // The bytes in the message are escaped: the backslash appears as \x5C and the control byte as
   // \x01.
   EXPECT_EQ(r.err, "Unicode_AllocWithLength: Couldn't convert invalid buffer [a\\x5C\\x01] from SCSU to Unicode.\n");
}

TEST(UnicodeConversion, ToEncodingTerminatorsAndRefusals)
{
   // terminator is how many zero bytes must follow the converted text. ISO-8859-1 and windows-1252
   // results are checked for four, although their characters take one byte each.
   struct Case {
      const char *in;
      UnicodeEncoding encoding;
      const char *expected;  // null: no result
      size_t terminator;
   } cases[] = {
      {"\xC3\xA9", STRING_ENCODING_US_ASCII, nullptr, 0},
      {"\xC3\xA9", STRING_ENCODING_ISO_8859_1, "\xE9", 4},
      {"abc", STRING_ENCODING_US_ASCII, "abc", 1},
      {"a\xFF", STRING_ENCODING_UTF8, "a\xFF", 1},  // copied, not validated
      {"\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1, nullptr, 0},
      {"\xE2\x82\xAC", STRING_ENCODING_WINDOWS_1252, "\x80", 4},
      {"hi", STRING_ENCODING_UTF16_BE, "\0h\0i", 4},
   };
   for (const Case &c : cases) {
      char *out = (char *)Unicode_ToEncodingAlloc(c.in, c.encoding);
      if (c.expected == nullptr) {
         EXPECT_EQ(out, nullptr) << c.in;
         // Unicode_Convertible has to agree with the conversion in both directions, here and on
         // the successful path below.
         EXPECT_FALSE(Unicode_Convertible(c.in, c.encoding));
         continue;
      }
      ASSERT_NE(out, nullptr) << c.in;
      EXPECT_TRUE(Unicode_Convertible(c.in, c.encoding));
      // The UTF-16 text begins with a zero byte, so strlen would give 0 and the comparison would
      // check nothing.
      size_t n = c.encoding == STRING_ENCODING_UTF16_BE ? 4 : strlen(c.expected);
      EXPECT_EQ(memcmp(out, c.encoding == STRING_ENCODING_UTF16_BE ? "\0h\0i" : c.expected, n), 0);
      EXPECT_EQ(memcmp(out + n, "\0\0\0\0", c.terminator), 0);
      free(out);
   }
   EXPECT_EQ(Unicode_ToEncodingAlloc(nullptr, STRING_ENCODING_UTF8), nullptr);
   // Null counts as convertible even though converting it yields null, so a null result alone does
   // not prove that the text cannot be converted.
   EXPECT_TRUE(Unicode_Convertible(nullptr, STRING_ENCODING_US_ASCII));
   char *cut = (char *)Unicode_ToEncodingAllocWithLength("abcdef", STRING_ENCODING_ISO_8859_1, 3);
   EXPECT_STREQ(cut, "abc");
   free(cut);
   uint16_t *wide = (uint16_t *)Unicode_ToEncodingAlloc("\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE);
   ASSERT_NE(wide, nullptr);
   // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten bits,
   // 0x200, give DE00.
   EXPECT_EQ(wide[0], 0xD83D);
   EXPECT_EQ(wide[1], 0xDE00);
   EXPECT_EQ(wide[2], 0);
   free(wide);
}

TEST(UnicodeConversion, CopyToBufferCutsOnCharacterBoundariesAtEverySize)
{
   const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
   // Offsets at which a UTF-8 character starts or the text ends: the characters take 1, 2, 3, 4
   // and 1 bytes.
   const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
   for (UnicodeEncoding encoding : {STRING_ENCODING_UTF8, STRING_ENCODING_UTF16_LE, STRING_ENCODING_ISO_8859_1,
                                    STRING_ENCODING_US_ASCII}) {
      // The single-byte encodings cannot hold all of the sample's characters, so they get plain
      // ASCII text.
      const char *src = encoding == STRING_ENCODING_ISO_8859_1 || encoding == STRING_ENCODING_US_ASCII
                           ? "plain text"
                           : text.c_str();
      char *full = (char *)Unicode_ToEncodingAlloc(src, encoding);
      // Six UTF-16 units, because the emoji needs two of them.
      size_t fullLength = encoding == STRING_ENCODING_UTF16_LE ? 2 * 6 : strlen(src);
      size_t termSize = encoding == STRING_ENCODING_UTF16_LE ? 2 : 1;
      // Goes past the exact fit, fullLength + termSize, to cover buffers with room to spare as
      // well.
      for (size_t size = 0; size <= fullLength + 4; size++) {
         // An exact-size heap block, so a write past it shows under the address sanitizer.
         char *dest = (char *)malloc(size > 0 ? size : 1);
         memset(dest, 'Q', size);
         size_t written = 999;
         bool fitted = Unicode_CopyToBuffer(dest, src, size, &written, encoding);
         // With no room even for the terminator, nothing is stored and the buffer keeps its fill.
         if (size < termSize) {
            EXPECT_FALSE(fitted);
            EXPECT_EQ(written, 0u);
            EXPECT_TRUE(size == 0 || dest[0] == 'Q');
         } else {
            // True means that the whole text was copied. A shortened copy returns false but is
            // still terminated, and written does not count the terminator.
            EXPECT_EQ(fitted, written == fullLength) << size;
            EXPECT_LE(written + termSize, size);
            EXPECT_EQ(memcmp(dest, full, written), 0) << size;
            EXPECT_EQ(memcmp(dest + written, "\0\0", termSize), 0) << size;
            if (encoding == STRING_ENCODING_UTF8) {
               EXPECT_NE(std::find(std::begin(boundaries), std::end(boundaries), written), std::end(boundaries))
                  << size;
            }
            if (encoding == STRING_ENCODING_UTF16_LE && written >= 2) {
               // Puts the last unit together from its two bytes. With size 10 there is room for 8
               // bytes, but the fourth unit would be the first half of the emoji, so the copy has
               // to stop earlier.
               uint16_t last = (uint8_t)dest[written - 2] | (uint8_t)dest[written - 1] << 8;
               EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << size;
            }
         }
         free(dest);
      }
      free(full);
   }
   // A character that does not fit whole is left out: three 2-byte characters into six bytes keep two.
   char dest[6];
   size_t written;
   EXPECT_FALSE(Unicode_CopyToBuffer(dest, "\xC3\xA9\xC3\xA9\xC3\xA9", sizeof dest, &written, STRING_ENCODING_UTF8));
   EXPECT_EQ(written, 4u);
   EXPECT_STREQ(dest, "\xC3\xA9\xC3\xA9");
   memset(dest, 'Q', sizeof dest);
   // False here means the text cannot be converted. Unlike a cut copy, the buffer is left
   // untouched, without even a terminator.
   EXPECT_FALSE(Unicode_CopyToBuffer(dest, "\xC3\xA9", sizeof dest, &written, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(written, 0u);
   EXPECT_EQ(dest[0], 'Q');
}

TEST(UnicodeConversion, ListsKeepNullsAndFailAsAWhole)
{
   const char *in[] = {"one", "t\xC3\xA9", nullptr};
   // With a count of -1 the list runs up to its null entry, and the result ends with a null as
   // well.
   char **list = Unicode_ListFromEncoding((void *const *)in, -1, STRING_ENCODING_UTF8);
   EXPECT_STREQ(list[0], "one");
   EXPECT_STREQ(list[1], "t\xC3\xA9");
   EXPECT_EQ(list[2], nullptr);

   void **latin1 = Unicode_ListToEncoding(list, -1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(latin1, nullptr);
   EXPECT_STREQ((char *)latin1[1], "t\xE9");
   EXPECT_EQ(latin1[2], nullptr);
   // The first string would convert, but one failing entry makes the whole result null rather than
   // a partial list.
   EXPECT_EQ(Unicode_ListToEncoding(list, 2, STRING_ENCODING_US_ASCII), nullptr);
   // The strings and the arrays are separate allocations. The third entry is null, which free
   // accepts.
   for (int i = 0; i < 3; i++) {
      free(list[i]);
      free(latin1[i]);
   }
   free(list);
   free(latin1);

   char **empty = Unicode_ListFromEncoding(nullptr, 0, STRING_ENCODING_UTF8);
   // An empty list is still an allocation that must be freed, not null.
   EXPECT_NE(empty, nullptr);
   free(empty);
}

TEST(UnicodeConversion, SizesAndLengths)
{
   const uint16_t wide[] = {'a', 'b', 0};
   const uint32_t wider[] = {'a', 0};
   // The terminating unit is not counted: two units of 2 bytes here, and one of 4 bytes below.
   EXPECT_EQ(Unicode_BufferByteLength(wide, STRING_ENCODING_UTF16), 4u);
   EXPECT_EQ(Unicode_BufferByteLength(wider, STRING_ENCODING_UTF32_BE), 4u);
   EXPECT_EQ(Unicode_BufferByteLength("abc", 27), 3u);

   // UTF-8 needs exactly its bytes plus one for the terminator. The other figures are generous:
   // "abc" in UTF-16 takes 8 bytes with its terminator but is estimated at 26, so an estimate must
   // not be used as a length. The last row ends in a cut character and still gets a figure.
   struct Case {
      const char *text;
      UnicodeEncoding encoding;
      size_t expected;
   } cases[] = {
      {"abc", STRING_ENCODING_UTF8, 4},
      {"abc", STRING_ENCODING_UTF16_LE, 26},
      {"abc", STRING_ENCODING_UTF32, 52},
      {"a\xC3\xA9", STRING_ENCODING_ISO_8859_1, 12},
      {"a\xC3\xA9", 27, 84},
      {"a\xC3", STRING_ENCODING_WINDOWS_1252, 12},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_EstimateEncodedSize(c.text, c.encoding), c.expected) << c.text << " " << c.encoding;
   }
   char *dup = Unicode_Dup("x");
   EXPECT_STREQ(dup, "x");
   free(dup);
   EXPECT_EQ(Unicode_Dup(nullptr), nullptr);
}

TEST(UnicodeEscaping, EscapesControlsBackslashAndHighBytes)
{
   // An escape has exactly two hex digits, so \x091 reads as a tab followed by the digit 1. The
   // backslash is escaped too, which keeps it distinct from the start of an escape.
   EXPECT_EQ(TakeText(Unicode_EscapeBytes("a\\b\t1\x7F\xFF", -1, STRING_ENCODING_UTF8)), "a\\x5Cb\\x091\\x7F\\xFF");
   // The explicit length carries the text past the NUL, which is then escaped like other control
   // bytes.
   EXPECT_EQ(TakeText(Unicode_EscapeBytes("a\0b", 3, STRING_ENCODING_UTF8)), "a\\x00b");
   EXPECT_EQ(TakeText(Unicode_EscapeBytes("", -1, STRING_ENCODING_UTF8)), "");
}

TEST(UnicodeEscaping, EscapedAsciiResolvesCodePoints)
{
   // An unknown escape loses its backslash and keeps its character, so \q becomes q. A lone
   // backslash at the end is dropped.
   EXPECT_EQ(TakeText(Unicode_AllocFromEscapedAscii("caf\\u00E9 \\U0001F600 \\q\\", true)),
             "caf\xC3\xA9 \xF0\x9F\x98\x80 q");
   EXPECT_EQ(TakeText(Unicode_AllocFromEscapedAscii("\\u00E9", false)), "\\u00E9");
   // A character that is no hex digit, a code point above U+10FFFF, and input that is not ASCII
   // each end the process.
   struct Case {
      const char *text;
      const char *panic;
   } cases[] = {
      {"\\u00G9", "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:"},
      {"\\U00110000", "VERIFY lib/unicode/unicodeSimpleBase:"},
      {"caf\xC3\xA9", "VERIFY lib/unicode/unicodeSimpleBase:"},
   };
   for (const Case &c : cases) {
      // One child for each case, since the first panic ends the process it happens in.
      ChildResult r = RunInChild([&c] {
         PanicCapture_Install();
         Unicode_AllocFromEscapedAscii(c.text, true);
      });
      EXPECT_EQ(r.exitStatus, kPanicCaptureStatus);
      // Only the start of the message is compared, so the text after the colon may vary.
      EXPECT_EQ(r.err.rfind(c.panic, 0), 0u) << r.err;
   }
}

TEST(UnicodeStartup, ConvertsArgumentsAndEnvironmentOnce)
{
   ChildResult r = RunInChild([] {
      // These settings must be in place before the first initialisation, which picks the local
      // encoding from them. G_FILENAME_ENCODING is cleared because it would name an encoding by
      // itself.
      unsetenv("G_FILENAME_ENCODING");
      setenv("G_BROKEN_FILENAMES", "1", 1);
      setenv("LC_ALL", "C", 1);
      // In the C locale the code set is ASCII: high bytes are repaired, not passed on.
      char arg0[] = "prog";
      char arg1[] = "x\xE9";
      char *args[] = {arg0, arg1, nullptr};
      char env0[] = "A=1";
      char *envs[] = {env0, nullptr};
      char **argv = args;
      char **envp = envs;
      Unicode_InitWithArgs(2, &argv, &envp);
      // Both pointers must now refer to new, null-terminated arrays; the caller's own arrays are
      // only read.
      bool ok = argv != args && envp != envs && strcmp(argv[1], "x\xEF\xBF\xBD") == 0 && argv[2] == nullptr &&
                strcmp(envp[0], "A=1") == 0 && envp[1] == nullptr;
      char **again = args;
      Unicode_InitWithArgs(2, &again, nullptr);
      // A second initialisation leaves the argument pointer alone. It also accepts a null
      // environment.
      ok = ok && again == args;
      errno = EBADF;
      Unicode_FreeArgs(2, argv, envp);
      // Unicode_FreeArgs must leave errno as it was. The child gathers its checks in ok and
      // reports them through its exit status.
      exit(ok && errno == EBADF ? 0 : 1);
   });
   EXPECT_EQ(r.exitStatus, 0) << r.err;

   r = RunInChild([] {
      const uint16_t a0[] = {'p', 0}, a1[] = {0xE9, 0}, e0[] = {'B', '=', '2', 0};
      // The input is UTF-16 here, so E9 becomes a proper é instead of being replaced as in the
      // byte version. A new child is used because initialisation takes effect once per process.
      uint16_t *wargv[] = {(uint16_t *)a0, (uint16_t *)a1, nullptr};
      uint16_t *wenvp[] = {(uint16_t *)e0, nullptr};
      char **argv = nullptr;
      char **envp = nullptr;
      Unicode_InitWithWideArgs(2, wargv, wenvp, &argv, &envp);
      bool ok = strcmp(argv[1], "\xC3\xA9") == 0 && argv[2] == nullptr && strcmp(envp[0], "B=2") == 0;
      Unicode_FreeArgs(2, argv, envp);
      exit(ok ? 0 : 1);
   });
   EXPECT_EQ(r.exitStatus, 0) << r.err;
}

TEST(UnicodeStartup, UnsupportedLocalEncodingEndsTheProcess)
{
   ChildResult r = RunInChild([] {
      PanicCapture_Install();
      setenv("G_FILENAME_ENCODING", "KOI8-R", 1);
      // The encoding is checked even when there are no arguments to convert.
      Unicode_InitWithArgs(0, nullptr, nullptr);
   });
   EXPECT_EQ(r.exitStatus, kPanicCaptureStatus);
   EXPECT_EQ(r.err, "Unsupported local character encoding \"KOI8-R\".\n");
}

TEST(UnicodeStartup, IcuDirectoryChoosesTheEngine)
{
   ChildResult r = RunInChild([] {
      char dir[] = "/tmp/qvtest-icuXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         exit(2);
      }
      std::string file = std::string(dir) + "/" + CODESET_ICU_DATA_FILE;
      // The file stays empty: its presence under this name in the directory is enough to select
      // ICU.
      FILE *f = fopen(file.c_str(), "w");
      fclose(f);
      Unicode_InitWithIcuDir(0, nullptr, nullptr, dir);
      bool icu = !CodeSet_UsesIconv();
      // The file and directory are gone before the conversion below, which must work without them.
      unlink(file.c_str());
      rmdir(dir);
      // The ICU engine repairs with U+FFFD too.
      char *s = Unicode_AllocWithLength("a\xFF", 2, STRING_ENCODING_UTF8);
      bool repaired = strcmp(s, "a\xEF\xBF\xBD") == 0;
      free(s);
      // Status 1 means that a check failed, while 2 above means that the temporary directory could
      // not be made.
      exit(icu && repaired ? 0 : 1);
   });
   EXPECT_EQ(r.exitStatus, 0) << r.err;
}

} // namespace
