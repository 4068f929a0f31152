// link-dispatcher's checks of a URL from a web page and its rule match, on
// arbitrary input: the rules text, a NUL, then the URL (without a NUL the
// input is both). Beyond no crash: the URL check, the embedded URL's decoding
// and the scheme keep what their headers promise; the rule search stays
// within its CPU bound whatever the rules, answers as std::regex_search of
// each pattern does wherever that search finishes, and cuts a rule only
// where that search does not finish quickly; the redirection decision
// follows the rule match.

#include <ctype.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "link-dispatcher/redirect/redirectDecision.h"
#include "link-dispatcher/redirect/ruleMeasure.h"
#include "link-dispatcher/redirect/urlRules.h"

namespace {

/* A short bound keeps the fuzzer fast; the search's own bound is the same code at a larger value. */
const double kDeadlineSeconds = 0.05;
/* What the last steps before the deadline and the linear searches may add, sanitizers included. */
const double kSlackSeconds = 0.5;
/*
 * The oracle's own clock: the CPU time after which it gives up on the
 * patterns of one input, and what it counts as quick, within which every
 * pattern's compile and search leave the search under test no cause to cut
 * one (a small part of its bound, which it shares among the rules).
 */
const double kOracleSeconds = 0.02;
const double kOracleQuickSeconds = kDeadlineSeconds / 20;
/*
 * What the oracle's own compile may take, and its own stack: it stays
 * alive through the measure (its memory, and what the library stacks
 * between two looks), within half of what the search under test may take
 * and within the fuzzer's main thread (OracleStackFloor).
 */
const size_t kOracleRuleBytes = 128 << 20;
const size_t kOracleStackBytes = std::min(kMaxSearchStackBytes / 2, (size_t)3 << 20);

/* The text as std::regex_search walks it, throwing once the oracle's clock or its stack is spent. */
struct OracleIterator {
   typedef std::bidirectional_iterator_tag iterator_category;
   typedef wchar_t value_type;
   typedef std::ptrdiff_t difference_type;
   typedef const wchar_t *pointer;
   typedef const wchar_t &reference;
   struct GaveUp {};

   const wchar_t *at = nullptr;
   double deadline = 0;
   uintptr_t stackFloor = 0;

   void Step() const
   {
      static unsigned steps = 0;
      if ((uintptr_t)__builtin_frame_address(0) < stackFloor || (++steps % 256 == 0 && FuzzThreadCpuSeconds() > deadline)) {
         throw GaveUp();
      }
   }
   reference operator*() const { return Step(), *at; }
   OracleIterator &operator++() { return Step(), ++at, *this; }
   OracleIterator &operator--() { return Step(), --at, *this; }
   OracleIterator operator++(int) { OracleIterator before = *this; return ++*this, before; }
   OracleIterator operator--(int) { OracleIterator before = *this; return --*this, before; }
   bool operator==(const OracleIterator &other) const { return Step(), at == other.at; }
   bool operator!=(const OracleIterator &other) const { return !(*this == other); }
};

/* The patterns of a rules text: split at ';', empty pieces dropped, a leading '*' given a '.'. */
std::vector<std::wstring>
PatternsOf(const std::wstring &rules)
{
   std::vector<std::wstring> patterns;
   size_t start = 0;
   while (start <= rules.size()) {
      size_t end = std::min(rules.find(L';', start), rules.size());
      if (end > start) {
         std::wstring piece = rules.substr(start, end - start);
         patterns.push_back(piece[0] == L'*' ? L"." + piece : piece);
      }
      start = end + 1;
   }
   return patterns;
}

/* How many ASCII digits begin at from. */
size_t
DigitRun(const std::wstring &text, size_t from)
{
   size_t end = from;
   while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') {
      end++;
   }
   return end - from;
}

/* Where the class that opens at start ("[", "[^") ends: past its "]" (the first unescaped one), or the end. */
size_t
PastClass(const std::wstring &pattern, size_t start)
{
   size_t at = start + 1;
   at += at < pattern.size() && pattern[at] == L'^' ? 1 : 0;
   while (at < pattern.size() && pattern[at] != L']') {
      at += pattern[at] == L'\\' ? 2 : 1;
   }
   return std::min(at + 1, pattern.size());
}

/*
 * The oracle's own reading of a pattern that the product refuses as one
 * that does not compile before std::regex reads a number past a long: a
 * back-reference "\N" (N not led by 0) or a count "{N" or "{N,M" whose
 * number has 19 digits or more, outside a class. Its own, so that a wrong
 * refusal by the product does not agree with itself.
 */
bool
OracleNumberPastALong(const std::wstring &pattern)
{
   const size_t pastALong = 19;
   for (size_t at = 0; at < pattern.size();) {
      if (pattern[at] == L'[') {
         at = PastClass(pattern, at);
         continue;
      }
      if (pattern[at] == L'\\') {
         if (at + 1 < pattern.size() && pattern[at + 1] != L'0' && DigitRun(pattern, at + 1) >= pastALong) {
            return true;
         }
         at += 2;
         continue;
      }
      if (pattern[at] == L'{') {
         const size_t low = DigitRun(pattern, at + 1);
         const size_t comma = at + 1 + low;
         const bool highTooLong =
            comma < pattern.size() && pattern[comma] == L',' && DigitRun(pattern, comma + 1) >= pastALong;
         if (low >= pastALong || highTooLong) {
            return true;
         }
      }
      at++;
   }
   return false;
}

/* What the oracle answers of an input's patterns. */
struct Oracle {
   int answer = 0;       // 1 when one is found, 0 when none is, -1 when it gave up on one before any was found
   double seconds = 0;   // its CPU time
};

/* The lowest frame address that the oracle's search may reach, and whether there is room for the pattern's. */
bool
OracleStackFloor(const RuleMeasure &measure, uintptr_t &floor)
{
   uintptr_t here = (uintptr_t)__builtin_frame_address(0);
   size_t reserve = std::max(RuleCompileStackBytes(measure), RuleSearchStackBytes(measure));
   // The fuzzer's main thread has at least the usual 8 MB, most of it below here.
   const size_t kStackBytes = 7 << 20;
   if (here < kStackBytes || reserve + kOracleStackBytes > kStackBytes) {
      return false;
   }
   floor = here - kOracleStackBytes;
   return true;
}

/* Whether std::regex_search finds one of the patterns, by the oracle's own search under its own clock. */
Oracle
OracleSearch(const std::wstring &text, const std::vector<std::wstring> &patterns)
{
   Oracle oracle;
   double start = FuzzThreadCpuSeconds();
   for (const std::wstring &pattern : patterns) {
      // Refused as one that does not compile before the library reads its number past a long.
      if (OracleNumberPastALong(pattern)) {
         continue;
      }
      RuleMeasure measure = MeasureRule(pattern);
      uintptr_t floor = 0;
      if (measure.classItems > kOracleRuleBytes / 8 || !OracleStackFloor(measure, floor)) {
         oracle.answer = -1;
         continue;
      }
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         double deadline = start + kOracleSeconds;
         OracleIterator begin{text.data(), deadline, floor}, end{text.data() + text.size(), deadline, floor};
         if (std::regex_search(begin, end, expression)) {
            oracle.answer = 1;
            break;
         }
      } catch (const std::regex_error &) {
      } catch (const OracleIterator::GaveUp &) {
         oracle.answer = -1;
      }
   }
   oracle.seconds = FuzzThreadCpuSeconds() - start;
   return oracle;
}

void
CheckUrlPieces(const std::string &url)
{
   if (IsValidURL(url.c_str())) {
      FuzzCheck(url.size() >= URL_MIN_LENGTH && url.size() <= URL_MAX_LENGTH);
      for (unsigned char c : url) {
         FuzzCheck(c > ' ' && c != 0x7F);
      }
   }

   std::string decoded = DecodeEmbeddedUrl(url.c_str());
   size_t colon = url.find("%3A");
   colon = colon == std::string::npos ? url.find("%3a") : colon;
   if (colon != std::string::npos && colon <= 9 && url.size() <= EMBEDDED_URL_DECODE_MAX) {
      FuzzCheck(decoded == url.substr(0, colon) + ":" + url.substr(colon + 3));
   } else {
      FuzzCheck(decoded == url);
   }

   // The longest run of letters, digits and '-' right before the first ':'.
   std::string scheme = GetUrlProtocol(url);
   size_t first = url.find(':');
   auto isSchemeChar = [](char c) { return isalnum((unsigned char)c) || c == '-'; };
   for (char c : scheme) {
      FuzzCheck(isSchemeChar(c));
   }
   if (!scheme.empty()) {
      FuzzCheck(first != std::string::npos && first >= scheme.size() &&
                url.compare(first - scheme.size(), scheme.size(), scheme) == 0);
      FuzzCheck(first == scheme.size() || !isSchemeChar(url[first - scheme.size() - 1]));
   } else {
      FuzzCheck(first == std::string::npos || first == 0 || !isSchemeChar(url[first - 1]));
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string input((const char *)data, size);
   size_t separator = input.find('\0');
   std::string rulesText = input.substr(0, separator);
   // What a C caller of the URL checks sees: up to the next NUL.
   std::string url = separator == std::string::npos ? input : std::string(input.c_str() + separator + 1);
   CheckUrlPieces(url);

   std::wstring rules = ToWideString(rulesText);
   std::wstring wideUrl = ToWideString(url);
   std::wstring text = TextAfterScheme(wideUrl);
   if (rules.empty()) {
      FuzzCheck(MatchUrlAgainstRules(text, rules) == RULE_MATCH_NO_RULES);
      return 0;
   }
   std::vector<std::wstring> patterns = PatternsOf(rules);
   std::wstring formalized = FormalizeUrlHostname(text);
   double start = FuzzThreadCpuSeconds();
   int found = SearchFormalizedUrl(formalized, patterns, kDeadlineSeconds);
   FuzzCheck(FuzzThreadCpuSeconds() - start < kDeadlineSeconds + kSlackSeconds);
   Oracle oracle = OracleSearch(formalized, patterns);
   if (found == RULE_SEARCH_CUT) {
      // A rule is cut only where the plain search does not answer quickly, or past a stated size: the reading
      // bound cuts them all, and one too long is cut alone.
      size_t characters = 0;
      bool tooLong = false;
      for (const std::wstring &pattern : patterns) {
         characters += pattern.size();
         tooLong = tooLong || pattern.size() > kMaxRuleLength;
      }
      bool overTheReadingBound = patterns.size() > kMaxRules || characters > kMaxRulesCharacters;
      FuzzCheck(oracle.answer < 0 || oracle.seconds > kOracleQuickSeconds || overTheReadingBound || tooLong);
      return 0;
   }
   FuzzCheck(oracle.answer < 0 || oracle.answer == found);
   // The same answer through the URL and the rules text (MatchUrlAgainstRules under it), at the program's own
   // deadline.
   FuzzCheck(CheckURLForRedirection(wideUrl.c_str(), rules) ==
             (found == RULE_SEARCH_FOUND ? URL_REDIRECT_TO_CLIENT : URL_OPEN_LOCALLY));
   return 0;
}
