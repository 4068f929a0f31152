/*
 * Converts text between multibyte and wide form and caches both forms in XString. The conversions
 * go through ConvertAlloc, which hands out malloc-family memory; the string helpers copy that into
 * a standard string and free it. In an XString a null pointer marks a form not made yet, and two
 * nulls mark a cleared object. The owned flags decide what Release frees, and a getter that finds
 * its form absent converts the other one and keeps the result.
 */
#include "object/wideText.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

namespace StringUtils {

/* The texts an XString holds when it owns nothing; never written and never freed. */
static char xEmptyNarrow[1] = "";
static wchar_t xEmptyWide[1] = L"";

/*
 * One allocating conversion: measure, allocate length + 1 zeroed units,
 * convert. Convert is mbsrtowcs or wcsrtombs.
 */
template <typename From, typename To, size_t (*Convert)(To *, const From **, size_t, mbstate_t *)>
static int
ConvertAlloc(const From *text, const From *empty, To **out)
{
   *out = nullptr;
   const From *source = text != nullptr ? text : empty;
   mbstate_t state = {};
   // With a null destination the call only counts, and the count leaves out the terminator. In a
   // UTF-8 locale the two bytes of "é" count as 1 wide character, so two are allocated.
   size_t length = Convert(nullptr, &source, 0, &state);
   if (length == (size_t)-1) {
      return kTextInvalidSequence;
   }
   To *converted = (To *)calloc(length + 1, sizeof(To));
   if (converted == nullptr) {
      return kTextNoMemory;
   }
   // The second pass must start from the same text and the initial shift state as the first, or
   // the measured length would not hold.
   source = text != nullptr ? text : empty;
   state = mbstate_t();
   // The extra unit of room lets the terminator be converted too.
   if (Convert(converted, &source, length + 1, &state) == (size_t)-1) {
      free(converted);
      return kTextInvalidSequence;
   }
   *out = converted;
   return kTextConverted;
}

int
MultiByteToWideAlloc(const char *text, wchar_t **out)
{
   return ConvertAlloc<char, wchar_t, mbsrtowcs>(text, "", out);
}

int
WideToMultiByteAlloc(const wchar_t *wide, char **out)
{
   return ConvertAlloc<wchar_t, char, wcsrtombs>(wide, L"", out);
}

std::wstring
ToWide(const std::string &text)
{
   wchar_t *wide = nullptr;
   // The text is passed as a C string, so conversion ends at the first embedded NUL; the same goes
   // for ToNarrow.
   if (MultiByteToWideAlloc(text.c_str(), &wide) != kTextConverted) {
      return std::wstring();
   }
   std::wstring result(wide);
   free(wide);
   return result;
}

std::string
ToNarrow(const std::wstring &wide)
{
   char *text = nullptr;
   if (WideToMultiByteAlloc(wide.c_str(), &text) != kTextConverted) {
      return std::string();
   }
   std::string result(text);
   free(text);
   return result;
}

std::string
U16ToNarrow(const std::u16string &units)
{
   return ToNarrow(std::wstring(units.begin(), units.end()));
}

std::u16string
NarrowToU16(const std::string &text)
{
   std::wstring wide = ToWide(text);
   std::u16string units;
   units.reserve(wide.size());
   for (wchar_t c : wide) {
      // Characters above 0xFFFF lose their high bits: U+1F600 becomes the unit 0xF600.
      units.push_back((char16_t)((unsigned)c & 0xFFFF));
   }
   return units;
}

XString::XString() : wideText(nullptr), wideOwned(false), narrowText(xEmptyNarrow), narrowOwned(false) {}

// The default constructor runs first because the assignment calls Release, which reads the
// pointers and owned flags. The move constructor depends on this too.
XString::XString(const XString &other) : XString()
{
   *this = other;
}

XString::XString(XString &&other) noexcept : XString()
{
   *this = std::move(other);
}

XString::~XString()
{
   Release();
}

// Leaves the object in the cleared state, with the flags reset so that a second call frees
// nothing. Callers that want a text must store one afterwards.
void
XString::Release()
{
   if (wideOwned) {
      free(wideText);
   }
   if (narrowOwned) {
      free(narrowText);
   }
   wideText = nullptr;
   narrowText = nullptr;
   wideOwned = narrowOwned = false;
}

XString &
XString::operator=(const XString &other)
{
   // Without this test Release would free the very text about to be copied.
   if (this == &other) {
      return *this;
   }
   Release();
   if (other.wideText != nullptr) {
      AssignWide(other.wideText);
   } else if (other.narrowText != nullptr) {
      AssignNarrow(other.narrowText);
   } else {
      // A copy of a cleared object holds the empty multibyte text instead of being cleared itself.
      narrowText = xEmptyNarrow;
   }
   return *this;
}

XString &
XString::operator=(XString &&other) noexcept
{
   if (this == &other) {
      return *this;
   }
   Release();
   // The owned flags travel with the pointers, so a text attached without ownership stays the
   // caller's after the move.
   wideText = other.wideText;
   wideOwned = other.wideOwned;
   narrowText = other.narrowText;
   narrowOwned = other.narrowOwned;
   // The source must let go of both pointers, or its destructor would free texts that now belong
   // here.
   other.wideText = nullptr;
   other.wideOwned = false;
   other.narrowText = xEmptyNarrow;
   other.narrowOwned = false;
   return *this;
}

const wchar_t *
XString::AssignWide(const wchar_t *wide)
{
   // Copied before the release, so that the object's own text may be assigned to it.
   wchar_t *copy = wide != nullptr ? wcsdup(wide) : nullptr;
   Release();
   wideText = copy != nullptr ? copy : xEmptyWide;
   wideOwned = copy != nullptr;
   return wideText;
}

const char *
XString::AssignNarrow(const char *text)
{
   // Duplicated before the release for the same reason as in AssignWide.
   char *copy = text != nullptr ? strdup(text) : nullptr;
   Release();
   narrowText = copy != nullptr ? copy : xEmptyNarrow;
   narrowOwned = copy != nullptr;
   return narrowText;
}

// The release comes before the pointer is stored, so wide must not be a text this object already
// owns. With owned set it must come from the malloc family, since Release passes it to free.
void
XString::AttachWide(wchar_t *wide, bool owned)
{
   Release();
   wideText = wide != nullptr ? wide : xEmptyWide;
   wideOwned = wide != nullptr && owned;
}

void
XString::AttachNarrow(char *text, bool owned)
{
   Release();
   narrowText = text != nullptr ? text : xEmptyNarrow;
   narrowOwned = text != nullptr && owned;
}

void
XString::Clear()
{
   Release();
}

const wchar_t *
XString::GetWide()
{
   if (wideText != nullptr) {
      return wideText;
   }
   if (narrowText == nullptr) {
      return xEmptyWide;  // cleared: both forms are empty
   }
   wchar_t *converted = nullptr;
   // A failure stores nothing: the multibyte text stays usable and the next call tries again.
   if (MultiByteToWideAlloc(narrowText, &converted) != kTextConverted) {
      return nullptr;
   }
   // The multibyte form is kept beside the new one, so pointers to it handed out earlier stay
   // valid.
   wideText = converted;
   wideOwned = true;
   return wideText;
}

const char *
XString::GetNarrow()
{
   if (narrowText != nullptr) {
      return narrowText;
   }
   if (wideText == nullptr) {
      return xEmptyNarrow;  // cleared: both forms are empty
   }
   char *converted = nullptr;
   if (WideToMultiByteAlloc(wideText, &converted) != kTextConverted) {
      return nullptr;
   }
   narrowText = converted;
   narrowOwned = true;
   return narrowText;
}

}  // namespace StringUtils
