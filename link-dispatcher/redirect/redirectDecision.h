/*
 * Mode "redirect": one URL is either sent to the remote client (through the
 * redirection service) or opened on this desktop by the scheme's previous
 * handler. A URL of one of the two custom schemes carries an embedded URL
 * that is always sent; any other URL is sent only when a "clientRules" rule
 * of its scheme matches and it has not come back from the agent ("#rd_").
 * The entry calls HandleRedirectMode through modes.h.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_REDIRECTDECISION_H
#define QV_LINKDISPATCHER_REDIRECT_REDIRECTDECISION_H

#include <stddef.h>

#include <string>

/* The custom schemes, tested at the start of the URL in this order. */
#define CUSTOM_PREFIX_TESSARY "tessary-pane-url-launch://"
#define CUSTOM_PREFIX_MERIDIA "meridia-pane-url-launch://"
/* A URL that holds this has come back from the agent's side. */
#define REDIRECT_MARKER "#rd_"

/*
 * Mode "redirect": sends the URL (trimmed, possibly empty) to the remote
 * client or opens it with the scheme's previous handler. True when it was
 * sent or handed to the local launch; false on an invalid URL or a failed send.
 */
bool HandleRedirectMode(const char *url);

/* Sizes in bytes: a URL matched against rules, and an embedded URL (sent, or decoded). */
constexpr size_t URL_MIN_LENGTH = 7;
constexpr size_t URL_MAX_LENGTH = 2048;
constexpr size_t EMBEDDED_URL_DECODE_MAX = 2083;

/* Results of CheckProtocol. */
enum ProtocolCheck {
   PROTOCOL_NONE = 2,
   PROTOCOL_NOT_CONFIGURED = 3,
   PROTOCOL_CONFIGURED = 5,
};

/*
 * 7 to 2048 bytes, no blank and no control character (below 0x20, or 0x7F),
 * accepted by GLib's strict URI parser, with a scheme. Logs why not.
 */
bool IsValidURL(const char *url);

/* The text with its first "%3A" (else first "%3a") made ':' when it starts at index 9 or lower. */
std::string DecodeEmbeddedUrl(const char *text);

/* True when the URL is to be sent to the client; when false the local launch has been started. */
bool IsAppFlowURLRequiresRedirection(const char *url);

/* URL_REDIRECT_TO_CLIENT or URL_OPEN_LOCALLY; fills the previous handler's command line first, for every URL. */
int CheckUrlRedirectionState(const char *url, std::string &brokerHostname, std::string &remoteItem,
                             std::string &previousHandler);

/* Whether the text holds REDIRECT_MARKER (case-sensitive, anywhere). */
bool ContainsRedirectMarker(const std::string &text);

/* The scheme's rules from the configuration: a ProtocolCheck value. */
int CheckProtocol(const char *url, std::string &clientRules, std::string &agentRules, std::string &brokerHostname,
                  std::string &remoteItem);

/*
 * The longest run of ASCII letters, digits and '-' that ends right before the
 * first ':' ("svn+ssh://x" gives "ssh"); empty when there is none. Case kept.
 */
std::string GetUrlProtocol(const std::string &text);

#endif
