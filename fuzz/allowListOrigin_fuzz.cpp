// The allow-list origin core and the readers of both programs on arbitrary
// entries and ";"-separated lists. An origin is the trimmed scheme, "://" and
// the trimmed host (no "/" in it), and the rest of the entry after it is empty
// or a path; mediaHub's and extensionBridge's readers give the core's origin.
// A converted entry is the trimmed entry, lower-cased whole or in its origin
// only, and converting it again changes nothing; a list converts as its
// entries one by one, with a drop reported for each entry that has a fault.
#include <stdint.h>
#include <strings.h>

#include <string>
#include <vector>

#include "extensionBridge/setInfoMessage.h"
#include "fuzzCheck.h"
#include "html5mmr/server/urlAllowList.h"
#include "hubBridge/allowListOrigin.h"
#include "object/stringUtils.h"

namespace {

std::string
Lower(std::string text)
{
   for (char &c : text) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return text;
}

/* Whether the text, up to its first NUL as the core reads it, holds "<all_urls>" in any case. */
bool
HoldsAllUrls(const std::string &text)
{
   return Lower(text.substr(0, text.find('\0'))).find("<all_urls>") != std::string::npos;
}

void
CheckOrigin(const std::string &entry)
{
   AllowListOrigin found = AllowList_FindOrigin(entry);
   FuzzCheck(GetWhitelistUrlOrigin(entry) == found.origin);
   FuzzCheck(ExtractOriginFromURL(entry) == found.origin);
   FuzzCheck(found.restOffset <= entry.size());
   if (entry.empty() || HoldsAllUrls(entry)) {
      FuzzCheck(found.origin == entry && found.fault == AllowListFault::NONE);
      return;
   }
   size_t separator = entry.find("://");
   if (separator == std::string::npos) {
      FuzzCheck(found.origin.empty() && found.fault == AllowListFault::NO_PROTOCOL);
      return;
   }
   size_t slash = entry.find('/', separator + 3);
   std::string host = StringUtils::Trim(entry.substr(separator + 3, slash == std::string::npos ? std::string::npos
                                                                                    : slash - separator - 3));
   if (host.empty()) {
      FuzzCheck(found.origin.empty() && found.fault == AllowListFault::NO_HOST);
      return;
   }
   FuzzCheck(found.fault == AllowListFault::NONE);
   FuzzCheck(found.origin == StringUtils::Trim(entry.substr(0, separator)) + "://" + host);
   FuzzCheck(found.restOffset == entry.size() || entry[found.restOffset] == '/');
   FuzzCheck(found.restOffset == (slash == std::string::npos ? entry.size() : slash));
}

void
CheckConvertedEntry(const std::string &entry)
{
   AllowListFault fault = AllowListFault::NO_HOST;
   FuzzCheck(AllowList_ConvertEntry(entry, false, false, &fault) == StringUtils::Trim(entry) &&
             fault == AllowListFault::NONE);
   FuzzCheck(AllowList_ConvertEntry(entry, true, true, &fault) == Lower(StringUtils::Trim(entry)) &&
             fault == AllowListFault::NONE);

   std::string converted = AllowList_ConvertEntry(entry, true, false, &fault);
   AllowListOrigin found = AllowList_FindOrigin(StringUtils::Trim(entry));
   FuzzCheck(fault == found.fault);
   if (found.origin.empty()) {
      FuzzCheck(converted.empty());
      return;
   }
   FuzzCheck(converted == Lower(found.origin) + StringUtils::Trim(entry).substr(found.restOffset));
   // A converted entry is its own conversion, and its scheme and host are folded already.
   FuzzCheck(AllowList_ConvertEntry(converted, true, false, &fault) == converted);
   FuzzCheck(AllowList_FoldOriginCase(converted) == converted);
}

void
CheckList(const std::string &list)
{
   for (bool normalise : {false, true}) {
      for (bool lowerWhole : {false, true}) {
         std::vector<std::string> expected;
         std::vector<std::string> expectedDrops;
         for (size_t start = 0; start < list.size();) {
            size_t end = list.find(';', start);
            end = end == std::string::npos ? list.size() : end;
            std::string piece = list.substr(start, end - start);
            AllowListFault fault;
            std::string converted = AllowList_ConvertEntry(piece, normalise, lowerWhole, &fault);
            if (!converted.empty()) {
               expected.push_back(converted);
            } else if (fault != AllowListFault::NONE) {
               expectedDrops.push_back(StringUtils::Trim(piece));
            }
            start = end + 1;
         }
         std::vector<std::string> drops;
         std::vector<std::string> entries =
            AllowList_ConvertList(list, normalise, lowerWhole, [&](AllowListFault fault, const std::string &entry) {
               FuzzCheck(fault != AllowListFault::NONE);
               drops.push_back(entry);
            });
         FuzzCheck(entries == expected);
         FuzzCheck(drops == expectedDrops);
         for (const std::string &entry : entries) {
            FuzzCheck(!entry.empty() && entry.find(';') == std::string::npos);
         }
      }
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string list(reinterpret_cast<const char *>(data), size);
   for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(';', start);
      std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      CheckOrigin(entry);
      CheckConvertedEntry(entry);
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   CheckList(list);
   return 0;
}
