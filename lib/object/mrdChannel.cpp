/*
 * Combines a setting that is looked up once per process with a client version that is read from
 * the environment again on each call that needs it.
 */
#include "object/mrdChannel.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "object/configSettingsReader.h"
#include "object/stringUtils.h"

namespace {

/* Clients from this version on speak the MRD channel. */
const int kFirstMrdMajor = 8;
const int kFirstMrdMinor = 14;

std::string
ConfiguredMrdChannel()
{
   std::vector<std::string> files;
   StringUtils::GetConfigFileList(files, false);
   for (auto file = files.rbegin(); file != files.rend(); ++file) {
      ConfigSettingsReader reader("Meridia", *file);
      std::string value;
      if (reader.GetString("UseMrdChannel", false, value, true) && !value.empty()) {
         return value;
      }
   }
   return "auto";
}

bool
ClientSpeaksMrdChannel()
{
   const char *version = getenv("MRD_CLIENT_VERSION");
   int major = 0;
   int minor = 0;
   // Both numbers must parse: "8" alone answers false, while "8.14.2" passes because the rest is
   // ignored.
   if (version == nullptr || sscanf(version, "%d.%d", &major, &minor) != 2) {
      return false;
   }
   // The minor number counts only when the majors are equal: 9.0 and 8.14 pass, 8.13 does not.
   return major > kFirstMrdMajor || (major == kFirstMrdMajor && minor >= kFirstMrdMinor);
}

} // namespace

bool
ShouldUseMrdChannel()
{
   static const std::string inForce = ConfiguredMrdChannel();
   if (strcasecmp(inForce.c_str(), "true") == 0) {
      return true;
   }
   if (strcasecmp(inForce.c_str(), "auto") == 0) {
      return ClientSpeaksMrdChannel();
   }
   return false;
}
