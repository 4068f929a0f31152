// The URL redirection configuration readers on arbitrary file text: no crash,
// no exception out of a reader, a scheme list of valid scheme names only, and
// rule-reader outputs that change only when it finds the scheme.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzzCheck.h"
#include "link-dispatcher/redirect/urlConfig.h"

namespace {

/*
 * One scratch file for the process, rewritten for every input; in memory
 * where possible, since a disk file that is emptied and rewritten is flushed
 * on every close. A plain array, so that it outlives every exit handler.
 */
char gConfigPath[4096];

void
RemoveConfigFile()
{
   unlink(gConfigPath);
}

const char *
ConfigPath()
{
   if (gConfigPath[0] == '\0') {
      const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
      snprintf(gConfigPath, sizeof gConfigPath, "%s/urlConfigFuzz-XXXXXX",
               base != nullptr && *base != '\0' ? base : "/tmp");
      int fd = mkstemp(gConfigPath);
      FuzzCheck(fd >= 0);
      close(fd);
      atexit(RemoveConfigFile);
   }
   return gConfigPath;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = ConfigPath();
   FILE *file = fopen(path, "wb");
   FuzzCheck(file != nullptr);
   FuzzCheck(size == 0 || fwrite(data, 1, size, file) == size);
   fclose(file);

   try {
      IsURLRedirectionEnabledIn(path);
      std::string list;
      if (GetAllConfiguredProtocolsIn(path, list)) {
         FuzzCheck(!list.empty() && list.back() == ';');
         // Only scheme names reach the list: it becomes a desktop entry's MimeType line.
         const std::string prefix = SCHEME_HANDLER_PREFIX;
         for (size_t start = 0, end; start < list.size(); start = end + 1) {
            end = list.find(';', start);
            FuzzCheck(list.compare(start, prefix.size(), prefix) == 0);
            FuzzCheck(IsValidSchemeName(list.substr(start + prefix.size(), end - start - prefix.size())));
         }
      } else {
         FuzzCheck(list.empty());
      }
      std::string client = "c", agent = "a", broker = "b", item = "i";
      if (!GetProtocolConfigIn(path, "mailto", client, agent, broker, item)) {
         FuzzCheck(client == "c" && agent == "a" && broker == "b" && item == "i");
      }
   } catch (...) {
      FuzzCheck(false);
   }
   return 0;
}
