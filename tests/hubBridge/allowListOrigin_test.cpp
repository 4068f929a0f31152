/*
 * Checks how allow list entries are split, folded and converted. The tests go from the smallest
 * step to the whole: finding an entry's origin and the offset where its rest begins, lowering the
 * case of the origin alone, then converting a semicolon-separated list under two flags. Malformed
 * entries are told apart by a fault value, which the list conversion hands to a callback.
 */
#include "hubBridge/allowListOrigin.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(AllowListOrigin, EntriesReduceToSchemeAndHost)
{
   struct Row {
      const char *entry;
      const char *origin;
      AllowListFault fault;
      const char *rest;
   };
   const Row rows[] = {
      {"https://www.example.com/Some/Path", "https://www.example.com", AllowListFault::NONE, "/Some/Path"},
      {"https://a.com:8443/x?q", "https://a.com:8443", AllowListFault::NONE, "/x?q"},
      {"https://user@a.com?q=1", "https://user@a.com?q=1", AllowListFault::NONE, ""},
      {"HTTPS :// A.com /P", "HTTPS://A.com", AllowListFault::NONE, "/P"},
      {"://a.com", "://a.com", AllowListFault::NONE, ""},
      {"x<ALL_URLS>y", "x<ALL_URLS>y", AllowListFault::NONE, ""},
      {"https:/x", "", AllowListFault::NO_PROTOCOL, ""},
      {"https://", "", AllowListFault::NO_HOST, ""},
      {"https://  /path", "", AllowListFault::NO_HOST, ""},
      {"", "", AllowListFault::NONE, ""},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.entry);
      std::string entry = row.entry;
      AllowListOrigin found = AllowList_FindOrigin(entry);
      EXPECT_EQ(row.origin, found.origin);
      EXPECT_EQ(row.fault, found.fault);
      // On a fault the offset must equal the entry's length, which gives an empty rest; a larger
      // one would make substr throw.
      EXPECT_EQ(row.rest, entry.substr(found.restOffset));
   }
}

TEST(AllowListOrigin, OnlySchemeAndHostAreFolded)
{
   // Paths keep their case because they may be case-sensitive, and text without "://" comes back
   // unchanged.
   const std::pair<const char *, const char *> rows[] = {
      {"HTTP://Caps.Test:8080/App/*", "http://caps.test:8080/App/*"},
      {"http://Caps.Test:8080", "http://caps.test:8080"},
      {"Chrome-Extension://ABC", "chrome-extension://abc"},
      {"<ALL_URLS>", "<ALL_URLS>"},
      {"null", "null"},
      {"File://", "file://"},
   };
   for (const auto &row : rows) {
      EXPECT_EQ(row.second, AllowList_FoldOriginCase(row.first)) << row.first;
   }
}

TEST(AllowListOrigin, ListsConvertByTheirFlags)
{
   // One list holds the edge cases together: outer blanks, the wildcard, both faults, an empty
   // entry and a trailing separator.
   const std::string list = " HTTPS://WWW.Example.COM/Some/Path ;<ALL_URLS>;https:/x;;https://;Mixed://Host/Q;";
   struct Row {
      bool normalise;
      bool lowerWholeEntry;
      std::vector<std::string> entries;
   };
   // Normalising alone drops the two faulty entries and keeps the case of paths. Lowering whole
   // entries keeps the faulty ones, and with both flags off entries are only split and trimmed.
   // Empty entries vanish in each row.
   const Row rows[] = {
      {true, false, {"https://www.example.com/Some/Path", "<all_urls>", "mixed://host/Q"}},
      {true, true, {"https://www.example.com/some/path", "<all_urls>", "https:/x", "https://", "mixed://host/q"}},
      {false, false, {"HTTPS://WWW.Example.COM/Some/Path", "<ALL_URLS>", "https:/x", "https://", "Mixed://Host/Q"}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.normalise) + std::to_string(row.lowerWholeEntry));
      std::vector<std::pair<AllowListFault, std::string>> dropped;
      EXPECT_EQ(row.entries, AllowList_ConvertList(list, row.normalise, row.lowerWholeEntry,
                                                   [&](AllowListFault fault, const std::string &entry) {
                                                      dropped.emplace_back(fault, entry);
                                                   }));
      // Only this combination reports drops, in list order; the empty entries are skipped without
      // a report.
      if (row.normalise && !row.lowerWholeEntry) {
         std::vector<std::pair<AllowListFault, std::string>> expected = {
            {AllowListFault::NO_PROTOCOL, "https:/x"}, {AllowListFault::NO_HOST, "https://"}};
         EXPECT_EQ(expected, dropped);
      } else {
         EXPECT_TRUE(dropped.empty());
      }
   }
   // No entry is left to report in these lists, so a null callback is enough.
   EXPECT_TRUE(AllowList_ConvertList("", true, false, nullptr).empty());
   EXPECT_TRUE(AllowList_ConvertList(" ; ;", true, false, nullptr).empty());
}

}  // namespace
