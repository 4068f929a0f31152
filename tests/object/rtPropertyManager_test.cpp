/*
 * Checks a property bag and its text form, in which names and values alternate between commas and
 * a byte other than a letter or digit becomes a slash and two hexadecimal digits. The escape tests
 * work on single texts; the bag tests fill a bag with Set, hand Serialize's text to Deserialize
 * and compare the outcome. Whole bags are compared through Dump, which does not escape, so a
 * decoding error shows in the raw text. Each test builds its own bags, so no state passes between
 * tests.
 */
#include "object/rtPropertyManager.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <random>
#include <string>

namespace {

// The bag's contents as "name=value" lines, for comparing whole bags.
std::string
Contents(const RtPropertyManager &bag)
{
   return bag.Dump(0);
}

TEST(RtPropertyManagerEscape, EveryByteRoundTripsAndOnlyLettersAndDigitsStayBare)
{
   for (int b = 0; b < 256; b++) {
      std::string input(1, static_cast<char>(b));
      std::string escaped = "<";
      // The output already holds "<", which must still be there afterwards: Escape and Unescape
      // append to their output and do not replace it.
      RtPropertyManager::Escape(input, escaped);

      bool bare = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
      char expected[8];
      // Byte 0x2C, the comma, gives "</2C" and 'A' gives "<A". The digits are upper case and
      // padded to two, so byte 9 is "/09".
      snprintf(expected, sizeof expected, bare ? "<%c" : "</%02X", b);
      EXPECT_EQ(escaped, expected) << "byte " << b;

      std::string back = "<";
      EXPECT_TRUE(RtPropertyManager::Unescape(escaped.substr(1), back)) << "byte " << b;
      EXPECT_EQ(back, "<" + input) << "byte " << b;
   }
   // A NUL inside a text is escaped too, so two texts that differ after it
   // stay two texts.
   std::string out;
   // The length 7 is passed because the text has a NUL at index 5; without it the string would end
   // at "c".
   RtPropertyManager::Escape(std::string("a,b/c\0d", 7), out);
   EXPECT_EQ(out, "a/2Cb/2Fc/00d");
   std::string back;
   EXPECT_TRUE(RtPropertyManager::Unescape(out, back));
   EXPECT_EQ(back, std::string("a,b/c\0d", 7));
}

TEST(RtPropertyManagerEscape, UnescapeTakesEitherCaseAndStopsAtABadEscape)
{
   struct Case {
      const char *input;
      bool ok;
      const char *output;
   } cases[] = {
      {"", true, ""},
      {"a,b c", true, "a,b c"},      // punctuation taken as it comes
      {"/2f/2F/e9", true, "//\xE9"}, // hexadecimal digits of either case
      {"/aB", true, "\xAB"},
      {"x/4", false, "x"}, // too few digits: what came before stays
      {"x/", false, "x"},
      {"x/G1y", false, "x"},
      {"x/1Gy", false, "x"},
      {"/41/", false, "A"},
   };
   for (const Case &c : cases) {
      std::string out;
      // The output is checked on failure too: "/41/" decodes 'A', then meets a lone slash, so the
      // answer is false while "A" stays.
      EXPECT_EQ(RtPropertyManager::Unescape(c.input, out), c.ok) << c.input;
      EXPECT_EQ(out, c.output) << c.input;
   }
}

TEST(RtPropertyManager, SerialisesInByteOrderAndReadsItBack)
{
   RtPropertyManager bag;
   bag.Set("c", "");
   bag.Set("a.b", "x,y");
   // The last comma belongs to the empty value of "c": the text splits into four pieces, and
   // without that comma "c" would be a name with no value.
   EXPECT_EQ(bag.Serialize(), "a/2Eb,x/2Cy,c,");

   RtPropertyManager copy;
   EXPECT_TRUE(copy.Deserialize(bag.Serialize()));
   EXPECT_EQ(copy.GetCount(), 2u);
   EXPECT_EQ(Contents(copy), "a.b=x,y\nc=\n");

   // Byte order: upper case before lower case, a prefix before its extensions,
   // bytes above 0x7F last.
   RtPropertyManager order;
   for (const char *name : {"\xE9", "ab", "a", "Z"}) {
      order.Set(name, "1");
   }
   // The names were set in roughly the opposite order, so this order comes from the bag. Comparing
   // bytes as signed would put 0xE9 first, as -23.
   EXPECT_EQ(order.Serialize(), "Z,1,a,1,ab,1,/E9,1");
   EXPECT_EQ(RtPropertyManager().Serialize(), "");
}

TEST(RtPropertyManager, DeserializeResultsAndWhatItLeavesSet)
{
   struct Case {
      const char *text;
      bool ok;
      const char *contents;
   } cases[] = {
      {"", true, ""},
      {"k,v,extra", false, "k=v\n"}, // odd piece count: pairs still read
      {"k/4,v", false, ""},
      {"k/41,v/2f", true, "kA=v/\n"},
      {"a,1,b/zz,2,c,3", false, "a=1\n"}, // reading stops at the bad escape
      {",", true, "=\n"},
      {"a,1,a,2", true, "a=2\n"}, // a later pair replaces an earlier one
   };
   RtPropertyManager nul;
   EXPECT_TRUE(nul.Deserialize("/00a,1,/00b,2"));
   // Both names begin with a NUL and would look empty to code that stops there, and the second
   // would then replace the first. A count of 2 shows that whole names are compared.
   EXPECT_EQ(nul.GetCount(), 2u);
   EXPECT_EQ(nul.Serialize(), "/00a,1,/00b,2");

   for (const Case &c : cases) {
      RtPropertyManager bag;
      // A single comma separates two empty pieces, which make one pair with an empty name and
      // value, while an empty text makes no pair at all.
      EXPECT_EQ(bag.Deserialize(c.text), c.ok) << c.text;
      EXPECT_EQ(Contents(bag), c.contents) << c.text;
   }

   RtPropertyManager bag;
   bag.Set("keep", "1");
   bag.Set("k", "old");
   EXPECT_TRUE(bag.Deserialize("k,new"));
   EXPECT_EQ(Contents(bag), "k=new\nkeep=1\n"); // added to, not cleared
   EXPECT_TRUE(bag.Deserialize(static_cast<const char *>(nullptr)));
   // A null text counts as nothing to read: the call succeeds and both pairs remain.
   EXPECT_EQ(bag.GetCount(), 2u);
}

TEST(RtPropertyManager, RandomBagsSurviveSerialisation)
{
   // The fixed seed makes each run draw the same bags, so a failing round can be repeated.
   std::mt19937 gen(1234);
   const std::string awkward(",/,/%\0\xFF", 7); // separators and NUL weighted in
   auto randomText = [&]() {
      std::string s(gen() % 6, '\0');
      for (char &c : s) {
         c = gen() % 3 == 0 ? awkward[gen() % awkward.size()] : static_cast<char>(gen());
      }
      return s;
   };
   for (int round = 0; round < 300; round++) {
      RtPropertyManager bag;
      std::map<std::string, std::string> oracle;
      // The start value is drawn once, giving 0 to 4 pairs, so empty bags are covered. Names can
      // be empty or repeat, and the map then keeps the last value just as the bag must.
      for (unsigned i = gen() % 5; i > 0; i--) {
         std::string name = randomText();
         std::string value = randomText();
         bag.Set(name, value);
         oracle[name] = value;
      }
      RtPropertyManager copy;
      ASSERT_TRUE(copy.Deserialize(bag.Serialize())) << bag.Serialize();
      ASSERT_EQ(copy.GetCount(), oracle.size());
      for (const auto &entry : oracle) {
         std::string value;
         ASSERT_TRUE(copy.Get(entry.first, &value));
         ASSERT_EQ(value, entry.second);
      }
      // Equal text for the copy shows that the form depends on the contents and not on how the bag
      // was filled.
      ASSERT_EQ(copy.Serialize(), bag.Serialize());
   }
}

TEST(RtPropertyManager, DumpIndentsRawLinesInNameOrder)
{
   RtPropertyManager bag;
   EXPECT_EQ(bag.Dump(2), "");
   bag.Set("b", "2");
   bag.Set("a", "1,/");
   EXPECT_EQ(bag.Dump(2), "  a=1,/\n  b=2\n");
   EXPECT_EQ(bag.Dump(0), "a=1,/\nb=2\n");
   // A negative indent acts as 0.
   EXPECT_EQ(bag.Dump(-3), "a=1,/\nb=2\n");
}

TEST(RtPropertyManager, GetHasEraseAndClear)
{
   RtPropertyManager bag;
   bag.Set("name", "one");
   bag.Set("name", "two");
   EXPECT_EQ(bag.GetCount(), 1u);

   std::string value = "untouched";
   EXPECT_FALSE(bag.Get("Name", &value)); // names compare exactly
   EXPECT_EQ(value, "untouched");
   // A null output pointer only asks whether the name is there.
   EXPECT_TRUE(bag.Get("name", nullptr));
   EXPECT_TRUE(bag.Get("name", &value));
   EXPECT_EQ(value, "two");
   EXPECT_TRUE(bag.Has("name"));

   EXPECT_FALSE(bag.Erase("missing"));
   EXPECT_TRUE(bag.Erase("name"));
   EXPECT_FALSE(bag.Has("name"));

   bag.Set("a", "1");
   bag.Set("b", "2");
   bag.Clear();
   EXPECT_EQ(bag.GetCount(), 0u);
   EXPECT_EQ(bag.Serialize(), "");
}

} // namespace
