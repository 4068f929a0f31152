/*
 * Searches GIO's registry for the application that should open a URL when this program does not
 * redirect it. GetUrlPreviousHandler derives the scheme, asks for its default application and, if
 * that is this program or has no usable command line, walks through the others registered for the
 * scheme. Whatever it finds passes through CleanHandlerCommandLine, and empty text means "nothing
 * found" at every step.
 */
#include "link-dispatcher/redirect/previousHandler.h"

#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "link-dispatcher/redirect/redirectDecision.h"
#include "link-dispatcher/redirect/urlConfig.h"
#include "log/unitLog.h"

static const char kName[] = "GetUrlPreviousHandler";

std::string
CleanHandlerCommandLine(const char *commandLine)
{
   static const char *const kFieldCodes[] = {"%u", "%U", "%f", "%F", "%i", "%c", "%k"};
   if (commandLine == nullptr) {
      return std::string();
   }
   std::string text = commandLine;
   // One removal per code: "viewer %u --new %U" becomes "viewer  --new", with the inner double
   // blank kept. A second "%u" would survive, and BuildLaunchArgv would later put the URL there.
   for (const char *code : kFieldCodes) {
      size_t at = text.find(code);
      if (at != std::string::npos) {
         text.erase(at, 2);
      }
   }
   // Text of nothing but blanks and tabs has no such position and gives empty text.
   size_t end = text.find_last_not_of(" \t");
   return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

/* The real path of a file, or empty text. */
static std::string
RealPath(const char *path)
{
   char resolved[PATH_MAX];
   return path != nullptr && realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

/* Whether the application's program is this very program (a stale copy of our entry under another name). */
static bool
RunsThisProgram(GAppInfo *app)
{
   // Resolved on the first call and kept, since the running program's path is needed for each
   // candidate. If it cannot be resolved, no application counts as this program and only the
   // desktop id identifies our entry.
   static const std::string self = RealPath("/proc/self/exe");
   const char *executable = g_app_info_get_executable(app);
   if (executable == nullptr || self.empty()) {
      return false;
   }
   // The result is a new string or null. Null becomes empty text in RealPath, which cannot equal
   // self because self was found non-empty above.
   gchar *found = g_find_program_in_path(executable);
   std::string resolved = RealPath(found);
   g_free(found);
   return resolved == self;
}

/* Whether the application is one of ours, which must never be the previous handler. */
static bool
IsOurHandler(GAppInfo *app, const char *id)
{
   // The id is compared first, which spares the PATH search for our own entry; a null id still
   // gets the program comparison.
   return (id != nullptr && strcmp(id, URL_FILTER_DESKTOP_ID) == 0) || RunsThisProgram(app);
}

/* The default application's cleaned command line, or empty text to go on with the search. */
static std::string
FromDefaultHandler(GAppInfo *app)
{
   const char *id = g_app_info_get_id(app);
   const char *shownId = id != nullptr ? id : "(unknown)";
   const char *commandLine = g_app_info_get_commandline(app);
   if (IsOurHandler(app, id)) {
      if (id != nullptr && strcmp(id, URL_FILTER_DESKTOP_ID) == 0) {
         UnitLog_Info("%s: Default handler is meridia_urlfilter, searching alternatives\n", kName);
      } else {
         UnitLog_Info("%s: Default handler %s runs this program, searching alternatives\n", kName, shownId);
      }
      return std::string();
   }
   if (commandLine != nullptr && commandLine[0] != '\0') {
      std::string cleaned = CleanHandlerCommandLine(commandLine);
      UnitLog_Info("%s: Previous handler: %s \xE2\x86\x92 %s\n", kName, shownId, cleaned.c_str());
      return cleaned;
   }
   UnitLog_Warning("%s: Handler found but no command line: %s\n", kName, shownId);
   return std::string();
}

/* The first other application registered for the content type. */
static std::string
FromRegisteredHandlers(const std::string &contentType, const std::string &scheme)
{
   GList *apps = g_app_info_get_all_for_type(contentType.c_str());
   if (apps == nullptr) {
      UnitLog_Warning("%s: No handlers found for protocol '%s'\n", kName, scheme.c_str());
      return std::string();
   }
   std::string cleaned;
   for (GList *item = apps; item != nullptr; item = item->next) {
      GAppInfo *app = G_APP_INFO(item->data);
      const char *id = g_app_info_get_id(app);
      const char *commandLine = g_app_info_get_commandline(app);
      // Entries without an id or a command line are passed over, and so are our own.
      if (id == nullptr || IsOurHandler(app, id) || commandLine == nullptr || commandLine[0] == '\0') {
         continue;
      }
      cleaned = CleanHandlerCommandLine(commandLine);
      UnitLog_Info("%s: Fallback handler: %s \xE2\x86\x92 %s\n", kName, id, cleaned.c_str());
      // The list is taken in GIO's order and the first usable entry ends the walk.
      break;
   }
   // Releases the list and the applications in it. id and commandLine belong to those objects, so
   // they must not be used after this.
   g_list_free_full(apps, g_object_unref);
   if (cleaned.empty()) {
      UnitLog_Warning("%s: No previous handler found for protocol '%s'\n", kName, scheme.c_str());
   }
   return cleaned;
}

std::string
GetUrlPreviousHandler(const char *url)
{
   // Null is treated like a URL without a scheme, so past the check below url is known to be
   // non-null.
   std::string scheme = GetUrlProtocol(url != nullptr ? url : "");
   if (scheme.empty()) {
      UnitLog_Error("%s: No protocol in URL: %s\n", kName, url != nullptr ? url : "");
      return std::string();
   }
   UnitLog_Info("%s: Looking for handler: url='%s', protocol='%s'\n", kName, url, scheme.c_str());
   std::string contentType = std::string(SCHEME_HANDLER_PREFIX) + scheme;
   GAppInfo *app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
   if (app == nullptr) {
      UnitLog_Info("%s: No handler via URI scheme, trying MIME type '%s'\n", kName, contentType.c_str());
      // FALSE also accepts applications that do not declare support for URIs.
      app = g_app_info_get_default_for_type(contentType.c_str(), FALSE);
   }
   if (app != nullptr) {
      // The result is a copy, so it outlives the release of app on the next line.
      std::string cleaned = FromDefaultHandler(app);
      g_object_unref(app);
      if (!cleaned.empty()) {
         return cleaned;
      }
   }
   return FromRegisteredHandlers(contentType, scheme);
}
