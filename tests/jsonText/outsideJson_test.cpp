/*
 * The one reader of outside JSON texts against jsoncpp's classic reader, the
 * reader whose forms the protocols were written for: in either forms every
 * text the classic reader takes gives the same tree, and what it refuses
 * stays refused but for the three forms the native-messaging host's reader
 * has always taken.
 */
#include "jsonText/outsideJson.h"

#include <gtest/gtest.h>

#include <string>

#include "support/classicJson.h"

namespace {

const OutsideJsonForms kBothForms[] = {OUTSIDE_JSON_CLASSIC_FORMS, OUTSIDE_JSON_HOST_FORMS};

TEST(OutsideJsonTest, ReadsWhatTheClassicReaderReadsToTheSameTree)
{
   const std::string deepest = std::string(OUTSIDE_JSON_MAX_DEPTH, '[') + std::string(OUTSIDE_JSON_MAX_DEPTH, ']');
   const std::string classicForms[] = {
      R"({"commandId":38,"feature":5})",
      "/* before */ {\"a\": /* in */ 1 // after\n, \"b\": [1, /**/ 2]} /* after the root */",
      "{\"a\":1/**//**//**/}",
      "{\"a\":1} trailing text after the root",
      "{\"a\":1}{\"b\":2}",
      "  \n\t[1, 2.5, -3, 1e3, 18446744073709551615, -9223372036854775808, true, false, null]",
      R"({"e":1e+5,"E":2E+0,"s":"+1","t":"[1,]"})",
      "\"a string root\"",
      "42",
      R"({"a":1,"a":2})",
      R"({"s":"\u00e9\ud83d\ude00\n\"/*not a comment*/"})",
      "{\"line\": 1 // a comment to the end\r}",
      deepest,
   };
   const std::string unreadable[] = {
      "", "{", "{'a':1}", "/* unclosed {\"a\":1}", "{\"a\":NaN}", "{1:2}", "[1,,2]", "[" + deepest + "]", "[+]",
   };
   for (OutsideJsonForms forms : kBothForms) {
      SCOPED_TRACE(forms == OUTSIDE_JSON_CLASSIC_FORMS ? "classic forms" : "host forms");
      for (const std::string &text : classicForms) {
         SCOPED_TRACE(text.substr(0, 80));
         Json::Value classic;
         ASSERT_TRUE(ClassicJsonParse(text, classic));
         Json::Value root;
         std::string errors;
         ASSERT_EQ(OUTSIDE_JSON_PARSED, OutsideJson_Parse(forms, text.data(), text.size(), root, &errors)) << errors;
         EXPECT_EQ(classic, root);
      }
      for (const std::string &text : unreadable) {
         SCOPED_TRACE(text.substr(0, 80));
         Json::Value classic;
         EXPECT_FALSE(ClassicJsonParse(text, classic));
         Json::Value root("unchanged");
         std::string errors;
         EXPECT_EQ(OUTSIDE_JSON_UNREADABLE, OutsideJson_Parse(forms, text.data(), text.size(), root, &errors));
         EXPECT_FALSE(errors.empty());
         EXPECT_EQ(Json::Value("unchanged"), root);
      }
      Json::Value root;
      EXPECT_EQ(OUTSIDE_JSON_UNREADABLE, OutsideJson_Parse(forms, nullptr, 0, root));
   }
}

/*
 * The forms the classic reader refuses and the native-messaging host has
 * always read: mediaHub refuses them as the classic reader does, the host
 * reads them to the tree its former reader gave (a '+' number as a double).
 */
TEST(OutsideJsonTest, OnlyTheHostReadsAByteOrderMarkATrailingCommaAndAPlusSign)
{
   Json::Value one(Json::objectValue);
   one["a"] = 1;
   Json::Value array(Json::arrayValue);
   array.append(1);
   Json::Value plusArray(Json::arrayValue);
   plusArray.append(1.0);
   Json::Value plus(Json::objectValue);
   plus["commandId"] = 38;
   plus["feature"] = 1.0;
   plus["seqNum"] = 7.0;
   const struct {
      std::string text;
      Json::Value hostRoot;
   } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", one},
      {"{\"a\":1,}", one},
      {"{\"a\":1 , \n}", one},
      {"[1,]", array},
      {R"({"commandId":38,"feature":+1,"seqNum":+7})", plus},
      {"+1", Json::Value(1.0)},
      {"[+1]", plusArray},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      Json::Value classic;
      EXPECT_FALSE(ClassicJsonParse(c.text, classic));
      Json::Value root("unchanged");
      std::string errors;
      EXPECT_EQ(OUTSIDE_JSON_UNREADABLE,
                OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, c.text.data(), c.text.size(), root, &errors));
      EXPECT_FALSE(errors.empty());
      EXPECT_EQ(Json::Value("unchanged"), root);

      ASSERT_EQ(OUTSIDE_JSON_PARSED, OutsideJson_Parse(OUTSIDE_JSON_HOST_FORMS, c.text.data(), c.text.size(), root));
      EXPECT_EQ(c.hostRoot, root) << "the same kinds of number too";
   }
}

TEST(OutsideJsonTest, RefusesTextsBeyondItsBoundsUnparsed)
{
   std::string values = "[0";
   for (size_t i = 1; i < OUTSIDE_JSON_MAX_VALUES; i++) values += ",0";
   values += "]";  // the "[" and the commas: the bound exactly
   std::string oneMore = "[" + values.substr(1, values.size() - 2) + ",0]";
   std::string largest(OUTSIDE_JSON_MAX_BYTES, ' ');
   largest.replace(0, 2, "{}");
   const struct {
      const char *name;
      const std::string &text;
      OutsideJsonResult result;
   } cases[] = {
      {"values at the bound", values, OUTSIDE_JSON_PARSED},
      {"one value beyond", oneMore, OUTSIDE_JSON_REFUSED},
      {"bytes at the bound", largest, OUTSIDE_JSON_PARSED},
      {"one byte beyond", largest + " ", OUTSIDE_JSON_REFUSED},
   };
   for (OutsideJsonForms forms : kBothForms) {
      for (const auto &c : cases) {
         SCOPED_TRACE(c.name);
         Json::Value root("unchanged");
         EXPECT_EQ(c.result, OutsideJson_Parse(forms, c.text.data(), c.text.size(), root));
         if (c.result == OUTSIDE_JSON_REFUSED) {
            EXPECT_EQ(Json::Value("unchanged"), root);
         }
      }
   }
}

}  // namespace
