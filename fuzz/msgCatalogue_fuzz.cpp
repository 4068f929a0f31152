// A catalogue is outside text: whatever a translation says, showing the
// message never ends the process, and a translation that does not fit the
// message's arguments gives the built-in text.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzzCheck.h"
#include "misc/err.h"
#include "user/msg.h"

namespace {

std::string
CataloguePath()
{
   static std::string path;
   if (path.empty()) {
      // Memory-backed when there is such a folder: the file is rewritten for every input.
      const char *tmp = getenv("TMPDIR");
      const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
      std::string pattern = std::string(folder) + "/qvfuzz-XXXXXX";
      int fd = mkstemp(&pattern[0]);
      FuzzCheck(fd >= 0);
      close(fd);
      path = pattern;
      atexit([] { unlink(path.c_str()); });
   }
   return path;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string value((const char *)data, size);
   value = value.c_str();
   std::string path = CataloguePath();
   FILE *f = fopen(path.c_str(), "w");
   FuzzCheck(f != nullptr);
   fprintf(f, "msg.f.x = %s\nmsg.f.y = \"%s\"\n", value.c_str(), value.c_str());
   fclose(f);

   Msg_SetLocaleEx(nullptr, "fuzz");
   Msg_LoadMessageFile("xx", path.c_str());

   const char *errText = Err_ErrnoToText(ENOENT);
   for (const char *idText : {MSGID(msg.f.x) "%d %s %.1f %s", MSGID(msg.f.y) "%d %s %.1f %s"}) {
      char *text = Msg_Format(idText, 1, "two", 3.5, errText);
      FuzzCheck(text != nullptr);
      free(text);

      // Not an error text here: its translation into the user's language is slow and not what is tried.
      MsgList *list = MsgList_Create(idText, 1, MSGID(button.b) "_B", 3.5, "text");
      char *localized = Msg_LocalizeList(list);
      FuzzCheck(localized != nullptr && localized[strlen(localized) - 1] == '\n');
      free(localized);
      MsgList_Free(list);
   }
   return 0;
}
