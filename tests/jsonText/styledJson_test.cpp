/*
 * The styled writer against jsoncpp's toStyledString, whose text the log
 * lines held: the same bytes for every case of the compact writer's rows,
 * for random trees and for every text of the fuzz corpus; and a cut text
 * costs its bound, not the value.
 */
#include "jsonText/styledJson.h"

#include <stdint.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "jsonText/outsideJson.h"
#include "jsonWriterCases.h"
#include "support/costBound.h"

namespace {

void
ExpectLibraryForm(const Json::Value &value)
{
   std::string library = value.toStyledString();
   bool cut = true;
   std::string ours = StyledJson_Write(value, SIZE_MAX, &cut);
   EXPECT_EQ(library, ours) << VisibleJsonText(library) << "\n" << VisibleJsonText(ours);
   EXPECT_FALSE(cut);
}

/* A tree of up to depth levels: containers empty and full, one element or many, scalars between. */
Json::Value
RandomTree(std::mt19937 &rng, int depth)
{
   switch (rng() % (depth > 0 ? 6 : 3)) {
   case 0: return Json::Value((int)(rng() % 2000) - 1000);
   case 1: return Json::Value(std::string(rng() % 4, (char)('a' + rng() % 3)));
   case 2: return rng() % 2 ? Json::Value() : Json::Value(rng() % 2 == 0);
   case 3: {
      Json::Value array(Json::arrayValue);
      for (int n = (int)(rng() % 4); n > 0; n--) array.append(RandomTree(rng, depth - 1));
      return array;
   }
   default: {
      Json::Value object(Json::objectValue);
      for (int n = (int)(rng() % 4); n > 0; n--) object[std::string(1, (char)('k' + rng() % 5))] = RandomTree(rng, depth - 1);
      return object;
   }
   }
}

TEST(StyledJsonTest, WritesEveryValueAsTheLibrarysStyledText)
{
   for (const auto &named : JsonWriterCases()) {
      SCOPED_TRACE(named.first);
      ExpectLibraryForm(named.second);
   }
   std::mt19937 rng(20261217);
   for (int i = 0; i < 3000 && !HasFailure(); i++) {
      ExpectLibraryForm(RandomTree(rng, 5));
   }
   size_t files = ForEachFuzzCorpusText([&](const std::string &path, const std::string &text) {
      Json::Value root;
      if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text.data(), text.size(), root) == OUTSIDE_JSON_PARSED) {
         SCOPED_TRACE(path);
         ExpectLibraryForm(root);
      }
   });
   EXPECT_LT(100u, files);
}

TEST(StyledJsonTest, ACutTextIsTheWholeTextsStartAndCostsItsBound)
{
   Json::Value value(Json::objectValue);
   value["a"]["b"] = Json::Value(Json::arrayValue);
   value["a"]["b"].append(std::string(300, '\x01'));
   value["a"]["c"] = 7;
   const std::string whole = value.toStyledString();
   for (size_t bound : {(size_t)0, (size_t)1, (size_t)10, whole.size() - 1, whole.size(), whole.size() + 1}) {
      bool cut = false;
      std::string text = StyledJson_Write(value, bound, &cut);
      EXPECT_EQ(whole.substr(0, bound), text) << bound;
      EXPECT_EQ(bound < whole.size(), cut) << bound;
   }

   // Megabytes of control bytes, and tens of thousands of levels of one-member objects: a cut text costs its
   // bound, against a copy of a plain text of the value's size.
   const size_t kBytes = 32u << 20;
   Json::Value big(std::string(kBytes, '\x02'));
   Json::Value deep(Json::objectValue);
   for (int level = 0; level < 20000; level++) {
      Json::Value outer(Json::objectValue);
      outer["x"].swap(deep);
      deep.swap(outer);
   }
   std::string plain;
   double plainSeconds = CpuSecondsOf([&] { plain = std::string(big.asString()); });
   bool cut = false;
   std::string text;
   double bigSeconds = CpuSecondsOf([&] { text = StyledJson_Write(big, 4096, &cut); });
   EXPECT_TRUE(cut);
   std::string escaped = "\"";
   while (escaped.size() < 4096) escaped += "\\u0002";
   EXPECT_EQ(escaped.substr(0, 4096), text);
   EXPECT_LT(bigSeconds, AboutAPlainText(plainSeconds));
   double deepSeconds = CpuSecondsOf([&] { text = StyledJson_Write(deep, 4096, &cut); });
   EXPECT_TRUE(cut);
   EXPECT_EQ(4096u, text.size());
   EXPECT_LT(deepSeconds, AboutAPlainText(plainSeconds));
   // Json::Value's destructor recurses; let the deep tree go a level at a time.
   while (deep.isObject() && deep.isMember("x")) {
      Json::Value inner;
      inner.swap(deep["x"]);
      deep.swap(inner);
   }
}

}  // namespace
