/*
 * The compact writer against jsoncpp's classic compact writer, whose form the
 * peers know: the same bytes for every kind of value, for every byte a string
 * may hold, and for every text of the fuzz corpus; and the bound a caller
 * sets.
 */
#include "jsonText/compactJson.h"

#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "jsonText/outsideJson.h"
#include "jsonWriterCases.h"
#include "support/classicJson.h"

namespace {

void
ExpectClassicForm(const Json::Value &value)
{
   std::string classic = ClassicJsonWrite(value);
   std::string ours = CompactJson_Write(value);
   EXPECT_EQ(classic, ours) << VisibleJsonText(classic) << "\n" << VisibleJsonText(ours);
}

TEST(CompactJsonTest, WritesEveryKindOfValueAsTheClassicWriter)
{
   for (const auto &named : JsonWriterCases()) {
      SCOPED_TRACE(named.first);
      ExpectClassicForm(named.second);
   }
}

TEST(CompactJsonTest, WritesAnyBytesAndAnyRealAsTheClassicWriter)
{
   // Short strings weighted to the bytes that make UTF-8 (continuations and lead bytes), and reals of any bits.
   std::mt19937 rng(20240601);
   int differences = 0;
   for (int i = 0; i < 100000 && differences < 5; i++) {
      std::string text;
      for (int k = (int)(rng() % 8); k > 0; k--) {
         uint32_t pick = rng();
         text += (char)(pick % 4 == 0 ? pick >> 8 : pick % 4 == 1 ? 0x80 + (pick >> 8) % 0x80
                                                 : pick % 4 == 2 ? 0xC0 + (pick >> 8) % 0x40
                                                                 : (pick >> 8) % 0x80);
      }
      Json::Value value(text);
      if (ClassicJsonWrite(value) != CompactJson_Write(value)) {
         differences++;
         ADD_FAILURE() << VisibleJsonText(text) << ": " << VisibleJsonText(ClassicJsonWrite(value)) << " against "
                       << VisibleJsonText(CompactJson_Write(value));
      }
   }
   for (int i = 0; i < 20000 && differences < 5; i++) {
      uint64_t bits = (uint64_t)rng() << 32 | rng();
      double real;
      memcpy(&real, &bits, sizeof real);
      Json::Value value(real);
      if (ClassicJsonWrite(value) != CompactJson_Write(value)) {
         differences++;
         ADD_FAILURE() << ClassicJsonWrite(value) << " against " << CompactJson_Write(value);
      }
   }
}

TEST(CompactJsonTest, WritesEveryTextOfTheFuzzCorpusAsTheClassicWriter)
{
   size_t trees = 0;
   size_t files = ForEachFuzzCorpusText([&](const std::string &path, const std::string &text) {
      SCOPED_TRACE(path);
      // The file's bytes as one string, and its tree where it reads as JSON.
      ExpectClassicForm(Json::Value(text));
      Json::Value root;
      if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text.data(), text.size(), root) == OUTSIDE_JSON_PARSED) {
         trees++;
         ExpectClassicForm(root);
      }
   });
   EXPECT_LT(100u, files);
   EXPECT_LT(20u, trees);
}

TEST(CompactJsonTest, ABoundedTextIsWrittenUpToItsBoundAndRefusedBeyond)
{
   Json::Value value(Json::objectValue);
   value["s"] = std::string(1000, '\x01') + "\xF0\x9F\x98\x80";
   const std::string whole = CompactJson_Write(value);
   ASSERT_EQ(9u + 6000 + 12, whole.size());
   std::string out = "left over";
   EXPECT_TRUE(CompactJson_WriteBounded(value, whole.size(), out));
   EXPECT_EQ(whole, out);
   EXPECT_FALSE(CompactJson_WriteBounded(value, whole.size() - 1, out));
   EXPECT_EQ("", out);
   EXPECT_FALSE(CompactJson_WriteBounded(Json::Value(), 4, out)) << "the line feed counts";
}

}  // namespace
