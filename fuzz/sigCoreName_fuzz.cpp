// The core file name worked out from arbitrary kernel settings: the first byte
// picks the core_uses_pid text, the rest is core_pattern. No crash, a name
// that stays inside its buffer, and for a plain absolute pattern (no
// expansion, no wild card) exactly the pattern, with the pid suffix when asked.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzzCheck.h"
#include "sig/sigPosix.h"

static const char *const kUsesPid[] = {"0\n", "1\n", "", "12", "1x", "-1", "00", "4294967296"};

static std::string settingsDir;

static void
RemoveSettingsDir()
{
   unlink((settingsDir + "/core_uses_pid").c_str());
   unlink((settingsDir + "/core_pattern").c_str());
   rmdir(settingsDir.c_str());
}

static const std::string &
SettingsDir()
{
   static bool made = [] {
      const char *tmp = getenv("TMPDIR");
      std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvfuzz-XXXXXX";
      FuzzCheck(mkdtemp(&templ[0]) != nullptr);
      settingsDir = templ;
      Sig_SetKernelSettingsDir(templ.c_str());
      atexit(RemoveSettingsDir);
      return true;
   }();
   (void)made;
   return settingsDir;
}

static void
WriteSetting(const char *name, const void *data, size_t size)
{
   FILE *f = fopen((SettingsDir() + "/" + name).c_str(), "wb");
   FuzzCheck(f != nullptr);
   FuzzCheck(fwrite(data, 1, size, f) == size);
   fclose(f);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string pattern((const char *)data + 1, size - 1);
   size_t stars = 0;
   for (char c : pattern) {
      stars += c == '*' || c == '%';
   }
   if (stars > 3) {
      return 0;  // every wild card is a directory scan of the whole file system at worst
   }
   const char *usesPid = kUsesPid[data[0] % (sizeof kUsesPid / sizeof kUsesPid[0])];
   WriteSetting("core_uses_pid", usesPid, strlen(usesPid));
   WriteSetting("core_pattern", pattern.data(), pattern.size());

   char *name = SigGetCoreFileName(4242);
   if (name != nullptr) {
      FuzzCheck(strlen(name) < SIG_CORE_NAME_SIZE * 3);  // repaired bytes may grow to three each
   }

   std::string plain = pattern;
   if (!plain.empty() && plain.back() == '\n') {
      plain.pop_back();
   }
   bool simple = plain.size() < SIG_CORE_PATTERN_SIZE - 1 && !plain.empty() && plain[0] == '/';
   for (char c : plain) {
      simple = simple && c >= 0x20 && c < 0x7F && c != '%' && c != '*';
   }
   if (simple) {
      bool suffix = usesPid[0] == '1' && (usesPid[1] == '\n' || usesPid[1] == '\0');
      suffix = suffix || strcmp(usesPid, "12") == 0 || strcmp(usesPid, "4294967296") == 0;
      FuzzCheck(name != nullptr && std::string(name) == plain + (suffix ? ".4242" : ""));
   }
   free(name);
   return 0;
}
