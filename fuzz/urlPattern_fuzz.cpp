// The web front's URL patterns on arbitrary input: the first line is a URL,
// every further line a key of the list. Each key's match agrees with a
// second matcher of another kind (the greedy one that goes back to the last
// star); a URL matches itself, "*" and itself with a star put anywhere; and
// the list allows the URL exactly when one of its usable keys matches or is
// "<all_urls>" in any case.
#include <stdint.h>
#include <strings.h>

#include <string>

#include "fuzzCheck.h"
#include "html5mmr/server/urlAllowList.h"

namespace {

/* Wildcard match with "*" alone, by going back to the byte after the last star on a mismatch. */
bool
GreedyMatch(const std::string &url, const std::string &pattern)
{
   size_t u = 0;
   size_t p = 0;
   size_t star = std::string::npos;
   size_t resume = 0;
   while (u < url.size()) {
      if (p < pattern.size() && pattern[p] == '*') {
         star = p++;
         resume = u;
      } else if (p < pattern.size() && pattern[p] == url[u]) {
         p++;
         u++;
      } else if (star != std::string::npos) {
         p = star + 1;
         u = ++resume;
      } else {
         return false;
      }
   }
   while (p < pattern.size() && pattern[p] == '*') {
      p++;
   }
   return p == pattern.size();
}

bool
IsAllUrls(const std::string &key)
{
   return key.size() == 10 && strncasecmp(key.c_str(), "<all_urls>", key.size()) == 0;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string input(reinterpret_cast<const char *>(data), size);
   size_t urlEnd = input.find('\n');
   const std::string url = input.substr(0, urlEnd);

   // A star of the pattern matches a star of the URL too, so a URL with stars matches itself.
   FuzzCheck(MatchUrlPattern(url, url));
   FuzzCheck(MatchUrlPattern(url, "*"));
   size_t cut = url.empty() ? 0 : data[0] % (url.size() + 1);
   FuzzCheck(MatchUrlPattern(url, url.substr(0, cut) + "*" + url.substr(cut)));
   FuzzCheck(!IsURLAllowed(url, nullptr));

   UrlInfos list;
   bool anyMatch = false;
   for (size_t start = urlEnd; start != std::string::npos && start < input.size();) {
      size_t end = input.find('\n', start + 1);
      std::string key = input.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      bool match = MatchUrlPattern(url, key);
      FuzzCheck(match == GreedyMatch(url, key));
      if (!key.empty() && key.size() <= URL_PATTERN_MAX_LENGTH && (match || IsAllUrls(key))) {
         anyMatch = true;
      }
      list[key] = "";
      start = end;
   }
   FuzzCheck(IsURLAllowed(url, &list) == anyMatch);
   return 0;
}
