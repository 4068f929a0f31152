/*
 * Fills an account's home with configuration files that name code to run, and later reports which
 * of that code ran. The constructor plants each file through Write, which keeps the paths it made,
 * and then gives those paths to the account. Code that runs leaves a file ending in .ran, and
 * TakeMarkers collects and removes these.
 */
#include "support/plantedHome.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratchDir.h"

namespace {

// Paths below the home. Each is a planted file's name plus .ran, except quorvane-log.ran, which
// the planted config names outright. TakeMarkers looks for nothing else, so a newly planted file
// needs an entry here.
const char *const kMarkers[] = {"pipewire-module.so.ran", "alsa-plugin.so.ran", "pulse-daemon.ran",
                                "quorvane-log.ran",       "bin/getopt.ran",     "bin/cut.ran",
                                "bin/tr.ran"};

const char kMarkingScript[] = "#!/bin/sh\necho \"uid $(id -u)\" >> \"$0.ran\"\n";

}  // namespace

PlantedHome::PlantedHome(const SessionAccount &account, const std::string &markerLibrary) : home_(account.Home())
{
   const std::string marker = ReadWholeFile(markerLibrary);
   // PipeWire's module folder is left by "../": the name reaches the home from any depth.
   std::string up;
   for (int i = 0; i < 12; i++) {
      up += "../";
   }
   Write("pipewire-module.so", marker, 0755);
   // substr(1) drops the leading slash: /home/u becomes twelve "../" and then
   // home/u/pipewire-module. Surplus "../" stay at the root.
   Write(".config/pipewire/client.conf", "context.modules = [\n  { name = \"" + up + home_.substr(1) +
                                            "/pipewire-module\" flags = [ nofail ] }\n]\n");
   Write("alsa-plugin.so", marker, 0755);
   // A hook runs when the configuration is read, whichever device is opened after.
   Write(".asoundrc", "@hooks [ { func planted } ]\nhook_func.planted { lib \"" + home_ +
                         "/alsa-plugin.so\" func \"planted\" }\n");
   Write("pulse-daemon", kMarkingScript, 0755);
   Write(".config/pulse/client.conf", "autospawn = yes\ndaemon-binary = " + home_ + "/pulse-daemon\n");
   // The agent's own layers: a log file of the user's choosing, which a root process would write.
   Write(".quorvane/config", "screenTap.log.fileName = \"" + home_ + "/quorvane-log.ran\"\n");
   for (const char *tool : {"getopt", "cut", "tr"}) {
      Write(std::string("bin/") + tool, kMarkingScript, 0755);
   }
   // Comes after every Write, since it covers only the paths recorded so far. The uid serves as
   // the group id too.
   for (const std::string &path : written_) {
      if (lchown(path.c_str(), account.Uid(), account.Uid()) != 0) {
         ADD_FAILURE() << "cannot give " << path << " to the account";
      }
   }
}

std::string
PlantedHome::TakeMarkers() const
{
   std::string found;
   for (const char *marker : kMarkers) {
      std::string path = home_ + "/" + marker;
      if (access(path.c_str(), F_OK) == 0) {
         found += path + ": " + ReadWholeFile(path).substr(0, 200) + "\n";
         unlink(path.c_str());
      }
   }
   return found;
}

void
PlantedHome::Write(const std::string &relative, const std::string &content, mode_t mode)
{
   for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
      std::string folder = home_ + "/" + relative.substr(0, at);
      // Only a folder made here is recorded, so one that was there before keeps its owner.
      if (mkdir(folder.c_str(), 0755) == 0) {
         written_.push_back(folder);
      }
   }
   std::string path = home_ + "/" + relative;
   FILE *file = fopen(path.c_str(), "w");
   if (file == nullptr) {
      ADD_FAILURE() << "cannot write " << path;
      return;
   }
   fwrite(content.data(), 1, content.size(), file);
   fclose(file);
   // fopen creates files without execute bits and under the umask; chmod sets the exact mode.
   chmod(path.c_str(), mode);
   written_.push_back(path);
}
