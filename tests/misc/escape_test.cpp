/*
 * Checks the escaping helpers and their inverses on fixed cases, on random bytes, and with the
 * shell itself as the judge of quoting. The producers return allocated text with an optional size;
 * TakeBytes and TakeText turn it into a std::string and free it, so a result can be compared in
 * one expression. Tables mark the bytes to escape, one entry for each byte value.
 */
#include "misc/escape.h"
#include "support/takeText.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The bytes a producer returned, *size of them (read after the call), freeing
// them; "<null>" for null.
std::string
TakeBytes(char *s, const size_t *size)
{
   std::string result = s == nullptr ? "<null>" : std::string(s, *size);
   // The terminator comes after the counted bytes and is not part of the size.
   EXPECT_TRUE(s == nullptr || s[*size] == '\0');
   free(s);
   return result;
}

std::vector<int>
TableOf(const std::string &bytes)
{
   std::vector<int> table(ESCAPE_TABLE_SIZE, 0);
   // Read as unsigned, so that 0xFF marks entry 255 and does not become a negative index.
   for (unsigned char c : bytes) {
      table[c] = 1;
   }
   return table;
}

std::string
HexWithByte(char esc, const std::vector<int> &table, const std::string &in)
{
   size_t size = 0;
   char *out = Escape_HexWithByte(esc, table.data(), in.data(), in.size(), &size);
   return TakeBytes(out, &size);
}

std::string
UndoHex(char esc, const std::string &in)
{
   size_t size = 0;
   char *out = Escape_UndoHex(esc, in.data(), in.size(), &size);
   return TakeBytes(out, &size);
}

}  // namespace

TEST(EscapeHex, EscapesMarkedBytesWithUpperCaseDigits)
{
   std::vector<int> table = TableOf(";=#");
   EXPECT_EQ("a#3Db#3Bc", HexWithByte('#', table, "a=b;c"));
   EXPECT_EQ("#23#23", HexWithByte('#', table, "##"));
   EXPECT_EQ("", HexWithByte('#', table, ""));

   std::vector<int> control = TableOf(std::string("\0\x1F\\\x7F\xFF", 5));
   size_t size = 0;
   const std::string in("a\0\\\xFF" "b", 5);
   // The prefix is the two characters backslash and x, and two hexadecimal digits follow it. The
   // input has a NUL inside, so its length is passed along.
   EXPECT_EQ("a\\x00\\x5C\\xFFb", TakeBytes(Escape_HexWithPrefix("\\x", control.data(), in.data(), in.size(), &size), &size));
   // With nothing to escape an empty prefix is accepted, and the size may be null.
   EXPECT_EQ("a", TakeText(Escape_HexWithPrefix("", TableOf("").data(), "a", 1, nullptr)));
}

TEST(EscapeHex, UndoDecodesEitherCaseAndKeepsIncompleteEscapes)
{
   struct Case {
      std::string in;
      std::string out;
   } cases[] = {
      {"a#3Db#3Bc", "a=b;c"},
      {"#3d#3b", "=;"},
      {"#4", "#4"},            // one digit
      {"ab#", "ab#"},
      {"#G1#1G", "#G1#1G"},    // not hexadecimal
      {"##41", "#A"},          // the first # has no digits after it
      {"#00x", std::string("\0x", 2)},
      {"#2341", "#41"},        // one pass: a decoded # starts nothing
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.out, UndoHex('#', c.in)) << c.in;
   }
   EXPECT_EQ("a|b", UndoHex('|', "a|7Cb"));
}

// Holds for any table that marks the escape byte. Without that mark, an input that already
// contains the escape byte and two digits would be decoded into something else.
TEST(EscapeHex, UndoReversesEscapingForRandomBytesAndTables)
{
   std::mt19937 rng(99);
   for (int i = 0; i < 500; i++) {
      std::vector<int> table(ESCAPE_TABLE_SIZE);
      for (int &entry : table) {
         entry = rng() % 3 == 0;
      }
      char esc = static_cast<char>(rng());
      table[static_cast<unsigned char>(esc)] = 1;  // the escape byte itself must be escaped
      std::string in(rng() % 40, '\0');
      for (char &c : in) {
         c = static_cast<char>(rng());
      }
      ASSERT_EQ(in, UndoHex(esc, HexWithByte(esc, table, in)));
   }
}

TEST(EscapeHex, UndoHexToCopiesOnlyWhenTheResultAndItsNulFit)
{
   char buf[6];
   memset(buf, 'Z', sizeof buf);
   EXPECT_FALSE(Escape_UndoHexTo('#', "abc#3Bde", 8, buf, 6));  // "abc;de" needs 7
   EXPECT_EQ('Z', buf[0]);
   EXPECT_TRUE(Escape_UndoHexTo('#', "abc#3Bd", 7, buf, 6));
   EXPECT_STREQ("abc;d", buf);
   // Even an empty result needs one byte for its NUL.
   EXPECT_FALSE(Escape_UndoHexTo('#', "", 0, buf, 0));
}

TEST(EscapeText, StripRegexCommaAndRemoval)
{
   size_t size = 0;
   // Only a CR directly before an LF goes; the one before 'c' and the one at the end stay.
   EXPECT_EQ("a\nb\rc\r", TakeBytes(Escape_StripCr("a\r\nb\rc\r", 7, &size), &size));
   EXPECT_EQ("\\$a\\*\\.\\[\\\\\\]\\^b+", TakeBytes(Escape_RegexChars("$a*.[\\]^b+", 10, &size), &size));
   EXPECT_EQ("a\\,b\\\\c", TakeText(Escape_CommaList("a,b\\c")));
   EXPECT_EQ("<null>", TakeText(Escape_CommaList(nullptr)));
   EXPECT_EQ("a,b\\c", TakeText(Escape_RemoveEscapes('\\', "a\\,b\\\\c")));
   // An escape byte at the very end has nothing to protect and is dropped.
   EXPECT_EQ("ab", TakeText(Escape_RemoveEscapes('\\', "ab\\")));

   const char *s = "a\\,b,c";
   // The comma at index 2 is escaped, so the search goes on to the one at index 4.
   EXPECT_EQ(s + 4, Escape_FindUnescaped('\\', s, ','));
   EXPECT_EQ(nullptr, Escape_FindUnescaped('\\', "a\\,b", ','));
   EXPECT_EQ(nullptr, Escape_FindUnescaped('\\', "ab\\", ','));
}

// An octal escape needs exactly three digits and a value that fits a byte: \101 is 65, 'A', while
// \777 would be 511 and stays as it is. In \3779 the 9 is no longer part of the escape. A decoded
// backslash starts nothing new.
TEST(EscapeText, DecodeBackslashInPlace)
{
   struct Case {
      std::string in;
      std::string out;
   } cases[] = {
      {"a\\101b", "aAb"},
      {"x\\ny", "x\ny"},
      {"\\\\n", "\\n"},
      {"\\q\\", "\\q\\"},
      {"\\12x", "\\12x"},                   // two octal digits: left alone
      {"\\777", "\\777"},                   // above one byte: left alone
      {"\\000z", std::string("\0z", 2)},
      {"\\3779", "\xFF" "9"},
   };
   for (const Case &c : cases) {
      // A writable copy with its own terminator, since the text is decoded where it stands.
      std::vector<char> buf(c.in.begin(), c.in.end());
      buf.push_back('\0');
      // The length has to come from the call, because \000 puts a NUL inside the text.
      size_t length = Escape_DecodeBackslashInPlace(buf.data());
      EXPECT_EQ(c.out, std::string(buf.data(), length)) << c.in;
      EXPECT_EQ('\0', buf[length]);
   }
}

TEST(EscapeShellQuote, QuotesSingleQuotes)
{
   size_t size = 0;
   // Nothing can be escaped inside single quotes, so the text closes them, adds the quote in
   // double quotes, and opens them again.
   EXPECT_EQ("'it'\"'\"'s'", TakeBytes(Escape_ShellQuote("it's", 4, &size), &size));
   EXPECT_EQ("''", TakeBytes(Escape_ShellQuote("", 0, &size), &size));
}

// The shell itself is the oracle: printf %s of the quoted text gives back the
// bytes, whatever they are.
TEST(EscapeShellQuote, ShellReadsBackTheExactBytes)
{
   std::mt19937 rng(5);
   const std::string nasty = "'\"$`\\ \t\n;&|*?![]{}()<>~#%";
   for (int i = 0; i < 60; i++) {
      std::string in(rng() % 24, 'x');
      for (char &c : in) {
         // Half of the bytes are characters the shell treats specially. The others range from 1 to
         // 255, because a NUL cannot be part of a command line.
         c = rng() % 2 ? nasty[rng() % nasty.size()] : static_cast<char>(1 + rng() % 255);
      }
      char *quoted = Escape_ShellQuote(in.data(), in.size(), nullptr);
      ASSERT_NE(nullptr, quoted);
      std::string command = std::string("printf %s ") + quoted;
      free(quoted);
      FILE *pipe = popen(command.c_str(), "r");
      ASSERT_NE(nullptr, pipe);
      std::string out;
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
         out.append(buf, n);
      }
      EXPECT_EQ(0, pclose(pipe));
      ASSERT_EQ(in, out);
   }
}
