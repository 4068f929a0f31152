/*
 * Matching a URL against the "clientRules" of its scheme: the rules text is
 * split at ';', each piece is an ECMAScript regular expression (a piece that
 * starts with '*' gets a '.' in front) searched anywhere in the URL after its
 * scheme, whose host part is lower-cased first. Matching works on wide text
 * decoded from UTF-8, whatever the process's locale.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_URLRULES_H
#define QV_LINKDISPATCHER_REDIRECT_URLRULES_H

#include <string>
#include <vector>

#include "public/sanitizerBuild.h"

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
   RULE_SEARCH_CUT = 2,  // a rule's search was cut (below) and no other rule was found: taken as no rule found
};

/*
 * The bound of one URL's rule search: kRuleSearchCpuSeconds of the calling
 * thread's CPU time for every rule's compile and search in both libraries, so
 * that a dispatch (some 0.07 s besides) stays within a second whatever the
 * rules and the URL. A rule that is cut is cut alone: another one found still
 * redirects; where none is, RULE_SEARCH_CUT.
 *
 * | step                | what keeps it within the bound                     | past it                            |
 * |---------------------|----------------------------------------------------|------------------------------------|
 * | the rules as read   | kMaxRules rules, kMaxRulesCharacters in all        | the scheme's rules refused, a line |
 * | one rule            | kMaxRuleLength characters; no number past a long   | cut; refused as not compiling      |
 * |                     | ("\N", "{N,M}": the library reads them unbounded)  |                                    |
 * | its turn, in order  | searched at once where quick (kQuickSearchSeconds) | searched after every rule's turn   |
 * |                     | so a rule found at once is found whatever follows  |                                    |
 * | RE2 compile         | kMaxRe2RuleStates states, counts unrolled (RE2's   | to std::wregex                     |
 * |                     | parse: some 300 KB), then kRe2RuleMemoryBytes      |                                    |
 * | RE2 search          | program size x URL length x                        | after every turn, cheapest first;  |
 * |                     | kRe2SecondsPerInstructionByte; cannot be cut       | cut once over what is left         |
 * | std::wregex compile | ruleMeasure.h: at most kMaxBacktrackingRuleBytes,  | cut before its compile             |
 * |                     | its recursion and the search's within the stack    |                                    |
 * | std::wregex search  | quick at its turn, then a share of what is left    | cut, a warning naming it           |
 * |                     | among the rules that waited; kMaxSearchStackBytes  |                                    |
 * | the bound spent     | nothing more is compiled                           | one line: the first cut and how    |
 * |                     |                                                    | many left; kMaxNamedCuts named     |
 *
 * One rule takes at most RE2's parse and kRe2RuleMemoryBytes, or
 * kMaxBacktrackingRuleBytes and the stack above, of memory.
 */
constexpr double kRuleSearchCpuSeconds = 0.5;
constexpr size_t kMaxRules = 1000;
constexpr size_t kMaxRulesCharacters = 256 << 10;
constexpr size_t kMaxRuleLength = 4096;
constexpr double kQuickSearchSeconds = 0.01;
constexpr size_t kMaxRe2RuleStates = 10000;
constexpr long kRe2RuleMemoryBytes = 32 << 10;
constexpr double kRe2SecondsPerInstructionByte = 15e-9;
constexpr size_t kMaxBacktrackingRuleBytes = 64 << 20;
constexpr size_t kMaxNamedCuts = 10;
#if QV_SANITIZER_BUILD
constexpr size_t kMaxSearchStackBytes = 16 << 20;  // a sanitizer's instrumentation makes each frame some 5 times larger
#else
constexpr size_t kMaxSearchStackBytes = 4 << 20;
#endif

/*
 * Whether one of the patterns is found in the already formalized text, with the answer of std::regex_search;
 * patterns that do not compile are logged and skipped.
 *
 * Every pattern that RE2 can take with the same meaning (ruleTranslation.h) is searched with RE2, in time linear in
 * the text's length. RE2 rather than PCRE2's matching without backtracking: RE2's bound holds by construction
 * (automata only, their memory under a set limit), where PCRE2's holds through its match and depth limits; neither
 * takes back-references, and the lookahead that PCRE2 would add is rare in host rules. The rest (back-references,
 * lookahead, the forms the translation leaves alone, and rules over RE2's bounds) is searched with std::wregex, a
 * leading ".*" stripped where that keeps the meaning. cpuSeconds is the bound above. RULE_SEARCH_NOT_FOUND only
 * where every rule was searched to its end or does not compile.
 */
int SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds);

/* Whether one of the patterns is found in the formalized text: SearchFormalizedUrl within kRuleSearchCpuSeconds. */
bool CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns);

/* RULE_MATCH_NO_RULES for an empty rules text, else whether a rule is found in the text. */
int MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules);

/* URL_REDIRECT_TO_CLIENT when a rule matches the URL after its first ':'; null gives URL_OPEN_LOCALLY. */
int CheckURLForRedirection(const wchar_t *url, const std::wstring &rules);

/* The part of the URL after its first ':' (all of it when there is none). */
std::wstring TextAfterScheme(const std::wstring &url);

#endif
