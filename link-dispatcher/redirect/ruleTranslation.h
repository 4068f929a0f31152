/*
 * A rule's ECMAScript pattern rewritten for RE2, whose search never
 * backtracks. The rewrite has the meaning that std::wregex gives the pattern
 * in the classic locale: '.' is anything but "\n", "\r", U+2028 and U+2029;
 * \w, \d and \s (and their complements, and \b) are the ASCII sets
 * [0-9A-Za-z_], [0-9] and tab, LF, VT, FF, CR and blank; '^' and '$' are the
 * text's start and end. Only whether the pattern is found anywhere is kept:
 * groups do not capture, and lazy repetition finds what greedy finds.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_RULETRANSLATION_H
#define QV_LINKDISPATCHER_REDIRECT_RULETRANSLATION_H

#include <string>

/*
 * The RE2 pattern (over UTF-8 text) of a pattern that std::wregex compiles;
 * false for what RE2 cannot take with the same meaning, or where this reading
 * is not sure of the standard library's: back-references, lookahead, "\B"
 * (which RE2 finds between the bytes of one UTF-8 character), POSIX bracket
 * classes, a class that starts with ']', "a-z-" in a class, a quantifier on a
 * quantifier or an assertion, counts over 1000, groups nested over 100 deep,
 * characters that are not Unicode scalar values, and every escape but \d \D
 * \w \W \s \S \b, \f \n \r \t \v \0, \xHH, \uHHHH and escaped ASCII
 * punctuation.
 */
bool TranslateRuleForRe2(const std::wstring &pattern, std::string &re2Pattern);

#endif
