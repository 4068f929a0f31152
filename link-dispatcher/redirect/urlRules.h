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
 * The bound of one URL's rule search: CPU time of the calling thread for all
 * of it, every rule's compile and search in both libraries, so that a
 * dispatch (some 0.07 s besides) stays within a second whatever the rules and
 * the URL. What keeps each part within it, and what happens past it:
 *  - the rules as read: at most kMaxRules rules of kMaxRulesCharacters
 *    characters in all, else the scheme's rules are refused with a line and
 *    none is taken to match; each rule at most kMaxRuleLength characters,
 *    else it is cut before its compile;
 *  - each rule is taken in its order: compiled, and searched at once where
 *    its search is quick (at most kQuickSearchSeconds), so that a rule found
 *    at once is found whatever follows it;
 *  - RE2 is handed a rule that it takes with the same meaning (ruleTranslation.h)
 *    once it measures (ruleMeasure.h) at most kMaxRe2RuleStates states with
 *    its counts unrolled, as RE2's parse unrolls them before its compile's
 *    budget is met (which parse then takes some 300 KB and half a
 *    millisecond at most); RE2 compiles it within kRe2RuleMemoryBytes, some
 *    2,700 instructions, and a rule over either goes to std::wregex. An RE2
 *    search cannot be cut once started, and costs at most its program's size
 *    times the text's length times kRe2SecondsPerInstructionByte (the largest
 *    program over the longest URL: some 0.08 s); those whose cost is more than
 *    quick are searched after every rule's turn, cheapest first, and once one
 *    costs more than what is left of the bound it and the costlier ones are
 *    cut;
 *  - std::wregex compiles the others: a compile cannot be cut, and the
 *    library builds at most its own limit of states before it refuses a
 *    rule. A rule is cut before its compile where its measure shows that it
 *    would take more than kMaxBacktrackingRuleBytes of memory (its states, a
 *    class copied once per count), or that the compile's recursion, or the
 *    search's between two looks at the URL, would not fit the thread's
 *    stack. Its search is cut past its time (quick at its turn; then, for
 *    the rules cut there, a share of what is left among them, all of which
 *    compiled) or past kMaxSearchStackBytes of the stack, with a warning
 *    that names it. A rule that holds a number the library would read past
 *    what a long holds (a back-reference "\N" or a count "{N,M}" of 19
 *    digits or more outside a class; it reads them without a bound) is
 *    refused as one that does not compile before it gets there;
 *  - once the bound is spent no rule is compiled any more: one line names the
 *    first rule cut and counts those left unsearched. The first
 *    kMaxNamedCuts rules cut get a warning each.
 * A rule that is cut is cut alone: the others are still searched, and one
 * found redirects the URL; when none is, RULE_SEARCH_CUT. What one rule may
 * take of memory: RE2's parse and kRe2RuleMemoryBytes, or
 * kMaxBacktrackingRuleBytes and the stack above.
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
