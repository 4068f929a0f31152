#include "link-dispatcher/urlRules.h"

#include <stdint.h>
#include <wchar.h>

#include <exception>
#include <regex>

#include "link-dispatcher/unitLog.h"
#include "unicode/utfConvert.h"

static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide text holds UTF-32");

std::wstring
ToWideString(const std::string &text)
{
   std::wstring wide(text.size(), L'\0');
   const uint8_t *source = (const uint8_t *)text.data();
   uint32_t *target = (uint32_t *)&wide[0];
   uint32_t *targetStart = target;
   if (UtfConvert_8To32(&source, source + text.size(), &target, target + text.size(), UTFCONVERT_STRICT) !=
       UTFCONVERT_OK) {
      return std::wstring();
   }
   wide.resize((size_t)(target - targetStart));
   return wide;
}

std::wstring
FormalizeUrlHostname(const std::wstring &text)
{
   size_t start = text.find_first_not_of(L'/');
   if (start == std::wstring::npos) {
      return std::wstring();
   }
   std::wstring result = text.substr(start);
   for (size_t i = 0; i < result.size() && result[i] != L'/'; i++) {
      // ASCII only: the locale never widens what counts as a capital.
      if (result[i] >= L'A' && result[i] <= L'Z') {
         result[i] = result[i] - L'A' + L'a';
      }
   }
   return result;
}

/*
 * The part of a compiled pattern that is searched in its place. A leading
 * ".*" (greedy or lazy) may match the empty text, so the whole pattern is
 * found somewhere in the text exactly when the rest of it is, whatever '.'
 * matches; the executor, though, would try that ".*" from every position,
 * each try running to the next line terminator and back: the square of the
 * text's length. The rest stands in for the whole only where it is
 * certainly the same expression on its own:
 *  - it starts with no quantifier, which would quantify the ".*" instead;
 *  - there is no '|' anywhere, so the ".*" is not one branch's alone;
 *  - there is no "(?" anywhere: the executor runs a lookahead as a search of
 *    its own from where it stands, so a '^' or "\b" in it would tell "after
 *    a .*" from "at a start position of the search".
 * The rest's groups keep their numbers, as a ".*" captures nothing.
 */
static std::wstring
SearchedPart(const std::wstring &pattern)
{
   if (pattern.find(L'|') != std::wstring::npos || pattern.find(L"(?") != std::wstring::npos) {
      return pattern;
   }
   static const wchar_t kQuantifierStarts[] = L"*+?{";
   size_t start = 0;
   while (pattern.compare(start, 2, L".*") == 0) {
      size_t rest = start + 2;
      if (rest < pattern.size() && pattern[rest] == L'?') {
         rest++;
      }
      // A rest that is empty keeps its ".*", whose own search ends at the first position.
      if (rest == pattern.size() || wcschr(kQuantifierStarts, pattern[rest]) != nullptr) {
         break;
      }
      start = rest;
   }
   return pattern.substr(start);
}

/*
 * Whether the compiled pattern is found in the text, as std::regex_search of
 * the whole pattern answers. The whole has compiled: a pattern that does not
 * (one over the library's size limit, whose rest may be under it) stays
 * skipped.
 */
static bool
PatternFound(const std::wstring &text, const std::wstring &pattern, const std::wregex &expression)
{
   std::wstring rest = SearchedPart(pattern);
   if (rest.size() != pattern.size()) {
      try {
         return std::regex_search(text, std::wregex(rest, std::regex_constants::ECMAScript));
      } catch (const std::exception &) {
         // Not expected of a rest that passed (short of memory, say): the whole pattern still answers.
      }
   }
   return std::regex_search(text, expression);
}

bool
CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns)
{
   static const char kName[] = "CheckURLMatchFQDNRules";
   std::wstring formalized = FormalizeUrlHostname(text);
   UnitLog_Info("%s: The url with formalized hostname is %ls", kName, formalized.c_str());
   for (const std::wstring &pattern : patterns) {
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         if (PatternFound(formalized, pattern, expression)) {
            return true;
         }
      } catch (const std::regex_error &error) {
         UnitLog_Error("%s: Failed to parse url %ls and Regex error for rule '%ls': %s", kName, formalized.c_str(),
                       pattern.c_str(), error.what());
      }
   }
   return false;
}

int
MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules)
{
   if (rules.empty()) {
      return RULE_MATCH_NO_RULES;
   }
   std::vector<std::wstring> patterns;
   size_t start = 0;
   while (start <= rules.size()) {
      size_t end = rules.find(L';', start);
      if (end == std::wstring::npos) {
         end = rules.size();
      }
      std::wstring piece = rules.substr(start, end - start);
      if (!piece.empty()) {
         patterns.push_back(piece[0] == L'*' ? L"." + piece : piece);
      }
      start = end + 1;
   }
   return CheckURLMatchFQDNRules(text, patterns) ? RULE_MATCH_FOUND : RULE_MATCH_NONE;
}

std::wstring
TextAfterScheme(const std::wstring &url)
{
   size_t colon = url.find(L':');
   return colon == std::wstring::npos ? url : url.substr(colon + 1);
}

int
CheckURLForRedirection(const wchar_t *url, const std::wstring &rules)
{
   if (url == nullptr) {
      UnitLog_Error("%s: The url is NULL.", "CheckURLForRedirection");
      return URL_OPEN_LOCALLY;
   }
   return MatchUrlAgainstRules(TextAfterScheme(url), rules) == RULE_MATCH_FOUND ? URL_REDIRECT_TO_CLIENT
                                                                                  : URL_OPEN_LOCALLY;
}
