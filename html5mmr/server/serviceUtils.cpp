/*
 * Answers small questions about overlay layouts, version numbers, the session and the user's
 * environment, and removes directory trees. The two layout functions draw on one macro list, which
 * generates both the word table and the name switch. Version comparison splits both strings at
 * their dots and compares the parts pair by pair until one pair differs. The helpers that ask the
 * system turn missing values and errors into plain return values.
 */
#include "html5mmr/server/serviceUtils.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "misc/hostinfoPosix.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"

namespace {

// A mode added here reaches both the table and the switch. Each mode may stand here only once,
// because the switch turns every row into a case label.
#define LAYOUT_MODES(XX)                         \
   XX(NQS_OVERLAY_LAYOUT_CENTER, "none")         \
   XX(NQS_OVERLAY_LAYOUT_SCALE, "fill")          \
   XX(NQS_OVERLAY_LAYOUT_CROP, "cover")          \
   XX(NQS_OVERLAY_LAYOUT_LETTERBOX, "contain")

// The scale-down row is written by hand because its mode already has a row in the macro list,
// where a second one would repeat a case label.
const struct {
   const char *objectFit;
   NQSOverlay_LayoutMode mode;
} kObjectFitModes[] = {
#define OBJECT_FIT_ROW(mode, word) {word, mode},
   LAYOUT_MODES(OBJECT_FIT_ROW)
#undef OBJECT_FIT_ROW
   {"scale-down", NQS_OVERLAY_LAYOUT_LETTERBOX},
};

// Yields one part more than there are dots, empty parts included: "1..2" gives "1", "" and "2",
// and an empty text gives a single empty part.
std::vector<std::string>
SplitAtDots(const std::string &text)
{
   std::vector<std::string> parts;
   size_t start = 0;
   for (;;) {
      size_t dot = text.find('.', start);
      parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) {
         return parts;
      }
      start = dot + 1;
   }
}

// Orders digit runs as numbers without converting them, so a long part cannot overflow. "010"
// against "9" becomes "10" against "9", and the longer rest wins. "000", "0" and an empty part all
// shrink to nothing and count as equal.
int
ComparePart(const std::string &a, const std::string &b)
{
   size_t skipA = a.find_first_not_of('0');
   size_t skipB = b.find_first_not_of('0');
   std::string restA = skipA == std::string::npos ? std::string() : a.substr(skipA);
   std::string restB = skipB == std::string::npos ? std::string() : b.substr(skipB);
   if (restA.size() != restB.size()) {
      return restA.size() < restB.size() ? -1 : 1;
   }
   for (size_t i = 0; i < restA.size(); i++) {
      // The cast gives the same order whether or not plain char is signed: bytes from 0x80 up are
      // negative and sort below ASCII.
      signed char byteA = (signed char)restA[i], byteB = (signed char)restB[i];
      if (byteA != byteB) {
         return byteA < byteB ? -1 : 1;
      }
   }
   return 0;
}

}  // namespace

std::string
GetLayoutModeName(NQSOverlay_LayoutMode mode)
{
   switch (mode) {
#define MODE_NAME(value, word) \
   case value:                 \
      return #value;
      LAYOUT_MODES(MODE_NAME)
#undef MODE_NAME
   default:
      return "UNKNOWN";
   }
}

bool
GetLayoutFromObjectFit(const std::string &objectFit, NQSOverlay_LayoutMode &mode)
{
   bool found = false;
   for (const auto &row : kObjectFitModes) {
      if (objectFit == row.objectFit) {
         mode = row.mode;
         found = true;
         break;
      }
   }
   if (!found) {
      LogPrintfIfEnabled("Bool GetLayoutFromObjectFit(const std::string&, NQSOverlay_LayoutMode&)", LOGGER_WARN,
                         "Failed to get the overlay layout mode. Unknown objectFit attribute = %s.\n",
                         objectFit.c_str());
   }
   // After an unknown word this prints the value the caller passed in, so mode must be initialised
   // before the call.
   ThreadLog_Info("GetLayoutFromObjectFit: %s - %s\n", objectFit.c_str(), GetLayoutModeName(mode).c_str());
   return found;
}

int
CompareVersionStrings(const std::string &a, const std::string &b)
{
   std::vector<std::string> partsA = SplitAtDots(a), partsB = SplitAtDots(b);
   size_t count = partsA.size() > partsB.size() ? partsA.size() : partsB.size();
   for (size_t i = 0; i < count; i++) {
      int order = ComparePart(i < partsA.size() ? partsA[i] : std::string(),
                              i < partsB.size() ? partsB[i] : std::string());
      if (order != 0) {
         return order;
      }
   }
   return 0;
}

bool
IsNonWaylandSession(void)
{
   const char *type = getenv("XDG_SESSION_TYPE");
   if (type != nullptr && std::string(type) == "wayland") {
      return false;
   }
   // Only presence counts: an empty WAYLAND_DISPLAY still means Wayland, even when
   // XDG_SESSION_TYPE names another type.
   return getenv("WAYLAND_DISPLAY") == nullptr;
}

bool
DeleteDirectory(const std::string &path)
{
   std::error_code error;
   std::uintmax_t removed = std::filesystem::remove_all(path, error);
   // Tested before the count, which is no real count after an error. Part of the tree may already
   // be gone by then.
   if (error) {
      ThreadLog_Info("DeleteDirectory failed(%s)", error.message().c_str());
      return false;
   }
   if (removed > 0) {
      ThreadLog_Info("DeleteDirectory: Deleted directory (%s) successfully", path.c_str());
   } else {
      ThreadLog_Info("DeleteDirectory: Directory (%s) doesn't exist", path.c_str());
   }
   return true;
}

std::string
GetUserHomeDirectory(void)
{
   std::string dir;
   std::string userName;
   const char *home = getenv("HOME");
   if (home != nullptr) {
      dir = home;
   } else {
      long size = sysconf(_SC_GETPW_R_SIZE_MAX);
      // sysconf answers -1 when it has no fixed limit, hence the fallback size.
      std::vector<char> buffer(size > 0 ? (size_t)size : 16384);
      struct passwd entry;
      struct passwd *found = nullptr;
      if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
         // The entry's strings point into buffer, so they are copied before it goes out of scope.
         userName = found->pw_name != nullptr ? found->pw_name : "";
         dir = found->pw_dir != nullptr ? found->pw_dir : "";
      }
   }
   if (dir.empty()) {
      dir = "/home/" + userName;
   }
   LogPrintfIfEnabled("std::string GetUserHomeDirectory()", LOGGER_INFO, "GetUserHomeDirectory dir: %s",
                      dir.c_str());
   return dir;
}

std::string
GetAgentOsVersion(void)
{
   char *name = Hostinfo_OSFullName();
   std::string version = name != nullptr ? name : "";
   free(name);
   return version;
}

bool
EnableProxy(bool enable, bool notify)
{
   ThreadLog_Info("%s: enable = %d, notify = %d\n", "EnableProxy", enable ? 1 : 0, notify ? 1 : 0);
   return true;
}

int
AlwaysTrue(void)
{
   return 1;
}

int
AlwaysFalse(void)
{
   return 0;
}
