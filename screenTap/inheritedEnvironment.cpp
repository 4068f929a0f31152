#include "screenTap/inheritedEnvironment.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "screenTap/sessionEnvironment.h"
#include "screenTap/trustedFolder.h"
#include "screenTap/userSwitch.h"

extern char **environ;

namespace {

struct InheritedName {
   const char *name;
   bool prefix;   // every variable whose name begins so
};

/* The variables of screenTap/README.md's table, by the library that reads them. */
const InheritedName kRemoved[] = {
   // PipeWire's client and SPA: configuration folder and name, module and plug-in folders, remote, properties.
   {"PIPEWIRE_", true},
   {"SPA_", true},
   {"USERPROFILE", false},
   // The PulseAudio client: its configuration file, daemon binary, cookie, server and folders.
   {"PULSE_", true},
   // ALSA: configuration files and folders, plug-in folders; LADSPA and LV2 plug-ins (ALSA, PipeWire's filters).
   {"ALSA_", true},
   {"LADSPA_PATH", false},
   {"LV2_PATH", false},
   // GLib and GIO: module folders, implementations by name, settings backend and schemas, the D-Bus keyring,
   // and bus addresses other than the session file's.
   {"GIO_", true},
   {"GSETTINGS_", true},
   {"G_DBUS_COOKIE_SHA1_KEYRING_DIR", true},
   {"DBUS_STARTER_", true},
   {"DBUS_SESSION_BUS_ADDRESS", false},
   {"DBUS_SYSTEM_BUS_ADDRESS", false},
   // The folders where all of them look for configuration and data.
   {"XDG_CONFIG_HOME", false},
   {"XDG_CONFIG_DIRS", false},
   {"XDG_DATA_HOME", false},
   {"XDG_DATA_DIRS", false},
   {"XDG_CACHE_HOME", false},
   {"XDG_STATE_HOME", false},
   // glibc's code-set conversion modules and locale data, ICU's data.
   {"GCONV_PATH", false},
   {"LOCPATH", false},
   {"ICU_DATA", false},
   // glibc's time-zone folder (TZ is kept only as a zone's name: TimeZoneNamesAFile).
   {"TZDIR", false},
   // What a shell that runs a program takes from its environment (the host's description runs lsb_release, a
   // script): start-up files, functions and options, where /bin/sh is bash, and the words its lines split at.
   {"BASH_ENV", false},
   {"ENV", false},
   {"BASH_FUNC_", true},
   {"SHELLOPTS", false},
   {"BASHOPTS", false},
   {"PS4", false},
   {"CDPATH", false},
   {"GLOBIGNORE", false},
   {"IFS", false},
};

bool
IsRemovedName(const std::string &name)
{
   for (const InheritedName &entry : kRemoved) {
      if (entry.prefix ? name.compare(0, strlen(entry.name), entry.name) == 0 : name == entry.name) {
         return true;
      }
   }
   return false;
}

/* Whether TZ names a file of its own rather than a zone of the system's folder (glibc reads either). */
bool
TimeZoneNamesAFile(const std::string &value)
{
   const std::string zone = value[0] == ':' ? value.substr(1) : value;
   return zone[0] == '/' || zone.find("..") != std::string::npos;
}

bool
IsRemoved(const std::string &name, const char *value)
{
   return IsRemovedName(name) || (name == "TZ" && value != nullptr && TimeZoneNamesAFile(value));
}

/* The home this process may read its own configuration from; what was wrong with the others in *why. */
std::string
OwnHome(const char *inherited, std::string *why)
{
   uid_t uid = getuid();
   std::string reason;
   if (inherited != nullptr && TrustedFolder_Check(inherited, uid, &reason)) {
      return inherited;
   }
   if (inherited != nullptr) {
      *why = "HOME \"" + std::string(inherited) + "\" is not the process's own (" + reason + ")";
   }
   std::string account;
   UserSwitch_LookUpAccount(uid, nullptr, nullptr, &account);
   if (!account.empty() && TrustedFolder_Check(account, uid, &reason)) {
      return account;
   }
   *why += std::string(why->empty() ? "" : "; ") + "the account's home \"" + account + "\" is not either (" +
           (account.empty() ? std::string("none") : reason) + ")";
   return SESSION_ENVIRONMENT_NO_HOME;
}

}  // namespace

bool
InheritedEnvironment_Clear(std::string *report)
{
   // Each name once: getenv and setenv see the first entry of a name, a shell or exec'd program may take another.
   std::vector<std::string> names;
   for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
      const char *equals = strchr(*entry, '=');
      std::string name = equals != nullptr ? std::string(*entry, (size_t)(equals - *entry)) : std::string(*entry);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
         names.push_back(name);
      }
   }
   std::string removed, repeated;
   for (const std::string &name : names) {
      const char *value = getenv(name.c_str());
      const std::string first = value != nullptr ? value : "";
      size_t copies = 0;
      for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
         copies += strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=';
      }
      const bool remove = IsRemoved(name, value);
      if (!remove && copies < 2) {
         continue;
      }
      // unsetenv takes every entry of the name away.
      if (unsetenv(name.c_str()) != 0 || (!remove && setenv(name.c_str(), first.c_str(), 1) != 0)) {
         *report = "could not take " + name + " out of the environment: " + strerror(errno);
         return false;
      }
      std::string &list = remove ? removed : repeated;
      list += (list.empty() ? "" : ", ") + name;
   }
   *report = removed.empty() ? "" : "removed " + removed;
   if (!repeated.empty()) {
      *report += (report->empty() ? "" : "; ") + std::string("kept the first of the repeated ") + repeated;
   }

   // Programs started by name, by a shell or a library, are the system's.
   const char *path = getenv("PATH");
   if (path == nullptr || strcmp(path, INHERITED_ENVIRONMENT_PATH) != 0) {
      if (setenv("PATH", INHERITED_ENVIRONMENT_PATH, 1) != 0) {
         *report = std::string("could not set PATH: ") + strerror(errno);
         return false;
      }
      *report += std::string(report->empty() ? "" : "; ") + "PATH is \"" INHERITED_ENVIRONMENT_PATH "\"";
   }

   const char *inherited = getenv("HOME");
   std::string why;
   std::string home = OwnHome(inherited, &why);
   if (inherited == nullptr || home != inherited) {
      if (setenv("HOME", home.c_str(), 1) != 0) {
         *report = std::string("could not set HOME: ") + strerror(errno);
         return false;
      }
      *report += std::string(report->empty() ? "" : "; ") + "HOME is \"" + home + "\"" +
                 (why.empty() ? std::string() : ": " + why);
   }
   return true;
}
