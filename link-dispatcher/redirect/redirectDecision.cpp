/*
 * Decides for one URL whether it goes to the remote client or opens on this desktop.
 * HandleRedirectMode strips a custom prefix and sends what follows, or validates an ordinary URL
 * and passes it to IsAppFlowURLRequiresRedirection. That function asks CheckUrlRedirectionState,
 * which combines the previous handler, the return marker and the configured rules, and starts the
 * local launch itself when the answer is not to redirect. The sending is left to
 * SendUrlRedirectionRequest.
 */
#include "link-dispatcher/redirect/redirectDecision.h"

#include <glib.h>
#include <string.h>

#include "link-dispatcher/redirect/localLaunch.h"
#include "link-dispatcher/redirect/previousHandler.h"
#include "link-dispatcher/redirect/redirectionClient.h"
#include "link-dispatcher/redirect/urlConfig.h"
#include "link-dispatcher/redirect/urlRules.h"
#include "log/unitLog.h"

static bool
HasControlCharacter(const std::string &text)
{
   // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
   // as below 0x20, refusing all non-ASCII text.
   for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) {
         return true;
      }
   }
   return false;
}

static bool
IsUtf8(const std::string &text)
{
   // An empty conversion of non-empty text is taken as the sign that the bytes were not valid;
   // empty text itself passes.
   return !ToWideString(text).empty() || text.empty();
}

/*
 * What a custom-scheme URL may hand to the service: something the service
 * can take as one URL, not a megabyte of arbitrary bytes. An empty target is
 * left to the service client, which refuses it.
 */
static bool
IsSendableTarget(const std::string &target)
{
   if (target.empty()) {
      return true;
   }
   return target.size() <= URL_MAX_LENGTH && IsUtf8(target) && !HasControlCharacter(target);
}

/* The custom-scheme branch: the embedded URL, decoded, goes to the client unchecked against rules. */
static bool
SendEmbeddedUrl(const char *embedded)
{
   static const char kName[] = "DecodeAndProcessUrl";
   UnitLog_Info("%s: Received Input URL : %s \n", kName, embedded);
   std::string decoded = DecodeEmbeddedUrl(embedded);
   // DecodeEmbeddedUrl hands back its input when there is nothing to decode, so decoded is empty
   // only if embedded is. Then target is empty too and SendUrlRedirectionRequest turns it down.
   std::string target = decoded.empty() ? std::string(embedded) : decoded;
   // The limit applies after decoding: 2050 bytes with one decoded "%3A" shrink to 2048 and pass.
   if (!IsSendableTarget(target)) {
      UnitLog_Error("%s: ERROR - Embedded URL refused (%zu bytes; at most %zu of UTF-8 without control "
                    "characters)\n",
                    kName, target.size(), URL_MAX_LENGTH);
      return false;
   }
   UnitLog_Info("%s: Processing URL: %s (protocol: %s)\n", kName, target.c_str(), "true");
   return SendUrlRedirectionRequest(target.c_str());
}

bool
HandleRedirectMode(const char *url)
{
   static const char kName[] = "HandleRedirectMode";
   if (url == nullptr || url[0] == '\0') {
      UnitLog_Error("%s: ERROR - Empty URL argument provided\n", kName);
      return false;
   }
   UnitLog_Info("%s: Received URL = %s\n", kName, url);
   // Only at the start: a custom prefix inside a query must not bypass the rules.
   for (const char *prefix : {CUSTOM_PREFIX_TESSARY, CUSTOM_PREFIX_MERIDIA}) {
      if (strncmp(url, prefix, strlen(prefix)) == 0) {
         UnitLog_Info("%s: Custom protocol URL detected, extracting embedded URL for redirection\n", kName);
         return SendEmbeddedUrl(url + strlen(prefix));
      }
   }
   if (!IsValidURL(url)) {
      UnitLog_Error("%s: ERROR - Invalid URL format for redirection: %s\n", kName, url);
      return false;
   }
   // A false answer means LaunchUrlLocally has already been called, so nothing remains to be done
   // here. The true returned below does not tell whether a handler started.
   if (IsAppFlowURLRequiresRedirection(url)) {
      UnitLog_Info("%s: URL matched hence Redirecting to client : %s\n", kName, url);
      return SendUrlRedirectionRequest(url);
   }
   UnitLog_Info("%s: URL does not match redirection rules hence tried to open it locally : %s\n", kName, url);
   return true;
}

bool
IsValidURL(const char *url)
{
   static const char kName[] = "IsValidURL";
   if (url == nullptr || url[0] == '\0') {
      UnitLog_Error("%s: NULL or empty URL\n", kName);
      return false;
   }
   size_t length = strlen(url);
   if (length < URL_MIN_LENGTH || length > URL_MAX_LENGTH) {
      UnitLog_Error("%s: URL length invalid (%zu bytes)\n", kName, length);
      return false;
   }
   if (strchr(url, ' ') != nullptr) {
      UnitLog_Error("%s: URL contains spaces (malformed)\n", kName);
      return false;
   }
   if (HasControlCharacter(url)) {
      UnitLog_Error("%s: URL contains control characters (malformed)\n", kName);
      return false;
   }
   GError *error = nullptr;
   GUri *uri = g_uri_parse(url, G_URI_FLAGS_NONE, &error);
   if (uri == nullptr) {
      UnitLog_Error("%s: Invalid URL format: %s\n", kName, error != nullptr ? error->message : "parse failed");
      g_clear_error(&error);
      return false;
   }
   const char *scheme = g_uri_get_scheme(uri);
   // The scheme text belongs to uri, so it is examined before the unref.
   bool valid = scheme != nullptr && scheme[0] != '\0';
   g_uri_unref(uri);
   return valid;
}

std::string
DecodeEmbeddedUrl(const char *text)
{
   static const size_t kLastDecodedIndex = 9;
   std::string result = text != nullptr ? text : "";
   // Fewer than 3 bytes cannot hold an escape, and text over the limit is returned as it came.
   if (result.size() < 3 || result.size() > EMBEDDED_URL_DECODE_MAX) {
      return result;
   }
   size_t at = result.find("%3A");
   if (at == std::string::npos) {
      at = result.find("%3a");
   }
   if (at != std::string::npos && at <= kLastDecodedIndex) {
      result.replace(at, 3, ":");
   }
   return result;
}

bool
IsAppFlowURLRequiresRedirection(const char *url)
{
   if (url == nullptr || url[0] == '\0') {
      UnitLog_Error("%s: The input url is NULL or empty.", "IsAppFlowURLRequiresRedirection");
      return false;
   }
   std::string brokerHostname;
   std::string remoteItem;
   std::string previousHandler;
   if (CheckUrlRedirectionState(url, brokerHostname, remoteItem, previousHandler) == URL_REDIRECT_TO_CLIENT) {
      return true;
   }
   // previousHandler has been filled even where the check ended early. If it is empty, no program
   // is started.
   LaunchUrlLocally(url, previousHandler);
   return false;
}

bool
ContainsRedirectMarker(const std::string &text)
{
   return text.find(REDIRECT_MARKER) != std::string::npos;
}

int
CheckUrlRedirectionState(const char *url, std::string &brokerHostname, std::string &remoteItem,
                         std::string &previousHandler)
{
   static const char kName[] = "CheckUrlRedirectionState";
   // Looked up before any decision, because each way to URL_OPEN_LOCALLY needs it for the launch.
   previousHandler = GetUrlPreviousHandler(url);
   // Tested ahead of the rules: a URL that came back from the agent may match them again and would
   // otherwise travel back and forth.
   if (ContainsRedirectMarker(url)) {
      UnitLog_Info("%s: %s was redirected from agent.", kName, url);
      return URL_OPEN_LOCALLY;
   }
   std::string clientRules;
   std::string agentRules;
   int status = CheckProtocol(url, clientRules, agentRules, brokerHostname, remoteItem);
   // A URL without a scheme and a scheme without configuration end alike, opened locally; only the
   // logged status differs.
   if (status != PROTOCOL_CONFIGURED) {
      UnitLog_Info("%s: Protocol is unsupported(status = %d).", kName, status);
      return URL_OPEN_LOCALLY;
   }
   std::wstring wideUrl = ToWideString(url);
   // Only the client rules take part in the match; agentRules is filled by CheckProtocol but not
   // consulted here.
   if (CheckURLForRedirection(wideUrl.c_str(), ToWideString(clientRules)) == URL_REDIRECT_TO_CLIENT) {
      UnitLog_Info("%s: Redirect url to client side.", kName);
      return URL_REDIRECT_TO_CLIENT;
   }
   UnitLog_Info("%s: Open url with local application.", kName);
   return URL_OPEN_LOCALLY;
}

int
CheckProtocol(const char *url, std::string &clientRules, std::string &agentRules, std::string &brokerHostname,
              std::string &remoteItem)
{
   static const char kName[] = "CheckProtocol";
   // Null is read as empty text, which has no scheme and gives PROTOCOL_NONE.
   std::string scheme = GetUrlProtocol(url != nullptr ? url : "");
   if (scheme.empty()) {
      UnitLog_Info("%s: No protocol in the url", kName);
      return PROTOCOL_NONE;
   }
   if (!GetProtocolConfig(scheme, clientRules, agentRules, brokerHostname, remoteItem)) {
      UnitLog_Info("%s: No supported protocol in config file", kName);
      return PROTOCOL_NOT_CONFIGURED;
   }
   return PROTOCOL_CONFIGURED;
}

std::string
GetUrlProtocol(const std::string &text)
{
   size_t colon = text.find(':');
   if (colon == std::string::npos) {
      return std::string();
   }
   size_t start = colon;
   while (start > 0) {
      char c = text[start - 1];
      bool inScheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!inScheme) {
         break;
      }
      start--;
   }
   return text.substr(start, colon - start);
}
