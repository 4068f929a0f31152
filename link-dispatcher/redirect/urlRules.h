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
 *  - every rule: at most kMaxRuleLength characters, else it is refused as one
 *    that does not compile (its error line, and it is skipped);
 *  - RE2 compiles a rule within kRe2RuleMemoryBytes, which admits programs
 *    of some 2,700 instructions; a rule over it goes to std::wregex, as one
 *    that RE2 cannot take. An RE2 search cannot be cut once started, and
 *    costs at most its program's size times the text's length times
 *    kRe2SecondsPerInstructionByte (the largest program over the longest URL:
 *    some 0.08 s, of which this machine takes 0.05 s at most). These rules
 *    are searched cheapest first; one whose cost is more than what is left
 *    of the bound is cut, with a warning that names it;
 *  - std::wregex compiles only a rule that RE2 does not take, and only once
 *    it measures (ruleMeasure.h) at most kMaxBacktrackingRuleSize states and
 *    class items, groups nested at most kMaxRuleNesting deep: a rule over
 *    either is refused as one that does not compile (the library would copy
 *    a counted repetition's operand, classes included, once per count: a
 *    5 KB rule may take gigabytes). Each rule's compile and search takes at
 *    most its share of what is left of the bound (what is left, divided by
 *    the rules still to search) and at most kMaxSearchStackBytes of the
 *    thread's stack, less what the rule's states may stack between two looks
 *    at the text (the library's executor recurses for every state it
 *    passes); a search that goes past either is cut, with a warning that
 *    names the rule. A rule that holds a number the library would read past
 *    what a long holds (a back-reference "\N" or a count "{N,M}" of 19 digits
 *    or more outside a class; it reads them without a bound) is refused as
 *    one that does not compile before it gets there.
 * A rule that is cut is cut alone: the others are still searched, and one
 * found redirects the URL; when none is, RULE_SEARCH_CUT. What one rule may
 * take of memory: RE2's budget, or std::wregex's states and class items
 * (some 2 MB at most) and the stack above.
 */
constexpr double kRuleSearchCpuSeconds = 0.5;
constexpr size_t kMaxRuleLength = 4096;
constexpr long kRe2RuleMemoryBytes = 32 << 10;
constexpr double kRe2SecondsPerInstructionByte = 15e-9;
constexpr size_t kMaxBacktrackingRuleSize = 10000;
constexpr size_t kMaxRuleNesting = 100;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kMaxSearchStackBytes = 16 << 20;  // a sanitizer's instrumentation makes each frame some 4 times larger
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
 * lookahead, the forms the translation leaves alone, and rules over RE2's memory) is searched after all of those
 * with std::wregex, a leading ".*" stripped where that keeps the meaning. cpuSeconds is the bound above.
 */
int SearchFormalizedUrl(const std::wstring &formalized, const std::vector<std::wstring> &patterns, double cpuSeconds);

/*
 * Whether the search refuses the pattern, as one that does not compile, when it is not one for RE2: too long, too
 * large once its counts are unrolled, or nested too deep (the bound above).
 */
bool RuleOverTheBacktrackingBound(const std::wstring &pattern);

/* Whether one of the patterns is found in the formalized text: SearchFormalizedUrl within kRuleSearchCpuSeconds. */
bool CheckURLMatchFQDNRules(const std::wstring &text, const std::vector<std::wstring> &patterns);

/* RULE_MATCH_NO_RULES for an empty rules text, else whether a rule is found in the text. */
int MatchUrlAgainstRules(const std::wstring &text, const std::wstring &rules);

/* URL_REDIRECT_TO_CLIENT when a rule matches the URL after its first ':'; null gives URL_OPEN_LOCALLY. */
int CheckURLForRedirection(const wchar_t *url, const std::wstring &rules);

/* The part of the URL after its first ':' (all of it when there is none). */
std::wstring TextAfterScheme(const std::wstring &url);

#endif
