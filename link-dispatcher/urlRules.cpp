#include "link-dispatcher/urlRules.h"

#include <stdint.h>
#include <wchar.h>

#include <time.h>

#include <exception>
#include <iterator>
#include <locale>
#include <memory>
#include <new>
#include <regex>

#include <re2/re2.h>

#include "link-dispatcher/ruleTranslation.h"
#include "link-dispatcher/unitLog.h"
#include "unicode/utfConvert.h"

static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide text holds UTF-32");

std::wstring
ToWideString(const std::string &text)
{
   std::wstring wide(text.size(), L'\0');
   const uint8_t *source = (const uint8_t *)text.data();
   uint32_t *target = (uint32_t *)&wide[0];
   uint32_t *targetStart = target;
   if (UtfConvert_8To32(&source, source + text.size(), &target, target + text.size(), UTFCONVERT_STRICT) !=
       UTFCONVERT_OK) {
      return std::wstring();
   }
   wide.resize((size_t)(target - targetStart));
   return wide;
}

std::wstring
FormalizeUrlHostname(const std::wstring &text)
{
   size_t start = text.find_first_not_of(L'/');
   if (start == std::wstring::npos) {
      return std::wstring();
   }
   std::wstring result = text.substr(start);
   for (size_t i = 0; i < result.size() && result[i] != L'/'; i++) {
      // ASCII only: the locale never widens what counts as a capital.
      if (result[i] >= L'A' && result[i] <= L'Z') {
         result[i] = result[i] - L'A' + L'a';
      }
   }
   return result;
}

/*
 * The part of a compiled pattern that is searched in its place. A leading
 * ".*" (greedy or lazy) may match the empty text, so the whole pattern is
 * found somewhere in the text exactly when the rest of it is, whatever '.'
 * matches; the executor, though, would try that ".*" from every position,
 * each try running to the next line terminator and back: the square of the
 * text's length. The rest stands in for the whole only where it is
 * certainly the same expression on its own:
 *  - it starts with no quantifier, which would quantify the ".*" instead;
 *  - there is no '|' anywhere, so the ".*" is not one branch's alone;
 *  - there is no "(?" anywhere: the executor runs a lookahead as a search of
 *    its own from where it stands, so a '^' or "\b" in it would tell "after
 *    a .*" from "at a start position of the search".
 * The rest's groups keep their numbers, as a ".*" captures nothing.
 */
static std::wstring
SearchedPart(const std::wstring &pattern)
{
   if (pattern.find(L'|') != std::wstring::npos || pattern.find(L"(?") != std::wstring::npos) {
      return pattern;
   }
   static const wchar_t kQuantifierStarts[] = L"*+?{";
   size_t start = 0;
   while (pattern.compare(start, 2, L".*") == 0) {
      size_t rest = start + 2;
      if (rest < pattern.size() && pattern[rest] == L'?') {
         rest++;
      }
      // A rest that is empty keeps its ".*", whose own search ends at the first position.
      if (rest == pattern.size() || wcschr(kQuantifierStarts, pattern[rest]) != nullptr) {
         break;
      }
      start = rest;
   }
   return pattern.substr(start);
}

namespace {

/* The length of the run of decimal digits at from. */
size_t
DigitsAt(const std::wstring &pattern, size_t from)
{
   size_t end = from;
   while (end < pattern.size() && pattern[end] >= L'0' && pattern[end] <= L'9') {
      end++;
   }
   return end - from;
}

/* The fewest digits that may take a decimal number past LONG_MAX. */
const size_t kDigitsPastALong = 19;

/* Where the pattern holds a number past what the library reads safely: its error, else 0 (none). */
int
OverflowingNumberError(const std::wstring &pattern)
{
   bool inClass = false;
   for (size_t i = 0; i < pattern.size(); i++) {
      const wchar_t c = pattern[i];
      if (c == L'\\') {
         // A back-reference's number; in a class the library takes an escaped digit for no number at all.
         if (!inClass && DigitsAt(pattern, i + 1) >= kDigitsPastALong && pattern[i + 1] != L'0') {
            return std::regex_constants::error_backref;
         }
         i++;
      } else if (inClass) {
         inClass = c != L']';
      } else if (c == L'[') {
         inClass = true;
         // "[]" and "[^]" are whole classes in ECMAScript: the ']' that follows ends them.
         if (i + 1 < pattern.size() && pattern[i + 1] == L'^') {
            i++;
         }
      } else if (c == L'{') {
         size_t low = DigitsAt(pattern, i + 1);
         size_t comma = i + 1 + low;
         if (low >= kDigitsPastALong ||
             (comma < pattern.size() && pattern[comma] == L',' && DigitsAt(pattern, comma + 1) >= kDigitsPastALong)) {
            return std::regex_constants::error_badbrace;
         }
      }
   }
   return 0;
}

}  // namespace

bool
RuleNumberOverflowsTheLibrary(const std::wstring &pattern)
{
   return OverflowingNumberError(pattern) != 0;
}

namespace {

/*
 * The thread's CPU clock for the searches that backtrack, checked every few
 * thousand steps of the executor: a search that runs past the deadline is
 * cut by an exception out of the iterator it walks the text with.
 */
class SearchClock {
public:
   struct OutOfTime {};

   explicit SearchClock(double cpuSeconds) : deadline_(Now() + cpuSeconds) {}

   bool Spent() const { return Now() > deadline_; }

   void Step()
   {
      if (++steps_ % kStepsPerLook == 0 && Spent()) {
         throw OutOfTime();
      }
   }

private:
   // A look at the clock is a system call: a few hundred nanoseconds, against microseconds for these steps.
   static const unsigned kStepsPerLook = 4096;

   static double Now()
   {
      struct timespec now;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
   }

   double deadline_;
   unsigned steps_ = 0;
};

/* Wide text as the executor walks it, each move and look counted on the clock. */
class ClockedIterator {
public:
   typedef std::bidirectional_iterator_tag iterator_category;
   typedef wchar_t value_type;
   typedef std::ptrdiff_t difference_type;
   typedef const wchar_t *pointer;
   typedef const wchar_t &reference;

   ClockedIterator() = default;
   ClockedIterator(const wchar_t *at, SearchClock *clock) : at_(at), clock_(clock) {}

   reference operator*() const
   {
      Count();
      return *at_;
   }
   ClockedIterator &operator++()
   {
      Count();
      ++at_;
      return *this;
   }
   ClockedIterator operator++(int)
   {
      ClockedIterator before = *this;
      ++*this;
      return before;
   }
   ClockedIterator &operator--()
   {
      Count();
      --at_;
      return *this;
   }
   ClockedIterator operator--(int)
   {
      ClockedIterator before = *this;
      --*this;
      return before;
   }
   bool operator==(const ClockedIterator &other) const
   {
      Count();
      return at_ == other.at_;
   }
   bool operator!=(const ClockedIterator &other) const { return !(*this == other); }

private:
   void Count() const
   {
      if (clock_ != nullptr) {
         clock_->Step();
      }
   }

   const wchar_t *at_ = nullptr;
   SearchClock *clock_ = nullptr;
};

/*
 * Whether the compiled pattern is found in the text, as std::regex_search of
 * the whole pattern answers; throws SearchClock::OutOfTime past the clock's
 * deadline. The whole has compiled: a pattern that does not (one over the
 * library's size limit, whose rest may be under it) stays skipped.
 */
bool
BacktrackingSearch(const std::wstring &text, const std::wstring &pattern, const std::wregex &expression,
                   SearchClock &clock)
{
   ClockedIterator begin(text.data(), &clock);
   ClockedIterator end(text.data() + text.size(), &clock);
   std::wstring rest = SearchedPart(pattern);
   if (rest.size() != pattern.size()) {
      try {
         return std::regex_search(begin, end, std::wregex(rest, std::regex_constants::ECMAScript));
      } catch (const std::regex_error &) {
         // Not expected of a rest that passed (short of memory, say): the whole pattern still answers.
      } catch (const std::bad_alloc &) {
      }
   }
   return std::regex_search(begin, end, expression);
}

/* The text as UTF-8 for RE2; false when it holds a value that is no Unicode scalar value. */
bool
ToUtf8(const std::wstring &text, std::string &utf8)
{
   utf8.assign(text.size() * 4, '\0');
   const uint32_t *source = (const uint32_t *)text.data();
   uint8_t *target = (uint8_t *)&utf8[0];
   uint8_t *targetStart = target;
   if (UtfConvert_32To8(&source, source + text.size(), &target, target + utf8.size(), UTFCONVERT_STRICT) !=
       UTFCONVERT_OK) {
      return false;
   }
   utf8.resize((size_t)(target - targetStart));
   return true;
}

/* The RE2 form of the pattern, compiled; none when RE2 cannot take it with the same meaning. */
std::unique_ptr<RE2>
LinearForm(const std::wstring &pattern)
{
   std::string translated;
   if (!TranslateRuleForRe2(pattern, translated)) {
      return nullptr;
   }
   RE2::Options options;
   options.set_log_errors(false);
   options.set_never_capture(true);
   std::unique_ptr<RE2> expression(new RE2(translated, options));
   // Not ok: over RE2's memory bound, say; the pattern is left to std::wregex.
   return expression->ok() ? std::move(expression) : nullptr;
}

/* The line that names the rule whose search the deadline cut. */
int
OutOfTime(const std::wstring &formalized, const std::wstring &pattern, double cpuSeconds)
{
   UnitLog_Warning("%s: Out of the %.1f s of CPU for the rules at rule '%ls' on url %ls: no rule is taken to match",
                   "CheckURLMatchFQDNRules", cpuSeconds, pattern.c_str(), formalized.c_str());
   return RULE_SEARCH_OUT_OF_TIME;
}

}  // namespace

int
SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds)
{
   static const char kName[] = "CheckURLMatchFQDNRules";
   SearchClock clock(cpuSeconds);
   std::string utf8;
   // The translation holds for the classes of the classic locale only, which std::wregex takes from the global one.
   bool linear = ToUtf8(formalized, utf8) && std::wregex().getloc() == std::locale::classic();
   struct Backtracking {
      const std::wstring *pattern;
      std::wregex expression;
   };
   std::vector<Backtracking> later;
   for (const std::wstring &pattern : patterns) {
      if (clock.Spent()) {
         return OutOfTime(formalized, pattern, cpuSeconds);
      }
      std::wregex expression;
      try {
         if (int overflowing = OverflowingNumberError(pattern)) {
            throw std::regex_error(static_cast<std::regex_constants::error_type>(overflowing));
         }
         expression = std::wregex(pattern, std::regex_constants::ECMAScript);
      } catch (const std::regex_error &error) {
         UnitLog_Error("%s: Failed to parse url %ls and Regex error for rule '%ls': %s", kName, formalized.c_str(),
                       pattern.c_str(), error.what());
         continue;
      }
      std::unique_ptr<RE2> linearForm = linear ? LinearForm(pattern) : nullptr;
      if (linearForm == nullptr) {
         later.push_back({&pattern, std::move(expression)});
      } else if (RE2::PartialMatch(utf8, *linearForm)) {
         return RULE_SEARCH_FOUND;
      }
   }
   // Searched after every linear one, so that a rule found in bounded time is found whatever comes before it.
   for (const Backtracking &rule : later) {
      try {
         if (BacktrackingSearch(formalized, *rule.pattern, rule.expression, clock)) {
            return RULE_SEARCH_FOUND;
         }
      } catch (const SearchClock::OutOfTime &) {
         return OutOfTime(formalized, *rule.pattern, cpuSeconds);
      }
   }
   return RULE_SEARCH_NOT_FOUND;
}

bool
CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns)
{
   std::wstring formalized = FormalizeUrlHostname(text);
   UnitLog_Info("%s: The url with formalized hostname is %ls", "CheckURLMatchFQDNRules", formalized.c_str());
   return SearchFormalizedUrl(formalized, patterns, kRuleSearchCpuSeconds) == RULE_SEARCH_FOUND;
}

int
MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules)
{
   if (rules.empty()) {
      return RULE_MATCH_NO_RULES;
   }
   std::vector<std::wstring> patterns;
   size_t start = 0;
   while (start <= rules.size()) {
      size_t end = rules.find(L';', start);
      if (end == std::wstring::npos) {
         end = rules.size();
      }
      std::wstring piece = rules.substr(start, end - start);
      if (!piece.empty()) {
         patterns.push_back(piece[0] == L'*' ? L"." + piece : piece);
      }
      start = end + 1;
   }
   return CheckURLMatchFQDNRules(text, patterns) ? RULE_MATCH_FOUND : RULE_MATCH_NONE;
}

std::wstring
TextAfterScheme(const std::wstring &url)
{
   size_t colon = url.find(L':');
   return colon == std::wstring::npos ? url : url.substr(colon + 1);
}

int
CheckURLForRedirection(const wchar_t *url, const std::wstring &rules)
{
   if (url == nullptr) {
      UnitLog_Error("%s: The url is NULL.", "CheckURLForRedirection");
      return URL_OPEN_LOCALLY;
   }
   return MatchUrlAgainstRules(TextAfterScheme(url), rules) == RULE_MATCH_FOUND ? URL_REDIRECT_TO_CLIENT
                                                                                  : URL_OPEN_LOCALLY;
}
