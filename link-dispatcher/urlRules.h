/*
 * Matching a URL against the "clientRules" of its scheme: the rules text is
 * split at ';', each piece is an ECMAScript regular expression (a piece that
 * starts with '*' gets a '.' in front) searched anywhere in the URL after its
 * scheme, whose host part is lower-cased first. Matching works on wide text
 * decoded from UTF-8, whatever the process's locale.
 */
#ifndef QV_LINKDISPATCHER_URLRULES_H
#define QV_LINKDISPATCHER_URLRULES_H

#include <string>
#include <vector>

/* Results of MatchUrlAgainstRules. */
enum RuleMatch {
   RULE_MATCH_NONE = 0,
   RULE_MATCH_FOUND = 1,
   RULE_MATCH_NO_RULES = 2,
};

/* Results of the redirection decision: open locally, or send to the client. */
constexpr int URL_OPEN_LOCALLY = 6;
constexpr int URL_REDIRECT_TO_CLIENT = 7;

/* The UTF-8 text as wide characters; empty for text that is not valid UTF-8 (overlong forms included). */
std::wstring ToWideString(const std::string &text);

/* Leading '/' removed, ASCII letters lower-cased up to the next '/'; the rest unchanged. */
std::wstring FormalizeUrlHostname(const std::wstring &text);

/*
 * Whether one of the patterns is found in the formalized text, as std::regex_search answers; patterns that do not
 * compile are logged and skipped. A leading ".*" is not tried from every position, so a wildcard rule's search
 * costs time linear in the text's length.
 */
bool CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns);

/* RULE_MATCH_NO_RULES for an empty rules text, else whether a rule is found in the text. */
int MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules);

/* URL_REDIRECT_TO_CLIENT when a rule matches the URL after its first ':'; null gives URL_OPEN_LOCALLY. */
int CheckURLForRedirection(const wchar_t *url, const std::wstring &rules);

/* The part of the URL after its first ':' (all of it when there is none). */
std::wstring TextAfterScheme(const std::wstring &url);

#endif
