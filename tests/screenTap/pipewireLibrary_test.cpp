// Which PipeWire client library the agent may open while it still runs as
// root: the host's configuration layers name it, and only a library of the
// host's folders is taken.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "screenTap/screenCast.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

const char *const kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libpipewire-0.3.so.0";

TEST(PipewireLibrary, OnlyBareNamesAndLibrariesOfHostFoldersAreTaken)
{
   ScratchDir scratch;
   std::string planted = scratch.WriteFile("libpipewire-0.3.so.0", "");
   struct Case {
      std::string name;
      bool taken;
   } cases[] = {
      {"libpipewire-0.3.so.0", true},
      {kSystemLibrary, access(kSystemLibrary, R_OK) == 0},
      {"", false},
      {"./libpipewire-0.3.so.0", false},
      {"lib/libpipewire-0.3.so.0", false},
      {"../libpipewire-0.3.so.0", false},
      {"/usr/lib/../../" + planted, false},
      {planted, false},
      {"/usr/lib/x86_64-linux-gnu/no-such-library.so", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ScreenCast_IsHostLibrary(c.name.c_str()), c.taken) << c.name;
   }
   EXPECT_FALSE(ScreenCast_IsHostLibrary(nullptr));
}

/* The library the loader opens, by the layer that names it. */
TEST(PipewireLibrary, UserFilesNeverChooseTheLibrary)
{
   struct Case {
      const char *layer;     // file below the scratch roots
      const char *value;
      const char *loaded;    // the name the loader logs
   } cases[] = {
      {"home/.quorvane/preferences", kSystemLibrary, SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT},
      {"home/.quorvane/config", kSystemLibrary, SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT},
      {"etc/config", kSystemLibrary, kSystemLibrary},
      {"etc/config", "/tmp/libpipewire-0.3.so.0", SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.layer) + " " + c.value);
      ScratchDir roots;
      for (const char *folder : {"etc", "lib", "home", "home/.quorvane"}) {
         mkdir(roots.Join(folder).c_str(), 0755);
      }
      roots.WriteFile(c.layer, std::string(SCREENCAST_PIPEWIRE_LIBRARY_KEY) + " = \"" + c.value + "\"\n");
      ChildResult r = RunInChild([&] {
         Preference_SetRootsForTest(roots.Join("etc").c_str(), roots.Join("lib").c_str(), roots.Join("home").c_str());
         Preference_Setup();
         LogCapture log(LOG_INFO);
         void *library = nullptr;
         PipewireApi api = {};
         int loaded = LoadPipewireApi(&library, &api);
         UnloadPipewireApi(library);
         bool named = log.Contains(std::string("Loading PipeWire library from path: ") + c.loaded + "\n");
         _exit(loaded == 0 && named ? 0 : 1);
      });
      EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
   }
}

}  // namespace
