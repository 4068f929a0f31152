/*
 * Builds the JSON set-info message for the feature the extension last asked for and writes it to
 * the browser. SendSetInfoMessage picks the sender from currentFeature; that sender reads the
 * configuration anew on each call, takes the shared port number, has a builder fill the template,
 * and passes the text to Send, which writes and logs it. The allow list takes a longer way: it is
 * converted to entries and joined into a JSON array before it enters the template.
 */
#include "extensionBridge/setInfoMessage.h"

#include <json/writer.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "config/config.h"
#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/bridgeState.h"
#include "extensionBridge/nativeMessaging.h"
#include "extensionBridge/webPortFile.h"
#include "hubBridge/allowListOrigin.h"

namespace {

const char kDebugLogKey[] = "html5mmr.enableExtensionDebugLog";
const char kAutoFallbackWhitelistKey[] = "html5mmr.bcr.autoFallbackOnWhitelistError";
const char kAutoFallbackRedirKey[] = "html5mmr.mmr.autoFallbackOnRedirError";
const char kShowErrorPageKey[] = "html5mmr.bcr.showErrorPage";
const char kUiApproachKey[] = "html5mmr.bcr.uiApproach";
const char kWhitelistKey[] = "html5mmr.bcr.urlWhiteList";

/* The layouts of the two messages; every %s is a JSON value already quoted or an array. */
const char kHtml5MMRTemplate[] = "{\"type\":%d, \"enableDebugLog\":%d, \"version\":%d, \"portNumber\":%s }";
// The order of the placeholders must match the arguments in BuildBrowserRedirSetInfoMessage; the
// compiler checks their types only where the format is visible to it, not their meaning.
const char kBrowserRedirTemplate[] =
   "{\"type\":%d,\"enableDebugLog\":%d,\"autoFBOnWhitelistError\":%d,\"autoFBOnRedirError\":%d,"
   "\"showErrorPage\":%d,\"version\":%d,\"portNumber\":%s,\"uiApproach\":%s,\"whitelist\":%s}";
const int kSetInfoVersion = 2;

/* printf into a string of whatever length the output has; empty on a formatting error. */
std::string FormatWhole(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string
FormatWhole(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   va_list again;
   // The measuring call uses up args, so the second pass needs its own copy, taken before that
   // call.
   va_copy(again, args);
   int needed = vsnprintf(nullptr, 0, format, args);
   va_end(args);
   std::string text;
   if (needed > 0) {
      // vsnprintf also writes a terminating NUL, so the buffer is one byte longer at first and is
      // then cut back: 5 characters of output need 6 bytes, and the text ends with size 5.
      text.resize(static_cast<size_t>(needed) + 1);
      vsnprintf(&text[0], text.size(), format, again);
      text.resize(static_cast<size_t>(needed));
   }
   va_end(again);
   return text;
}

std::string
Quote(const std::string &text)
{
   // Adds the surrounding quotes and the escapes, so 8080 becomes "8080" with its quotes. Passing
   // c_str() means the text ends at its first NUL.
   return Json::valueToQuotedString(text.c_str());
}

std::string
ConfigString(const char *key)
{
   char *value = Config_GetStringFmt(nullptr, "%s", key);
   // The value is copied before the buffer is freed, which is this function's duty. A null result
   // becomes an empty string, so callers cannot tell the two apart.
   std::string text = value != nullptr ? value : "";
   free(value);
   return text;
}

bool
Send(const char *operation, const std::string &text, bool withLength)
{
   // withLength changes only the success line in the log; the bytes written are the same either
   // way.
   bool sent = WriteMessage(text.data(), static_cast<uint32_t>(text.size()));
   if (!sent) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to write message [%s]\n", operation, text.c_str());
   } else if (withLength) {
      BRIDGE_LOG(LOGGER_INFO, "Message sent to the browser [%s], %d\n", text.c_str(), static_cast<int>(text.size()));
   } else {
      BRIDGE_LOG(LOGGER_INFO, "Message sent to the browser [%s]\n", text.c_str());
   }
   return sent;
}

// Serves both as the callback of AllowList_ConvertList and for the single URL in
// ExtractOriginFromURL. Any fault other than these two passes without a log line.
void
LogOriginFault(AllowListFault fault, const std::string &entry)
{
   if (fault == AllowListFault::NO_PROTOCOL) {
      BRIDGE_LOG(LOGGER_DEBUG, "No protocol found in whitelisted URL = %s", entry.c_str());
   } else if (fault == AllowListFault::NO_HOST) {
      BRIDGE_LOG(LOGGER_DEBUG, "No host found in whitelisted URL = %s", entry.c_str());
   }
}

}  // namespace

std::string
BuildHtml5MMRSetInfoMessage(int enableDebugLog, const std::string &port)
{
   // enableDebugLog goes out as the number it is, so 2 stays 2, whereas the browser redirection
   // message reduces its flags to 0 or 1.
   return FormatWhole(kHtml5MMRTemplate, NATIVE_MESSAGE_SET_INFO, enableDebugLog, kSetInfoVersion,
                      Quote(port).c_str());
}

std::string
BuildBrowserRedirSetInfoMessage(bool enableDebugLog, bool autoFallbackOnWhitelistError, bool autoFallbackOnRedirError,
                                bool showErrorPage, const std::string &port, const std::string &uiApproach,
                                const std::string &whitelist)
{
   // port and uiApproach are quoted here, but whitelist is inserted unchanged, so the caller must
   // supply a finished JSON array such as the one RetrieveWhitelist returns.
   return FormatWhole(kBrowserRedirTemplate, NATIVE_MESSAGE_SET_INFO, enableDebugLog ? 1 : 0,
                      autoFallbackOnWhitelistError ? 1 : 0, autoFallbackOnRedirError ? 1 : 0, showErrorPage ? 1 : 0,
                      kSetInfoVersion, Quote(port).c_str(), Quote(uiApproach).c_str(), whitelist.c_str());
}

bool
SendSetInfoMessage()
{
   // The feature is loaded once, so a hello arriving meanwhile affects only the next call. Before
   // the first hello it is 0, which falls to the default: false, with nothing written.
   switch (currentFeature.load()) {
   case FEATURE_HTML5MMR:
      return SendHtml5MMRSetInfoMessage();
   case FEATURE_BROWSER_REDIRECTION:
      return SendBrowserRedirSetInfoMessage();
   case FEATURE_GPS_REDIRECTION:
      return SendGeoRdirSetInfoMessage();
   default:
      return false;
   }
}

bool
SendHtml5MMRSetInfoMessage()
{
   int32_t debugLog = Config_GetInt32Fmt(0, "%s", kDebugLogKey);
   // The port as last read by the watcher: empty before its first read.
   return Send(__func__, BuildHtml5MMRSetInfoMessage(debugLog, GetWebPortNumber()), false);
}

bool
SendBrowserRedirSetInfoMessage()
{
   // Once a supported browser type was seen, the port is fetched again and stored before
   // GetWebPortNumber reads it below. Until then the message carries whatever port was stored
   // last.
   if (browserTypeSeen.load()) {
      SetWebPortNumber(RetrievePortNumber());
   }
   std::string whitelist = RetrieveWhitelist(kWhitelistKey, true, false);
   std::string uiApproach = ConfigString(kUiApproachKey);
   bool debugLog = Config_GetBoolFmt(false, "%s", kDebugLogKey);
   bool fallbackWhitelist = Config_GetBoolFmt(false, "%s", kAutoFallbackWhitelistKey);
   bool fallbackRedir = Config_GetBoolFmt(false, "%s", kAutoFallbackRedirKey);
   bool showErrorPage = Config_GetBoolFmt(false, "%s", kShowErrorPageKey);
   return Send(__func__,
               BuildBrowserRedirSetInfoMessage(debugLog, fallbackWhitelist, fallbackRedir, showErrorPage,
                                               GetWebPortNumber(), uiApproach, whitelist),
               true);
}

bool
SendGeoRdirSetInfoMessage()
{
   BRIDGE_LOG(LOGGER_ERROR, "%s: Don't support GPS redirection feature.\n", __func__);
   // Nothing is written for this feature, so the caller gets the same false as for a failed write.
   return false;
}

std::string
RetrieveWhitelist(const char *key, bool normalise, bool lowerWholeEntry)
{
   std::string value = ConfigString(key);
   if (value.empty()) {
      BRIDGE_LOG(LOGGER_DEBUG, "%s: Url white list is empty.\n", __func__);
      // An empty array rather than empty text, because the template needs a JSON value in this
      // place.
      return "[]";
   }
   std::vector<std::string> entries = AllowList_ConvertList(value, normalise, lowerWholeEntry, LogOriginFault);
   std::string result = "[";
   for (const std::string &entry : entries) {
      // A size above 1 means an entry already follows the bracket. Even an empty entry adds its
      // two quotes, so the test holds for it too: entries a and b give ["a","b"].
      if (result.size() > 1) {
         result += ",";
      }
      result += Quote(entry);
   }
   result += "]";
   BRIDGE_LOG(LOGGER_DEBUG, "%s: Retrieve white list of %s = %s\n", __func__, key, result.c_str());
   return result;
}

std::string
ExtractOriginFromURL(const std::string &url)
{
   AllowListOrigin found = AllowList_FindOrigin(url);
   // A fault is only logged; the origin field is returned as AllowList_FindOrigin left it.
   LogOriginFault(found.fault, url);
   return found.origin;
}
