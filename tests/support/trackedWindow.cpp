/*
 * Puts a key-coloured window on a test X server and reads back what a client peer received about
 * it. ShowKeyWindow starts the helper program and returns its window id; OverlaysOf decodes the
 * peer's overlay updates by parameter position, and ForwardedColorKey takes the key from the
 * tracked-instance request. WaitForOverlay polls through OverlaysOf, so its count of updates
 * already seen must be a count of that list, not of all invokes.
 */
#include "support/trackedWindow.h"

#include <stdio.h>

#include "html5mmr/common/colorKey.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "support/clientPeer.h"
#include "support/rtRectTesting.h"
#include "support/scratchDir.h"

std::string
ShowKeyWindow(ChildProcess &process, const std::string &display, const std::string &outPath,
              const KeyWindowSpec &spec)
{
   // The key goes over as six hex digits with leading zeros, so 0x00ff00 becomes "00ff00".
   char keyText[16];
   snprintf(keyText, sizeof keyText, "%06x", spec.keyRgb);
   ChildSpawn spawn;
   spawn.env = {"DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
   spawn.stdoutPath = outPath;
   spawn.stderrPath = "/dev/null";
   if (!process.Start({QV_KEY_WINDOW, spec.title, std::to_string(spec.width), std::to_string(spec.height), keyText,
                       std::to_string(spec.keyLeft), std::to_string(spec.keyWidth), std::to_string(spec.keyHeight)},
                      spawn)) {
      return "";
   }
   ChildSpawn query;
   query.env = {"DISPLAY=" + display};
   query.stderrPath = "/dev/null";
   std::string id;
   // The program's own "ready" comes first, then xdotool must find a visible window; the anchors ^
   // and $ keep out a window whose title only contains this one.
   WaitUntil(15000, [&] {
      if (ReadWholeFile(outPath).find("ready") == std::string::npos ||
          RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + spec.title + "$"}, &id, query,
                     20000) != 0) {
         return false;
      }
      // xdotool prints one id per line and the first is kept, so 123 and 456 on two lines give
      // "123".
      id = id.substr(0, id.find('\n'));
      return !id.empty();
   });
   return id;
}

std::vector<RecordedOverlay>
OverlaysOf(const ClientPeer &peer)
{
   std::vector<RecordedOverlay> out;
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      // Without regions the block is left out, and with it the last parameter.
      if (invoke.command != HTML5MMR_CMD_OVERLAY_UPDATE || invoke.params.size() < 11) {
         continue;
      }
      const std::vector<nqswire::Param> &p = invoke.params;
      RecordedOverlay o;
      o.instanceId = p[0].number;
      o.videoId = p[1].number;
      o.enable = p[2].number != 0;
      o.visible = p[3].number != 0;
      o.left = static_cast<int32_t>(p[5].number);
      o.top = static_cast<int32_t>(p[6].number);
      o.width = static_cast<int32_t>(p[7].number);
      o.height = static_cast<int32_t>(p[8].number);
      o.regionCount = p[9].number;
      // Eleven parameters pass the filter above but end at p[10], so regionData stays empty for
      // them.
      if (p.size() > 11) {
         o.regionData.assign(p[11].bytes.begin(), p[11].bytes.end());
      }
      out.push_back(o);
   }
   return out;
}

bool
ForwardedColorKey(const ClientPeer &peer, uint32_t *instance, uint32_t *colorKey)
{
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 &&
          invoke.params[2].number == kWebCommandTrackedInstance) {
         const std::string &text = invoke.params[3].bytes;
         // The 12 added below is the length of the searched text with its quotes and colon, so
         // parsing starts at the first character of the value. The first matching request decides
         // the result, even when it has no key.
         size_t at = text.find("\"colorKey\":\"");
         *instance = invoke.params[0].number;
         return at != std::string::npos && ParseColorKey(text.substr(at + 12), *colorKey);
      }
   }
   return false;
}

::testing::AssertionResult
WaitForOverlay(const ClientPeer &peer, size_t seen, const std::function<bool(const RecordedOverlay &)> &predicate,
               RecordedOverlay *found, int timeoutMs)
{
   bool ok = WaitUntil(timeoutMs, [&] {
      std::vector<RecordedOverlay> sent = OverlaysOf(peer);
      for (size_t i = seen; i < sent.size(); i++) {
         if (predicate(sent[i])) {
            *found = sent[i];
            return true;
         }
      }
      return false;
   });
   if (ok) {
      return ::testing::AssertionSuccess();
   }
   ::testing::AssertionResult failure = ::testing::AssertionFailure();
   failure << "updates after the first " << seen << ":";
   // The list is read afresh, so it can also show an update that came after the last poll.
   std::vector<RecordedOverlay> sent = OverlaysOf(peer);
   for (size_t i = seen; i < sent.size(); i++) {
      const RecordedOverlay &o = sent[i];
      failure << "\n  visible=" << o.visible << " at " << o.left << "," << o.top << " " << o.width << "x" << o.height
              << " regions " << ::testing::PrintToString(o.Regions());
   }
   return failure;
}
