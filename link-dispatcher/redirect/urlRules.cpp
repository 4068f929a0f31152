#include "link-dispatcher/redirect/urlRules.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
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

/* glibc's: the main thread's stack top as the program started. */
extern "C" void *__libc_stack_end;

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

   /* CPU seconds left of the whole bound; 0 or less once it is spent, or once the clock could not be read. */
   double Left() const
   {
      const double now = Now();
      return stopped_ ? 0 : deadline_ - now;
   }

   /*
    * The next backtracking search: at most seconds of CPU (within the whole
    * bound), no frame below stackFloor, and a look at the clock every
    * stepsPerLook steps.
    */
   void StartRule(double seconds, uintptr_t stackFloor, unsigned stepsPerLook)
   {
      ruleDeadline_ = std::min(deadline_, Now() + seconds);
      stackFloor_ = stackFloor;
      stepsPerLook_ = std::max(stepsPerLook, 1u);
      steps_ = 0;
   }

   void Step()
   {
      if ((uintptr_t)__builtin_frame_address(0) < stackFloor_) {
         throw TooDeep();
      }
      if (++steps_ >= stepsPerLook_) {
         steps_ = 0;
         if (Now() > ruleDeadline_ || stopped_) {
            throw OutOfTime();
         }
      }
   }

private:

   /* The thread's CPU time; a clock that cannot be read (a filter may refuse the call) stops the search. */
   double Now() const
   {
      struct timespec now;
      if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
         stopped_ = true;
         return 0;
      }
      return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
   }

   mutable bool stopped_ = false;   // before the deadlines, which the constructor reads the clock for
   double deadline_;
   double ruleDeadline_;
   uintptr_t stackFloor_ = 0;
   unsigned stepsPerLook_ = 1;
   unsigned steps_ = 0;
};

/*
 * The lowest address that the main thread's stack may grow to, from the top
 * the C library saw at start and the stack's limit (taken as the usual 8 MB
 * when there is none); 0 on another thread or without the limit.
 */
uintptr_t
MainStackEnd()
{
   const uintptr_t kUnlimitedStackBytes = 8 << 20;
   struct rlimit limit;
   if (getpid() != (pid_t)syscall(SYS_gettid) || getrlimit(RLIMIT_STACK, &limit) != 0) {
      return 0;
   }
   uintptr_t size = limit.rlim_cur == RLIM_INFINITY ? kUnlimitedStackBytes : (uintptr_t)limit.rlim_cur;
   // The limit bounds the whole mapping, the arguments and the environment above the C library's top included:
   // the mapping ends just above the program's file name, the last text exec put on it.
   uintptr_t top = (uintptr_t)__libc_stack_end;
   const char *execFn = (const char *)getauxval(AT_EXECFN);
   if (execFn != nullptr && (uintptr_t)execFn > top) {
      const uintptr_t above = (uintptr_t)execFn + strlen(execFn) + 1 + sizeof(void *);
      top = (above + 4095) & ~(uintptr_t)4095;
   }
   // A page of guard below.
   return top > size ? top - size + 4096 : 0;
}

/* The lowest address of the calling thread's stack, 0 when unknown; the thread's stack never moves. */
uintptr_t
StackEnd()
{
   static thread_local uintptr_t end = [] {
      uintptr_t lowest = 0;
      pthread_attr_t attributes;
      // For the main thread the C library reads the process's mappings (once), which a process without /proc
      // cannot: there its limit tells.
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
         void *address = nullptr;
         size_t size = 0;
         if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
            lowest = (uintptr_t)address;
         }
         pthread_attr_destroy(&attributes);
      }
      return lowest != 0 ? lowest : MainStackEnd();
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

/* Why the search cuts the pattern before it is compiled, whatever the library; empty when it does not. */
std::string
LengthError(const std::wstring &pattern)
{
   if (pattern.size() <= kMaxRuleLength) {
      return std::string();
   }
   char text[128];
   snprintf(text, sizeof text, "it has %zu characters, more than the %zu that a rule may have", pattern.size(),
            kMaxRuleLength);
   return text;
}

/* What the executor's states and its record of each repetition take, and what a class item takes in a class. */
const size_t kStateBytes = 256;
const size_t kRepetitionRecordBytes = 24;
const size_t kClassItemBytes = 8;

size_t
Times(size_t a, size_t b)
{
   return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

size_t
Plus(size_t a, size_t b)
{
   return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

/* The states that std::wregex builds of the measured pattern at most: past its own limit it stops and refuses it. */
size_t
BuiltStates(const RuleMeasure &measure)
{
   return std::min<size_t>(measure.states, _GLIBCXX_REGEX_STATE_LIMIT + 1);
}

/*
 * What the compile and the search of the measured pattern take of memory:
 * the states, the classes' items, and a record of every state for the
 * search and for each lookahead's own search within it.
 */
size_t
BacktrackingBytes(const RuleMeasure &measure)
{
   size_t records = Times(Times(BuiltStates(measure), kRepetitionRecordBytes), Plus(measure.lookaheadNesting, 1));
   return Plus(Plus(Times(BuiltStates(measure), kStateBytes), Times(measure.classItems, kClassItemBytes)), records);
}

/*
 * What the lookaheads that the search may start between two looks at the
 * text set up there (each a record of every state), with no look at the
 * clock in between.
 */
size_t
LookaheadBytesBetweenLooks(const RuleMeasure &measure)
{
   if (measure.lookaheadNesting == 0) {
      return 0;
   }
   return Times(Times(BuiltStates(measure), kRepetitionRecordBytes), Plus(measure.silentFrames, 1));
}

/* Why the search cuts the measured pattern before std::wregex compiles it; empty when it does not. */
std::string
BacktrackingBoundError(const RuleMeasure &measure)
{
   char text[192];
   if (BacktrackingBytes(measure) > kMaxBacktrackingRuleBytes) {
      snprintf(text, sizeof text,
               "once its counts are unrolled its %zu states and %zu class items take more than the %zu MB that a "
               "rule searched by backtracking may take",
               measure.states, measure.classItems, kMaxBacktrackingRuleBytes >> 20);
      return text;
   }
   if (LookaheadBytesBetweenLooks(measure) > kMaxBacktrackingRuleBytes) {
      snprintf(text, sizeof text,
               "its lookaheads may set up more than %zu MB between two looks at the url, once its counts are unrolled",
               kMaxBacktrackingRuleBytes >> 20);
      return text;
   }
   return std::string();
}

/* How often the search of the measured pattern looks at the clock: a step that may start a lookahead costs more. */
unsigned
StepsPerClockLook(const RuleMeasure &measure)
{
   const unsigned kStepsPerLook = 4096;
   if (measure.lookaheadNesting == 0) {
      return kStepsPerLook;
   }
   return (unsigned)std::max<size_t>(1, kStepsPerLook / (1 + BuiltStates(measure) / 256));
}

/*
 * The rules cut from the search of one URL. The first kMaxNamedCuts are
 * named in a warning each; the answer's line counts them all.
 */
class RuleCuts {
public:
   RuleCuts(const std::wstring &formalized, double cpuSeconds) : formalized_(formalized), cpuSeconds_(cpuSeconds) {}

   /* The rule is cut before it is compiled: why is a text that follows "the rule is cut: ". */
   void Refused(const std::wstring &pattern, const std::string &why)
   {
      if (Named()) {
         UnitLog_Warning("%s: The search of rule '%ls' on url %ls is cut: %s", kName, pattern.c_str(),
                         formalized_.c_str(), why.c_str());
      }
      Cut(pattern);
   }

   /* The RE2 search of the rule, and of the count costlier ones after it, may take more than what is left. */
   void OverItsCost(const std::wstring &pattern, double cost, double left, size_t costlier)
   {
      if (Named()) {
         UnitLog_Warning("%s: The search of rule '%ls' may take %.3f s of CPU, more than the %.3f s left of the "
                         "%.1f s for the rules on url %ls: the rule is cut, and %zu costlier ones with it",
                         kName, pattern.c_str(), cost, std::max(left, 0.0), cpuSeconds_, formalized_.c_str(),
                         costlier);
      }
      OutOfTime(pattern);
      cut_ += costlier;
   }

   void OutOfItsShare(const std::wstring &pattern, double share)
   {
      if (Named()) {
         UnitLog_Warning("%s: The search of rule '%ls' took all of its %.3f s of CPU on url %ls: the rule is cut",
                         kName, pattern.c_str(), std::max(share, 0.0), formalized_.c_str());
      }
      OutOfTime(pattern);
   }

   void TooDeep(const std::wstring &pattern, size_t stackBytes)
   {
      if (Named()) {
         UnitLog_Warning("%s: The search of rule '%ls' went deeper than the %zu KB of stack it may take on url %ls: "
                         "the rule is cut",
                         kName, pattern.c_str(), stackBytes >> 10, formalized_.c_str());
      }
      Cut(pattern);
   }

   /* The bound is spent at the rule: it and count - 1 other rules are not searched. */
   void Unsearched(const std::wstring &pattern, size_t count)
   {
      if (firstOutOfTime_ == nullptr) {
         firstOutOfTime_ = &pattern;
      }
      unsearched_ += count;
   }

   /* RULE_SEARCH_CUT when a rule was cut, with one line that says so; else NOT_FOUND. */
   int Answer() const
   {
      if (firstOutOfTime_ != nullptr) {
         UnitLog_Warning("%s: Out of the %.1f s of CPU for the rules at rule '%ls' on url %ls: %zu rules cut and %zu "
                         "left unsearched, no rule is taken to match",
                         kName, cpuSeconds_, firstOutOfTime_->c_str(), formalized_.c_str(), cut_, unsearched_);
      } else if (firstCut_ != nullptr) {
         UnitLog_Warning("%s: %zu rules cut on url %ls, the first '%ls': no rule is taken to match", kName, cut_,
                         formalized_.c_str(), firstCut_->c_str());
      }
      return firstCut_ != nullptr || unsearched_ != 0 ? RULE_SEARCH_CUT : RULE_SEARCH_NOT_FOUND;
   }

private:
   static constexpr const char *kName = "CheckURLMatchFQDNRules";

   bool Named() const { return cut_ < kMaxNamedCuts; }

   void Cut(const std::wstring &pattern)
   {
      if (firstCut_ == nullptr) {
         firstCut_ = &pattern;
      }
      cut_++;
   }

   void OutOfTime(const std::wstring &pattern)
   {
      if (firstOutOfTime_ == nullptr) {
         firstOutOfTime_ = &pattern;
      }
      Cut(pattern);
   }

   const std::wstring &formalized_;
   double cpuSeconds_;
   const std::wstring *firstOutOfTime_ = nullptr;
   const std::wstring *firstCut_ = nullptr;
   size_t cut_ = 0;
   size_t unsearched_ = 0;
};

/* How one backtracking search ended. */
enum Backtracked {
   BACKTRACKED_FOUND,
   BACKTRACKED_NOT_FOUND,
   BACKTRACKED_DOES_NOT_COMPILE,
   BACKTRACKED_OUT_OF_TIME,
   BACKTRACKED_TOO_DEEP,
};

/*
 * The search of one URL's rules (urlRules.h): every rule read in its order,
 * compiled, and searched at once where its search is quick; the RE2 rules
 * whose search may cost more after those, cheapest first; then the
 * backtracking rules cut at their first turn, each with its share of what is
 * left among them, all of which compiled.
 */
class UrlRuleSearch {
public:
   UrlRuleSearch(const std::wstring &formalized, double cpuSeconds)
      : formalized_(formalized), clock_(cpuSeconds), cuts_(formalized, cpuSeconds)
   {
      // The translation holds for the classes of the classic locale only, which std::wregex takes from the global
      // one.
      linear_ = ToUtf8(formalized, utf8_) && std::wregex().getloc() == std::locale::classic();
   }

   int Run(const std::vector<std::wstring> &patterns)
   {
      // A rule given twice answers as it does once; its second compile would only take time. The rules are
      // bounded as read, so this pass is too.
      std::vector<const std::wstring *> rules;
      std::unordered_set<std::wstring> seen;
      for (const std::wstring &pattern : patterns) {
         if (seen.insert(pattern).second) {
            rules.push_back(&pattern);
         }
      }
      for (size_t i = 0; i < rules.size(); i++) {
         // A compile cannot be cut once started: none starts past the bound.
         if (clock_.Left() <= 0) {
            cuts_.Unsearched(*rules[i], rules.size() - i + costly_.size() + later_.size());
            return cuts_.Answer();
         }
         if (ReadRule(*rules[i], i + 1 == rules.size())) {
            return RULE_SEARCH_FOUND;
         }
      }
      return SearchTheRest() ? RULE_SEARCH_FOUND : cuts_.Answer();
   }

private:
   static constexpr const char *kName = "CheckURLMatchFQDNRules";

   struct Costly {
      const std::wstring *pattern;
      std::unique_ptr<RE2> expression;
      double cost;  // at most, in CPU seconds
   };
   struct Later {
      const std::wstring *pattern;
      RuleMeasure measure;
   };

   void DoesNotCompile(const std::wstring &pattern, const char *why)
   {
      UnitLog_Error("%s: Failed to parse url %ls and Regex error for rule '%ls': %s", kName, formalized_.c_str(),
                    pattern.c_str(), why);
   }

   /* The rule at its turn: whether it is found there. */
   bool ReadRule(const std::wstring &pattern, bool lastRule)
   {
      if (int overflowing = OverflowingNumberError(pattern)) {
         DoesNotCompile(pattern, std::regex_error(static_cast<std::regex_constants::error_type>(overflowing)).what());
         return false;
      }
      std::string error = LengthError(pattern);
      if (!error.empty()) {
         cuts_.Refused(pattern, error);
         return false;
      }
      RuleMeasure measure = MeasureRule(pattern);
      // RE2's parse unrolls the counts before its compile's memory bound is met: a rule larger than that bound
      // admits is not handed to it.
      std::unique_ptr<RE2> linearForm =
         linear_ && measure.states <= kMaxRe2RuleStates ? LinearForm(pattern) : nullptr;
      if (linearForm != nullptr) {
         double cost = (double)linearForm->ProgramSize() * (double)(utf8_.size() + 1) * kRe2SecondsPerInstructionByte;
         if (cost <= std::min(kQuickSearchSeconds, clock_.Left())) {
            return RE2::PartialMatch(utf8_, *linearForm);
         }
         costly_.push_back({&pattern, std::move(linearForm), cost});
         return false;
      }
      error = BacktrackingBoundError(measure);
      if (!error.empty()) {
         cuts_.Refused(pattern, error);
         return false;
      }
      // With nothing left to search after it, the rule has all that is left.
      bool alone = lastRule && costly_.empty() && later_.empty();
      double seconds = alone ? clock_.Left() : std::min(kQuickSearchSeconds, clock_.Left());
      switch (Backtrack(pattern, measure, seconds)) {
      case BACKTRACKED_FOUND:
         return true;
      case BACKTRACKED_OUT_OF_TIME:
         if (alone) {
            cuts_.OutOfItsShare(pattern, seconds);
         } else {
            later_.push_back({&pattern, measure});
         }
         return false;
      default:
         return false;
      }
   }

   /* The rules whose search did not fit their turn: whether one is found. */
   bool SearchTheRest()
   {
      // Cheapest first, so that a rule that does not fit what is left is cut alone.
      std::stable_sort(costly_.begin(), costly_.end(), [](const Costly &a, const Costly &b) { return a.cost < b.cost; });
      for (size_t i = 0; i < costly_.size(); i++) {
         double left = clock_.Left();
         if (costly_[i].cost > left) {
            cuts_.OverItsCost(*costly_[i].pattern, costly_[i].cost, left, costly_.size() - i - 1);
            break;
         }
         if (RE2::PartialMatch(utf8_, *costly_[i].expression)) {
            return true;
         }
      }
      // Each within its share of what is left, so that one that backtracks long leaves time to the next; all of
      // them compiled at their turn.
      for (size_t i = 0; i < later_.size(); i++) {
         double share = clock_.Left() / (double)(later_.size() - i);
         if (share <= 0) {
            cuts_.Unsearched(*later_[i].pattern, later_.size() - i);
            return false;
         }
         Backtracked result = Backtrack(*later_[i].pattern, later_[i].measure, share);
         if (result == BACKTRACKED_FOUND) {
            return true;
         }
         if (result == BACKTRACKED_OUT_OF_TIME) {
            cuts_.OutOfItsShare(*later_[i].pattern, share);
         }
      }
      return false;
   }

   /*
    * The rule's compile and search with std::wregex, within the seconds and
    * the stack it may take; the lines of a rule that does not compile or
    * goes too deep are written here, those of one out of time by the caller.
    */
   Backtracked Backtrack(const std::wstring &pattern, const RuleMeasure &measure, double seconds)
   {
      // The compile recurses for each term, the search for each state it passes before a look: neither starts
      // without room for what the rule may stack so.
      uintptr_t here = (uintptr_t)__builtin_frame_address(0);
      uintptr_t end = StackEnd();
      if (end == 0) {
         cuts_.Refused(pattern, "where the thread's stack ends cannot be told, so its recursion cannot be bounded");
         return BACKTRACKED_TOO_DEEP;
      }
      uintptr_t floor = StackFloor(RuleSearchStackBytes(measure));
      if (floor >= here || here - end <= RuleCompileStackBytes(measure)) {
         cuts_.TooDeep(pattern, 0);
         return BACKTRACKED_TOO_DEEP;
      }
      clock_.StartRule(seconds, floor, StepsPerClockLook(measure));
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         return BacktrackingSearch(formalized_, pattern, expression, clock_) ? BACKTRACKED_FOUND
                                                                              : BACKTRACKED_NOT_FOUND;
      } catch (const std::regex_error &error) {
         DoesNotCompile(pattern, error.what());
         return BACKTRACKED_DOES_NOT_COMPILE;
      } catch (const SearchClock::OutOfTime &) {
         return BACKTRACKED_OUT_OF_TIME;
      } catch (const SearchClock::TooDeep &) {
         cuts_.TooDeep(pattern, here - floor);
         return BACKTRACKED_TOO_DEEP;
      } catch (const std::bad_alloc &) {
         // Within the measure's bytes, still past what the process may have (a memory limit of its caller's).
         cuts_.Refused(pattern, "its compile or search ran out of memory");
         return BACKTRACKED_TOO_DEEP;
      }
   }

   const std::wstring &formalized_;
   std::string utf8_;
   bool linear_ = false;
   SearchClock clock_;
   RuleCuts cuts_;
   std::vector<Costly> costly_;
   std::vector<Later> later_;
};

/* Why the rules of a scheme are refused as they are read, before any is searched; empty when they are not. */
std::string
ReadingBoundError(size_t rules, size_t characters)
{
   char text[160];
   if (rules > kMaxRules) {
      snprintf(text, sizeof text, "there are %zu rules, more than the %zu that a scheme may have", rules, kMaxRules);
      return text;
   }
   if (characters > kMaxRulesCharacters) {
      snprintf(text, sizeof text, "they have %zu characters, more than the %zu that the rules of a scheme may have",
               characters, kMaxRulesCharacters);
      return text;
   }
   return std::string();
}

void
RefuseRules(const std::wstring &text, const std::string &why)
{
   UnitLog_Error("%s: The rules for url %ls are refused, and no rule is taken to match: %s", "CheckURLMatchFQDNRules",
                 text.c_str(), why.c_str());
}

}  // namespace

int
SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds)
{
   size_t characters = 0;
   for (const std::wstring &pattern : patterns) {
      characters += pattern.size();
   }
   std::string why = ReadingBoundError(patterns.size(), characters);
   if (!why.empty()) {
      RefuseRules(formalized, why);
      return RULE_SEARCH_CUT;
   }
   return UrlRuleSearch(formalized, cpuSeconds).Run(patterns);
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
   // Split only within the bound: past it no rule is read.
   std::string why = ReadingBoundError(0, rules.size());
   if (!why.empty()) {
      RefuseRules(FormalizeUrlHostname(text), why);
      return RULE_MATCH_NONE;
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
