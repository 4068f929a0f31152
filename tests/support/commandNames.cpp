/*
 * Turns numeric command ids into fixed English names through two constant tables, one for RPC
 * commands and one for web commands. Both lookups go through Find. The names are string literals,
 * so a returned pointer stays valid for the whole run.
 */
#include "support/commandNames.h"

#include <cstddef>

namespace {

struct Named {
   uint32_t id;
   const char *name;
};

const Named kRpcCommands[] = {
   {21, "disconnect"},      {22, "web text"},         {23, "binary data"},
   {24, "overlay update"},  {25, "instance values"},  {26, "mouse and keyboard"},
   {27, "environment text"}, {28, "screens"},         {29, "screens"},
};

/* One table for both directions: the extension's commands, the client's
 * answers and the service's own exchanges with the client share the ids. */
const Named kWebCommands[] = {
   {2, "createInstance"},
   {3, "createInstanceDone"},
   {6, "track position"},
   {12, "fatal error"},
   {13, "window title"},
   {17, "features sync"},
   {18, "features sync result"},
   {30, "create WebRTC instance"},
   {32, "add video"},
   {33, "remove video"},
   {34, "update video"},
   {35, "createInstance of browser content"},
   {36, "track frame"},
   {37, "untrack frame"},
   {38, "feature query"},
   {39, "feature query result"},
   {51, "WebRTC statistics"},
   {53, "clear WebRTC statistics"},
   {55, "media track stop"},
   {61, "media stream clone"},
   {62, "media track clone"},
   {63, "getDisplayMedia shim"},
   {68, "WebRTC statistics query"},
   {69, "custom clip rectangle"},
   {71, "getScreens"},
   {72, "set screens id"},
   {217, "check overlay"},
   {303, "control injector"},
   {304, "get app windows"},
   {5001, "highlighter change"},
   {0xffffffffu, "WebRTC event"},
};

// Scans from the top and returns the first match, so an id repeated further down would never be
// seen. N comes from the array itself, so a new row needs no count. The tables are separate: 30 is
// nullptr among the RPC commands but "create WebRTC instance" among the web commands.
template <size_t N>
const char *Find(const Named (&table)[N], uint32_t id)
{
   for (const Named &row : table) {
      if (row.id == id) {
         return row.name;
      }
   }
   return nullptr;
}

} // namespace

const char *RpcCommandName(uint32_t command)
{
   return Find(kRpcCommands, command);
}

const char *WebCommandName(uint32_t id)
{
   return Find(kWebCommands, id);
}
