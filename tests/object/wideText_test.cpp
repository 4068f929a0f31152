/*
 * Checks conversions between multibyte and wide text, and the XString class that holds a text in
 * one form and makes the other when asked. The conversions depend on the current locale, so the
 * tests set one before converting and check that it took effect. The allocating functions report a
 * status and hand out memory that the caller frees, while ToWide and ToNarrow return string
 * objects. The XString tests follow ownership through attaching, copying and moving, and count on
 * the sanitizers to notice a wrong or missing free.
 */
#include "object/wideText.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>

#include "support/testLocale.h"

using namespace StringUtils;

namespace {

// "é€𝄞" in UTF-8 and as wide text.
const char kMixedUtf8[] = "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
// One element for each character, which needs a wchar_t wider than 16 bits for the third.
const wchar_t kMixedWide[] = {0x00E9, 0x20AC, 0x1D11E, 0};

}  // namespace

TEST(WideTextConversion, AllocatingConversionsFollowTheLocale)
{
   ScopedLocale utf8("C.UTF-8");
   ASSERT_TRUE(utf8.ok());

   wchar_t *wide = nullptr;
   ASSERT_EQ(MultiByteToWideAlloc("", &wide), kTextConverted);
   ASSERT_NE(wide, nullptr);
   EXPECT_EQ(wide[0], L'\0');
   free(wide);

   // Goes to wide text and back again. Each successful call leaves a buffer that has to be
   // released with free.
   ASSERT_EQ(MultiByteToWideAlloc(kMixedUtf8, &wide), kTextConverted);
   EXPECT_EQ(std::wstring(wide), kMixedWide);
   char *narrow = nullptr;
   ASSERT_EQ(WideToMultiByteAlloc(wide, &narrow), kTextConverted);
   EXPECT_STREQ(narrow, kMixedUtf8);
   free(narrow);
   free(wide);

   // A junk pointer goes in to show that a failed call sets the output to null, so there is
   // nothing to free. 0xC3 opens a two-byte sequence, and 0x28 cannot continue it.
   wide = (wchar_t *)0x1;
   EXPECT_EQ(MultiByteToWideAlloc("\xC3\x28", &wide), kTextInvalidSequence);
   EXPECT_EQ(wide, nullptr);
   // 0xD800 is half of a surrogate pair and no character, so it has no UTF-8 form.
   const wchar_t surrogate[] = {0xD800, 0};
   narrow = (char *)0x1;
   EXPECT_EQ(WideToMultiByteAlloc(surrogate, &narrow), kTextInvalidSequence);
   EXPECT_EQ(narrow, nullptr);

   // From here to the end of the test this locale is in force. Bytes above 0x7F no longer convert,
   // while plain ASCII still does.
   ScopedLocale posix("POSIX");
   ASSERT_TRUE(posix.ok());
   EXPECT_EQ(MultiByteToWideAlloc(kMixedUtf8, &wide), kTextInvalidSequence);
   EXPECT_EQ(wide, nullptr);
   EXPECT_EQ(WideToMultiByteAlloc(kMixedWide, &narrow), kTextInvalidSequence);
   EXPECT_EQ(narrow, nullptr);
   EXPECT_EQ(ToWide(kMixedUtf8), L"");
   EXPECT_EQ(ToWide("plain"), L"plain");
}

TEST(WideTextConversion, ValueConversionsAndSixteenBitUnits)
{
   ScopedLocale utf8("C.UTF-8");
   ASSERT_TRUE(utf8.ok());
   EXPECT_EQ(ToWide(kMixedUtf8), kMixedWide);
   EXPECT_EQ(ToNarrow(kMixedWide), kMixedUtf8);
   // The byte 0xFF does not occur in valid UTF-8.
   EXPECT_EQ(ToWide("\xFF"), L"");

   // U+1D11E keeps only its low 16 bits; the units do not form a surrogate pair.
   EXPECT_EQ(NarrowToU16(kMixedUtf8), (std::u16string{0x00E9, 0x20AC, 0xD11E}));
   EXPECT_EQ(U16ToNarrow(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
   // A surrogate pair is not combined, so its halves do not convert.
   EXPECT_EQ(U16ToNarrow(std::u16string{0xD834, 0xDD1E}), "");
}

TEST(XString, HoldsOneFormAndMakesTheOtherOnDemand)
{
   ScopedLocale utf8("C.UTF-8");
   ASSERT_TRUE(utf8.ok());

   XString fresh;
   EXPECT_STREQ(fresh.GetNarrow(), "");
   EXPECT_EQ(std::wstring(fresh.GetWide()), L"");

   XString text;
   EXPECT_STREQ(text.AssignNarrow(kMixedUtf8), kMixedUtf8);
   const wchar_t *wide = text.GetWide();
   ASSERT_NE(wide, nullptr);
   EXPECT_EQ(std::wstring(wide), kMixedWide);
   // The converted form is made once and kept: a second call gives the same pointer, not a new
   // buffer.
   EXPECT_EQ(text.GetWide(), wide);

   XString fromWide;
   EXPECT_EQ(std::wstring(fromWide.AssignWide(kMixedWide)), kMixedWide);
   const char *narrow = fromWide.GetNarrow();
   EXPECT_STREQ(narrow, kMixedUtf8);
   EXPECT_EQ(fromWide.GetNarrow(), narrow);
   // Assigning the object its own text must copy before it releases.
   EXPECT_STREQ(fromWide.AssignNarrow(fromWide.GetNarrow()), kMixedUtf8);

   XString bad;
   bad.AssignNarrow("\xC3\x28");
   // A failed conversion answers null and leaves the narrow text as it was, still readable through
   // GetNarrow.
   EXPECT_EQ(bad.GetWide(), nullptr);
   EXPECT_STREQ(bad.GetNarrow(), "\xC3\x28");

   EXPECT_STREQ(bad.AssignNarrow(nullptr), "");
   EXPECT_EQ(std::wstring(bad.AssignWide(nullptr)), L"");
}

TEST(XString, ClearedObjectsAnswerEmptyTexts)
{
   XString text;
   text.AssignNarrow("abc");
   text.Clear();
   ASSERT_NE(text.GetWide(), nullptr);
   EXPECT_EQ(std::wstring(text.GetWide()), L"");
   // Cleared a second time so that GetNarrow, too, is the first getter called on a cleared object.
   text.Clear();
   ASSERT_NE(text.GetNarrow(), nullptr);
   EXPECT_STREQ(text.GetNarrow(), "");
}

TEST(XString, AttachedCopiedAndMovedTextsAreFreedOnlyByTheirOwner)
{
   // Run under ASan/LSan: a freed static text, a double free or a leak fails the test.
   char callerText[] = "caller's";
   XString attached;
   // With false the object only points at the caller's array. That array is on the stack, so
   // freeing it would be an error.
   attached.AttachNarrow(callerText, false);
   EXPECT_EQ(attached.GetNarrow(), callerText);
   // With true the object takes over the allocated text and has to free it when something else is
   // attached or when it is destroyed.
   attached.AttachNarrow(strdup("owned"), true);
   attached.AttachWide(wcsdup(L"wide"), true);
   attached.AttachWide(nullptr, true);
   EXPECT_EQ(std::wstring(attached.GetWide()), L"");

   XString source;
   source.AssignWide(L"both");
   // Asking for the narrow form makes source hold both forms before it is copied.
   ASSERT_STREQ(source.GetNarrow(), "both");
   XString copy;
   copy = source;
   EXPECT_EQ(std::wstring(copy.GetWide()), L"both");
   EXPECT_NE(copy.GetWide(), source.GetWide());
   // Assigns the object to itself, which must not release the text before it has been copied.
   XString &same = copy;
   copy = same;
   EXPECT_STREQ(copy.GetNarrow(), "both");

   XString narrowOnly;
   narrowOnly.AttachNarrow(callerText, false);
   XString narrowCopy(narrowOnly);
   EXPECT_STREQ(narrowCopy.GetNarrow(), callerText);
   // A copy gets memory of its own even when the original only borrowed the text.
   EXPECT_NE(narrowCopy.GetNarrow(), callerText);

   XString moved;
   moved = std::move(source);
   EXPECT_STREQ(moved.GetNarrow(), "both");
   // An object that was moved from no longer has the text but can still be asked for it.
   EXPECT_STREQ(source.GetNarrow(), "");
   XString constructed(std::move(moved));
   EXPECT_EQ(std::wstring(constructed.GetWide()), L"both");
   EXPECT_STREQ(moved.GetNarrow(), "");

   XString *onHeap = new XString;
   onHeap->AssignNarrow("deleted through its virtual destructor");
   delete onHeap;
}
