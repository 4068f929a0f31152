/*
 * Readers of the URL redirection configuration, the JSON file that the agent
 * writes (this program never does). Every call opens and parses the file
 * anew; nothing is cached. Every reader logs its own failures and answers
 * false: a missing file, invalid JSON, a value of the wrong JSON type or a
 * nesting too deep for the parser never escapes as an exception.
 *
 * Members are read as text the way jsoncpp's asString does: a string as it
 * is, an integer as its digits, true/false as words, null or missing as "".
 * So "enabled" is on for the string "1" and for the integer 1 only.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_URLCONFIG_H
#define QV_LINKDISPATCHER_REDIRECT_URLCONFIG_H

#include <stddef.h>

#include <string>

/* The configuration's fixed place. */
#define URL_CONFIG_PATH "/etc/quorvane/url-config.json"

/* What turns a scheme into the MIME type of its handler ("x-scheme-handler/mailto"). */
constexpr char SCHEME_HANDLER_PREFIX[] = "x-scheme-handler/";

/* Longest scheme name accepted from the configuration, in bytes. */
constexpr size_t SCHEME_NAME_MAX_LENGTH = 64;

/*
 * Whether the text is a URI scheme name (RFC 3986: a letter, then letters,
 * digits, "+", "-" or "."; ASCII only) of at most SCHEME_NAME_MAX_LENGTH
 * bytes. Every scheme that reaches a desktop entry or a command passes here.
 */
bool IsValidSchemeName(const std::string &scheme);

/*
 * The gate of the install and setup modes: "data"."enabled" reads "1".
 * "host" and "origin" are not looked at. A missing file answers false silently.
 */
bool IsURLRedirectionEnabled();

/*
 * Appends "x-scheme-handler/<protocol>;" to out for every protocol record,
 * in order, that has a valid scheme name and non-empty "clientRules" (others
 * are logged as skipped), when the configuration is enabled, from "Agent" and
 * for "Linux". Duplicates stay. True when out is non-empty at the end; out
 * gains nothing when the reading fails.
 */
bool GetAllConfiguredProtocolsForDesktopFile(std::string &out);

/*
 * The rules of the first protocol record whose "protocol" is the string
 * scheme (exact bytes), when the configuration is enabled, from "Agent" and
 * for "Linux". The four outputs change only when it answers true.
 */
bool GetProtocolConfig(const std::string &scheme, std::string &clientRules, std::string &agentRules,
                       std::string &brokerHostname, std::string &remoteItem);

/*
 * The reading behind GetProtocolConfig, on the file at path. It lets the
 * JSON library's exceptions out (GetProtocolConfig catches them); the
 * outputs change only when it answers true.
 */
bool GetJSONRulesForProtocol(const std::string &scheme, const std::string &path, std::string &clientRules,
                             std::string &agentRules, std::string &brokerHostname, std::string &remoteItem);

/*
 * The same three readers on a file at another path (the public forms above
 * pass URL_CONFIG_PATH), for callers that hold a configuration elsewhere.
 */
bool IsURLRedirectionEnabledIn(const char *path);
bool GetAllConfiguredProtocolsIn(const char *path, std::string &out);
bool GetProtocolConfigIn(const char *path, const std::string &scheme, std::string &clientRules,
                         std::string &agentRules, std::string &brokerHostname, std::string &remoteItem);

#endif
