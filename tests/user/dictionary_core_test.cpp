/*
 * Tests the typed dictionary: how texts become values, when entries are created, what counts as a
 * change, and which messages report bad values. A set stores a value under a name, and a get
 * returns it in the requested type or falls back to the default. An entry set from plain text has
 * no type until a typed read gives it one; afterwards other types are converted through the
 * entry's text. Names are matched without regard to case. The fixture creates a dictionary before
 * each of its tests and deletes it afterwards, while the panic tests run their code through
 * PanicCapture_TextOf.
 */
#include "user/dictionary.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "support/panicCapture.h"
#include "user/msg.h"
#include "support/logCapture.h"

namespace {

/* The one message of the list (its identifier and text), or "" for none; frees the list. */
std::string
TakeOne(MsgList *list)
{
   if (list == nullptr) {
      return "";
   }
   EXPECT_EQ(nullptr, list->next);
   // The text is allocated for the caller and freed here. The identifier belongs to the list, so
   // it is copied into the result before the list is freed.
   char *text = MsgList_ToString(list);
   std::string result = std::string(list->id) + ": " + text;
   free(text);
   MsgList_Free(list);
   return result;
}

// Owns the dictionary of one test. Helpers that take a name or a text work on this dictionary, so
// entries stay from one call to the next until Text clears them.
class DictionaryCoreTest : public ::testing::Test {
protected:
   void SetUp() override { dict = Dictionary_New(); }
   void TearDown() override { Dictionary_Delete(dict); }

   /* A fresh untyped entry "k" holding the text. */
   void Text(const char *text)
   {
      // Clearing drops the type that an earlier read gave to "k". Without it the new text would be
      // converted to that type when set, and a text that does not convert would leave the old
      // value in place.
      Dictionary_Clear(dict);
      Dictionary_SetTextFmt(dict, text, "k");
   }

   std::string String(const char *name)
   {
      // The name goes through "%s" so that a percent sign in it is not taken as a format. Null is
      // shown as "<null>", which keeps a missing entry apart from an empty string.
      char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
      std::string result = value != nullptr ? value : "<null>";
      free(value);
      return result;
   }

   Dictionary *dict = nullptr;
};

}  // namespace

TEST_F(DictionaryCoreTest, TextsConvertToInt32)
{
   const char *notInteger = "msg.dictionary.notInteger";
   const char *outOfRange = "msg.dictionary.integerOutOfRange";
   // The accepted range runs from the lowest signed to the highest unsigned 32-bit value, and the
   // upper half wraps to negative: 4294967295 is 0xFFFFFFFF and reads as -1, 2147483648 is
   // 0x80000000 and reads as INT32_MIN. 4294967296 needs a 33rd bit and gives the default.
   struct Case {
      const char *text;
      int32_t expected;     // the default 77 when the text does not convert
      const char *message;  // null for none
   } cases[] = {
      {"12", 12, nullptr},
      {"-12", -12, nullptr},
      {"0x10", 16, nullptr},
      {"010", 8, nullptr},
      {"2147483647", INT32_MAX, nullptr},
      {"-2147483648", INT32_MIN, nullptr},
      {"4294967295", -1, nullptr},
      {"2147483648", INT32_MIN, nullptr},
      {"4294967296", 77, outOfRange},
      {"5000000000", 77, outOfRange},
      {"-2147483649", 77, outOfRange},
      {"99999999999999999999", 77, outOfRange},
      {"12abc", 77, notInteger},
      {"abc", 77, notInteger},
      {"", 77, notInteger},
      {"1.5", 77, notInteger},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      MsgList *msgs = nullptr;
      int32_t def = 77;
      EXPECT_EQ(c.expected, *(const int32_t *)Dictionary_GetValue(dict, &def, DictionaryValue_Int32, "k", &msgs));
      // The read fixes the type of the entry even when its text did not convert and the default
      // was returned.
      EXPECT_EQ(DictionaryValue_Int32, Dictionary_FindEntry(dict, "k")->type);
      std::string message = TakeOne(msgs);
      // Only the identifier in front of the first colon is compared. With no message, find returns
      // npos and substr yields the empty string.
      EXPECT_EQ(c.message != nullptr ? std::string(c.message) : "", message.substr(0, message.find(':')));
   }
}

TEST_F(DictionaryCoreTest, BadTextsNameTheFallbackTheyUse)
{
   // The fallback is printed in the form of its type: TRUE for a boolean, the word default for a
   // tristate of -1, and six decimals for a double. The tristate word is in lower case here,
   // unlike the DEFAULT that Dictionary_GetAsText returns.
   struct Case {
      const char *text;
      DictionaryValueType type;
      const char *expected;
   } cases[] = {
      {"maybe", DictionaryValue_Bool,
       "msg.dictionary.notBoolean: Value \"maybe\" for variable \"k\" is not a valid boolean value. Using value "
       "\"TRUE\".\n"},
      {"sometimes", DictionaryValue_Tristate,
       "msg.dictionary.notTristate: Value \"sometimes\" for variable \"k\" is not a valid tristate value. Using "
       "value \"default\".\n"},
      {"1x", DictionaryValue_Int64,
       "msg.dictionary.notInteger64: Value \"1x\" for variable \"k\" is not a valid integer value. Using value "
       "\"-1\".\n"},
      {"18446744073709551616", DictionaryValue_Int64,
       "msg.dictionary.integer64OutOfRange: Value \"18446744073709551616\" for variable \"k\" is out of range. "
       "Using value \"-1\".\n"},
      {"1e999", DictionaryValue_Double,
       "msg.dictionary.doubleOutOfRange: Value \"1e999\" for variable \"k\" is out of range. Using value "
       "\"-1.000000\".\n"},
      {"x", DictionaryValue_Double,
       "msg.dictionary.notFloat: Value \"x\" for variable \"k\" is not a valid floating point value. Using value "
       "\"-1.000000\".\n"},
      {"1x", DictionaryValue_Int32,
       "msg.dictionary.notInteger: Value \"1x\" for variable \"k\" is not a valid integer value. Using value "
       "\"-1\".\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      bool defBool = true;
      int32_t def32 = -1;
      int64_t def64 = -1;
      double defDouble = -1.0;
      // The default travels as an untyped pointer, so it must point to an object of the type asked
      // for. A tristate is held in an int32_t and shares def32.
      const void *def = c.type == DictionaryValue_Bool    ? (const void *)&defBool
                        : c.type == DictionaryValue_Int64  ? (const void *)&def64
                        : c.type == DictionaryValue_Double ? (const void *)&defDouble
                                                           : (const void *)&def32;
      MsgList *msgs = nullptr;
      Dictionary_GetValue(dict, def, c.type, "k", &msgs);
      EXPECT_EQ(c.expected, TakeOne(msgs));
   }
}

TEST_F(DictionaryCoreTest, TextsConvertToTheOtherTypes)
{
   // Case does not matter, and a text that is none of the known words, such as "", "x" or "2",
   // gives the default. As that default is true here, such rows look the same as a real true.
   struct BoolCase {
      const char *text;
      bool expected;  // default true
   } bools[] = {{"", true},    {"On", true},  {"YES", true}, {"t", true},  {"1", true},  {"off", false},
                {"No", false}, {"f", false},  {"0", false},  {"x", true},  {"2", true},  {"FALSE", false}};
   for (const BoolCase &c : bools) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      EXPECT_EQ(c.expected, Dictionary_GetBoolFmt(dict, true, "k"));
   }
   // Repeated with a false default, which shows that an unknown word follows the default and is
   // not read as true.
   Text("maybe");
   EXPECT_FALSE(Dictionary_GetBoolFmt(dict, false, "k"));

   // Three words stand for -1, while the boolean words give 1 or 0. "sometimes" matches nothing
   // and yields the default of 1.
   struct TriCase {
      const char *text;
      int32_t expected;  // default 1
   } tris[] = {{"auto", -1}, {"DontCare", -1}, {"default", -1}, {"yes", 1}, {"off", 0}, {"sometimes", 1}};
   for (const TriCase &c : tris) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      int32_t def = 1;
      EXPECT_EQ(c.expected, *(const int32_t *)Dictionary_Get(dict, &def, DictionaryValue_Tristate, "k"));
   }

   // The unsigned upper half wraps as it does for int32: 18446744073709551615 is 2^64 - 1 and
   // reads as -1. One more no longer fits in 64 bits and gives the default 9.
   struct Int64Case {
      const char *text;
      int64_t expected;  // default 9
   } longs[] = {{"5000000000", 5000000000LL},
                {"0x7fffffffffffffff", INT64_MAX},
                {"-1", -1},
                {"18446744073709551615", -1},
                {"18446744073709551616", 9},
                {"1x", 9},
                {"", 9}};
   for (const Int64Case &c : longs) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      EXPECT_EQ(c.expected, Dictionary_GetInt64Fmt(dict, 9, "k"));
   }

   // Overflow, trailing letters and the empty text all give the default. The expected values are
   // exact in binary, so comparing with equality is sound.
   struct DoubleCase {
      const char *text;
      double expected;  // default 0.5
   } doubles[] = {{"1.25", 1.25}, {"-3e2", -300}, {"1e999", 0.5}, {"1.5x", 0.5}, {"", 0.5}};
   for (const DoubleCase &c : doubles) {
      SCOPED_TRACE(c.text);
      Text(c.text);
      EXPECT_EQ(c.expected, Dictionary_GetDoubleFmt(dict, 0.5, "k"));
   }
}

TEST_F(DictionaryCoreTest, MissingNamesWithNonZeroDefaultsCreateDefaultEntries)
{
   // The format yields "n.1", and the default 5 is stored under it. The second read therefore
   // answers 5 and ignores its own default of 7. Such an entry is defined, but it is not counted
   // and does not make the dictionary dirty.
   EXPECT_EQ(5, Dictionary_GetInt32Fmt(dict, 5, "n.%d", 1));
   EXPECT_EQ(5, Dictionary_GetInt32Fmt(dict, 7, "N.1"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "n.1"));
   EXPECT_TRUE(Dictionary_IsDefault(dict, "n.1"));
   EXPECT_EQ(0, Dictionary_NumEntries(dict));
   EXPECT_FALSE(Dictionary_IsDirty(dict));

   // Zero defaults and booleans answer constants and create nothing.
   EXPECT_TRUE(Dictionary_GetBoolFmt(dict, true, "b"));
   EXPECT_EQ(0, Dictionary_GetInt32Fmt(dict, 0, "z"));
   // An int32 default of -1 is also answered without creating an entry, although it is not zero.
   EXPECT_EQ(-1, Dictionary_GetInt32Fmt(dict, -1, "m"));
   EXPECT_EQ(0, Dictionary_GetInt64Fmt(dict, 0, "z64"));
   EXPECT_EQ(0.0, Dictionary_GetDoubleFmt(dict, 0.0, "zd"));
   EXPECT_EQ(nullptr, Dictionary_GetStringFmt(dict, nullptr, "s"));
   for (const char *name : {"b", "z", "m", "z64", "zd", "s"}) {
      EXPECT_FALSE(Dictionary_IsDefined(dict, name)) << name;
      // A name without an entry counts as default, so IsDefault alone does not prove that the name
      // exists; IsDefined does.
      EXPECT_TRUE(Dictionary_IsDefault(dict, name)) << name;
   }
   // NaN is not equal to zero, so it does create an entry. isnan is needed because NaN compares
   // unequal even to itself.
   EXPECT_TRUE(isnan(Dictionary_GetDoubleFmt(dict, NAN, "nan")));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "nan"));
   EXPECT_EQ("dflt", String("missing") == "<null>" ? std::string("dflt") : String("missing"));
   char *copy = Dictionary_GetStringFmt(dict, "dflt", "str");
   EXPECT_STREQ("dflt", copy);
   free(copy);
   // Reads with a null default, yet answers "dflt", because the call above stored its default as
   // an entry.
   EXPECT_EQ("dflt", String("str"));

   // A setter makes a default entry an ordinary one.
   Dictionary_SetInt32Fmt(dict, 5, "n.1");
   EXPECT_FALSE(Dictionary_IsDefault(dict, "n.1"));
   // Only "n.1" is counted; "nan" and "str" also exist but are still default entries.
   EXPECT_EQ(1, Dictionary_NumEntries(dict));
}

TEST_F(DictionaryCoreTest, ChangesAreDetectedByValue)
{
   Dictionary_SetStringFmt(dict, "same", "s");
   DictionaryEntry *s = Dictionary_FindEntry(dict, "s");
   // Both flags are cleared by hand to set a known starting point, so a flag found set later comes
   // from the calls in between.
   s->modified = 0;
   dict->dirty = 0;
   Dictionary_SetStringFmt(dict, "same", "s");
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   Dictionary_SetStringFmt(dict, "", "s");
   Dictionary_SetStringFmt(dict, nullptr, "s");
   EXPECT_TRUE(Dictionary_IsDirty(dict));

   Dictionary_SetStringFmt(dict, nullptr, "e");
   DictionaryEntry *e = Dictionary_FindEntry(dict, "e");
   e->modified = 0;
   dict->dirty = 0;
   s->modified = 0;
   Dictionary_SetStringFmt(dict, "", "e");  // the empty text is null's equal
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   // Although the set counted as no change, the stored null has given way to an empty string.
   EXPECT_STREQ("", e->value.stringValue);

   Dictionary_SetDoubleFmt(dict, NAN, "d");
   DictionaryEntry *d = Dictionary_FindEntry(dict, "d");
   d->modified = 0;
   dict->dirty = 0;
   Dictionary_SetDoubleFmt(dict, NAN, "d");
   // Since NaN is unequal to itself, setting it again is seen as a change, unlike the repeated
   // string above.
   EXPECT_TRUE(d->modified);

   Dictionary_SetInt32Fmt(dict, 4, "i");
   DictionaryEntry *i = Dictionary_FindEntry(dict, "i");
   i->modified = 0;
   d->modified = 0;
   dict->dirty = 0;
   Dictionary_SetTextFmt(dict, "0x4", "i");  // a text converted to the entry's type
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   Dictionary_SetTextFmt(dict, "junk", "i");  // does not convert: the value stays
   // The default is 0, so the answer 4 can only come from the value that was kept.
   EXPECT_EQ(4, Dictionary_GetInt32Fmt(dict, 0, "i"));
   Dictionary_SetTextFmt(dict, "9", "i");
   EXPECT_EQ(9, Dictionary_GetInt32Fmt(dict, 0, "i"));
   EXPECT_TRUE(Dictionary_IsDirty(dict));
}

TEST_F(DictionaryCoreTest, OtherTypesThanTheEntrysGoThroughItsText)
{
   // Held by pointer so that capturing can be ended before the final comparison, after the lines
   // have been copied out.
   std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();

   // An int32 default entry read as a string, a double and a boolean.
   EXPECT_EQ(5, Dictionary_GetInt32Fmt(dict, 5, "k"));
   EXPECT_EQ("5", String("k"));
   EXPECT_EQ(5.0, Dictionary_GetDoubleFmt(dict, 1.0, "k"));
   EXPECT_TRUE(Dictionary_GetBoolFmt(dict, true, "k"));  // "5" is no boolean: the default
   // Reading an entry as another type does not change the type it is stored with.
   EXPECT_EQ(DictionaryValue_Int32, Dictionary_FindEntry(dict, "k")->type);

   // A string read as numbers.
   Dictionary_SetStringFmt(dict, "12", "s");
   EXPECT_EQ(12, Dictionary_GetInt32Fmt(dict, 3, "s"));
   Dictionary_SetStringFmt(dict, "x", "s");
   EXPECT_EQ(3, Dictionary_GetInt32Fmt(dict, 3, "s"));
   EXPECT_EQ("x", String("s"));

   // Sets of another type are converted to the entry's type.
   Dictionary_SetBoolFmt(dict, true, "flag");
   // The 0 becomes the text "0", which the boolean entry reads as false. The default passed to the
   // next read is true, so the false must come from the entry.
   Dictionary_SetInt32Fmt(dict, 0, "flag");
   EXPECT_FALSE(Dictionary_GetBoolFmt(dict, true, "flag"));
   Dictionary_SetStringFmt(dict, "on", "flag");
   EXPECT_TRUE(Dictionary_GetBoolFmt(dict, false, "flag"));
   Dictionary_SetInt32Fmt(dict, 42, "s");
   EXPECT_EQ("42", String("s"));
   EXPECT_EQ(DictionaryValue_String, Dictionary_FindEntry(dict, "s")->type);

   // Each entry used with another type is logged once.
   std::vector<std::string> lines = log->Lines();
   log.reset();
   EXPECT_EQ((std::vector<std::string>{
                "Dictionary: \"k\" is of type int32; read as string through its text\n",
                "Dictionary: \"s\" is of type string; read as int32 through its text\n",
                "Dictionary: \"flag\" is of type boolean; set as int32 through its text\n",
             }),
             lines);
}

TEST_F(DictionaryCoreTest, LargeDictionariesStayFindable)
{
   for (int i = 0; i < 5000; i++) {
      Dictionary_SetInt32Fmt(dict, i, "Key.%d", i);
   }
   EXPECT_GT(dict->index.capacity, (uint32_t)DICTIONARY_DEFAULT_BUCKETS);
   // Every seventh name is looked up in another case. The default of -1 is not a stored value, so
   // a failed lookup cannot pass, not even for key 0.
   for (int i = 0; i < 5000; i += 7) {
      ASSERT_EQ(i, Dictionary_GetInt32Fmt(dict, -1, "kEY.%d", i));
   }
   EXPECT_TRUE(Dictionary_UnsetFmt(dict, "key.%d", 4999));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "KEY.4999"));
   EXPECT_EQ(4999, Dictionary_NumEntries(dict));
}

TEST_F(DictionaryCoreTest, TextForms)
{
   Dictionary_SetBoolFmt(dict, true, "b");
   Dictionary_SetDoubleFmt(dict, 0.1, "d");
   // The value is -2^40, or -1099511627776, which does not fit in 32 bits and so shows that the
   // text is made from all 64.
   Dictionary_SetInt64Fmt(dict, -(1LL << 40), "l");
   int32_t tri = -1;
   Dictionary_SetValueQuiet(dict, &tri, DictionaryValue_Tristate, "t");
   Dictionary_SetStringFmt(dict, "str", "s");
   EXPECT_STREQ("TRUE", Dictionary_GetAsText(dict, "b"));
   EXPECT_STREQ("0.1", Dictionary_GetAsText(dict, "d"));
   EXPECT_STREQ("-1099511627776", Dictionary_GetAsTextAlt(dict, nullptr, "l"));
   EXPECT_STREQ("DEFAULT", Dictionary_GetAsText(dict, "t"));
   // Compares pointers, not contents: for a string entry the returned text is the entry's own
   // storage. The caller must not free it.
   EXPECT_EQ(Dictionary_FindEntry(dict, "s")->value.stringValue, Dictionary_GetAsText(dict, "s"));
   EXPECT_EQ(nullptr, Dictionary_GetAsText(dict, "missing"));

   struct Seen {
      std::vector<std::string> lines;
   } seen;
   EXPECT_EQ(8, Dictionary_GetInt32Fmt(dict, 8, "default"));
   // The lambda captures nothing, so it can be passed as a plain function pointer; the list to
   // fill arrives through data. The index starts at 0 and counts the entries reported.
   auto fn = [](const char *name, const char *text, int32_t index, void *data) {
      ((Seen *)data)->lines.push_back(std::to_string(index) + " " + name + "=" + text);
   };
   // The last argument leaves out default entries, so "default" is skipped and 5 is returned.
   // Entries come in the order in which they were first created.
   EXPECT_EQ(5, Dictionary_ForEachEntry(dict, fn, &seen, false));
   EXPECT_EQ((std::vector<std::string>{"0 b=TRUE", "1 d=0.1", "2 l=-1099511627776", "3 t=DEFAULT", "4 s=str"}),
             seen.lines);
   EXPECT_EQ(6, Dictionary_ForEachEntry(dict, fn, &seen, true));
   // seen still holds the five lines of the first pass, so only the newest line is checked.
   EXPECT_EQ("5 default=8", seen.lines.back());
}

TEST_F(DictionaryCoreTest, AssignmentsTakeTheTextAsItStands)
{
   // The text is split at the first equals sign only. The space, the quotes and the second equals
   // sign all remain in the value.
   EXPECT_TRUE(Dictionary_SetAssignment(dict, "a= \"x\"=y", nullptr));
   EXPECT_EQ(" \"x\"=y", String("a"));
   EXPECT_TRUE(Dictionary_SetAssignment(dict, "bare", nullptr));
   EXPECT_EQ("", String("bare"));
   EXPECT_TRUE(Dictionary_IsDirty(dict));

   MsgList *msgs = nullptr;
   // "A" matches the existing "a", so the call fails and leaves the value alone. The message
   // quotes the name as the caller wrote it.
   EXPECT_FALSE(Dictionary_SetAssignmentOnce(dict, "A=other", &msgs));
   EXPECT_EQ("msg.dictionary.alreadyDefined.string: Variable \"A\" is already defined.\n", TakeOne(msgs));
   EXPECT_EQ(" \"x\"=y", String("a"));
   EXPECT_TRUE(Dictionary_SetAssignment(dict, "A=other", nullptr));
   EXPECT_EQ("other", String("a"));

   // This read creates an int32 default entry, so the assignment below is converted to a number:
   // 0x20 is 2 * 16, or 32.
   EXPECT_EQ(3, Dictionary_GetInt32Fmt(dict, 3, "n"));
   EXPECT_TRUE(Dictionary_SetAssignment(dict, "n=0x20", nullptr));
   EXPECT_EQ(32, Dictionary_GetInt32Fmt(dict, 0, "n"));
}

TEST_F(DictionaryCoreTest, EnumsAnswerTheAllowedWord)
{
   // The list of words ends with a null pointer, which marks its end in place of a count.
   static const char *const allowed[] = {"low", "High", nullptr};
   Dictionary_SetStringFmt(dict, "HIGH", "level");
   // The pointer itself must match: the answer is the word from the list, "High", and not the
   // stored spelling "HIGH".
   EXPECT_EQ(allowed[1], Dictionary_GetEnum(dict, "low", allowed, "level", nullptr));
   Dictionary_SetStringFmt(dict, "middle", "level");
   MsgList *msgs = nullptr;
   EXPECT_STREQ("low", Dictionary_GetEnum(dict, "low", allowed, "level", &msgs));
   EXPECT_EQ("msg.dictionary.notEnum: Value \"middle\" for variable \"level\" is not a valid value. Using value "
             "\"low\".\n",
             TakeOne(msgs));
   msgs = nullptr;
   // Without a default there is nothing to fall back on, so the result is null and the message has
   // its own identifier and names no replacement value.
   EXPECT_EQ(nullptr, Dictionary_GetEnum(dict, nullptr, allowed, "level", &msgs));
   EXPECT_EQ("msg.dictionary.notEnumAndNoDefault: Value \"middle\" for variable \"level\" is not a valid "
             "value.\n",
             TakeOne(msgs));
   Dictionary_SetStringFmt(dict, "", "level");
   EXPECT_STREQ("low", Dictionary_GetEnum(dict, "low", allowed, "level", nullptr));
   EXPECT_EQ(nullptr, Dictionary_GetEnum(dict, nullptr, allowed, "missing", nullptr));
   Dictionary_SetStringFmt(dict, "low", "level");
   // The Fmt variant returns an allocated copy that the caller frees, whereas Dictionary_GetEnum
   // returns a pointer into the list.
   char *copy = Dictionary_GetEnumFmt(dict, nullptr, allowed, "%s", "level");
   EXPECT_STREQ("low", copy);
   free(copy);
}

TEST_F(DictionaryCoreTest, DirtyAndModifiedFlags)
{
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   Dictionary_MarkDirty(dict);
   EXPECT_TRUE(Dictionary_IsDirty(dict));
   dict->dirty = 0;

   EXPECT_EQ(4, Dictionary_GetInt32Fmt(dict, 4, "d"));
   Dictionary_Unset(dict, "d");  // a default entry going is no change
   EXPECT_FALSE(Dictionary_IsDirty(dict));

   EXPECT_EQ(4, Dictionary_GetInt32Fmt(dict, 4, "d"));
   // Marking turns the default entry into an ordinary one and makes the dictionary dirty. Marking
   // a missing name creates nothing, as the count of 1 below confirms.
   Dictionary_MarkModified(dict, "d");
   Dictionary_MarkModified(dict, "missing");
   EXPECT_FALSE(Dictionary_IsDefault(dict, "d"));
   EXPECT_TRUE(Dictionary_IsDirty(dict));
   EXPECT_EQ(1, Dictionary_NumEntries(dict));
   EXPECT_TRUE(Dictionary_HasNamePrefix(dict, "D"));
   EXPECT_FALSE(Dictionary_HasNamePrefix(dict, "e"));
}

TEST_F(DictionaryCoreTest, ReadsAndSetsKeepErrno)
{
   Dictionary_SetTextFmt(dict, "99999999999999999999", "big");
   Dictionary_SetTextFmt(dict, "1e999", "huge");
   // An arbitrary value that no call here would set by chance. Converting the two oversized texts
   // is the kind of work in which the C library sets errno to ERANGE.
   errno = 4321;
   EXPECT_EQ(1, Dictionary_GetInt32Fmt(dict, 1, "big"));
   EXPECT_EQ(2.0, Dictionary_GetDoubleFmt(dict, 2.0, "huge"));
   // The read above made "big" an int32 entry, so this set has to convert the text and runs into
   // the overflow again, this time on the set path.
   Dictionary_SetTextFmt(dict, "99999999999999999999", "big");
   Dictionary_SetInt64Fmt(dict, 1, "new");
   Dictionary_Unset(dict, "new");
   EXPECT_EQ(4321, errno);
}

TEST_F(DictionaryCoreTest, LongKeysAreCut)
{
   std::string longName(2000, 'x');
   Dictionary_SetInt32Fmt(dict, 1, "%s", longName.c_str());
   // The stored key keeps one character less than DICTIONARY_KEY_SIZE, which leaves room for the
   // terminating null.
   EXPECT_TRUE(Dictionary_IsDefined(dict, longName.substr(0, DICTIONARY_KEY_SIZE - 1).c_str()));
   Dictionary_SetIntFmt(dict, 2, "%s.%d", "alias", 1);
   EXPECT_EQ(2, Dictionary_GetInt32Fmt(dict, 0, "alias.1"));
}

TEST(DictionaryCorePanics, InternalErrorsEndTheProcess)
{
   std::string missingType = PanicCapture_TextOf([] {
      Dictionary *dict = Dictionary_New();
      int32_t def = 3;
      // The name is missing and the default is not zero, so the lookup cannot be answered from an
      // existing entry and has to deal with type 7 itself.
      Dictionary_Get(dict, &def, 7, "missing");
   });
   // Finding the text at position 0 means the message begins with it. What follows the colon is
   // not compared, so edits that move the check do not break the test.
   EXPECT_EQ(0u, missingType.find("NOT_REACHED lib/user/dictionary_core:")) << missingType;

   std::string badTristate = PanicCapture_TextOf([] {
      // A tristate is -1, 0 or 1; 2 has no text form, so the conversion panics instead of
      // returning something.
      int32_t value = 2;
      char buffer[DICTIONARY_TEXT_SIZE];
      DictionaryValueToText(&value, DictionaryValue_Tristate, buffer, sizeof buffer);
   });
   EXPECT_EQ(0u, badTristate.find("NOT_REACHED lib/user/dictionary_core:")) << badTristate;
}
