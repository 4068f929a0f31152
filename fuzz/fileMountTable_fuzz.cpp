// Looks up block devices in an arbitrary mount table: the lookup must end (a
// table of bind mounts that lead in circles, lines longer than any buffer,
// broken lines) and answer either nothing or a device that the table names.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "fuzzCheck.h"

/* One table file per process, rewritten for every input and removed at exit. */
static const std::string &
TablePath(void)
{
   static std::string path = [] {
      const char *base = getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvfuzz-mtab-XXXXXX";
      std::string buffer = pattern;
      int fd = mkstemp(&buffer[0]);
      FuzzCheck(fd >= 0);
      close(fd);
      static std::string kept;
      kept = buffer;
      atexit([] { unlink(kept.c_str()); });
      return buffer;
   }();
   return path;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string &table = TablePath();
   FILE *out = fopen(table.c_str(), "w");
   FuzzCheck(out != nullptr);
   if (size > 0) {
      fwrite(data, 1, size, out);
   }
   fclose(out);
   File_SetMountTablePath(table.c_str());

   for (const char *path : {"/", "/proc/self/fd", "/qv-missing/below"}) {
      char *device = File_BlockDeviceOf(path);
      if (device != nullptr) {
         // Escapes such as \040 shrink when decoded; a byte that is not UTF-8 becomes U+FFFD (3 bytes).
         FuzzCheck(strlen(device) <= 3 * size);
         free(device);
      }
   }
   File_SetMountTablePath(nullptr);
   return 0;
}
