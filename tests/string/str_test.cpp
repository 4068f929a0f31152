/*
 * Exercises the bounded string routines: formatting, copying, appending, searching and changing
 * case. Calls that should end the process run in a child through PanicTextOf, whose returned error
 * text must match a pattern as a whole. Cut output and searches are checked against two slow
 * helpers, IsWholeUtf8 and NaiveFindN. Buffer sizes count the terminating NUL, so many cases sit
 * one byte on either side of a fit.
 */
#include "string/str.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/panicCapture.h"
#include "support/runInChild.h"

namespace {

std::string
PanicTextOf(const std::function<void()> &body)
{
   // A panic ends the whole process, so the body runs in a child; the capture has to be installed
   // there before the body can panic.
   ChildResult r = RunInChild([&] {
      PanicCapture_Install();
      body();
   });
   EXPECT_EQ(kPanicCaptureStatus, r.exitStatus);
   return r.err;
}

/* Whether text[0, n) is a sequence of whole, well-formed UTF-8 characters (independent of the engine). */
bool
IsWholeUtf8(const std::string &text)
{
   size_t i = 0;
   while (i < text.size()) {
      unsigned char c = text[i];
      // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
      // 14, so three. A continuation byte such as 0xA9 matches no form and gives 0, which is
      // rejected below.
      size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > text.size()) {
         return false;
      }
      for (size_t k = 1; k < n; k++) {
         if (((unsigned char)text[i + k] >> 6) != 2) {
            return false;
         }
      }
      i += n;
   }
   return true;
}

}  // namespace

TEST(Str, CutOutputEndsOnACharacterBoundaryForEverySize)
{
   const char *const outputs[] = {
      "", "abc", "abcdefgh\xC3\xA9x", "\xE2\x82\xAC\xE2\x82\xAC", "\xF0\x9F\x98\x80z\xF0\x9F\x98\x80",
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
   };
   for (const char *o : outputs) {
      const std::string full = o;
      for (size_t size = 0; size <= full.size() + 2; size++) {
         // One byte more than the size passed, so that size 0 still has a '#' whose survival shows
         // that nothing was written.
         std::string buf(size + 1, '#');
         int r = Str_Format(&buf[0], size, "%s", o);
         if (size == 0) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ('#', buf[0]);
            continue;
         }
         EXPECT_EQ(full.size() < size ? (int)full.size() : -1, r) << size;
         std::string got = buf.c_str();
         // The longest prefix within size - 1 bytes that ends on a character boundary.
         std::string expected = full.substr(0, std::min(full.size(), size - 1));
         // Two three-byte characters at size 6 start here as five bytes, and two pops leave the
         // first one whole. The empty string counts as whole, so the loop ends.
         while (!IsWholeUtf8(expected)) {
            expected.pop_back();
         }
         EXPECT_EQ(expected, got) << "size " << size << " of \"" << o << "\"";
      }
   }
   char small[10];
   EXPECT_EQ(-1, Str_Format(small, sizeof small, "%s", "abcdefgh\xC3\xA9x"));
   EXPECT_STREQ("abcdefgh", small);
}

TEST(Str, OrDieRoutinesEndTheProcessWithTheirMessage)
{
   const ::testing::internal::RE tooSmall("^lib/string/str:[0-9]+ Buffer too small\n$");
   const ::testing::internal::RE verify("^VERIFY lib/string/str:[0-9]+\n$");
   // Apart from size 0, the fixed-buffer cases miss by a single byte: "xy" plus "abc" needs six
   // with its NUL and has five. The allocating form has no buffer to outgrow, so it fails on a
   // wide character the C locale cannot encode.
   struct Case {
      const char *name;
      std::function<void()> body;
      const ::testing::internal::RE *message;
   } cases[] = {
      {"FormatOrDie", [] { char b[4]; Str_FormatOrDie(b, sizeof b, "%s", "abcd"); }, &tooSmall},
      {"FormatCLocaleOrDie size 0", [] { char b[1]; Str_FormatCLocaleOrDie(b, 0, "x"); }, &tooSmall},
      {"FormatCLocaleOrDie cut", [] { char b[4]; Str_FormatCLocaleOrDie(b, sizeof b, "%.2f", 1.5); }, &tooSmall},
      {"FormatAllocOrDie", [] { Str_FormatAllocOrDie(nullptr, "%lc", (wint_t)0xE9); }, &verify},
      {"CopyOrDie", [] { char b[3]; Str_CopyOrDie(b, "abc", sizeof b); }, &tooSmall},
      {"CopyNOrDie", [] { char b[3]; Str_CopyNOrDie(b, sizeof b, "abcdef", 3); }, &tooSmall},
      {"AppendOrDie", [] { char b[5] = "xy"; Str_AppendOrDie(b, "abc", sizeof b); }, &tooSmall},
      {"AppendNOrDie", [] { char b[5] = "xy"; Str_AppendNOrDie(b, sizeof b, "abc", 3); }, &tooSmall},
   };
   for (const Case &c : cases) {
      std::string text = PanicTextOf(c.body);
      EXPECT_TRUE(::testing::internal::RE::FullMatch(text, *c.message)) << c.name << ": " << text;
   }
}

TEST(Str, SuccessfulOrDieCalls)
{
   char b[8];
   EXPECT_EQ(3, Str_FormatOrDie(b, sizeof b, "%s", "abc"));
   EXPECT_EQ(4, Str_FormatCLocaleOrDie(b, sizeof b, "%.2f", 1.5));
   EXPECT_STREQ("1.50", b);
   size_t len = 0;
   char *text = Str_FormatAllocOrDie(&len, "%d-%s", 7, "x");
   EXPECT_STREQ("7-x", text);
   EXPECT_EQ(3u, len);
   free(text);
}

TEST(Str, BoundedCopyAppendAndSearch)
{
   char b[5];
   EXPECT_STREQ("abcd", Str_CopyOrDie(b, "abcd", sizeof b));
   EXPECT_STREQ("abc", Str_CopyNOrDie(b, sizeof b, "abcdef", 3));
   EXPECT_STREQ("ab", Str_CopyNOrDie(b, sizeof b, "ab", 4));
   EXPECT_STREQ("abcd", Str_CopyNOrDie(b, sizeof b, "abcdefgh", 4));

   // n is only an upper limit: the last row passes 9 for a five-byte buffer and still succeeds,
   // because four bytes and the NUL are all that is stored.
   struct Append {
      const char *start;
      const char *add;
      size_t n;
      const char *expected;
   } appends[] = {
      {"xy", "abcdef", 2, "xyab"},
      {"xy", "a", 3, "xya"},   // the text's own length decides
      {"xy", "ab", 2, "xyab"},
      {"", "abcd", 9, "abcd"},
   };
   for (const Append &a : appends) {
      char d[5];
      strcpy(d, a.start);
      EXPECT_STREQ(a.expected, Str_AppendNOrDie(d, sizeof d, a.add, a.n)) << a.start << "+" << a.add;
   }
   char d[5] = "ab";
   EXPECT_STREQ("abcd", Str_AppendOrDie(d, "cd", sizeof d));

   const char *hello = "hello";
   // A match must lie wholly within maximum: "lo" starts at 3 and ends at 5, so 4 misses it and 5
   // finds it. An empty pattern matches at the start even when maximum is 0.
   struct Find {
      const char *pattern;
      size_t maximum;
      const char *expected;
   } finds[] = {
      {"lo", 4, nullptr}, {"lo", 5, hello + 3}, {"lo", 100, hello + 3}, {"", 0, hello},
      {"h", 0, nullptr},  {"hello!", 100, nullptr}, {"l", 3, hello + 2}, {"x", 5, nullptr},
   };
   for (const Find &f : finds) {
      EXPECT_EQ(f.expected, Str_FindN(hello, f.pattern, f.maximum)) << f.pattern << " " << f.maximum;
   }
   EXPECT_EQ(3u, Str_BoundedLength("abc", 10));
   EXPECT_EQ(2u, Str_BoundedLength("abc", 2));

   // The two bytes after "World " are an accented capital; both calls must leave them alone and
   // change ASCII letters only.
   char mixed[] = "Hello, World \xC3\x89!";
   EXPECT_STREQ("hello, world \xC3\x89!", Str_ToLower(mixed));
   EXPECT_STREQ("HELLO, WORLD \xC3\x89!", Str_ToUpper(mixed));
}

/* The first match by comparing at every position, within maximum bytes and before the text's NUL. */
static const char *
NaiveFindN(const char *text, const char *pattern, size_t maximum)
{
   size_t textLength = strnlen(text, maximum);
   size_t patternLength = strlen(pattern);
   // The sum stays on the left because textLength - patternLength would wrap around for a pattern
   // longer than the text. An empty pattern passes at i = 0 even when textLength is 0.
   for (size_t i = 0; i + patternLength <= textLength; i++) {
      if (strncmp(text + i, pattern, patternLength) == 0) {
         return text + i;
      }
   }
   return nullptr;
}

/*
 * Texts and patterns over two letters, so that partial matches overlap and
 * matches sit at the very start and end; patterns of zero to six bytes, and
 * maxima that cut the text before, inside and after a match.
 */
TEST(Str, FindNMatchesANaiveSearch)
{
   std::mt19937 random(5);
   for (int i = 0; i < 20000; i++) {
      std::string text(random() % 40, ' ');
      for (char &c : text) {
         c = random() % 3 ? 'a' : 'b';
      }
      std::string pattern(random() % 7, ' ');
      for (char &c : pattern) {
         c = random() % 3 ? 'a' : 'b';
      }
      size_t maximum = random() % 45;
      ASSERT_EQ(NaiveFindN(text.c_str(), pattern.c_str(), maximum), Str_FindN(text.c_str(), pattern.c_str(), maximum))
         << '"' << pattern << "\" in \"" << text << "\" within " << maximum;
   }
   // A pattern that only a byte past the NUL would complete.
   const char cut[] = "abc\0def";
   EXPECT_EQ(nullptr, Str_FindN(cut, "cd", sizeof cut));
   EXPECT_EQ(cut + 2, Str_FindN(cut, "c", sizeof cut));
}

TEST(Str, FormatIntoSmallBuffers)
{
   char b[4];
   EXPECT_EQ(3, Str_Format(b, sizeof b, "abc"));
   EXPECT_EQ(-1, Str_Format(b, sizeof b, "abcd"));
   EXPECT_STREQ("abc", b);
   // Size 1 has room for the NUL alone: any text fails but leaves an empty string, while empty
   // output fits.
   EXPECT_EQ(-1, Str_Format(b, 1, "x"));
   EXPECT_STREQ("", b);
   EXPECT_EQ(0, Str_Format(b, 1, "%s", ""));
}
