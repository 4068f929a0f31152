// The URL redirection configuration readers on arbitrary file text: no crash,
// no exception out of a reader, and the rule reader's outputs change only
// when it finds the scheme.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzzCheck.h"
#include "link-dispatcher/urlConfig.h"

namespace {

/* One scratch file for the process, rewritten for every input. */
const std::string &
ConfigPath()
{
   static const std::string path = [] {
      const char *base = getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/urlConfigFuzz-XXXXXX";
      int fd = mkstemp(&pattern[0]);
      FuzzCheck(fd >= 0);
      close(fd);
      return pattern;
   }();
   return path;
}

struct RemoveAtExit {
   ~RemoveAtExit() { unlink(ConfigPath().c_str()); }
} removeAtExit;

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FILE *file = fopen(ConfigPath().c_str(), "wb");
   FuzzCheck(file != nullptr);
   FuzzCheck(fwrite(data, 1, size, file) == size);
   fclose(file);

   const char *path = ConfigPath().c_str();
   try {
      IsURLRedirectionEnabledIn(path);
      std::string list;
      if (GetAllConfiguredProtocolsIn(path, list)) {
         FuzzCheck(!list.empty() && list.back() == ';');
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
