/*
 * The measure of a rule against what std::wregex builds of it. The library
 * refuses a pattern of more states than its limit, so the largest count of a
 * repetition that still compiles shows how many states it builds.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <wchar.h>

#include <regex>
#include <string>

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

}  // namespace
