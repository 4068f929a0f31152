/*
 * Reduces allow-list entries to origins by plain text search, without parsing them as URLs.
 * AllowList_ConvertList cuts the list at each ";" and hands the pieces to AllowList_ConvertEntry,
 * which trims them and, when only normalising, asks AllowList_FindOrigin for the origin and joins
 * the untouched rest to it in lower case. The restOffset that links the two counts in the very
 * string AllowList_FindOrigin was given, so it must not be applied to an untrimmed copy.
 */
#include "hubBridge/allowListOrigin.h"

#include "object/stringUtils.h"

namespace {

const char kAllUrls[] = "<all_urls>";
const char kSchemeSeparator[] = "://";

std::string
LowerAscii(const std::string &text)
{
   std::string lower = text;
   for (char &c : lower) {
      // An explicit range keeps the result independent of the locale and leaves the bytes of
      // multi-byte UTF-8 characters alone.
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return lower;
}

}  // namespace

AllowListOrigin
AllowList_FindOrigin(const std::string &entry)
{
   AllowListOrigin result;
   result.restOffset = entry.size();
   if (entry.empty()) {
      return result;
   }
   // Tested before the "://" search, since a bare "<all_urls>" would otherwise end as NO_PROTOCOL.
   if (StringUtils::FindNoCase(entry.c_str(), kAllUrls) != nullptr) {
      result.origin = entry;
      return result;
   }
   size_t separator = entry.find(kSchemeSeparator);
   if (separator == std::string::npos) {
      result.fault = AllowListFault::NO_PROTOCOL;
      return result;
   }
   size_t restStart = separator + sizeof kSchemeSeparator - 1;
   size_t slash = entry.find('/', restStart);
   std::string host = StringUtils::Trim(entry.substr(restStart, slash == std::string::npos ? std::string::npos
                                                                                           : slash - restStart));
   if (host.empty()) {
      result.fault = AllowListFault::NO_HOST;
      return result;
   }
   result.origin = StringUtils::Trim(entry.substr(0, separator)) + kSchemeSeparator + host;
   // The rest is cut where the host ends in the entry as written, so white
   // space around "://" cannot make the path vanish or repeat.
   result.restOffset = slash == std::string::npos ? entry.size() : slash;
   return result;
}

std::string
AllowList_FoldOriginCase(const std::string &url)
{
   size_t separator = url.find(kSchemeSeparator);
   if (separator == std::string::npos) {
      return url;
   }
   size_t slash = url.find('/', separator + sizeof kSchemeSeparator - 1);
   size_t end = slash == std::string::npos ? url.size() : slash;
   return LowerAscii(url.substr(0, end)) + url.substr(end);
}

std::string
AllowList_ConvertEntry(const std::string &entry, bool normalise, bool lowerWholeEntry, AllowListFault *fault)
{
   *fault = AllowListFault::NONE;
   std::string trimmed = StringUtils::Trim(entry);
   if (!normalise) {
      return trimmed;
   }
   if (lowerWholeEntry) {
      return LowerAscii(trimmed);
   }
   AllowListOrigin found = AllowList_FindOrigin(trimmed);
   *fault = found.fault;
   if (found.origin.empty()) {
      return std::string();
   }
   return LowerAscii(found.origin) + trimmed.substr(found.restOffset);
}

std::vector<std::string>
AllowList_ConvertList(const std::string &list, bool normalise, bool lowerWholeEntry,
                      const AllowListDropSink &onDropped)
{
   std::vector<std::string> entries;
   size_t start = 0;
   while (start < list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) {
         end = list.size();
      }
      AllowListFault fault;
      std::string converted = AllowList_ConvertEntry(list.substr(start, end - start), normalise, lowerWholeEntry,
                                                     &fault);
      if (!converted.empty()) {
         entries.push_back(converted);
      } else if (fault != AllowListFault::NONE && onDropped) {
         onDropped(fault, StringUtils::Trim(list.substr(start, end - start)));
      }
      // Steps over the ";", or past the end after the last piece, which stops the loop. "a;;b"
      // yields an empty middle piece, skipped without a call to onDropped because its fault is
      // NONE.
      start = end + 1;
   }
   return entries;
}
