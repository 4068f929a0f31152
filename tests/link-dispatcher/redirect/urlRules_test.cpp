/*
 * The pieces of the redirect decision on their own: scheme extraction, the
 * embedded URL's decoding, the URL check, the rule match on UTF-8 text, the
 * handler line's cleaning and the launch's failures.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "link-dispatcher/redirect/localLaunch.h"
#include "link-dispatcher/redirect/previousHandler.h"
#include "link-dispatcher/redirect/redirectDecision.h"
#include "link-dispatcher/redirect/urlRules.h"
#include "public/sanitizerBuild.h"
#include "support/logCapture.h"
#include "support/runInChild.h"

namespace {

TEST(RedirectDecision, SchemeOfAUrl)
{
   const struct {
      const char *url;
      const char *scheme;
   } cases[] = {
      {"ftp://a/b", "ftp"}, {"svn+ssh://x", "ssh"}, {"x.y:z", "y"},   {":x", ""},
      {"no colon", ""},     {"a.:b", ""},           {"MAILTO:x", "MAILTO"}, {"caf\xC3\xA9:x", ""},
      {"my-app2:x", "my-app2"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(GetUrlProtocol(c.url), c.scheme) << c.url;
   }
}

TEST(RedirectDecision, EmbeddedUrlDecodesOnlyAnEarlyColon)
{
   std::string late3a = "abcde%3axxxxxxxxxxxxxxxxxxxxxxxx%3Ayy";
   const struct {
      std::string in;
      std::string out;
   } cases[] = {
      {"ftp%3A//a.example.com/p?q", "ftp://a.example.com/p?q"},
      {"mailto%3ajoe%40b.example.org", "mailto:joe%40b.example.org"},
      {late3a, late3a},  // the first upper-case one decides, and it is too late
      {"abcdefghij%3A", "abcdefghij%3A"},
      {"abcdefghi%3A", "abcdefghi:"},
      {"%3", "%3"},
      {"", ""},
      {"a%3A" + std::string(2080, 'x'), "a%3A" + std::string(2080, 'x')},  // 2084 bytes: untouched
      {"a%3A" + std::string(2079, 'x'), "a:" + std::string(2079, 'x')},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(DecodeEmbeddedUrl(c.in.c_str()), c.out) << c.in.substr(0, 40);
   }
}

TEST(RedirectDecision, UrlCheck)
{
   const struct {
      std::string url;
      bool valid;
      const char *line;  // the error line's text, for an invalid URL
   } cases[] = {
      {"a:bcdef", true, ""},
      {"a:bcde", false, "URL length invalid (6 bytes)"},
      {"a:" + std::string(2046, 'b'), true, ""},
      {"a:" + std::string(2047, 'b'), false, "URL length invalid (2049 bytes)"},
      {"https://a/ b", false, "URL contains spaces"},
      {"https://a/\tb", false, "URL contains control characters"},
      {"https://a/%zz", false, "IsValidURL: Invalid URL format: "},
      {"https://a/%ff", false, "IsValidURL: Invalid URL format: "},
      {"mailto:Jo\xC3\xA9@x", true, ""},
      {"//no.scheme/x", false, "IsValidURL: Invalid URL format: "},
   };
   for (const auto &c : cases) {
      LogCapture log;
      EXPECT_EQ(IsValidURL(c.url.c_str()), c.valid) << c.url.substr(0, 40);
      if (!c.valid) {
         EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
      }
   }
   EXPECT_FALSE(IsValidURL(nullptr));
   EXPECT_FALSE(IsValidURL(""));
}

TEST(RedirectDecision, RulesMatchOnUtf8TextWithTheHostLowerCased)
{
   const struct {
      const char *url;
      const char *rules;
      int result;
   } cases[] = {
      {"ftp://Files.Example.COM/Path", "*.example.com", RULE_MATCH_FOUND},
      {"ftp://Files.Example.COM/Path", "Path", RULE_MATCH_FOUND},  // the path keeps its case
      {"ftp://a.example.com/PATH", "path", RULE_MATCH_NONE},
      {"ftp://notexample.com/", "example.com", RULE_MATCH_FOUND},
      {"ftp://a.example.org/?q=example.com", "example.com", RULE_MATCH_FOUND},
      {"ftp://a.example.com/", "*.Example.com", RULE_MATCH_NONE},
      {"ftp://a.example.com/", ";;;", RULE_MATCH_NONE},
      {"ftp://a.example.com/", "", RULE_MATCH_NO_RULES},
      {"ftp://a.example.com/", "(;*.example.com", RULE_MATCH_FOUND},  // the bad rule is skipped
      {"ftp://b\xC3\xBC" "cher.example/", "*.example/", RULE_MATCH_FOUND},
      {"ftp://B\xC3\x9C" "CHER.example/", "b\xC3\x9C" "cher", RULE_MATCH_FOUND},  // only ASCII is lower-cased
      {"ftp://a.example.com/", "*.example.com;\xC3\xA9", RULE_MATCH_FOUND},  // one non-ASCII rule spoils nothing
      {"ftp://a.example.com/\xFF", "*.example.com", RULE_MATCH_NONE},  // not UTF-8: empty text
      {"ftp://a.example.com/\xC0\xAF", "*", RULE_MATCH_FOUND},         // the empty text still matches ".*"
   };
   for (const auto &c : cases) {
      std::wstring text = TextAfterScheme(ToWideString(c.url));
      EXPECT_EQ(MatchUrlAgainstRules(text, ToWideString(c.rules)), c.result) << c.url << " / " << c.rules;
   }
   LogCapture log;
   EXPECT_EQ(MatchUrlAgainstRules(L"a.example.com/", L"(;zzz"), RULE_MATCH_NONE);
   EXPECT_NE(log.Text().find("Regex error for rule '('"), std::string::npos) << log.Text();
   // Numbers that the library reads past a long without a check: 2^64 + 3 and 2^64 + 1 would wrap to "a{3}" and
   // to a back-reference to the first group, and match. They do not compile, with their line; in a class the
   // digits are characters as before.
   for (const std::string rule : {"a{18446744073709551619}", "a{1,18446744073709551619}", "(a)\\18446744073709551617"}) {
      LogCapture refused(LOG_ERROR);
      EXPECT_EQ(MatchUrlAgainstRules(L"aaa.example/", ToWideString(rule)), RULE_MATCH_NONE) << rule;
      EXPECT_EQ(refused.CountStartingWith("CheckURLMatchFQDNRules: Failed to parse url aaa.example/ and Regex error for "
                                          "rule '" + rule + "'"),
                1)
         << refused.Text();
   }
   EXPECT_EQ(MatchUrlAgainstRules(L"x1.example/", L"[{18446744073709551619]"), RULE_MATCH_FOUND);
   EXPECT_EQ(MatchUrlAgainstRules(L"a{18446744073709551619}.example/", L"a[{]18446744073709551619}"), RULE_MATCH_FOUND);
   EXPECT_EQ(CheckURLForRedirection(nullptr, L"*"), URL_OPEN_LOCALLY);
   EXPECT_EQ(ToWideString("\xC0\xAF"), L"");
   EXPECT_EQ(FormalizeUrlHostname(L"///Ab.C/D"), L"ab.c/D");
}

/* The text with every character outside printable ASCII as \u{...}, for failure messages. */
std::string
Printable(const std::wstring &text)
{
   std::string out;
   for (wchar_t c : text) {
      if (c >= 0x20 && c < 0x7f && c != L'\\') {
         out += static_cast<char>(c);
      } else {
         char escaped[16];
         snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
         out += escaped;
      }
   }
   return out;
}

static double
ThreadCpuSeconds()
{
   struct timespec now;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
   return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(RedirectDecision, RuleSearchOverTheLongestUrlStaysBounded)
{
   // With the scheme's "ftp:" in front, 2,048 bytes: the longest URL that the URL check lets through.
   auto longest = [](const std::wstring &end) { return L"//a." + std::wstring(2048 - 4 - 4 - end.size(), L'x') + end; };
   // 40 rules of one wildcard form, "*.example0.com" to "*.example39.com" for the first.
   auto rules = [](const std::wstring &wildcard) {
      std::wstring text;
      for (int i = 0; i < 40; i++) {
         text += wildcard + L".example" + std::to_wstring(i) + L".com;";
      }
      return text;
   };
   // The thread's own CPU time, which other processes on a busy machine do not lengthen; a sanitizer's
   // instrumentation does, several times over. A search that tries a leading ".*" from every position
   // takes seconds.
#if QV_SANITIZER_BUILD
   const double kBoundSeconds = 0.5;
#else
   const double kBoundSeconds = 0.05;
#endif
   const struct {
      const wchar_t *wildcard;
      std::wstring text;
      int result;
   } cases[] = {
      {L"*", longest(L".example.org/"), RULE_MATCH_NONE},
      {L"*", longest(L".example39.com"), RULE_MATCH_FOUND},  // the last rule, at the text's end
      {L"*?", longest(L".example.org/"), RULE_MATCH_NONE},  // ".*?": lazy
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << "wildcard " << Printable(c.wildcard) << ", result " << c.result);
      ASSERT_EQ(c.text.size() + 4, 2048u);
      double start = ThreadCpuSeconds();
      EXPECT_EQ(MatchUrlAgainstRules(c.text, rules(c.wildcard)), c.result);
      EXPECT_LT(ThreadCpuSeconds() - start, kBoundSeconds);
   }
   // Rules as an administrator writes them, each against the text after "ftp:" of a 2,048-byte URL made of the
   // unit that keeps a backtracking search trying: from a quarter of a second to hours each.
   auto repeated = [](const std::wstring &unit) {
      std::wstring text;
      while (text.size() < 2044) {
         text += unit;
      }
      return text.substr(0, 2044);
   };
   const struct {
      const wchar_t *rules;
      const wchar_t *unit;
   } forms[] = {
      {L"\\w+\\.example\\.com", L"a"},
      {L"(\\w+\\.)*example\\.com", L"a."},
      {L"*.example.com/.*/.*\\.pdf", L"xexample.com//"},
      {L"*/docs/.*/.*\\.pdf", L"/docs/"},
      {L"x.*y.*z", L"xy"},
      {L"x.*y.*z.*w", L"xyz"},
      {L"x.*y.*z.*w;(\\w+\\.)*example\\.com;\\w+\\.example\\.com", L"xyz"},
   };
   for (const auto &form : forms) {
      SCOPED_TRACE(::testing::Message() << "rules " << Printable(form.rules) << ", unit " << Printable(form.unit));
      double start = ThreadCpuSeconds();
      EXPECT_EQ(MatchUrlAgainstRules(repeated(form.unit), form.rules), RULE_MATCH_NONE);
      EXPECT_LT(ThreadCpuSeconds() - start, kBoundSeconds);
   }
}

TEST(RedirectDecision, RuleThatBacktracksIsCutAtTheDeadlineAndNamed)
{
   // Back-references and lookahead are searched by backtracking, against texts made to keep it trying for hours:
   // the search ends at the deadline, with no rule found (the URL opens locally) and the rule named. A rule
   // searched in linear time still answers, wherever it stands.
   const std::wstring text = [] {
      std::wstring made;
      while (made.size() < 2044) {
         made += L"xyz";
      }
      return made.substr(0, 2044);
   }();
   const struct {
      const wchar_t *rules;
      int result;
      const char *named;  // the rule the warning names; none when the search is not cut
   } cases[] = {
      {L"x.*y.*z.*(w)\\1", RULE_MATCH_NONE, "x.*y.*z.*(w)\\1"},
      {L"(?=x.*y.*z.*w)x", RULE_MATCH_NONE, "(?=x.*y.*z.*w)x"},
      {L"x.*y.*z.*(w)\\1;zxy", RULE_MATCH_FOUND, nullptr},
      {L"(?=x.*y.*z.*w)x;x.*y.*z.*w;xyzx", RULE_MATCH_FOUND, nullptr},
      {L"(x)\\1;(?=y)yz", RULE_MATCH_FOUND, nullptr},  // quick ones answer, whatever the way
   };
   // The deadline, and what the last steps of the cut search may add under a sanitizer's instrumentation. Its
   // frames are so much larger that the search may be cut for its stack first: then by its own line, at once.
#if QV_SANITIZER_BUILD
   const double kSlackSeconds = 0.5;
   const bool kMayRunOutOfStack = true;
#else
   const double kSlackSeconds = 0.1;
   const bool kMayRunOutOfStack = false;
#endif
   for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << "rules " << Printable(c.rules));
      LogCapture log;
      double start = ThreadCpuSeconds();
      EXPECT_EQ(MatchUrlAgainstRules(text, c.rules), c.result);
      double spent = ThreadCpuSeconds() - start;
      EXPECT_LT(spent, kRuleSearchCpuSeconds + kSlackSeconds);
      std::string line = "CheckURLMatchFQDNRules: Out of the 0.5 s of CPU for the rules at rule '";
      if (c.named != nullptr && kMayRunOutOfStack &&
          log.Text().find(std::string("CheckURLMatchFQDNRules: The search of rule '") + c.named + "' went deeper") !=
             std::string::npos) {
         EXPECT_EQ(CheckURLForRedirection((L"ftp:" + text).c_str(), c.rules), URL_OPEN_LOCALLY);
      } else if (c.named != nullptr) {
         EXPECT_GT(spent, kRuleSearchCpuSeconds);
         EXPECT_NE(log.Text().find(line + c.named + "' on url xyzxyz"), std::string::npos) << log.Text();
         EXPECT_EQ(CheckURLForRedirection((L"ftp:" + text).c_str(), c.rules), URL_OPEN_LOCALLY);
      } else {
         EXPECT_EQ(log.Text().find(line), std::string::npos) << log.Text();
      }
   }
}

/* What one URL's dispatch through the rules did in a child of its own, where a crash or gigabytes stay. */
struct ChildDispatch {
   ChildResult child;
   int answer = -1;
   double cpuSeconds = -1;  // the thread's, in CheckURLForRedirection
   long growthKib = -1;     // of the child's peak resident memory, over CheckURLForRedirection
   std::string log;
};

ChildDispatch
DispatchInChild(const std::wstring &url, const std::wstring &rules)
{
   ChildDispatch dispatch;
   dispatch.child = RunInChild([&] {
      LogCapture log;
      struct rusage before, after;
      getrusage(RUSAGE_SELF, &before);
      double start = ThreadCpuSeconds();
      int answer = CheckURLForRedirection(url.c_str(), rules);
      double spent = ThreadCpuSeconds() - start;
      getrusage(RUSAGE_SELF, &after);
      printf("%d %.6f %ld\n%s", answer, spent, after.ru_maxrss - before.ru_maxrss, log.Text().c_str());
   });
   const std::string &out = dispatch.child.out;
   if (sscanf(out.c_str(), "%d %lf %ld", &dispatch.answer, &dispatch.cpuSeconds, &dispatch.growthKib) == 3) {
      dispatch.log = out.substr(out.find('\n') + 1);
   }
   return dispatch;
}

/* Alternatives of the form "<head>.{N}<tail>", N from first down, joined by '|'. */
std::wstring
CountedAlternatives(const std::wstring &head, int first, int count, const std::wstring &tail)
{
   std::wstring rule;
   for (int n = first; n > first - count; n--) {
      rule += (rule.empty() ? L"" : L"|") + head + L".{" + std::to_wstring(n) + L"}" + tail;
   }
   return rule;
}

/* A class body of count two-character ranges above U+0100, as an administrator pastes them. */
std::wstring
ManyRanges(int count)
{
   std::wstring ranges;
   for (int i = 0; i < count; i++) {
      ranges += static_cast<wchar_t>(0x100 + 2 * i);
      ranges += L'-';
      ranges += static_cast<wchar_t>(0x101 + 2 * i);
   }
   return ranges;
}

/* The URL of the scheme and host, made up to 2,048 characters with fill. */
std::wstring
LongestUrl(const std::wstring &start, wchar_t fill, size_t characters = 2048)
{
   return start + std::wstring(characters - start.size(), fill);
}

// What the RE2 rows may take (the thread's CPU): a tenth of the bound, as RuleSearchOverTheLongestUrlStaysBounded
// measures; the others the bound itself, with what a search's last steps may add.
#if QV_SANITIZER_BUILD
const double kTenthOfTheBound = 0.5;
const double kWholeBound = kRuleSearchCpuSeconds + 0.5;
#else
const double kTenthOfTheBound = kRuleSearchCpuSeconds / 10;
const double kWholeBound = kRuleSearchCpuSeconds + 0.1;
#endif

TEST(RedirectDecision, RuleCompileAndSearchStayWithinTheBoundWhateverTheRule)
{
   // Rules that cost seconds of RE2's search or std::wregex's compile, gigabytes, or the program by its stack, each
   // against the URL that makes it costly. RE2 would take the first five with the same meaning, but their programs
   // are over its memory bound: std::wregex searches one of them to its end within the bound, 40 of them not. The
   // cheap rule after the costly one still answers. The rule refused or cut is named.
   const std::wstring digits = CountedAlternatives(L"", 1000, 14, L"\\d");  // 126 characters
   std::wstring digits40, different40;
   for (int i = 0; i < 40; i++) {
      digits40 += digits + L";";
      different40 += CountedAlternatives(L"", 1000 - i, 14, L"\\d") + L";";
   }
   const std::wstring xy = CountedAlternatives(L"x", 1000, 16, L"y");  // 144 characters
   const std::wstring wideClass = L"([" + ManyRanges(1000) + L"]{1000}){99}";
   const std::wstring widerClass = L"([" + ManyRanges(3000) + L"]{1000}){99}\\1";
   // Groups that match the empty text: the executor stacks a frame for each on every round, some 20 KB for each
   // character of the URL.
   std::wstring emptyGroups = L"(?:";
   for (int i = 0; i < 100; i++) {
      emptyGroups += L"()";
   }
   emptyGroups += L"b)*\\1";
   const struct {
      const char *what;
      std::wstring rules;
      std::wstring url;
      int answer;
      double bound;
      const char *line;  // how the line that names the rule names it (after "rule '"); none where it may be searched
   } forms[] = {
      {"digits after 1,000 characters", digits, LongestUrl(L"https://", L'a'), URL_OPEN_LOCALLY, kWholeBound,
       nullptr},
      {"the same over 2-byte characters", digits, LongestUrl(L"https://", L'\u00e9', 1028), URL_OPEN_LOCALLY,
       kWholeBound, nullptr},
      {"the same rule 40 times", digits40, LongestUrl(L"https://", L'a'), URL_OPEN_LOCALLY, kWholeBound, nullptr},
      {"40 different rules of the form", different40, LongestUrl(L"https://", L'a'), URL_OPEN_LOCALLY, kWholeBound,
       ".{"},
      {"a costly rule before a cheap one that matches", xy + L";*.example.com",
       LongestUrl(L"https://a.example.com/", L'x'), URL_REDIRECT_TO_CLIENT, kTenthOfTheBound, nullptr},
      {"a class of 1,000 ranges, copied", wideClass, LongestUrl(L"https://", L'a'), URL_OPEN_LOCALLY, kWholeBound,
       "(["},
      {"a class of 3,000 ranges, copied", widerClass, LongestUrl(L"https://", L'a'), URL_OPEN_LOCALLY, kWholeBound,
       "(["},
      {"empty alternatives repeated", L"(|.|.){1000,}*Z", L"abc", URL_OPEN_LOCALLY, kWholeBound, "(|.|.){1000,}*Z"},
      {"the same over a short URL", L"(|.|.){1000,}*Z", L"https://a.example.com/abcdefghijk", URL_OPEN_LOCALLY,
       kWholeBound, "(|.|.){1000,}*Z"},
      {"empty groups in a repetition", emptyGroups, LongestUrl(L"ftp:", L'b'), URL_OPEN_LOCALLY, kWholeBound,
       "(?:()()()"},
   };
   for (const auto &form : forms) {
      SCOPED_TRACE(form.what);
      ChildDispatch dispatch = DispatchInChild(form.url, form.rules);
      if (!dispatch.child.exited || dispatch.child.exitStatus != 0) {
         ADD_FAILURE() << "the dispatch ended with status " << dispatch.child.exitStatus << ", signal "
                       << dispatch.child.signal << (dispatch.child.timedOut ? " (timed out)" : "") << "\n"
                       << dispatch.child.err.substr(0, 2000);
         continue;
      }
      EXPECT_EQ(dispatch.answer, form.answer);
      EXPECT_LT(dispatch.cpuSeconds, form.bound);
      if (form.line != nullptr) {
         EXPECT_NE(dispatch.log.find(std::string("rule '") + form.line), std::string::npos) << dispatch.log;
      }
   }
}

TEST(RedirectDecision, RuleWhoseSearchCostDoesNotFitWhatIsLeftIsCutAlone)
{
   // Rules that RE2 takes, each of some 2,600 instructions: what the search of each may cost over the longest URL
   // is more than what is left of the bound once some have been searched, and 100 of them take more than the bound
   // on any machine. They are cut, each named, and a cheap rule that matches still answers, wherever it stands.
   auto costly = [](int count) {
      std::wstring rules;
      for (int i = 0; i < count; i++) {
         rules += L"[a-z]{1000}[a-z]{1000}[a-z]{" + std::to_wstring(500 + i) + L"}\\d;";
      }
      return rules;
   };
   const std::wstring url = LongestUrl(L"https://a.example.com/", L'x');
   const struct {
      std::wstring rules;
      int answer;
      double bound;
   } cases[] = {
      {costly(20) + L"*.example.com", URL_REDIRECT_TO_CLIENT, kTenthOfTheBound},
      {L"*.example.com;" + costly(20), URL_REDIRECT_TO_CLIENT, kTenthOfTheBound},
      {costly(100), URL_OPEN_LOCALLY, kWholeBound},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << "rules " << Printable(c.rules.substr(0, 40)));
      ChildDispatch dispatch = DispatchInChild(url, c.rules);
      ASSERT_TRUE(dispatch.child.exited && dispatch.child.exitStatus == 0) << "signal " << dispatch.child.signal;
      EXPECT_EQ(dispatch.answer, c.answer);
      EXPECT_LT(dispatch.cpuSeconds, c.bound);
      if (c.answer == URL_OPEN_LOCALLY) {
         EXPECT_NE(dispatch.log.find("s of CPU, more than the "), std::string::npos) << dispatch.log;
         EXPECT_NE(dispatch.log.find("CheckURLMatchFQDNRules: Out of the 0.5 s of CPU for the rules at rule '[a-z]"),
                   std::string::npos)
            << dispatch.log;
      }
   }
}

/* How many times the text holds the piece. */
size_t
Occurrences(const std::string &text, const std::string &piece)
{
   size_t count = 0;
   for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
      count++;
   }
   return count;
}

TEST(RedirectDecision, CheapRuleIsFoundWhateverFollowsIt)
{
   // RE2 would unroll each of the 40 rules after the first into some 584,000 instructions before it met its
   // compile's memory bound, some 30 ms each, and std::wregex builds states up to its own limit before it refuses
   // one: the cheap first rule is searched at its turn, and found.
   std::wstring heavy = L"z0";
   for (int i = 0; i < 584; i++) {
      heavy += L"a{1000}";
   }
   std::wstring rules = L"*.example.com";
   for (int i = 0; i < 40; i++) {
      rules += L";" + heavy + std::to_wstring(i);
   }
   ChildDispatch dispatch = DispatchInChild(LongestUrl(L"https://a.example.com/", L'x'), rules);
   ASSERT_TRUE(dispatch.child.exited && dispatch.child.exitStatus == 0) << "signal " << dispatch.child.signal;
   EXPECT_EQ(dispatch.answer, URL_REDIRECT_TO_CLIENT) << dispatch.log.substr(0, 2000);
   EXPECT_LT(dispatch.cpuSeconds, kTenthOfTheBound);
}

TEST(RedirectDecision, BacktrackingRuleSharesTheTimeWithTheRulesThatCompiled)
{
   // A rule whose search backtracks for a while before it is found, alone and with rules after it that do not
   // compile: those take no share of the time, so it is found as alone. Its cost is measured first, in this build,
   // and the bound made twice as long.
   const std::wstring rule = L"(\\w+)\\1z";
   std::wstring text;
   double alone = 0;
   for (size_t length = 64;; length *= 2) {
      text = std::wstring(length, L'a') + L"bbz";
      double start = ThreadCpuSeconds();
      ASSERT_EQ(SearchFormalizedUrl(text, {rule}, 60), RULE_SEARCH_FOUND);
      alone = ThreadCpuSeconds() - start;
      if (alone > 0.1 || length >= 2048) {
         break;
      }
   }
   const double bound = 2 * alone + 0.05;
   for (int broken : {0, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << broken << " rules that do not compile, the rule alone taking " << alone
                                        << " s");
      std::vector<std::wstring> patterns = {rule};
      for (int i = 0; i < broken; i++) {
         patterns.push_back(L"(a)\\2(?=b)" + std::wstring(i, L'x'));
      }
      LogCapture errors(LOG_ERROR);
      EXPECT_EQ(SearchFormalizedUrl(text, patterns, bound), RULE_SEARCH_FOUND) << errors.Text().substr(0, 2000);
      EXPECT_EQ(errors.CountStartingWith("CheckURLMatchFQDNRules: Failed to parse url"), broken);
   }
}

TEST(RedirectDecision, RuleOverWhatRe2TakesAnswersAsThePlainSearchWhereThatIsQuick)
{
   // Rules that RE2 does not take (counts over its 1,000, a back-reference, a lookahead), whose counts unroll
   // into tens of thousands of states: the plain search of each answers in milliseconds, found or not, and so
   // does the rule search.
   const struct {
      const wchar_t *rule;
      const wchar_t *found;  // a URL's end where the rule is found
   } cases[] = {
      {L"a(?:b|c){0,3000}d", L"ad"},     {L"x{0,9999}y", L"xxy"},         {L"(?:ab){0,5000}c", L"ababc"},
      {L"(?:x{0,1000}){10}y", L"xy"},    {L"(a)(?:\\1){0,3000}b", L"aab"}, {L"(?=a)(?:ab){0,4000}c", L"abc"},
   };
   for (const auto &c : cases) {
      for (const std::wstring &end : {std::wstring(c.found), std::wstring(L"zz")}) {
         const std::wstring url = L"https://a.example/" + end;
         SCOPED_TRACE(::testing::Message() << "rule " << Printable(c.rule) << ", url " << Printable(url));
         double start = ThreadCpuSeconds();
         bool plain = std::regex_search(FormalizeUrlHostname(TextAfterScheme(url)),
                                        std::wregex(c.rule, std::regex_constants::ECMAScript));
         double plainSeconds = ThreadCpuSeconds() - start;
         ASSERT_LT(plainSeconds, kTenthOfTheBound);
         ASSERT_EQ(plain, end == c.found);
         LogCapture log;
         start = ThreadCpuSeconds();
         EXPECT_EQ(CheckURLForRedirection(url.c_str(), c.rule), plain ? URL_REDIRECT_TO_CLIENT : URL_OPEN_LOCALLY)
            << log.Text();
         EXPECT_LT(ThreadCpuSeconds() - start, kWholeBound);
      }
   }
}

TEST(RedirectDecision, RulesPastTheBoundAreNotSearchedAndTakeOneLine)
{
   // 200,000 distinct rules over the longest URL are refused as they are read; the most rules that a scheme may
   // have, each backtracking for seconds over the URL's runs of 23 x's (which keep its stack shallow), spend the
   // bound within the first hundred of them. Either way the search stops within the bound with one line: the one
   // that refuses the rules, or the one that names where the bound ran out and counts the rules left.
   std::wstring many, costly;
   for (int i = 0; i < 200000; i++) {
      many += L"r" + std::to_wstring(i) + L";";
   }
   for (size_t i = 0; i < kMaxRules; i++) {
      costly += L"z" + std::to_wstring(i) + L"|(x+x+)+y\\1;";
   }
   std::wstring url = L"https://a.example.com/";
   while (url.size() < 2048) {
      url += std::wstring(23, L'x') + L"-";
   }
   url.resize(2048);
   const struct {
      const char *what;
      const std::wstring &rules;
      const char *line;
   } cases[] = {
      {"200,000 rules", many, "CheckURLMatchFQDNRules: The rules for url a.example.com/xxx"},
      {"1,000 rules that backtrack", costly, "CheckURLMatchFQDNRules: Out of the 0.5 s of CPU for the rules at rule "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ChildDispatch dispatch = DispatchInChild(url, c.rules);
      ASSERT_TRUE(dispatch.child.exited && dispatch.child.exitStatus == 0) << "signal " << dispatch.child.signal;
      EXPECT_EQ(dispatch.answer, URL_OPEN_LOCALLY);
      EXPECT_LT(dispatch.cpuSeconds, kWholeBound);
      // Besides the line that gives the formalized URL.
      EXPECT_EQ(Occurrences(dispatch.log, "CheckURLMatchFQDNRules: ") -
                   Occurrences(dispatch.log, "CheckURLMatchFQDNRules: The url with formalized hostname is "),
                1u)
         << dispatch.log.substr(0, 4000);
      EXPECT_EQ(Occurrences(dispatch.log, c.line), 1u) << dispatch.log.substr(0, 4000);
   }
}

TEST(RedirectDecision, RuleThatCopiesAClassPerCountStaysWithinItsMemory)
{
   // std::wregex copies the 1,000 ranges of the class for each of the 99,000 copies of its group that the counts
   // ask for (781 MB): what one rule may take is RE2's memory bound, or the states and class items std::wregex may
   // compile, and the stack a search may take.
   const long kBoundKib = (kMaxSearchStackBytes >> 10) + 12 * 1024;
   ChildDispatch dispatch =
      DispatchInChild(LongestUrl(L"https://", L'a'), L"([" + ManyRanges(1000) + L"]{1000}){99}");
   ASSERT_TRUE(dispatch.child.exited && dispatch.child.exitStatus == 0) << "signal " << dispatch.child.signal;
   EXPECT_EQ(dispatch.answer, URL_OPEN_LOCALLY);
   EXPECT_LT(dispatch.growthKib, kBoundKib);
}

/* Random UTF-8 text of pieces that the patterns below look for, line terminators among them. */
class UrlPieces {
public:
   explicit UrlPieces(unsigned seed) : random_(seed) {}

   /* At most maxBytes bytes; with terminatorEvery, a line terminator at least that often. */
   std::string Next(size_t maxBytes, size_t terminatorEvery = 0)
   {
      static const char *const kPieces[] = {
         "a", "b", "x", "X", "A", ".", "e", "/", "//", "-", "?", "=", "c", "com", ".com", "example", ".example.com",
         "example0.com", "a.example.com", "EXAMPLE", "\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9",
         "\xC3\x89", "\t", "]", "}", "_", "0", "9", " ", "\v", "\f", "\xE2\x80\x8B", "pdf", "docs",
      };
      const size_t count = sizeof(kPieces) / sizeof(kPieces[0]);
      size_t length = std::uniform_int_distribution<size_t>(0, maxBytes)(random_);
      std::string text;
      size_t sinceTerminator = 0;
      while (true) {
         std::string piece = kPieces[std::uniform_int_distribution<size_t>(0, count - 1)(random_)];
         if (terminatorEvery != 0 && sinceTerminator + piece.size() > terminatorEvery) {
            piece = "\n";
         }
         if (text.size() + piece.size() > length) {
            return text;
         }
         bool terminator = piece == "\n" || piece == "\r" || piece[0] == '\xE2';
         sinceTerminator = terminator ? 0 : sinceTerminator + piece.size();
         text += piece;
      }
   }

private:
   std::mt19937 random_;
};

TEST(RedirectDecision, RuleSearchAnswersAsTheSearchOfTheWholePattern)
{
   // Patterns as the rules become them: wildcards (a leading ".*"), plain hosts, anchors, alternatives, classes,
   // groups, quantifiers on the ".*" and patterns that do not compile. Steep ones, whose whole search costs more
   // than the square of the text's length (".*" under ".*", quantified ".*"), meet only the short texts.
   const struct {
      const wchar_t *pattern;
      bool steep;
   } patterns[] = {
      {L".*.example.com", false}, {L".*.example0.com", false}, {L".*example.com/", false}, {L".*", false},
      {L".*a", false}, {L".*x$", false}, {L".*\\.com$", false}, {L".*.", false}, {L".*..", false},
      {L".*\u00e9", false}, {L".*\u00c9", false}, {L".*.*", false}, {L".*.*.example.com", true},
      {L".*/.*/", true}, {L".*.*?x", true}, {L".*\\.*x", false}, {L"example.com", false},
      {L"a.example.com", false}, {L"example\\.com", false}, {L"^a", false}, {L"^a.example.com", false},
      {L".*^a", false}, {L".*^", false}, {L".*$", false}, {L"^.*com", false}, {L".*com$", false},
      {L".*\\bexample", false}, {L".*\\Bxample", false}, {L".*\\b", false}, {L".*a|b", false},
      {L".*|zz", false}, {L"a|.*b", false}, {L".*(a|b)\\.com", false}, {L".*[a-c]x", false},
      {L".*[^.]+\\.com", false}, {L".*[\\n]", false}, {L".*[\\s\\S]x", false}, {L".*\\s", false},
      {L".*[]a]", false}, {L".*[^]", false}, {L".*\\u2028", false}, {L".*\\n", false}, {L".*\\r", false},
      {L".*\\x2e", false}, {L".*(x)\\1", false}, {L".*(a)(b)?\\2", false}, {L".*(?=^a)", false},
      {L".*(?!^)a", false}, {L".*(?=\\bx)", false}, {L".*(?:a)", false}, {L".*?x", false}, {L".*?", false},
      {L".*?.example.com", false}, {L".*??x", false}, {L".*?*x", true}, {L".*+x", true}, {L".**", true},
      {L".**x", true}, {L".*{2}", true}, {L".*{1,}x", true}, {L".*{0}x", true}, {L".*.{3}com", false},
      {L".*}", false}, {L".*]", false}, {L"(", false}, {L".*(", false}, {L".*)", false}, {L".*[", false},
      {L".*\\", false}, {L".*\\1", false}, {L".*{", false}, {L"*.example.com", false}, {L".*\\c", false},
      {L".*\\u12", false}, {L".*?(", false},
      // Forms that an administrator writes: inner ".*", classes, alternation, optional and repeated groups,
      // anchors, lazy and counted repetition, class escapes and word boundaries, non-ASCII and line terminators.
      {L"a.*b", false}, {L"x.*y.*z", true}, {L"e.*\\.com/.*/", true}, {L"[a-c]+\\.[^/]*com", true},
      {L"[^a-z.]", false}, {L"(a|b|\\.com)+x", false}, {L"(example)?\\.com$", false}, {L"(a.)*x", false},
      {L"(?:a|x)*?c", false}, {L"^[a-z]+\\.example\\.com", false}, {L"com$|^a", false}, {L"a{2}", false},
      {L"x{1,3}?a", false}, {L"(ab){0,2}c", false}, {L"(x|xa){2,}", false}, {L"\\w+\\.example", false},
      {L"\\W\\w", false}, {L"\\s", false}, {L"\\S\\s\\S", false}, {L"\\d{1,}", false}, {L"\\D9", false},
      {L"\\bcom\\b", false}, {L"\\Ba\\B", false}, {L"[\\w.]+/", false}, {L"[^\\s]+x", false},
      {L"[\\S]", false}, {L"[\\d_-]", false}, {L"[-a]", false}, {L"[a-]", false}, {L"\u00e9.", false},
      {L"[\u00c0-\u00ff]", false}, {L"[^\u00e9]\u00c9", false}, {L"\\u00e9|\\x41", false}, {L"a\\n", false},
      {L"[\\r\\u2028]", false}, {L".\\u2029", false}, {L"[^.]", false}, {L"\\t|\\v|\\f", false},
      {L"\\0", false}, {L"[\\b]", false}, {L"\\/\\/", false}, {L"\\.|\\ ", false}, {L"[\\-\\]]", false},
      {L"(|a)+c", false}, {L"(a|)*", false}, {L"(?:)", false}, {L"a|", false}, {L"()", false},
      {L"(a|){2}b", false}, {L"(a*)*b", true}, {L"a**", true},
      // Forms left to the backtracking search: back-references, lookahead, and readings kept as they are.
      {L"(\\w)\\1", false}, {L"(a|e)x\\1", false}, {L"x(?=a)", false}, {L"(?!a)\\w", false},
      {L"a(?=.*com)", false}, {L"[a-z-0]", false}, {L"[[:alpha:]]x", false}, {L"\\q", false}, {L"\\cJ", false},
      {L"\\00", false}, {L"\\_", false}, {L"[]a]", false},
   };
   // Texts up to the longest the URL check lets through, with a terminator often enough to keep the cost of
   // the whole pattern's search small; runs without one up to a few hundred characters.
   const struct {
      int count;
      size_t maxBytes;
      size_t terminatorEvery;
   } sizes[] = {{100, 10, 0}, {150, 40, 0}, {8, 300, 0}, {6, 2048, 64}};
   UrlPieces pieces(20240611);
   std::vector<std::wstring> texts = {L"", L"a", L"\n", L"a.example.com", L"a\n.example.com"};
   size_t shortTexts = 0;
   for (const auto &size : sizes) {
      for (int i = 0; i < size.count; i++) {
         texts.push_back(ToWideString(pieces.Next(size.maxBytes, size.terminatorEvery)));
      }
      shortTexts = size.maxBytes == 10 ? texts.size() : shortTexts;
   }
   for (const auto &p : patterns) {
      SCOPED_TRACE(::testing::Message() << "pattern " << Printable(p.pattern));
      bool compiles = true;
      std::wregex whole;
      try {
         whole = std::wregex(p.pattern, std::regex_constants::ECMAScript);
      } catch (const std::regex_error &) {
         compiles = false;
      }
      size_t count = p.steep ? shortTexts : texts.size();
      LogCapture errors(LOG_ERROR);
      for (size_t i = 0; i < count; i++) {
         bool expected = compiles && std::regex_search(FormalizeUrlHostname(texts[i]), whole);
         ASSERT_EQ(CheckURLMatchFQDNRules(texts[i], {p.pattern}), expected) << "text " << Printable(texts[i]);
      }
      EXPECT_EQ(errors.CountStartingWith("CheckURLMatchFQDNRules: Failed to parse url "),
                compiles ? 0 : static_cast<int>(count));
   }
}

TEST(RedirectDecision, RuleSearchOfGeneratedPatternsAnswersAsTheSearchOfTheWholePattern)
{
   // Patterns put together at random from the grammar's pieces, each against short texts, where even a search
   // that backtracks exponentially is quick: the translation for RE2 meets what no list of cases holds.
   static const wchar_t *const kPieces[] = {
      L"a", L"b", L"x", L".", L"\\.", L"|", L"(", L")", L"(?:", L"*", L"+", L"?", L"*?", L"{2}", L"{1,3}",
      L"{0,}", L"[a-c]", L"[^a]", L"[\\w.]", L"[^\\s\\d]", L"\\w", L"\\W", L"\\s", L"\\S", L"\\d", L"\\b",
      L"\\B", L"^", L"$", L"\u00e9", L"\\u00c9", L"\\n", L"[\\s\\S]", L"(?=a)", L"(?!x)", L"\\1", L"-",
      L"]", L"}", L"[-x]", L"[\\u2028\\r]", L"com", L"\\/", L"\\x2E", L"[e-\u00e9]", L"\\0",
   };
   const size_t count = sizeof(kPieces) / sizeof(kPieces[0]);
   std::mt19937 random(20261217);
   UrlPieces pieces(7);
   std::vector<std::wstring> texts;
   for (int i = 0; i < 40; i++) {
      texts.push_back(ToWideString(pieces.Next(12)));
   }
   int compiled = 0;
   while (compiled < 1500) {
      std::wstring pattern;
      int length = std::uniform_int_distribution<int>(1, 7)(random);
      for (int i = 0; i < length; i++) {
         pattern += kPieces[std::uniform_int_distribution<size_t>(0, count - 1)(random)];
      }
      std::wregex whole;
      try {
         whole = std::wregex(pattern, std::regex_constants::ECMAScript);
      } catch (const std::regex_error &) {
         continue;
      }
      compiled++;
      for (const std::wstring &text : texts) {
         ASSERT_EQ(CheckURLMatchFQDNRules(text, {pattern}), std::regex_search(FormalizeUrlHostname(text), whole))
            << "pattern " << Printable(pattern) << ", text " << Printable(text);
      }
   }
}

TEST(RedirectDecision, WildcardPatternOverTheLibrarysSizeLimitStaysOneThatDoesNotCompile)
{
   // The largest count for which "ax{0,count}" still compiles; the ".*" in front takes the pattern over the
   // library's limit on its automaton's size, while what follows the ".*" alone would find "a".
   auto compiles = [](const std::wstring &pattern) {
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         return true;
      } catch (const std::regex_error &) {
         return false;
      }
   };
   auto rest = [](size_t count) { return L"ax{0," + std::to_wstring(count) + L"}"; };
   size_t low = 1, high = 1000000;
   ASSERT_TRUE(compiles(rest(low)));
   ASSERT_FALSE(compiles(rest(high))) << "no size limit to reach";
   while (high - low > 1) {
      size_t middle = low + (high - low) / 2;
      (compiles(rest(middle)) ? low : high) = middle;
   }
   const std::wstring pattern = L".*" + rest(low);
   ASSERT_FALSE(compiles(pattern));
   LogCapture errors(LOG_ERROR);
   EXPECT_FALSE(CheckURLMatchFQDNRules(L"//a/", {pattern}));
   EXPECT_EQ(MatchUrlAgainstRules(L"//a/", L"*" + rest(low)), RULE_MATCH_NONE);
   EXPECT_EQ(errors.CountStartingWith("CheckURLMatchFQDNRules: Failed to parse url a/ and Regex error for rule '.*ax{0,"),
             2);
}

TEST(PreviousHandler, CommandLineCleaning)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"viewer %u", "viewer"},
      {"app %u --url=%u", "app  --url=%u"},
      {"x %U %f %F %i %c %k %u", "x"},
      {"  lead %f\t \t", "  lead"},
      {"a %%u", "a %"},
      {"", ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(CleanHandlerCommandLine(c.in), c.out) << c.in;
   }
   EXPECT_EQ(CleanHandlerCommandLine(nullptr), "");
}

TEST(LocalLaunch, ArgumentVectorAndLogText)
{
   const std::string url = "ftp://h/?a='b'\"$(id);\\";
   std::vector<std::string> argv;
   ASSERT_TRUE(BuildLaunchArgv(url, "app  --url=%u", argv, nullptr));
   EXPECT_EQ(argv, (std::vector<std::string>{"app", "--url=" + url}));
   ASSERT_TRUE(BuildLaunchArgv(url, "'my viewer' -x", argv, nullptr));
   EXPECT_EQ(argv, (std::vector<std::string>{"my viewer", "-x", url}));
   EXPECT_EQ(GetLaunchUrlCmd("U", "app  --url=%u"), "app  --url=U");
   EXPECT_EQ(GetLaunchUrlCmd("U", "viewer"), "viewer U");
}

TEST(LocalLaunch, FailuresAreLoggedAsErrors)
{
   const struct {
      const char *commandLine;
      const char *line;
   } cases[] = {
      {"viewer 'unclosed", "ERROR - Cannot split the handler command line 'viewer 'unclosed'"},
      {"/nonexistent/qv-viewer", "ERROR - Cannot start the handler '/nonexistent/qv-viewer'"},
   };
   for (const auto &c : cases) {
      LogCapture log;
      LaunchUrlLocally("ftp://a/", c.commandLine);
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
   }
   LogCapture log;
   LaunchUrlLocally("ftp://a/", "");
   EXPECT_EQ(log.Text(), "");
}

}  // namespace
