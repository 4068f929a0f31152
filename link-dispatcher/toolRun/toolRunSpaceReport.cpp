/*
 * Fills the fixed-size path fields of ToolRunSpace and tells from its error values whether the
 * tool may start.
 */
#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

#include <string.h>

void
ToolRunSpace_SetPath(char (&field)[TOOL_RUN_SPACE_PATH_ROOM], const std::string &text)
{
   const size_t room = sizeof field - 1;
   // 300 characters become 252 plus "...", 255 in all, which leaves one for the terminator.
   std::string shown = text.size() <= room ? text : text.substr(0, room - 3) + "...";
   memcpy(field, shown.c_str(), shown.size() + 1);
}

bool
ToolRunSpace_Refused(const ToolRunSpace &space)
{
   return space.keepFailed != 0 || space.moved != 0;
}
