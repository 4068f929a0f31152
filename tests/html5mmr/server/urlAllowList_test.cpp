/*
 * Checks the list of allowed web origins at three levels: the reduction of an entry to its origin,
 * the matching of one URL against one pattern, and the search through a whole set of keys. The
 * first two run over tables of inputs and expected results, the third builds small sets by hand.
 * Two further tests hold the matcher to outside measures: the answers of Python's regular
 * expressions on random pairs, and the growth of the process's peak memory on a very long URL.
 */
#include "html5mmr/server/urlAllowList.h"

#include <stdio.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

// In the rows below, logged is set where a non-empty entry has no usable origin; the empty entry
// also gives an empty origin, but silently.
struct OriginCase {
   const char *entry;
   const char *origin;
   bool logged;
};

TEST(GetWhitelistUrlOrigin, ReducesEntriesToTheirOrigin)
{
   const OriginCase cases[] = {
      {"", "", false},
      {"example.com", "", true},
      {"http://", "", true},
      {"http:// /x", "", true},
      {"https:///path", "", true},
      {"://host/x", "://host", false},
      {"HTTP://Example.COM/a", "HTTP://Example.COM", false},
      {"https://a.test:8443/p/q?x=1", "https://a.test:8443", false},
      {"https://a.test?x=1", "https://a.test?x=1", false},
      {"https://user@a.test/x", "https://user@a.test", false},
      {"http://*.a.test/*", "http://*.a.test", false},
      {"  <ALL_URLS> ", "  <ALL_URLS> ", false},
      {" https :// b.test /x", "https://b.test", false},
   };
   for (const OriginCase &c : cases) {
      // A new capture for each row, so that the line count belongs to this entry alone.
      LogCapture capture;
      EXPECT_EQ(c.origin, GetWhitelistUrlOrigin(c.entry)) << c.entry;
      EXPECT_EQ(c.logged ? 1u : 0u, capture.Lines().size()) << c.entry;
   }
}

struct MatchCase {
   const char *url;
   const char *pattern;
   bool match;
};

TEST(MatchUrlPattern, MatchesTheWholeUrlWithStarsAsAnyRun)
{
   // A star in the URL is a plain character. In "abcabd" against "a*b*d" the first star takes
   // nothing and the second takes "cab"; "abcabe" fails because no d is left for the end.
   const MatchCase cases[] = {
      {"", "*", true},
      {"anything", "*", true},
      {"a", "a*", true},
      {"abc", "a*", true},
      {"a*", "a*", true},
      {"ba", "a*", false},
      {"xa", "*a", true},
      {"ab", "*a", false},
      {"http://x.test", "http://x.test", true},
      {"http://x.test/", "http://x.test", false},
      {"HTTP://x.test", "http://x.test", false},
      {"http://evilok.test", "http://*ok.test", true},
      {"", "", true},
      {"a", "", false},
      {"", "a", false},
      {"abcabd", "a*b*d", true},
      {"abcabe", "a*b*d", false},
   };
   for (const MatchCase &c : cases) {
      EXPECT_EQ(c.match, MatchUrlPattern(c.url, c.pattern)) << c.url << " vs " << c.pattern;
   }
}

TEST(IsURLAllowed, SkipsUnusableKeysAndTakesAllUrlsOnlyAsAWholeKey)
{
   EXPECT_FALSE(IsURLAllowed("http://a.test", nullptr));
   UrlInfos empty;
   EXPECT_FALSE(IsURLAllowed("http://a.test", &empty));

   // The second key is one star too long. Used as a pattern it would match any URL, so the false
   // result shows that it was skipped.
   UrlInfos unusable{{"", ""}, {std::string(URL_PATTERN_MAX_LENGTH + 1, '*'), ""}};
   EXPECT_FALSE(IsURLAllowed("http://a.test", &unusable));
   UrlInfos longest{{std::string(URL_PATTERN_MAX_LENGTH, '*'), ""}};
   EXPECT_TRUE(IsURLAllowed("http://a.test", &longest));

   UrlInfos all{{"<All_URLs>", ""}};
   EXPECT_TRUE(IsURLAllowed("null", &all));
   // The explicit length of 12 keeps the zero byte and the x in the key; a comparison that stopped
   // at the zero byte would take it for the whole word.
   UrlInfos notAll{{"x<all_urls>", ""}, {std::string("<all_urls>\0x", 12), ""}};
   EXPECT_FALSE(IsURLAllowed("null", &notAll));
   EXPECT_TRUE(IsURLAllowed("x<all_urls>", &notAll));

   UrlInfos two{{"http://a.*", ""}, {"http://b.test", ""}};
   EXPECT_TRUE(IsURLAllowed("http://a.test", &two));
   EXPECT_TRUE(IsURLAllowed("http://b.test", &two));
   EXPECT_FALSE(IsURLAllowed("http://c.test", &two));
}

/* Python's re.fullmatch over the pattern with each "*" as ".*" and everything else escaped. */
TEST(MatchUrlPattern, AgreesWithRegularExpressionsOnRandomPatterns)
{
   // The fixed seed gives the same 5000 pairs on every run, so a reported case number can be
   // looked up again.
   std::mt19937 random(20261215);
   const char alphabet[] = "ab*";
   ScratchDir dir;
   std::string input = dir.Join("cases.txt");
   FILE *file = fopen(input.c_str(), "w");
   ASSERT_NE(nullptr, file);
   std::vector<bool> ours;
   for (int i = 0; i < 5000; i++) {
      std::string url, pattern;
      // URLs get 0 to 7 characters and patterns 0 to 5, so empty strings and runs of stars come up
      // too. The modulus 3 leaves out the alphabet's closing zero byte.
      for (int n = random() % 8; n > 0; n--) url += alphabet[random() % 3];
      for (int n = random() % 6; n > 0; n--) pattern += alphabet[random() % 3];
      fprintf(file, "%s\t%s\n", url.c_str(), pattern.c_str());
      ours.push_back(MatchUrlPattern(url, pattern));
   }
   fclose(file);
   std::string script = dir.Join("oracle.py");
   file = fopen(script.c_str(), "w");
   ASSERT_NE(nullptr, file);
   fputs("import re, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    url, pattern = line.rstrip('\\n').split('\\t')\n"
         "    rx = '.*'.join(map(re.escape, pattern.split('*')))\n"
         "    print(1 if re.fullmatch(rx, url, re.S) else 0)\n",
         file);
   fclose(file);
   std::string out;
   ASSERT_EQ(0, RunCommand({"/usr/bin/python3", script, input}, &out));
   // The script prints a digit and a newline for each case, so the answer to case i stands at
   // offset 2 * i.
   ASSERT_EQ(ours.size() * 2, out.size());
   for (size_t i = 0; i < ours.size(); i++) {
      EXPECT_EQ(ours[i] ? '1' : '0', out[2 * i]) << "case " << i;
   }
}

TEST(MatchUrlPattern, AMebibyteUrlNeedsOnlyRowsOfThePattern)
{
   // Both strings are built before the first reading, so that their own memory is not counted. On
   // Linux ru_maxrss is a peak in kilobytes, which makes the limit below 64 MiB.
   std::string url = "https://a.test/" + std::string(1 << 20, 'x');
   std::string pattern = "https://*" + std::string(200, 'x') + "*";
   struct rusage before, after;
   getrusage(RUSAGE_SELF, &before);
   EXPECT_TRUE(MatchUrlPattern(url, pattern));
   EXPECT_FALSE(MatchUrlPattern(url, pattern + "y"));
   getrusage(RUSAGE_SELF, &after);
   // The whole table would take gigabytes; two rows take a few kilobytes.
   EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

}  // namespace
