/*
 * The pieces of the redirect decision on their own: scheme extraction, the
 * embedded URL's decoding, the URL check, the rule match on UTF-8 text, the
 * handler line's cleaning and the launch's failures.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "link-dispatcher/localLaunch.h"
#include "link-dispatcher/previousHandler.h"
#include "link-dispatcher/redirectDecision.h"
#include "link-dispatcher/urlRules.h"
#include "support/logCapture.h"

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

// Only the escaped colon is decoded, so "%40" stays as it is. The escape may start at index 9 at
// the latest: nine letters before "%3A" still decode, ten do not. The upper-case form is looked
// for first, and a late "%3A" therefore blocks an early "%3a". The text must also be shorter than
// 2084 bytes: "a%3A" plus 2079 letters is 2083 and decodes.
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

// Valid lengths run from 7 to 2048 bytes, and the table tests both edges: "a:" plus 2046 letters
// is 2048 and passes, one more letter fails. Raw UTF-8 text passes, while "%ff" is rejected
// although its digits are valid hex.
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
      // A fresh capture for each case, so that an error line from an earlier URL cannot satisfy a
      // later one.
      LogCapture log;
      EXPECT_EQ(IsValidURL(c.url.c_str()), c.valid) << c.url.substr(0, 40);
      if (!c.valid) {
         EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
      }
   }
   EXPECT_FALSE(IsValidURL(nullptr));
   EXPECT_FALSE(IsValidURL(""));
}

// Rules are separated by semicolons and searched for anywhere in the text, which is why
// "example.com" also matches "notexample.com" and a query string. The rule itself is not
// lower-cased, so "*.Example.com" cannot match a host that has been. A list with nothing but
// separators counts as rules that failed to match, unlike the empty list, which has its own
// result.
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
   // Opened after the table has run, because the table also holds a "(" rule whose error line
   // would otherwise satisfy the check below.
   LogCapture log;
   EXPECT_EQ(MatchUrlAgainstRules(L"a.example.com/", L"(;zzz"), RULE_MATCH_NONE);
   EXPECT_NE(log.Text().find("Regex error for rule '('"), std::string::npos) << log.Text();
   EXPECT_EQ(CheckURLForRedirection(nullptr, L"*"), URL_OPEN_LOCALLY);
   // These two bytes are an overlong form that UTF-8 forbids, so the whole conversion yields an
   // empty string.
   EXPECT_EQ(ToWideString("\xC0\xAF"), L"");
   // Leading slashes are dropped and lower-casing ends at the next slash, which leaves the path's
   // "D" alone.
   EXPECT_EQ(FormalizeUrlHostname(L"///Ab.C/D"), L"ab.c/D");
}

// Seconds and nanoseconds are joined into one number. Only the difference between two calls on the
// same thread means anything.
static double
ThreadCpuSeconds()
{
   struct timespec now;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
   return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The text is 4 + 2030 + 13 = 2047 characters long. It contains ".example" but none of the 40
// rules' endings, so no rule can stop early with a match, and a leading wildcard lets a search try
// each start position and scan on to the end.
TEST(RedirectDecision, RuleSearchOverTheLongestUrlStaysBounded)
{
   std::wstring text = L"//a." + std::wstring(2030, L'x') + L".example.org/";
   std::wstring rules;
   for (int i = 0; i < 40; i++) {
      rules += L"*.example" + std::to_wstring(i) + L".com;";
   }
   // The thread's own CPU time, which other processes on a busy machine do not lengthen; a sanitizer's
   // instrumentation does, several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
   const double kBoundSeconds = 240.0;
#else
   const double kBoundSeconds = 60.0;
#endif
   double start = ThreadCpuSeconds();
   EXPECT_EQ(MatchUrlAgainstRules(text, rules), RULE_MATCH_NONE);
   EXPECT_LT(ThreadCpuSeconds() - start, kBoundSeconds);
}

// In "app %u --url=%u" the first %u goes and the second stays for the launch to fill in. The
// blanks around a removed code are not merged, hence the double space; blanks at the end are
// trimmed and those at the start are kept. A null command line gives an empty string.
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

// The command line must be split before the URL is put in: the quotes, "$(" and backslash of this
// URL would otherwise break it apart or be lost. A line without %u gets the URL as its last
// argument. The second call reuses argv, so old contents must be replaced, not extended.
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

// The log is read as soon as the call returns, so a failed start has to be reported before then
// and not later from the background. An empty command line is no failure and logs nothing.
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
