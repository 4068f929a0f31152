#include "link-dispatcher/urlRules.h"

#include <stdint.h>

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

bool
CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns)
{
   static const char kName[] = "CheckURLMatchFQDNRules";
   std::wstring formalized = FormalizeUrlHostname(text);
   UnitLog_Info("%s: The url with formalized hostname is %ls", kName, formalized.c_str());
   for (const std::wstring &pattern : patterns) {
      try {
         std::wregex expression(pattern, std::regex_constants::ECMAScript);
         if (std::regex_search(formalized, expression)) {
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
