/*
 * The measure of a rule against what std::wregex builds of it. The library
 * refuses a pattern of more states than its limit, so the largest count of a
 * repetition that still compiles shows how many states it builds; the stack
 * its compile and its search take is seen from the frames' own addresses.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "link-dispatcher/redirect/ruleMeasure.h"

namespace {

bool
Compiles(const std::wstring &pattern)
{
   try {
      std::wregex expression(pattern, std::regex_constants::ECMAScript);
      return true;
   } catch (const std::regex_error &) {
      return false;
   }
}

TEST(RuleMeasure, CountsAtLeastTheStatesTheLibraryBuilds)
{
   // Each construct, repeated by a count: the largest count that the measure puts within the library's limit
   // compiles (the measure counts at least what the library builds), and the smallest that it puts a hundredth
   // past the limit does not (it counts within a hundredth of it). Two compiles a construct: each builds some
   // 100,000 states, which takes a sanitizer's build seconds.
   const size_t kLimit = _GLIBCXX_REGEX_STATE_LIMIT;
   const wchar_t *const operands[] = {L"a", L"(a)", L"(?:a|b|c)", L"[abc]", L"(?:(?=a)b)", L"x?", L".*", L"(|a{10})"};
   for (const wchar_t *operand : operands) {
      for (bool bounded : {false, true}) {
         auto pattern = [&](size_t count) {
            return std::wstring(operand) + (bounded ? L"{0," : L"{") + std::to_wstring(count) + L"}";
         };
         const std::wstring first = pattern(1);
         SCOPED_TRACE(::testing::Message() << "pattern " << std::string(first.begin(), first.end()));
         const size_t perCopy = MeasureRule(pattern(2)).states - MeasureRule(pattern(1)).states;
         ASSERT_GT(perCopy, 0u);
         // The measure grows by perCopy a count: the first guess is near, a few steps make it exact.
         size_t within = (kLimit - MeasureRule(pattern(1)).states) / perCopy + 1;
         while (MeasureRule(pattern(within)).states > kLimit) {
            within--;
         }
         while (MeasureRule(pattern(within + 1)).states <= kLimit) {
            within++;
         }
         size_t past = within + 1;
         while (MeasureRule(pattern(past)).states <= kLimit + kLimit / 100) {
            past++;
         }
         EXPECT_TRUE(Compiles(pattern(within))) << "the measure counts fewer states than the library builds";
         EXPECT_FALSE(Compiles(pattern(past))) << "the measure counts more than a hundredth past the library";
      }
   }
}

TEST(RuleMeasure, ClassItemsAndNesting)
{
   const struct {
      const wchar_t *pattern;
      size_t classItems;
      size_t nesting;
   } cases[] = {
      {L"a", 0, 0},
      {L"[a-c]", 3, 0},
      {L"[a-c]{9}", 30, 0},  // the operand and its nine copies
      {L"([\\]x]){2}x*", 6, 1},
      {L"[]a]", 0, 0},  // "[]" is a class of its own in ECMAScript
      {L"((a)(?:b(?=c)))", 0, 3},
      {L"(((", 0, 3},  // what the library refuses is measured all the same
      {L"a)[x", 1, 0},
      {L"a{99999999999999999999}", 0, 0},
   };
   for (const auto &c : cases) {
      RuleMeasure measure = MeasureRule(c.pattern);
      EXPECT_EQ(measure.classItems, c.classItems) << std::string(c.pattern, c.pattern + wcslen(c.pattern));
      EXPECT_EQ(measure.nesting, c.nesting) << std::string(c.pattern, c.pattern + wcslen(c.pattern));
   }
   EXPECT_EQ(MeasureRule(L"a{99999999999999999999}").states, SIZE_MAX);
   EXPECT_EQ(MeasureRule(L"(a{100000}){100000}{100000}{100000}{100000}").states, SIZE_MAX);
}

/* The text as the executor walks it, with the largest drop of the stack from one look at it to the next. */
class DepthIterator {
public:
   typedef std::bidirectional_iterator_tag iterator_category;
   typedef wchar_t value_type;
   typedef std::ptrdiff_t difference_type;
   typedef const wchar_t *pointer;
   typedef const wchar_t &reference;

   struct Drops {
      uintptr_t last = 0;
      size_t largest = 0;
   };

   DepthIterator() = default;
   DepthIterator(const wchar_t *at, Drops *drops) : at_(at), drops_(drops) {}

   reference operator*() const { return Look(), *at_; }
   DepthIterator &operator++() { return Look(), ++at_, *this; }
   DepthIterator &operator--() { return Look(), --at_, *this; }
   DepthIterator operator++(int)
   {
      DepthIterator before = *this;
      ++*this;
      return before;
   }
   DepthIterator operator--(int)
   {
      DepthIterator before = *this;
      --*this;
      return before;
   }
   bool operator==(const DepthIterator &other) const { return Look(), at_ == other.at_; }
   bool operator!=(const DepthIterator &other) const { return !(*this == other); }

private:
   __attribute__((noinline)) void Look() const
   {
      uintptr_t here = (uintptr_t)__builtin_frame_address(0);
      if (drops_->last > here) {
         drops_->largest = std::max(drops_->largest, (size_t)(drops_->last - here));
      }
      drops_->last = here;
   }

   const wchar_t *at_ = nullptr;
   Drops *drops_ = nullptr;
};

/* The largest drop of the stack between two looks of the search of the pattern in the text. */
size_t
SearchDrop(const std::wregex &expression, const std::wstring &text)
{
   DepthIterator::Drops drops;
   DepthIterator begin(text.data(), &drops), end(text.data() + text.size(), &drops);
   std::regex_search(begin, end, expression);
   return drops.largest;
}

std::wstring
Repeat(const std::wstring &piece, int count)
{
   std::wstring text;
   for (int i = 0; i < count; i++) {
      text += piece;
   }
   return text;
}

TEST(RuleMeasure, SearchStacksWithinTheMeasureBetweenTwoLooks)
{
   // Chains of what the executor passes without a look, each taken to its end by the text; then patterns put
   // together at random from the grammar's pieces over short texts, where even a search that backtracks
   // exponentially is quick.
   const struct {
      std::wstring pattern;
      std::wstring text;
   } chains[] = {
      {L"a" + Repeat(L"()", 400) + L"b", L"ab"},
      {L"a" + Repeat(L"(?:)", 400) + L"b", L"ab"},
      {L"a(?:){0,400}b", L"ab"},
      {L"a(?:" + Repeat(L"c|", 400) + L"b)", L"ab"},
      {L"a(?:b" + Repeat(L"|c", 400) + L")", L"ab"},
      {L"a" + Repeat(L"()*", 400) + L"b", L"ab"},
      {L"a" + Repeat(L"(?=", 200) + L"b" + Repeat(L")", 200), L"ab"},
      {L"()a" + Repeat(L"(?!x)", 400) + L"b", L"ab"},
      {L"(?:(x)|a)(?:(?!\\1)){0,300}b", L"ab"},
      {L"(a*)" + Repeat(L"()", 400) + L"\\1b", L"aaaac"},
      {L"(?:()(?:()|){0,30}){0,10}b", L"b"},
      {L"x{0,9999}y", L"xxxy"},
      {L"(?:x{0,1000}){10}y", L"xy"},
   };
   for (const auto &c : chains) {
      SCOPED_TRACE(::testing::Message() << "pattern " << std::string(c.pattern.begin(), c.pattern.begin() + std::min<size_t>(c.pattern.size(), 40)));
      std::wregex expression(c.pattern, std::regex_constants::ECMAScript);
      EXPECT_LE(SearchDrop(expression, c.text), RuleSearchStackBytes(MeasureRule(c.pattern)));
   }
   static const wchar_t *const kPieces[] = {
      L"a", L"b", L".", L"|", L"(", L")", L"(?:", L"(?=", L"(?!", L"*", L"+", L"?", L"*?", L"{2}", L"{0,3}",
      L"{1,}", L"{0,2}?", L"[ab]", L"\\b", L"^", L"$", L"\\1", L"\\2", L"()", L"(|)", L"(?:)",
   };
   const size_t count = sizeof(kPieces) / sizeof(kPieces[0]);
   std::mt19937 random(20261219);
   const std::wstring texts[] = {L"", L"a", L"ab", L"ba", L"aab", L"abab", L"bbbba"};
   int compiled = 0;
   while (compiled < 2000) {
      std::wstring pattern;
      int length = std::uniform_int_distribution<int>(1, 8)(random);
      bool quantified = false;
      for (int i = 0; i < length; i++) {
         const wchar_t *piece = kPieces[std::uniform_int_distribution<size_t>(0, count - 1)(random)];
         // A quantifier on a quantifier of what matches the empty text takes the executor hours even here.
         bool quantifier = wcschr(L"*+?{", piece[0]) != nullptr;
         if (!(quantifier && quantified)) {
            pattern += piece;
         }
         quantified = quantifier;
      }
      std::wregex expression;
      try {
         expression = std::wregex(pattern, std::regex_constants::ECMAScript);
      } catch (const std::regex_error &) {
         continue;
      }
      compiled++;
      size_t bound = RuleSearchStackBytes(MeasureRule(pattern));
      for (const std::wstring &text : texts) {
         ASSERT_LE(SearchDrop(expression, text), bound)
            << "pattern " << std::string(pattern.begin(), pattern.end()) << ", text "
            << std::string(text.begin(), text.end());
      }
   }
}

/* A thread of a large stack, painted first, that compiles the pattern: how deep the compile went. */
class CompileDepth {
public:
   static size_t Of(const std::wstring &pattern)
   {
      CompileDepth job(pattern);
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, kStackBytes);
      pthread_t thread;
      if (pthread_create(&thread, &attributes, Run, &job) != 0) {
         ADD_FAILURE() << "no thread";
         return 0;
      }
      pthread_join(thread, nullptr);
      pthread_attr_destroy(&attributes);
      return job.depth_;
   }

private:
   static const size_t kStackBytes = 64 << 20;
   static const unsigned char kPaint = 0xA5;

   explicit CompileDepth(const std::wstring &pattern) : pattern_(pattern) {}

   // The painting and the scan walk the thread's own stack below the frame, which the sanitizers do not expect.
   __attribute__((noinline, no_sanitize("address", "undefined", "thread"))) static void *Run(void *argument)
   {
      CompileDepth *job = static_cast<CompileDepth *>(argument);
      volatile unsigned char *top = (volatile unsigned char *)__builtin_frame_address(0) - 512;
      volatile unsigned char *bottom = top - (kStackBytes - (2 << 20));
      for (volatile unsigned char *at = bottom; at < top; at++) {
         *at = kPaint;
      }
      job->Compile();
      volatile unsigned char *at = bottom;
      while (at < top && *at == kPaint) {
         at++;
      }
      job->depth_ = (size_t)(top - at);
      return nullptr;
   }

   __attribute__((noinline)) void Compile()
   {
      try {
         std::wregex expression(pattern_, std::regex_constants::ECMAScript);
      } catch (const std::regex_error &) {
      }
   }

   const std::wstring &pattern_;
   size_t depth_ = 0;
};

TEST(RuleMeasure, CompileStacksWithinTheMeasure)
{
   // The parser recurses for each term of a branch and for each group it is in.
   const std::wstring patterns[] = {
      Repeat(L"a", 4000),
      Repeat(L"(", 1000) + Repeat(L")", 1000),
      Repeat(L"(?:", 600) + Repeat(L")", 600),
      Repeat(L"(?=", 600) + Repeat(L")", 600),
      Repeat(L"a*", 2000),
      Repeat(L"[a]", 1300),
      Repeat(L"a|", 2000) + L"a",
      Repeat(L"a(", 800) + Repeat(L"b)", 800),
      Repeat(L"x", 1000) + L"(" + Repeat(L"y", 1000) + L"(" + Repeat(L"z", 1000) + L"))",
   };
   for (const std::wstring &pattern : patterns) {
      SCOPED_TRACE(::testing::Message() << "pattern " << std::string(pattern.begin(), pattern.begin() + std::min<size_t>(pattern.size(), 20)));
      size_t depth = CompileDepth::Of(pattern);
      EXPECT_GT(depth, 0u);
      EXPECT_LE(depth, RuleCompileStackBytes(MeasureRule(pattern)));
   }
}

}  // namespace
