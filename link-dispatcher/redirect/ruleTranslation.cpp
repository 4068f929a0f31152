/*
 * Rewrites an ECMAScript pattern as an RE2 pattern in one pass from left to right, and gives up
 * with false at the first construct it does not translate. Translator works by recursive descent:
 * alternatives hold terms, a group holds alternatives again, and a term may take one quantifier.
 * Its methods share the read position and the output, and on success each leaves the position just
 * past what it read. Escapes and classes become sets of code points before they are written as
 * explicit ranges. A failure leaves position, depth and partial output as they were at that point,
 * so a Translator serves for one run.
 */
#include "link-dispatcher/redirect/ruleTranslation.h"

#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/* A set of code points as sorted, disjoint, inclusive ranges. */
typedef std::vector<std::pair<uint32_t, uint32_t>> CodeSet;

const uint32_t kLastCodePoint = 0x10FFFF;
const uint32_t kFirstSurrogate = 0xD800;
const uint32_t kLastSurrogate = 0xDFFF;
/* Groups nested deeper than this are left to std::wregex. */
const int kMaxDepth = 100;
/* The largest count of a counted repetition that RE2 takes. */
const unsigned long kMaxRepeatCount = 1000;

bool
IsScalarValue(wchar_t c)
{
   // The cast turns a negative wchar_t into a value far above the last code point, so it is
   // refused as well.
   uint32_t value = (uint32_t)c;
   return value <= kLastCodePoint && (value < kFirstSurrogate || value > kLastSurrogate);
}

bool
IsAsciiDigit(wchar_t c)
{
   return c >= L'0' && c <= L'9';
}

bool
IsAsciiAlnum(wchar_t c)
{
   return IsAsciiDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

int
HexValue(wchar_t c)
{
   if (IsAsciiDigit(c)) {
      return c - L'0';
   }
   if (c >= L'a' && c <= L'f') {
      return c - L'a' + 10;
   }
   if (c >= L'A' && c <= L'F') {
      return c - L'A' + 10;
   }
   return -1;
}

// Sorting first means that only the last merged range can touch the next one. Adjacent ranges are
// joined too: a-c and d-f become a-f. The + 1 cannot overflow, as the code points end at 0x10FFFF.
CodeSet
Normalized(CodeSet set)
{
   std::sort(set.begin(), set.end());
   CodeSet merged;
   for (const auto &range : set) {
      if (!merged.empty() && range.first <= merged.back().second + 1) {
         merged.back().second = std::max(merged.back().second, range.second);
      } else {
         merged.push_back(range);
      }
   }
   return merged;
}

// Collects the gaps between the ranges, next being the first code point not yet covered. For the
// digits this gives 0-0x2F and 0x3A-0x10FFFF. A set that reaches the last code point leaves next
// at 0x110000, so no final gap is added; the full set yields an empty one.
CodeSet
Complement(const CodeSet &set)
{
   CodeSet normal = Normalized(set);
   CodeSet result;
   uint32_t next = 0;
   for (const auto &range : normal) {
      if (range.first > next) {
         result.push_back({next, range.first - 1});
      }
      next = range.second + 1;
   }
   if (next <= kLastCodePoint) {
      result.push_back({next, kLastCodePoint});
   }
   return result;
}

/* The classes of the classic locale, as std::regex_traits<wchar_t> classifies. */
const CodeSet kWordSet = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const CodeSet kDigitSet = {{'0', '9'}};
// Written out as ranges instead of passing "\s" on: tab to carriage return takes in the vertical
// tab, which RE2's own "\s" leaves out.
const CodeSet kSpaceSet = {{'\t', '\r'}, {' ', ' '}};
/* What '.' leaves out: the ECMAScript line terminators. */
const CodeSet kLineTerminators = {{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};

class Translator {
public:
   explicit Translator(const std::wstring &pattern) : pattern_(pattern) {}

   bool Run(std::string &out)
   {
      // Disjunction also stops at a ')' that no group opened, so the position tells a complete
      // read from one cut short there. The caller's string changes only on success.
      if (!Disjunction() || position_ != pattern_.size()) {
         return false;
      }
      out.swap(out_);
      return true;
   }

private:
   bool AtEnd() const { return position_ >= pattern_.size(); }
   wchar_t Peek(size_t ahead = 0) const
   {
      return position_ + ahead < pattern_.size() ? pattern_[position_ + ahead] : L'\0';
   }

   /* Alternatives up to an unmatched ')' or the end. */
   bool Disjunction()
   {
      // The pattern itself takes the first level. The early returns need not lower the depth
      // again, because a false ends the whole run.
      if (++depth_ > kMaxDepth) {
         return false;
      }
      while (true) {
         while (!AtEnd() && Peek() != L'|' && Peek() != L')') {
            if (!Term()) {
               return false;
            }
         }
         if (AtEnd() || Peek() != L'|') {
            break;
         }
         out_ += '|';
         position_++;
      }
      depth_--;
      return true;
   }

   bool Term()
   {
      wchar_t c = Peek();
      bool assertion = false;
      switch (c) {
      case L'^':
         // "\A" and "\z" mean the two ends of the text whatever RE2's multi-line setting is.
         out_ += "\\A";
         position_++;
         assertion = true;
         break;
      case L'$':
         out_ += "\\z";
         position_++;
         assertion = true;
         break;
      case L'(':
         if (Peek(1) == L'?' && Peek(2) != L':') {
            return false;  // lookahead
         }
         // Steps over "(?:" or "(". Both become a plain group: capture numbers are not needed, as
         // Escape refuses back-references.
         position_ += Peek(1) == L'?' ? 3 : 1;
         out_ += "(?:";
         if (!Disjunction() || Peek() != L')') {
            return false;
         }
         position_++;
         out_ += ')';
         break;
      case L'.':
         position_++;
         AppendSet(Complement(kLineTerminators));
         break;
      case L'[':
         if (!Class()) {
            return false;
         }
         break;
      case L'\\':
         if (Peek(1) == L'b') {
            out_ += "\\b";
            position_ += 2;
            assertion = true;
         } else if (Peek(1) == L'B') {
            return false;  // RE2 finds "\B" between the bytes of one UTF-8 character too
         } else {
            CodeSet set;
            if (!Escape(false, set)) {
               return false;
            }
            AppendSet(set);
         }
         break;
      // A quantifier here has no term before it, since the one that follows a term is consumed
      // below.
      case L'*':
      case L'+':
      case L'?':
      case L'{':
         return false;
      default:
         if (!IsScalarValue(c)) {
            return false;
         }
         AppendChar((uint32_t)c);
         position_++;
         break;
      }
      if (IsQuantifierStart(Peek())) {
         // An assertion must not be repeated; the test comes first so that Quantifier is not even
         // tried.
         return !assertion && Quantifier();
      }
      return true;
   }

   static bool IsQuantifierStart(wchar_t c) { return c == L'*' || c == L'+' || c == L'?' || c == L'{'; }

   bool Count(unsigned long &count)
   {
      if (!IsAsciiDigit(Peek())) {
         return false;
      }
      count = 0;
      while (IsAsciiDigit(Peek())) {
         count = count * 10 + (unsigned long)(Peek() - L'0');
         // Checked after every digit, so the count is at most 1000 before it is multiplied and
         // cannot overflow: "1001" goes 1, 10, 100, 1001 and fails.
         if (count > kMaxRepeatCount) {
            return false;
         }
         position_++;
      }
      return true;
   }

   bool Quantifier()
   {
      wchar_t c = Peek();
      if (c == L'{') {
         unsigned long low = 0, high = 0;
         position_++;
         if (!Count(low)) {
            return false;
         }
         // Rebuilt from the parsed numbers, so "{02,}" comes out as "{2,}". Nothing reaches the
         // output until the closing brace has been seen.
         std::string text = "{" + std::to_string(low);
         if (Peek() == L',') {
            position_++;
            text += ',';
            if (Peek() != L'}') {
               if (!Count(high) || high < low) {
                  return false;
               }
               text += std::to_string(high);
            }
         }
         if (Peek() != L'}') {
            return false;
         }
         position_++;
         out_ += text + "}";
      } else {
         out_ += (char)c;
         position_++;
      }
      if (Peek() == L'?') {
         out_ += '?';
         position_++;
      }
      // A second quantifier, as in "a**" or "a{2}{3}", is refused; the one '?' of a lazy form was
      // taken just above.
      return !IsQuantifierStart(Peek());
   }

   /*
    * The escape at the position (its '\'), as a set of one character or a
    * class; false for a back-reference and every escape whose reading is not
    * certain. Inside a class "\b" is the backspace.
    */
   bool Escape(bool inClass, CodeSet &set)
   {
      wchar_t c = Peek(1);
      // Moves past the backslash and the letter at once, so that Peek() below sees what follows
      // them. A backslash at the very end reads as NUL and fails in the default case.
      position_ += 2;
      uint32_t single = 0;
      switch (c) {
      case L'd': set = kDigitSet; return true;
      case L'D': set = Complement(kDigitSet); return true;
      case L'w': set = kWordSet; return true;
      case L'W': set = Complement(kWordSet); return true;
      case L's': set = kSpaceSet; return true;
      case L'S': set = Complement(kSpaceSet); return true;
      case L'f': single = '\f'; break;
      case L'n': single = '\n'; break;
      case L'r': single = '\r'; break;
      case L't': single = '\t'; break;
      case L'v': single = '\v'; break;
      case L'b':
         if (!inClass) {
            return false;
         }
         single = '\b';
         break;
      case L'0':
         // "\0" is NUL only when no digit follows, so "\01" is refused.
         if (IsAsciiDigit(Peek())) {
            return false;
         }
         single = 0;
         break;
      case L'x':
      case L'u': {
         int digits = c == L'x' ? 2 : 4;
         for (int i = 0; i < digits; i++) {
            int value = HexValue(Peek());
            if (value < 0) {
               return false;
            }
            // Each digit shifts the earlier ones up: "\x41" gives 4 * 16 + 1 = 65, the letter A.
            single = single * 16 + (uint32_t)value;
            position_++;
         }
         if (!IsScalarValue((wchar_t)single)) {
            return false;
         }
         break;
      }
      default:
         // Escaped ASCII punctuation and the blank stand for themselves.
         if (c < L' ' || c > L'~' || IsAsciiAlnum(c)) {
            return false;
         }
         single = (uint32_t)c;
         break;
      }
      set = {{single, single}};
      return true;
   }

   /* One item of a class: a character (single set) or a class escape. */
   bool ClassItem(CodeSet &set, bool &isChar)
   {
      wchar_t c = Peek();
      // The end test also ends the loop in Class, where Peek() goes on returning NUL for an
      // unclosed class.
      if (c == L'[' || AtEnd()) {
         return false;  // POSIX classes, equivalence classes, collating elements
      }
      if (c == L'\\') {
         wchar_t escaped = Peek(1);
         // wcschr finds the terminating NUL as well, hence the second test.
         isChar = wcschr(L"dDwWsS", escaped) == nullptr || escaped == L'\0';
         return Escape(true, set);
      }
      if (!IsScalarValue(c)) {
         return false;
      }
      position_++;
      isChar = true;
      set = {{(uint32_t)c, (uint32_t)c}};
      return true;
   }

   bool Class()
   {
      position_++;
      bool negated = Peek() == L'^';
      if (negated) {
         position_++;
      }
      // "[]" and "[^]" are refused rather than translated.
      if (Peek() == L']') {
         return false;
      }
      CodeSet set;
      while (Peek() != L']') {
         CodeSet item;
         bool isChar = false;
         if (!ClassItem(item, isChar)) {
            return false;
         }
         // A '-' right before the ']' is no range and is read as a character in the next round.
         if (Peek() == L'-' && Peek(1) != L']') {
            CodeSet last;
            bool lastIsChar = false;
            position_++;
            // The order matters: last[0] may be read only after ClassItem has filled it. This
            // refuses "\d-z", "a-\d" and "z-a".
            if (!isChar || !ClassItem(last, lastIsChar) || !lastIsChar || last[0].first < item[0].first) {
               return false;
            }
            item = {{item[0].first, last[0].first}};
            // Refuses a range followed by another '-', as in "a-c-e"; "a-c-" before the ']'
            // passes.
            if (Peek() == L'-' && Peek(1) != L']') {
               return false;
            }
         }
         set.insert(set.end(), item.begin(), item.end());
      }
      position_++;
      AppendSet(negated ? Complement(set) : set);
      return true;
   }

   void AppendCodePoint(uint32_t value)
   {
      // The longest text, "\x{10FFFF}", takes 11 bytes with its NUL.
      char text[16];
      snprintf(text, sizeof text, "\\x{%X}", value);
      out_ += text;
   }

   // Only ASCII letters and digits go out as they are. The rest is written in hex, so no literal
   // can act as RE2 syntax: '-' becomes "\x{2D}".
   void AppendChar(uint32_t value)
   {
      if (value < 0x80 && IsAsciiAlnum((wchar_t)value)) {
         out_ += (char)value;
      } else {
         AppendCodePoint(value);
      }
   }

   /* The set as one RE2 class; surrogates are left out, as no text holds them. */
   void AppendSet(const CodeSet &set)
   {
      CodeSet ranges = Normalized(set);
      CodeSet kept;
      for (const auto &range : ranges) {
         // A range across the surrogates passes both tests and is split: "[^a]" ends up as 0-0x60,
         // 0x62-0xD7FF and 0xE000-0x10FFFF.
         if (range.first < kFirstSurrogate) {
            kept.push_back({range.first, std::min(range.second, kFirstSurrogate - 1)});
         }
         if (range.second > kLastSurrogate) {
            kept.push_back({std::max(range.first, kLastSurrogate + 1), range.second});
         }
      }
      if (kept.empty()) {
         // Excludes every code point, so it matches nothing; an empty "[]" would not be a valid
         // class in RE2.
         out_ += "[^\\x{0}-\\x{10FFFF}]";
         return;
      }
      out_ += '[';
      for (const auto &range : kept) {
         AppendCodePoint(range.first);
         if (range.second != range.first) {
            out_ += '-';
            AppendCodePoint(range.second);
         }
      }
      out_ += ']';
   }

   const std::wstring &pattern_;
   size_t position_ = 0;
   int depth_ = 0;
   std::string out_;
};

}  // namespace

// True with re2Pattern replaced, or false with it untouched. For example "(a|-)+$" becomes
// "(?:a|\x{2D})+\z", while "(?=a)" gives false.
bool
TranslateRuleForRe2(const std::wstring &pattern, std::string &re2Pattern)
{
   return Translator(pattern).Run(re2Pattern);
}
