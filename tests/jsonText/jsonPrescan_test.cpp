/*
 * The pre-scan's count against the shapes a hostile or a real text takes,
 * with jsoncpp's classic reader (whose forms the outside reader keeps) as the
 * oracle: a text it accepts never holds more values and member names than the
 * count plus one.
 */
#include "jsonText/jsonPrescan.h"

#include <gtest/gtest.h>

#include <string>

#include "support/classicJson.h"
#include "support/jsonNodes.h"

namespace {


std::string
Repeat(const std::string &piece, size_t times)
{
   std::string text;
   // Reserved up front because the big cases build megabytes of text: 1 << 20 copies of a 6-byte
   // piece is 6 MiB.
   text.reserve(piece.size() * times);
   for (size_t i = 0; i < times; i++) text += piece;
   return text;
}

TEST(JsonPrescanTest, CountsStructureOutsideStringsAndCommentsAsTheReaderSeesThem)
{
   // Each piece holds four characters that would count outside a string, so a scan that lost track
   // of the string would report millions instead of 4.
   const std::string bigStringInside = "{\"commandId\":99,\"blob\":\"" + Repeat("[,{:}]", 1 << 20) + "\"}";
   const std::string bigEscapesInside = "{\"blob\":\"" + Repeat("\\\",", 1 << 20) + "\",\"n\":[1,2]}";
   struct Case {
      const char *name;
      std::string text;
      // Opening brackets, commas and colons outside strings and comments; closing brackets add
      // nothing. The real command has one brace, two colons and one comma: 4.
      size_t count;
   } cases[] = {
      {"empty", "", 0},
      {"a real command", R"({"commandId":38,"feature":1})", 4},
      {"a scalar root", "17", 0},
      {"many small values", "[" + Repeat("0,", 99999) + "0]", 100000},
      {"empty containers", "[[],{},[[]]]", 7},
      {"deep nesting", std::string(1200, '[') + std::string(1200, ']'), 1200},
      {"brackets inside a string", R"({"a":"[,{:}]"})", 2},
      {"escaped quotes inside a string", R"({"a":"x\"[,,]\"y"})", 2},
      {"an escaped backslash ends before the quote", R"({"a":"x\\","b":[1,2]})", 6},
      {"a big string inside an allowed text", bigStringInside, 4},
      {"a big string of escaped quotes", bigEscapesInside, 6},
      {"a quote in a block comment hides nothing", "/* \" */ [0,0,0]", 3},
      {"a quote in a line comment hides nothing", "// \"\n[0,0]", 2},
      {"a line comment ends at a carriage return", "[0 // \"\r,0]", 2},
      {"the opening star does not close a comment", "/*/ [0,0] */[0,0]", 2},
      {"a comment opener inside a string", R"(["/*",0,"*/"])", 3},
      {"a lone slash is no comment", "[1/,2]", 2},
      {"an unterminated string", R"({"a":"[,,,)", 2},
      {"an unterminated comment", "[0,/* ,,,", 2},
      {"a backslash at the very end", "[\"\\", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The limit is far above every case's count, so the scan never stops early here.
      size_t count = JsonPrescan_CountValues(c.text.data(), c.text.size(), 1 << 30);
      EXPECT_EQ(c.count, count);
      Json::Value root;
      if (ClassicJsonParse(c.text, root)) {
         // The one extra is the root, which no comma, colon or bracket announces: "17" counts 0
         // yet is one value. The real command reaches the bound: an object, two names and two
         // numbers make 5, its count being 4.
         EXPECT_LE(JsonNodes(root), count + 1);
      }
   }
}

TEST(JsonPrescanTest, StopsAtTheLimit)
{
   const std::string text = "[0,0,0,0]";
   // Pairs of limit and expected result. The text counts 4 (one bracket, three commas), and the
   // scan stops at one past the limit: limit 2 gives 3, while limit 4 gives 4, so a result above
   // the limit means too many.
   const std::pair<size_t, size_t> cases[] = {{0, 1}, {2, 3}, {3, 4}, {4, 4}, {100, 4}};
   for (const auto &c : cases) {
      EXPECT_EQ(c.second, JsonPrescan_CountValues(text.data(), text.size(), c.first)) << "limit " << c.first;
   }
   // An empty text may come as a null pointer, and even a limit of 0 is not exceeded by it.
   EXPECT_EQ(0u, JsonPrescan_CountValues(nullptr, 0, 0));
}

}  // namespace
