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
   size_t close = text.find(')');
   bool wellFormed = text.compare(0, MSG_ID_PREFIX_LEN, MSG_ID_PREFIX) == 0 && close != std::string::npos &&
                     close - MSG_ID_PREFIX_LEN < MSG_MAX_ID;
   if (!wellFormed) {
      // A text without a well-formed identifier is a literal message that shows the input itself.
      FuzzCheck(strcmp(list->next->id, MSG_LITERAL_ID) == 0);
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
