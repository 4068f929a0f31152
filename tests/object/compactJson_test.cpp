/*
 * The compact writer against jsoncpp's classic compact writer, whose form the
 * peers know: the same bytes for every kind of value, for every byte a string
 * may hold, and for every text of the fuzz corpus; and the bound a caller
 * sets.
 */
#include "object/compactJson.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "object/outsideJson.h"
#include "support/classicJson.h"

namespace {

/* Bytes shown as the test's output can carry them. */
std::string
Visible(const std::string &text)
{
   std::string shown;
   for (unsigned char c : text.substr(0, 200)) {
      char hex[8];
      snprintf(hex, sizeof hex, c < 0x20 || c >= 0x7F ? "<%02X>" : "%c", c);
      shown += hex;
   }
   return shown;
}

void
ExpectClassicForm(const Json::Value &value)
{
   std::string classic = ClassicJsonWrite(value);
   std::string ours = CompactJson_Write(value);
   EXPECT_EQ(classic, ours) << Visible(classic) << "\n" << Visible(ours);
}

TEST(CompactJsonTest, WritesEveryKindOfValueAsTheClassicWriter)
{
   std::string ascii;
   for (int c = 0; c < 0x80; c++) ascii += (char)c;
   const std::string strings[] = {
      ascii,
      "",
      std::string("nul \0 inside", 12),
      "\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // 2-, 3- and 4-byte characters
      // Not UTF-8: a stray continuation, cut sequences, overlong forms, a surrogate, lead bytes the form has
      // no room for, a value beyond U+10FFFF, a lead byte followed by what is no continuation.
      "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\x80",
      "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xC3\x28x",
      "\xF0\x41\x41\x41z", "\xE2\x82\xACok\xE2",
   };
   for (const std::string &text : strings) {
      SCOPED_TRACE(Visible(text));
      ExpectClassicForm(Json::Value(text));
      Json::Value keyed(Json::objectValue);
      keyed[text] = text;
      ExpectClassicForm(keyed);
   }

   const double reals[] = {0.0, -0.0, 1.0, -1.5, 0.1, 100.0, 1e16, 1e17, 1e21, 1e300, 2.5e-5, 1e-7, 5e-324,
                           (double)0.3f, 123456789012345678.0, std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), NAN, INFINITY, -INFINITY};
   for (double real : reals) {
      SCOPED_TRACE(real);
      ExpectClassicForm(Json::Value(real));
   }
   const Json::Value scalars[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(-1),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
   };
   for (const Json::Value &scalar : scalars) {
      ExpectClassicForm(scalar);
   }

   // Keys in byte-wise order (upper case, a prefix and a key with NUL, bytes from 0x80 on), nesting, nulls.
   Json::Value nested(Json::objectValue);
   nested["b"] = 1;
   nested["a"] = Json::Value(Json::arrayValue);
   nested["ab"] = Json::Value(Json::objectValue);
   nested["B"] = Json::Value();
   nested[std::string("a\0b", 3)] = "\x01";
   nested["\xC3\xA9"] = 2.5;
   nested["\xFF"] = -7;
   Json::Value array(Json::arrayValue);
   array.append(Json::Value());
   array.append(nested);
   array.append(Json::Value(Json::arrayValue));
   nested["list"] = array;
   nested["list"].append(array);
   ExpectClassicForm(nested);
   ExpectClassicForm(array);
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
         ADD_FAILURE() << Visible(text) << ": " << Visible(ClassicJsonWrite(value)) << " against "
                       << Visible(CompactJson_Write(value));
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
   const std::string corpus = QV_TESTS_SOURCE_DIR "/../fuzz/corpus";
   DIR *targets = opendir(corpus.c_str());
   ASSERT_NE(nullptr, targets) << corpus;
   size_t files = 0, trees = 0;
   while (struct dirent *target = readdir(targets)) {
      if (target->d_name[0] == '.') continue;
      std::string folder = corpus + "/" + target->d_name;
      DIR *entries = opendir(folder.c_str());
      if (entries == nullptr) continue;
      while (struct dirent *entry = readdir(entries)) {
         if (entry->d_name[0] == '.') continue;
         std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         SCOPED_TRACE(folder + "/" + entry->d_name);
         files++;
         // The file's bytes as one string, and its tree where it reads as JSON.
         ExpectClassicForm(Json::Value(text));
         Json::Value root;
         if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text.data(), text.size(), root) == OUTSIDE_JSON_PARSED) {
            trees++;
            ExpectClassicForm(root);
         }
      }
      closedir(entries);
   }
   closedir(targets);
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
