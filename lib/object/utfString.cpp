/*
 * Wraps a Glib::ustring and adds encoding conversion, a cached UTF-16 copy, and searching,
 * splitting and replacing by code point. Constructors from other encodings convert to an allocated
 * UTF-8 buffer and pass it to the releasing constructor, which copies and frees it. The cache is a
 * pointer and a length, filled separately on demand by utf16_str and utf16_length. Code that
 * changes the text in place must call invalidate_utf16, while swap and the assignments exchange
 * text and cache together.
 */
#include "object/utfString.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "log/log.h"
#include "unicode/unicodeSimpleBase.h"
#include "unicode/unicodeSimpleOperations.h"

namespace utf {

namespace {

/*
 * replace_all reserves for the case where everything is replaced; above this
 * size (or the text's own, when larger) the result grows as it needs, so that
 * one short occurrence in a long text cannot ask for a huge buffer.
 */
const size_t kReplaceAllReserveLimit = 1 << 20;

struct ByteOrderMark {
   const char *bytes;
   // Kept explicitly because some marks contain zero bytes: strlen would give 2 for the UTF-32LE
   // mark and 0 for the UTF-32BE one.
   size_t length;
   UnicodeEncoding encoding;
};

/* Tested in this order: the UTF-32LE mark begins with the UTF-16LE one. */
const ByteOrderMark kByteOrderMarks[] = {
   {"\xEF\xBB\xBF", 3, STRING_ENCODING_UTF8},
   {"\xFE\xFF", 2, STRING_ENCODING_UTF16_BE},
   {"\xFF\xFE\x00\x00", 4, STRING_ENCODING_UTF32_LE},
   {"\xFF\xFE", 2, STRING_ENCODING_UTF16_LE},
   {"\x00\x00\xFE\xFF", 4, STRING_ENCODING_UTF32_BE},
};

}  // namespace

// A null pointer means the UTF-16 form is not built, and -1 that its units are not counted; 0 is a
// real length.
string::string() : utf16(nullptr), utf16Length(-1) {}

string::string(const char *utf8) : text(utf8 != nullptr ? utf8 : ""), utf16(nullptr), utf16Length(-1) {}

string::string(const char16_t *units) : string()
{
   if (units == nullptr) {
      return;
   }
   // The temporary frees the converted buffer even if copying it throws. Only the text is swapped,
   // as the temporary has no UTF-16 form.
   string converted(Unicode_AllocWithLength(units, -1, STRING_ENCODING_UTF16_LE), free);
   text.swap(converted.text);
   // Keeps a copy of the caller's units, so utf16_str need not convert back. The length stays -1
   // until utf16_length asks for it.
   utf16 = (char16_t *)Unicode_Utf16Dup((const uint16_t *)units);
}

string::string(const std::u16string &units) : string(units.empty() ? nullptr : units.c_str()) {}

string::string(const void *buffer, UnicodeEncoding encoding) : string()
{
   if (buffer == nullptr) {
      return;
   }
   string converted(Unicode_AllocWithLength(buffer, -1, encoding), free);
   swap(converted);
}

string::string(const void *buffer, size_t byteLength, UnicodeEncoding encoding) : string()
{
   if (!Unicode_BufferValid(buffer, (ssize_t)byteLength, encoding)) {
      throw ConversionError();
   }
   string converted(Unicode_AllocWithLength(buffer, (ssize_t)byteLength, encoding), free);
   swap(converted);
}

static string
FromMarkedBuffer(const void *buffer, size_t byteLength)
{
   const char *bytes = (const char *)buffer;
   if (bytes != nullptr) {
      for (const ByteOrderMark &mark : kByteOrderMarks) {
         // The length test comes first so that memcmp never reads past a short buffer. For FF FE
         // 41 00 the four-byte UTF-32LE mark fails, the UTF-16LE one matches, and 41 00 is left to
         // decode as "A".
         if (mark.length <= byteLength && memcmp(bytes, mark.bytes, mark.length) == 0) {
            return string(bytes + mark.length, byteLength - mark.length, mark.encoding);
         }
      }
   }
   return string(buffer, byteLength, STRING_ENCODING_UTF8);
}

string::string(const void *buffer, size_t byteLength) : string(FromMarkedBuffer(buffer, byteLength)) {}

string::string(int64_t value) : string()
{
   std::ostringstream decimal;
   decimal << value;
   text = decimal.str();
}

string::string(const char *utf8, void (*release)(void *)) : string()
{
   try {
      text = utf8 != nullptr ? utf8 : "";
   } catch (...) {
      // The destructor knows nothing of this buffer, so the failing path has to release it as
      // well.
      release((void *)utf8);
      throw;
   }
   release((void *)utf8);
}

string::string(const Glib::ustring &source) : text(source), utf16(nullptr), utf16Length(-1) {}

// The cache is not copied; the new string builds its own when asked.
string::string(const string &other) : text(other.text), utf16(nullptr), utf16Length(-1) {}

string::string(string &&other) noexcept : string()
{
   // The source ends up empty and without a cache, since this object was empty before the swap.
   swap(other);
}

string::~string()
{
   invalidate_utf16();
}

string &
string::operator=(const string &other)
{
   // Copying first leaves this string unchanged if the copy throws, and makes self-assignment
   // harmless.
   string copy(other);
   swap(copy);
   return *this;
}

string &
string::operator=(string &&other) noexcept
{
   // The source receives this string's old text and cache rather than becoming empty, and frees
   // them when it is destroyed.
   swap(other);
   return *this;
}

void
string::swap(string &other) noexcept
{
   text.swap(other.text);
   std::swap(utf16, other.utf16);
   std::swap(utf16Length, other.utf16Length);
}

// Both members are reset together: a length left behind would be returned by utf16_length without
// a look at the new text.
void
string::invalidate_utf16()
{
   free(utf16);
   utf16 = nullptr;
   utf16Length = -1;
}

const char16_t *
string::utf16_str()
{
   if (utf16 == nullptr) {
      utf16 = (char16_t *)Unicode_ToEncodingAlloc(text.c_str(), STRING_ENCODING_UTF16_LE);
   }
   return utf16;
}

int64_t
string::utf16_length()
{
   if (utf16Length < 0) {
      utf16Length = (int64_t)Unicode_Utf16Length((const uint16_t *)utf16_str());
   }
   return utf16Length;
}

void
string::copy_to(std::vector<char> &out) const
{
   size_t n = text.bytes();
   // The extra element is for the terminator: "abc" needs 4, so a vector of 2 grows to 4 and one
   // of 10 stays at 10.
   if (out.size() < n + 1) {
      out.resize(n + 1, '\0');
   }
   memcpy(out.data(), text.c_str(), n + 1);
}

void
string::copy_to(std::vector<char16_t> &out)
{
   // Units, not code points: U+1F600 is a surrogate pair, so n is 2 and three units are copied
   // with the terminator.
   size_t n = (size_t)utf16_length();
   if (out.size() < n + 1) {
      out.resize(n + 1, u'\0');
   }
   memcpy(out.data(), utf16_str(), (n + 1) * sizeof(char16_t));
}

bool
string::is_valid() const
{
   if (Unicode_BufferValid(text.data(), (ssize_t)text.bytes(), STRING_ENCODING_UTF8)) {
      return true;
   }
   char *escaped = Unicode_EscapeBytes(text.data(), (ssize_t)text.bytes(), STRING_ENCODING_UTF8);
   Log_Warning("Invalid UTF-8 string: \"%s\"\n", escaped);
   free(escaped);
   return false;
}

int
string::compare(const string &other, bool ignoreCase) const
{
   return Unicode_CompareRanges(c_str(), 0, -1, other.c_str(), 0, -1, ignoreCase);
}

int
string::compare(const string &other, size_type n, bool ignoreCase) const
{
   // Texts shorter than n are taken whole, so "abc" and "abd" are equal for n = 2, while "a" and
   // "ab" differ.
   return substr(0, n).compare(other.substr(0, n), ignoreCase);
}

int
string::compare(size_type pos1, size_type count1, const string &other, size_type pos2, size_type count2,
                bool ignoreCase) const
{
   return substr(pos1, count1).compare(other.substr(pos2, count2), ignoreCase);
}

int
string::compare(size_type pos, size_type n, const string &other) const
{
   // Glib::ustring collates by the current locale, so the order can differ from that of the other
   // overloads.
   return text.compare(pos, n, other.text);
}

bool
string::starts_with(const string &prefix, bool ignoreCase) const
{
   int64_t count = Unicode_CodePointCount(c_str());
   int64_t prefixCount = Unicode_CodePointCount(prefix.c_str());
   // Counts are taken before case folding, so "ß" does not start with "ss" even when case is
   // ignored: 1 is less than 2.
   if (count < prefixCount) {
      return false;
   }
   return Unicode_CompareRanges(c_str(), 0, prefixCount, prefix.c_str(), 0, -1, ignoreCase) == 0;
}

bool
string::ends_with(const string &suffix, bool ignoreCase) const
{
   int64_t count = Unicode_CodePointCount(c_str());
   int64_t suffixCount = Unicode_CodePointCount(suffix.c_str());
   if (count < suffixCount) {
      return false;
   }
   // The range starts where the suffix would: for "report.txt" and ".txt" it is 10 - 4 = 6, for 4
   // code points.
   return Unicode_CompareRanges(c_str(), count - suffixCount, suffixCount, suffix.c_str(), 0, -1, ignoreCase) ==
          0;
}

string
string::lowercase() const
{
   return string(text.lowercase());
}

string
string::uppercase() const
{
   return string(text.uppercase());
}

string
string::casefold() const
{
   return string(text.casefold());
}

string
string::normalize(Glib::NormalizeMode mode) const
{
   return string(text.normalize(mode));
}

string
string::substr(size_type pos, size_type n) const
{
   // A count past the end is cut to what is there, but a pos beyond size() throws
   // std::out_of_range.
   return string(text.substr(pos, n));
}

string
string::trim() const
{
   // The trimmed text is a new allocation, which the releasing constructor frees after copying.
   return string(Unicode_TrimBoth(c_str()), free);
}

string
string::trim_left() const
{
   return string(Unicode_TrimStart(c_str()), free);
}

string
string::trim_right() const
{
   return string(Unicode_TrimEnd(c_str()), free);
}

string &
string::resize(size_type n, char_type c)
{
   invalidate_utf16();
   text.resize(n, c);
   return *this;
}

string &
string::append(const string &other)
{
   invalidate_utf16();
   text.append(other.text);
   return *this;
}

string &
string::append(const string &other, size_type pos, size_type n)
{
   invalidate_utf16();
   text.append(other.text, pos, n);
   return *this;
}

string &
string::append(const char *utf8, size_type n)
{
   invalidate_utf16();
   text.append(utf8, n);
   return *this;
}

string &
string::operator+=(const string &other)
{
   return append(other);
}

string &
string::push_back(char_type c)
{
   invalidate_utf16();
   text.push_back(c);
   return *this;
}

string &
string::operator+=(char_type c)
{
   return push_back(c);
}

string &
string::insert(size_type pos, const string &other)
{
   invalidate_utf16();
   text.insert(pos, other.text);
   return *this;
}

string &
string::insert(size_type pos, size_type n, char_type c)
{
   invalidate_utf16();
   text.insert(pos, n, c);
   return *this;
}

string::iterator
string::insert(iterator at, char_type c)
{
   invalidate_utf16();
   // Dropping the cache leaves the text alone, so the iterator is still good here. After the
   // insertion, callers must go on with the returned iterator, as older ones may be invalid.
   return text.insert(at, c);
}

string &
string::clear()
{
   invalidate_utf16();
   text.clear();
   return *this;
}

string &
string::erase(size_type pos, size_type n)
{
   invalidate_utf16();
   text.erase(pos, n);
   return *this;
}

string::iterator
string::erase(iterator at)
{
   invalidate_utf16();
   return text.erase(at);
}

string::iterator
string::erase(iterator first, iterator last)
{
   invalidate_utf16();
   // The result points just after the removed range; earlier iterators must not be used again.
   return text.erase(first, last);
}

string &
string::replace(size_type pos, size_type n, const string &other)
{
   invalidate_utf16();
   text.replace(pos, n, other.text);
   return *this;
}

string &
string::replace_all(const string &from, const string &to)
{
   // An empty pattern would match at p each time without moving on, and would make the estimate
   // divide by zero.
   if (from.empty()) {
      return *this;
   }
   string result;
   // The size if the whole text were matches: 12 bytes with 3-byte from and 5-byte to give 20. It
   // only guides the reservation; a low value costs regrowth, not correctness.
   size_t estimate = bytes() * to.bytes() / from.bytes();
   result.reserve(std::min(estimate, std::max(bytes(), kReplaceAllReserveLimit)));
   // Code points, like p and q. Using bytes would skip text after a match on "é", which is one
   // code point but two bytes.
   const size_type fromSize = from.size();
   size_type p = 0;
   // The search resumes after each match, never inside it: replacing "aa" by "b" in "aaa" matches
   // at 0, moves p to 2 and gives "ba". This string is not modified in the loop, so from or to may
   // be this same object.
   for (size_type q = find(from, p); q != npos; q = find(from, p)) {
      result.append(substr(p, q - p));
      result.append(to);
      p = q + fromSize;
   }
   if (p < size()) {
      result.append(substr(p, npos));
   }
   result.reserve(0);
   // The old cache goes to result and is freed with it, so no invalidate_utf16 is needed here.
   swap(result);
   return *this;
}

string
string::replace_all(const string &source, const string &from, const string &to)
{
   string copy(source);
   copy.replace_all(from, to);
   return copy;
}

std::vector<string>
string::split(const string &separator, size_type maxParts) const
{
   std::vector<string> pieces;
   if (separator.empty()) {
      // find("") would match at p for ever without moving on.
      pieces.push_back(*this);
      return pieces;
   }
   const size_type separatorSize = separator.size();
   size_type p = 0;
   for (size_type k = 1;; k++) {
      size_type q = find(separator, p);
      // k is the number of the piece being cut. With "a,b,c" and maxParts 2, "a" is cut at k = 1
      // and k = 2 stops, leaving "b,c". As k starts at 1, a maxParts of 0 does not stop it.
      if (k == maxParts || q == npos) {
         break;
      }
      pieces.push_back(substr(p, q - p));
      p = q + separatorSize;
   }
   // Runs even when p is at the end, so "a," gives "a" and an empty piece, and an empty text gives
   // one empty piece.
   pieces.push_back(substr(p, npos));
   return pieces;
}

string
operator+(const string &a, const string &b)
{
   string result(a);
   result.append(b);
   return result;
}

string
operator+(const string &a, string::char_type c)
{
   string result(a);
   result.push_back(c);
   return result;
}

bool
operator==(const string &a, const string &b)
{
   // The six operators share this case-sensitive compare and so agree with one another; they do
   // not use Glib's locale collation.
   return a.compare(b, false) == 0;
}

bool
operator!=(const string &a, const string &b)
{
   return a.compare(b, false) != 0;
}

bool
operator<(const string &a, const string &b)
{
   return a.compare(b, false) < 0;
}

bool
operator>(const string &a, const string &b)
{
   return a.compare(b, false) > 0;
}

bool
operator<=(const string &a, const string &b)
{
   return a.compare(b, false) <= 0;
}

bool
operator>=(const string &a, const string &b)
{
   return a.compare(b, false) >= 0;
}

}  // namespace utf
