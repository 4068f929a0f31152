/*
 * The set-info message, the only message the host sends the extension: the
 * port of mediaHub's secure WebSocket and, for browser content redirection,
 * the policy settings. Its kind follows currentFeature; the configuration is
 * read afresh for every message.
 *
 * Both messages keep their fixed layouts; every text value in them (port,
 * interface approach, allow-list entries) is quoted as JSON, so no value can
 * break the message or add members. A message is built whole and never cut.
 */
#ifndef QV_EXTENSIONBRIDGE_SETINFOMESSAGE_H
#define QV_EXTENSIONBRIDGE_SETINFOMESSAGE_H

#include <string>

/* Sends the message of currentFeature: 1 and 5 have one, 2 is refused (ERROR), others send nothing. */
bool SendSetInfoMessage();
bool SendHtml5MMRSetInfoMessage();
bool SendBrowserRedirSetInfoMessage();
/* GPS redirection is not supported: ERROR line, false. */
bool SendGeoRdirSetInfoMessage();

/* The message texts, as sent (no terminating NUL). */
std::string BuildHtml5MMRSetInfoMessage(int enableDebugLog, const std::string &port);
std::string BuildBrowserRedirSetInfoMessage(bool enableDebugLog, bool autoFallbackOnWhitelistError,
                                            bool autoFallbackOnRedirError, bool showErrorPage,
                                            const std::string &port, const std::string &uiApproach,
                                            const std::string &whitelist);

/*
 * The allow list of a configuration key as a JSON array text ("[]" when the
 * key is missing or empty), each entry converted by the allow-list core.
 */
std::string RetrieveWhitelist(const char *key, bool normalise, bool lowerWholeEntry);

/* Scheme, "://" and host of one allow-list entry, the entry itself for "<all_urls>", or empty (DEBUG line). */
std::string ExtractOriginFromURL(const std::string &url);

#endif
