// Texts from the browser extension go through the command dispatch as the
// web front hands them over. Nothing may crash or throw out of OnText; every
// handled command either answers the extension, reaches the channel, or is
// dropped. Screen lists (command 71) are left out: they need an X display.
#include <cstdint>
#include <string>

#include <json/reader.h>

#include "fuzzCheck.h"
#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/commandDispatch.h"
#include "html5mmr/server/html5Context.h"
#include "html5mmr/server/mediaHub.h"
#include "log/log.h"
#include "pollDefault/pollDefault.h"
#include "support/recordingMainChannel.h"

namespace {

/* Whether the dispatch would take the text as a screen-list request. */
bool
AsksForScreens(const std::string &text)
{
   try {
      Json::Value value;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
         return false;
      }
      const Json::Value &id = value["commandId"];
      return id.isConvertibleTo(Json::uintValue) && id.asUInt() == HTML5MMR_WEB_COMMAND_GET_SCREENS;
   } catch (const std::exception &) {
      return false;
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static RecordingMainChannel *channel = [] {
      PollDefault_Install(nullptr);
      Log_DetachAll();
      FeatureFlags flags;
      flags.html5mmr = 1;
      flags.browserRedir = 1;
      RecordingMainChannel *made = new RecordingMainChannel();
      made->SetFeatureFlags(flags);
      SetMainChannelForTest(made);
      return made;
   }();
   std::string text((const char *)data, size);
   if (AsksForScreens(text)) {
      return 0;
   }
   channel->Clear();
   MediaHub hub;  // never started: replies are queued and dropped with it
   HTML5Context context(9, &hub, nullptr);
   OnText(&context, 9, text.data(), (int)text.size());
   for (const RecordedCall &call : channel->Calls()) {
      FuzzCheck(call.instanceId == 9 || call.instanceId == 0);
   }
   return 0;
}
