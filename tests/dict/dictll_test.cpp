/*
 * Checks the text form of dictionary lines in both directions. Parsing is tried on memory buffers
 * and on streams, which end lines differently, and writing on a buffer and a stream. Two small
 * helpers copy the library's allocated results into C++ strings and free them, so that the tests
 * can compare plain values. A round trip over random values ties the parser and the writer
 * together.
 */
#include "dict/dictll.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

namespace {

// One parsed line as C++ strings. A line that defines nothing leaves name and value empty, so
// defines is what tells it apart from an empty value. consumed counts the line end too and is 0
// when the parser returned null.
struct Parsed {
   bool defines;
   std::string line;
   std::string name;
   std::string value;
   size_t consumed;
};

// Checks on every call that name and value are either both null or both set. The three strings
// belong to the caller; free accepts the null ones.
Parsed
Unmarshal(const std::string &buf)
{
   char *line;
   char *name;
   char *value;
   const char *next = DictLL_UnmarshalLine(buf.data(), buf.size(), &line, &name, &value);
   Parsed p;
   p.defines = name != nullptr;
   EXPECT_EQ(name == nullptr, value == nullptr);
   p.line = line != nullptr ? line : "<null>";
   p.name = name != nullptr ? name : "";
   p.value = value != nullptr ? value : "";
   p.consumed = next != nullptr ? (size_t)(next - buf.data()) : 0;
   free(line);
   free(name);
   free(value);
   return p;
}

// Takes the text by the buffer's size, not up to a terminator.
std::string
Marshal(const char *name, const std::string &value)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   EXPECT_TRUE(DictLL_MarshalLine(&buf, name, value.c_str()));
   std::string out(buf.data, buf.size);
   DynBuf_FreeStorage(&buf);
   return out;
}

}  // namespace

TEST(DictLL, LineGrammar)
{
   // A bare value ends at "#", while a quoted one keeps it. In "|41|6a|4|zz|" the first two
   // escapes become "A" and "j"; the rest lacks two hex digits after each bar and stays as
   // written. The original text comes back even when nothing is defined.
   struct Case {
      const char *line;
      bool defines;
      const char *name;
      const char *value;
   } cases[] = {
      {"a = \"x y\" # c", true, "a", "x y"},
      {"a=xy", true, "a", "xy"},
      {"  a   =   xy  ", true, "a", "xy"},
      {"\ta\t=\t\"t\"\t", true, "a", "t"},
      {"a = ", true, "a", ""},
      {"a =", true, "a", ""},
      {"a = # c", true, "a", ""},
      {"a=\"x#y\"", true, "a", "x#y"},
      {"a = x\"y", true, "a", "x\"y"},
      {"a = \"\"", true, "a", ""},
      {"a.b-c|\"d = 1", true, "a.b-c|\"d", "1"},
      {"a = x#y", true, "a", "x"},
      // Escapes: "|" and two hex digits in either case; anything else stays.
      {"a = \"|41|6a|4|zz|\"", true, "a", "Aj|4|zz|"},
      {"a = |7C|22|0A", true, "a", "|\"\n"},
      // Lines that define nothing.
      {"a = x y", false, "", ""},
      {"a = \"x\" y", false, "", ""},
      {"a \"x\"", false, "", ""},
      {"= x", false, "", ""},
      {"a = \"x", false, "", ""},
      {"a", false, "", ""},
      {"   ", false, "", ""},
      {"  # comment", false, "", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      Parsed p = Unmarshal(c.line);
      EXPECT_EQ(c.defines, p.defines);
      EXPECT_EQ(c.line, p.line);
      EXPECT_EQ(c.name, p.name);
      EXPECT_EQ(c.value, p.value);
   }
}

TEST(DictLL, UnmarshalSplitsAtLineFeedAndDropsCarriageReturn)
{
   std::string buf = "a = 1\r\nb = 2\n";
   Parsed first = Unmarshal(buf);
   EXPECT_EQ("a = 1", first.line);
   EXPECT_EQ("1", first.value);
   // Five characters of text plus the two of the line end make 7.
   EXPECT_EQ(7u, first.consumed);

   Parsed last = Unmarshal("c = \"3\"\r\r");
   EXPECT_EQ("c = \"3\"", last.line);
   // Seven characters plus both carriage returns: without a line feed the rest of the buffer is
   // the line.
   EXPECT_EQ(9u, last.consumed);

   Parsed many = Unmarshal("c = 3\r\r\r\nd");
   EXPECT_EQ("c = 3", many.line);
   EXPECT_EQ("3", many.value);

   // A carriage return inside a line is a byte of the line.
   Parsed inner = Unmarshal("d = \"x\ry\"\n");
   EXPECT_EQ("x\ry", inner.value);

   // The pointers start out non-null to prove that the call itself clears them when the buffer is
   // empty.
   char *line = (char *)"x";
   char *name = (char *)"x";
   char *value = (char *)"x";
   EXPECT_EQ(nullptr, DictLL_UnmarshalLine("abc", 0, &line, &name, &value));
   EXPECT_EQ(nullptr, line);
   EXPECT_EQ(nullptr, name);
   EXPECT_EQ(nullptr, value);
}

TEST(DictLL, MarshalEscapesExactlyTheControlQuoteBarAndDelete)
{
   EXPECT_EQ("a = \"a|7Cb|22c|0A\"\n", Marshal("a", "a|b\"c\n"));
   // The tab and bytes above 0x7F pass unchanged, as do space and "~"; other control bytes and
   // 0x7F become a bar and two upper-case digits.
   EXPECT_EQ("k = \"\t\xE9|01|08|0B|1F|7F ~\"\n", Marshal("k", "\t\xE9\x01\x08\x0B\x1F\x7F ~"));
   // Without a name the text is written as it is, with no quotes or escapes, plus a line feed.
   EXPECT_EQ("# as is \"|\n", Marshal(nullptr, "# as is \"|"));
   EXPECT_EQ("e = \"\"\n", Marshal("e", ""));
}

TEST(DictLL, MarshalledValuesReadBackUnchanged)
{
   // The fixed seed makes a failure repeatable.
   std::mt19937 rng(7);
   for (int i = 0; i < 500; i++) {
      std::string value;
      size_t length = rng() % 40;
      for (size_t j = 0; j < length; j++) {
         // The range is 1 to 255: a zero byte would end the C string early.
         value.push_back((char)(1 + rng() % 255));
      }
      std::string line = Marshal("name", value);
      Parsed p = Unmarshal(line);
      ASSERT_TRUE(p.defines) << line;
      EXPECT_EQ("name", p.name);
      ASSERT_EQ(value, p.value) << line;
      EXPECT_EQ(line.size(), p.consumed);
   }
}

TEST(DictLL, ReadLineTakesEveryLineEnd)
{
   // In a stream a lone carriage return ends a line, unlike inside a buffer. The last line has no
   // line end and still counts as one; only the call after it reports the end.
   std::string text = "a = 1\r\nb = 2\rc = 3\n\nd = \"4\"";
   FILE *stream = fmemopen((void *)text.data(), text.size(), "r");
   ASSERT_NE(nullptr, stream);
   const char *expectLines[] = {"a = 1", "b = 2", "c = 3", "", "d = \"4\""};
   const char *expectValues[] = {"1", "2", "3", nullptr, "4"};
   for (int i = 0; i < 5; i++) {
      char *line;
      char *name;
      char *value;
      ASSERT_EQ(DICTLL_READ_LINE, DictLL_ReadLine(stream, &line, &name, &value));
      EXPECT_STREQ(expectLines[i], line);
      if (expectValues[i] == nullptr) {
         EXPECT_EQ(nullptr, name);
         EXPECT_EQ(nullptr, value);
      } else {
         EXPECT_STREQ(expectValues[i], value);
      }
      free(line);
      free(name);
      free(value);
   }
   char *line;
   char *name;
   char *value;
   EXPECT_EQ(DICTLL_READ_EOF, DictLL_ReadLine(stream, &line, &name, &value));
   fclose(stream);
}

TEST(DictLL, ByteOrderMarkIsConsumedOrTheStreamRewound)
{
   std::string withMark = "\xEF\xBB\xBFx = 1\n";
   FILE *stream = fmemopen((void *)withMark.data(), withMark.size(), "r");
   EXPECT_TRUE(DictLL_ReadUTF8BOM(stream));
   EXPECT_EQ('x', fgetc(stream));
   fclose(stream);

   // Two of the three mark bytes match here, so the reader has to give back bytes it has already
   // taken. The one-byte stream below ends before a mark could.
   std::string without = "\xEF\xBBx = 1\n";
   stream = fmemopen((void *)without.data(), without.size(), "r");
   EXPECT_FALSE(DictLL_ReadUTF8BOM(stream));
   EXPECT_EQ(0xEF, fgetc(stream));
   fclose(stream);

   std::string tiny = "a";
   stream = fmemopen((void *)tiny.data(), tiny.size(), "r");
   EXPECT_FALSE(DictLL_ReadUTF8BOM(stream));
   EXPECT_EQ('a', fgetc(stream));
   fclose(stream);

   EXPECT_FALSE(DictLL_ReadUTF8BOM(stdin));
}

TEST(DictLL, WriteLineWritesTheMarshalledLine)
{
   char *data = nullptr;
   size_t size = 0;
   FILE *stream = open_memstream(&data, &size);
   EXPECT_TRUE(DictLL_WriteLine(stream, "n", "v|"));
   EXPECT_TRUE(DictLL_WriteLine(stream, nullptr, "# c"));
   // open_memstream guarantees data and size only after a flush or close, so the close comes
   // before the comparison; the buffer is then the caller's to free.
   fclose(stream);
   EXPECT_EQ("n = \"v|7C\"\n# c\n", std::string(data, size));
   free(data);
}
