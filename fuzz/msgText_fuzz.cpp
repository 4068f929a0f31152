// Outside text reaching the message module, as a message of its own and as an
// argument of one: it never ends the process, keeps its "%" signs, and a text
// without a well-formed identifier is shown exactly as it stands.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "user/msg.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text((const char *)data, size);
   text = text.c_str();  // the module sees NUL-terminated texts

   MsgList *list = MsgList_CreateStr(text.c_str());
   MsgList_Append(&list, MSGID(fuzz.arg) "[%s]", text.c_str());
   Msg_AddPendingStr(text.c_str());
   Msg_AppendMsgList(list);

   char *builtin = MsgList_ToString(list);
   char *localized = Msg_LocalizeList(list);
   FuzzCheck(builtin != nullptr && localized != nullptr);
   if (strcmp(list->next->id, MSG_LITERAL_ID) == 0) {
      // A literal message shows the input itself.
      std::string line = text + (text.empty() || text.back() != '\n' ? "\n" : "");
      FuzzCheck(std::string(localized).find(line) != std::string::npos);
   }
   free(builtin);
   free(localized);
   free(Msg_GetStringSafe(text.c_str()));
   Msg_GetMessagesAndReset();
   MsgList_Free(list);
   return 0;
}
