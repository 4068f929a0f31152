#include "link-dispatcher/redirect/urlRules.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <time.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <locale>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "link-dispatcher/redirect/ruleMeasure.h"
#include "link-dispatcher/redirect/ruleTranslation.h"
#include "log/unitLog.h"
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

/*
 * What a backtracking search may stack between two looks at its text, for
 * each state of the rule: the executor recurses once for every state it
 * passes, and passes alternatives, group bounds and a repetition's first
 * round without a look (a frame of some 110 bytes, 1,900 with the address
 * and undefined-behaviour sanitizers' instrumentation; a repetition takes
 * two); a lookahead's own search recurses on the same stack. And what the
 * looks themselves and the calls down to the search take.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kStackBytesPerState = 4096;
const size_t kStackSlackBytes = 256 << 10;
#else
const size_t kStackBytesPerState = 256;
const size_t kStackSlackBytes = 64 << 10;
#endif

/*
 * The thread's CPU clock for the whole search of one URL's rules, and the
 * share and the stack of the backtracking search under way, checked as the
 * executor walks the text: a search that runs past its share or below its
 * stack floor is cut by an exception out of the iterator it walks with.
 */
class SearchClock {
public:
   struct OutOfTime {};
   struct TooDeep {};

   explicit SearchClock(double cpuSeconds) : deadline_(Now() + cpuSeconds), ruleDeadline_(deadline_) {}

   /* CPU seconds left of the whole bound; 0 or less once it is spent. */
   double Left() const { return deadline_ - Now(); }

   /* The next backtracking search: at most seconds of CPU (within the whole bound), no frame below stackFloor. */
   void StartRule(double seconds, uintptr_t stackFloor)
   {
      ruleDeadline_ = std::min(deadline_, Now() + seconds);
      stackFloor_ = stackFloor;
   }

   void Step()
   {
      if ((uintptr_t)__builtin_frame_address(0) < stackFloor_) {
         throw TooDeep();
      }
      if (++steps_ % kStepsPerLook == 0 && Now() > ruleDeadline_) {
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
   double ruleDeadline_;
   uintptr_t stackFloor_ = 0;
   unsigned steps_ = 0;
};

/* The lowest address of the calling thread's stack, 0 when unknown; the thread's stack never moves. */
uintptr_t
StackEnd()
{
   static thread_local uintptr_t end = [] {
      uintptr_t lowest = 0;
      pthread_attr_t attributes;
      // For the main thread the C library reads the process's mappings: once.
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
         void *address = nullptr;
         size_t size = 0;
         if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
            lowest = (uintptr_t)address;
         }
         pthread_attr_destroy(&attributes);
      }
      return lowest;
   }();
   return end;
}

/*
 * The lowest frame address that a search started here may reach:
 * kMaxSearchStackBytes below, and reserve bytes above the end of the
 * thread's stack. At or above here when the stack has no such room, so the
 * search is cut at its first step.
 */
uintptr_t
StackFloor(size_t reserve)
{
   uintptr_t here = (uintptr_t)__builtin_frame_address(0);
   uintptr_t floor = here > kMaxSearchStackBytes ? here - kMaxSearchStackBytes : 0;
   uintptr_t end = StackEnd();
   if (end != 0) {
      floor = std::max(floor, end > UINTPTR_MAX - reserve ? UINTPTR_MAX : end + reserve);
   }
   return floor;
}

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
 * the whole pattern answers; throws SearchClock::OutOfTime past the rule's
 * share and SearchClock::TooDeep below its stack floor. The whole has
 * compiled: a pattern that does not (one over the library's size limit,
 * whose rest may be under it) stays skipped.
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

/* The RE2 form of the pattern, compiled within RE2's memory bound; none when RE2 cannot take it with the same meaning. */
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
   options.set_max_mem(kRe2RuleMemoryBytes);
   std::unique_ptr<RE2> expression(new RE2(translated, options));
   // Not ok: over the memory bound, say; the pattern is left to std::wregex.
   return expression->ok() ? std::move(expression) : nullptr;
}

/* Why the search refuses the pattern before it is compiled, whatever the library; empty when it does not. */
std::string
LengthError(const std::wstring &pattern)
{
   if (pattern.size() <= kMaxRuleLength) {
      return std::string();
   }
   char text[128];
   snprintf(text, sizeof text, "the rule has %zu characters, more than the %zu that a rule may have", pattern.size(),
            kMaxRuleLength);
   return text;
}

/* Why the search refuses the pattern before std::wregex compiles it; empty when it does not. */
std::string
BacktrackingBoundError(const std::wstring &pattern, RuleMeasure &measure)
{
   std::string error = LengthError(pattern);
   if (!error.empty()) {
      return error;
   }
   measure = MeasureRule(pattern);
   char text[160];
   if (measure.nesting > kMaxRuleNesting) {
      snprintf(text, sizeof text, "its groups nest %zu deep, deeper than the %zu levels that a rule may nest",
               measure.nesting, kMaxRuleNesting);
      return text;
   }
   size_t size = measure.states > SIZE_MAX - measure.classItems ? SIZE_MAX : measure.states + measure.classItems;
   if (size > kMaxBacktrackingRuleSize) {
      snprintf(text, sizeof text,
               "once its counts are unrolled it has %zu states and class items, more than the %zu that a rule "
               "searched by backtracking may have",
               size, kMaxBacktrackingRuleSize);
      return text;
   }
   return std::string();
}

/* The rules cut from the search of one URL, each named in a warning as it is cut. */
class RuleCuts {
public:
   RuleCuts(const std::wstring &formalized, double cpuSeconds) : formalized_(formalized), cpuSeconds_(cpuSeconds) {}

   void NoTimeToCompile(const std::wstring &pattern)
   {
      UnitLog_Warning("%s: No CPU is left of the %.1f s for the rules to compile rule '%ls' on url %ls: the rule is cut",
                      kName, cpuSeconds_, pattern.c_str(), formalized_.c_str());
      OutOfTime(pattern);
   }

   void OverItsCost(const std::wstring &pattern, double cost, double left)
   {
      UnitLog_Warning("%s: The search of rule '%ls' may take %.3f s of CPU, more than the %.3f s left of the %.1f s "
                      "for the rules on url %ls: the rule is cut",
                      kName, pattern.c_str(), cost, std::max(left, 0.0), cpuSeconds_, formalized_.c_str());
      OutOfTime(pattern);
   }

   void OutOfItsShare(const std::wstring &pattern, double share)
   {
      UnitLog_Warning("%s: The search of rule '%ls' took all of its %.3f s of CPU on url %ls: the rule is cut", kName,
                      pattern.c_str(), std::max(share, 0.0), formalized_.c_str());
      OutOfTime(pattern);
   }

   void TooDeep(const std::wstring &pattern, size_t stackBytes)
   {
      UnitLog_Warning("%s: The search of rule '%ls' went deeper than the %zu KB of stack it may take on url %ls: the "
                      "rule is cut",
                      kName, pattern.c_str(), stackBytes >> 10, formalized_.c_str());
      any_ = true;
   }

   /* RULE_SEARCH_CUT when a rule was cut, with the line that says so where one ran out of time; else NOT_FOUND. */
   int Answer() const
   {
      if (firstOutOfTime_ != nullptr) {
         UnitLog_Warning("%s: Out of the %.1f s of CPU for the rules at rule '%ls' on url %ls: no rule is taken to "
                         "match",
                         kName, cpuSeconds_, firstOutOfTime_->c_str(), formalized_.c_str());
      }
      return any_ ? RULE_SEARCH_CUT : RULE_SEARCH_NOT_FOUND;
   }

private:
   static constexpr const char *kName = "CheckURLMatchFQDNRules";

   void OutOfTime(const std::wstring &pattern)
   {
      if (firstOutOfTime_ == nullptr) {
         firstOutOfTime_ = &pattern;
      }
      any_ = true;
   }

   const std::wstring &formalized_;
   double cpuSeconds_;
   const std::wstring *firstOutOfTime_ = nullptr;
   bool any_ = false;
};

}  // namespace

bool
RuleOverTheBacktrackingBound(const std::wstring &pattern)
{
   RuleMeasure measure;
   return !BacktrackingBoundError(pattern, measure).empty();
}

int
SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds)
{
   static const char kName[] = "CheckURLMatchFQDNRules";
   SearchClock clock(cpuSeconds);
   RuleCuts cuts(formalized, cpuSeconds);
   std::string utf8;
   // The translation holds for the classes of the classic locale only, which std::wregex takes from the global one.
   bool linear = ToUtf8(formalized, utf8) && std::wregex().getloc() == std::locale::classic();
   auto refuse = [&](const std::wstring &pattern, const char *why) {
      UnitLog_Error("%s: Failed to parse url %ls and Regex error for rule '%ls': %s", kName, formalized.c_str(),
                    pattern.c_str(), why);
   };
   struct Linear {
      const std::wstring *pattern;
      std::unique_ptr<RE2> expression;
      double cost;  // at most, in CPU seconds
   };
   struct Backtracking {
      const std::wstring *pattern;
      RuleMeasure measure;
   };
   std::vector<Linear> linearRules;
   std::vector<Backtracking> later;
   std::unordered_set<std::wstring> seen;
   for (const std::wstring &pattern : patterns) {
      // A rule given twice answers as it does once; its second compile would only take time.
      if (!seen.insert(pattern).second) {
         continue;
      }
      // A compile cannot be cut once started: none starts past the bound.
      if (clock.Left() <= 0) {
         cuts.NoTimeToCompile(pattern);
         continue;
      }
      if (int overflowing = OverflowingNumberError(pattern)) {
         refuse(pattern, std::regex_error(static_cast<std::regex_constants::error_type>(overflowing)).what());
         continue;
      }
      std::string error = LengthError(pattern);
      if (!error.empty()) {
         refuse(pattern, error.c_str());
         continue;
      }
      std::unique_ptr<RE2> linearForm = linear ? LinearForm(pattern) : nullptr;
      if (linearForm != nullptr) {
         double cost = (double)linearForm->ProgramSize() * (double)(utf8.size() + 1) * kRe2SecondsPerInstructionByte;
         linearRules.push_back({&pattern, std::move(linearForm), cost});
         continue;
      }
      RuleMeasure measure;
      error = BacktrackingBoundError(pattern, measure);
      if (!error.empty()) {
         refuse(pattern, error.c_str());
         continue;
      }
      later.push_back({&pattern, measure});
   }
   // Cheapest first, so that a rule that does not fit what is left is cut alone.
   std::stable_sort(linearRules.begin(), linearRules.end(),
                    [](const Linear &a, const Linear &b) { return a.cost < b.cost; });
   for (const Linear &rule : linearRules) {
      double left = clock.Left();
      if (rule.cost > left) {
         cuts.OverItsCost(*rule.pattern, rule.cost, left);
      } else if (RE2::PartialMatch(utf8, *rule.expression)) {
         return RULE_SEARCH_FOUND;
      }
   }
   // Searched after every linear one, so that a rule found in bounded time is found whatever comes before it; each
   // within its share of what is left, so that one that backtracks long leaves time to the next.
   for (size_t i = 0; i < later.size(); i++) {
      const std::wstring &pattern = *later[i].pattern;
      double share = clock.Left() / (double)(later.size() - i);
      if (share <= 0) {
         cuts.NoTimeToCompile(pattern);
         continue;
      }
      // The compile recurses for each term, the search for each state before its first look: neither starts
      // without room for all of the rule's states.
      uintptr_t here = (uintptr_t)__builtin_frame_address(0);
      uintptr_t floor = StackFloor(later[i].measure.states * kStackBytesPerState + kStackSlackBytes);
      if (floor >= here) {
         cuts.TooDeep(pattern, 0);
         continue;
      }
      clock.StartRule(share, floor);
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         if (BacktrackingSearch(formalized, pattern, expression, clock)) {
            return RULE_SEARCH_FOUND;
         }
      } catch (const std::regex_error &error) {
         refuse(pattern, error.what());
      } catch (const SearchClock::OutOfTime &) {
         cuts.OutOfItsShare(pattern, share);
      } catch (const SearchClock::TooDeep &) {
         cuts.TooDeep(pattern, floor < here ? here - floor : 0);
      }
   }
   return cuts.Answer();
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
