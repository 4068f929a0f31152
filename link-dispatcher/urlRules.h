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

/* Results of SearchFormalizedUrl. */
enum RuleSearch {
   RULE_SEARCH_NOT_FOUND = 0,
   RULE_SEARCH_FOUND = 1,
   RULE_SEARCH_OUT_OF_TIME = 2,  // the deadline cut a search that backtracks: taken as no rule found
};

/*
 * CPU time of the calling thread that the search of one URL's rules may take, so that a dispatch (some 0.07 s
 * besides) stays within a second whatever the rules and the URL.
 */
constexpr double kRuleSearchCpuSeconds = 0.5;

/*
 * Whether one of the patterns is found in the already formalized text, with the answer of std::regex_search;
 * patterns that do not compile are logged and skipped.
 *
 * Every pattern that RE2 can take with the same meaning (ruleTranslation.h) is searched with RE2, in time linear in
 * the text's length. RE2 rather than PCRE2's matching without backtracking: RE2's bound holds by construction
 * (automata only, their memory under a set limit), where PCRE2's holds through its match and depth limits; neither
 * takes back-references, and the lookahead that PCRE2 would add is rare in host rules. The rest (back-references,
 * lookahead and the forms the translation leaves alone) is searched after all of those with std::wregex, a leading
 * ".*" stripped where that keeps the meaning, under a deadline of cpuSeconds of the thread's CPU time for the whole
 * call: past it the rule is named in a warning and RULE_SEARCH_OUT_OF_TIME returned.
 */
int SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds);

/*
 * Whether the pattern holds a number that std::regex would read past what a
 * long holds (a back-reference "\N" or a count "{N,M}" of 19 digits or more
 * outside a class): the library reads such numbers without a bound, so the
 * pattern is refused as one that does not compile before it gets there.
 */
bool RuleNumberOverflowsTheLibrary(const std::wstring &pattern);

/* Whether one of the patterns is found in the formalized text: SearchFormalizedUrl within kRuleSearchCpuSeconds. */
bool CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns);

/* RULE_MATCH_NO_RULES for an empty rules text, else whether a rule is found in the text. */
int MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules);

/* URL_REDIRECT_TO_CLIENT when a rule matches the URL after its first ':'; null gives URL_OPEN_LOCALLY. */
int CheckURLForRedirection(const wchar_t *url, const std::wstring &rules);

/* The part of the URL after its first ':' (all of it when there is none). */
std::wstring TextAfterScheme(const std::wstring &url);

#endif
