/*
 * URL allow lists: the pattern sets of the web front (allowed origins, URL
 * allow and block lists) and how a URL is tested against them.
 *
 * A key of a list is one pattern: an empty key and a key longer than
 * URL_PATTERN_MAX_LENGTH bytes are ignored, a key equal to "<all_urls>" in any
 * case matches every URL, any other key is a wildcard pattern matched against
 * the whole URL: "*" matches any run of bytes (the empty run and "*" itself
 * included), every other byte matches itself exactly (case counts). There is
 * no single-byte wildcard and no escape. So a star before the host (as in
 * "http://" then "*ok.test") also matches
 * "http://evilok.test": a loose pattern is the configuration's choice.
 *
 * Stateless; any thread may call these.
 */
#ifndef QV_HTML5MMR_SERVER_URLALLOWLIST_H
#define QV_HTML5MMR_SERVER_URLALLOWLIST_H

#include <stddef.h>

#include <map>
#include <string>

/* Pattern to value (never read here), visited in byte-wise key order. */
typedef std::map<std::string, std::string> UrlInfos;

const size_t URL_PATTERN_MAX_LENGTH = 2083;

/*
 * The origin part of one allow-list entry (scheme, "://" and host up to the
 * first "/", as written), the entry itself when it holds "<all_urls>" in any
 * case, or empty when it has none; an entry without "://" or host is logged.
 */
std::string GetWhitelistUrlOrigin(const std::string &entry);

/*
 * Whether the wildcard pattern matches the whole URL. Memory grows with the
 * pattern only (two rows of the match table), time with both lengths.
 */
bool MatchUrlPattern(const std::string &url, const std::string &pattern);

/* True when some key of the list matches the URL; the first match in key order is logged. */
bool IsURLAllowed(const std::string &url, const UrlInfos *list);

#endif
