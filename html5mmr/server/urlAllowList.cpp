/*
 * Tests a URL against a set of wildcard patterns and takes the origin from a list entry.
 * IsURLAllowed walks the keys, skips unusable ones, handles the catch-all key itself and gives the
 * others to MatchUrlPattern, stopping at the first hit. GetWhitelistUrlOrigin is independent of
 * that path and leaves the parsing to AllowList_FindOrigin.
 */
#include "html5mmr/server/urlAllowList.h"

#include <strings.h>

#include <vector>

#include "hubBridge/allowListOrigin.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"

namespace {

const char ALL_URLS[] = "<all_urls>";

}  // namespace

std::string
GetWhitelistUrlOrigin(const std::string &entry)
{
   AllowListOrigin found = AllowList_FindOrigin(entry);
   // The fault only chooses the log line; the origin is returned as found in each case.
   switch (found.fault) {
   case AllowListFault::NO_PROTOCOL:
      ThreadLog_Info("No protocol found in whitelisted URL = %s", entry.c_str());
      break;
   case AllowListFault::NO_HOST:
      ThreadLog_Info("No host found in whitelisted URL = %s", entry.c_str());
      break;
   case AllowListFault::NONE:
      break;
   }
   return found.origin;
}

// Fills a match table with one row per URL byte. For "abc" against "a*c" the rows are 1000, 0110,
// 0010 and 0011, and the last cell is the answer.
bool
MatchUrlPattern(const std::string &url, const std::string &pattern)
{
   size_t m = pattern.size();
   // previous[k]: the URL's first i-1 bytes are matched by the pattern's first k bytes.
   std::vector<char> previous(m + 1, 0);
   std::vector<char> current(m + 1, 0);
   previous[0] = 1;
   for (size_t k = 1; k <= m && pattern[k - 1] == '*'; k++) {
      previous[k] = 1;
   }
   for (size_t i = 1; i <= url.size(); i++) {
      current[0] = 0;
      for (size_t k = 1; k <= m; k++) {
         char p = pattern[k - 1];
         if (p == '*') {
            // The star either takes this byte too (previous[k]) or stands for nothing (current[k -
            // 1]).
            current[k] = previous[k] || current[k - 1];
         } else {
            current[k] = p == url[i - 1] ? previous[k - 1] : 0;
         }
      }
      previous.swap(current);
   }
   return previous[m] != 0;
}

bool
IsURLAllowed(const std::string &url, const UrlInfos *list)
{
   static const char FUNCTION[] = "Bool IsURLAllowed(const std::string&, UrlInfos*)";
   if (list == nullptr) {
      return false;
   }
   for (const auto &entry : *list) {
      const std::string &key = entry.first;
      if (key.empty() || key.size() > URL_PATTERN_MAX_LENGTH) {
         continue;
      }
      if (key.size() == sizeof ALL_URLS - 1 && strncasecmp(key.c_str(), ALL_URLS, key.size()) == 0) {
         LogPrintfIfEnabled(FUNCTION, LOGGER_INFO, "All match pattern found");
         return true;
      }
      if (MatchUrlPattern(url, key)) {
         LogPrintfIfEnabled(FUNCTION, LOGGER_INFO, "The url %s matched the pattern %s\n", url.c_str(), key.c_str());
         return true;
      }
   }
   return false;
}
