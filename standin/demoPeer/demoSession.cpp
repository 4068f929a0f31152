/*
 * Drives one redirection from start to stop and judges each step by what arrives at the far end:
 * invokes the client peer recorded, or texts the extension reported. The steps run in a fixed
 * order on one browser session and lean on what earlier ones left behind; the first failure skips
 * the rest, except for the stopping. Frames enter the transcript from the peer's observer, while
 * the extension's reports are pulled in by the thread that runs the steps. A shared count of
 * printed frames joins the two, so that a step's closing lines follow the frames they speak of.
 */
#include "demoPeer/demoSession.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "demoPeer/demoTranscript.h"
#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/featureSync.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "misc/base64.h"
#include "support/browserSession.h"
#include "support/clientPeer.h"
#include "support/commandNames.h"
#include "support/oneLine.h"
#include "support/rtRectTesting.h"
#include "support/trackedWindow.h"

namespace {

// The page's video: 100 x 50 pixels, 10 pixels in, on the bottom rows of the window.
const char kWindowTitle[] = "Demo meeting - Chromium";
const int kWindowWidth = 400;
const int kWindowHeight = 300;
// In the window's own rows, counted from the top, the painted video covers rows 250 to 299 (300 -
// 50) and columns 10 to 109.
const int kVideoLeft = 10;
const int kVideoWidth = 100;
const int kVideoHeight = 50;
const char kVolume[] = "150%";
// Looked for in RPC 27 once kVolume is set: 150% is expected as the factor 1.5, so the two
// constants change together.
const char kVolumeText[] = "\"volume\":1.5";
const int kScreensRequestId = 7;
/* Each step's wait; the whole session stays well under a minute. */
const int kStepMs = 20000;
const size_t kShownBytes = 200;

class DemoSession {
public:
   // Keeps references to transcript and stop, so both must outlive the session; outDir is copied.
   DemoSession(DemoTranscript &transcript, const std::string &outDir, const std::atomic<bool> &stop)
      : transcript_(transcript), outDir_(outDir), stop_(stop)
   {
   }

   DemoSessionResult Run()
   {
      // The && chain stops at the first step that returns false, so a later step may count on all
      // earlier ones having passed.
      bool passed = StartPeers() && ShowFeatures() && TrackWindow() && ChangeVolume() && FetchThumbnails() &&
                    CloseExtension();
      // Missing stays silent after a signal, so the interruption is reported here, once.
      if (stop_) {
         transcript_.Failure("interrupted");
      }
      // StopPeers stands first so that it runs even when a step failed; stop_ is read last, so a
      // signal that comes during the stopping also fails the session.
      passed = StopPeers() && passed && !stop_;
      transcript_.Line(passed ? "demo session: every step passed" : "demo session: FAILED");
      return passed ? DEMO_SESSION_PASSED : DEMO_SESSION_FAILED;
   }

private:
   /*
    * Waits until done holds and the transcript shows every frame the client received so far (the peer records a
    * frame before its observer prints it), polling; false after timeoutMs or when the session is being stopped.
    */
   bool Await(int timeoutMs, const std::function<bool()> &done)
   {
      // done is asked before FramesShown, so frames that arrive with the awaited one must be
      // printed too. A raised stop_ also ends the wait as a success, which is why the return
      // statement tests it again.
      bool ok = WaitUntil(timeoutMs, [&] { return stop_ || (done() && FramesShown()); });
      ShowReports();
      return ok && !stop_;
   }

   // With 12 frames recorded and 11 printed this is false until the observer has written the
   // twelfth line.
   bool FramesShown() { return receivedShown_ >= session_.Peer().Frames().size(); }

   /* A step that did not come about; after a signal the waits end early, and Run says so instead. */
   bool Missing(const std::string &what)
   {
      // Shown first, so that the failure line stands below the last thing the extension reported.
      ShowReports();
      if (!stop_) {
         transcript_.Failure(what);
      }
      // The constant false lets a step end with "return Missing(...)".
      return false;
   }

   /* The extension's reports that the transcript has not shown yet, one line each. */
   void ShowReports()
   {
      if (!started_) {
         return;
      }
      std::vector<ExtensionReport> reports = session_.Extension().Reports();
      // reportsShown_ carries over between calls: with 5 shown and 8 in the list, only entries 5
      // to 7 are printed. This relies on the list growing at its end.
      for (; reportsShown_ < reports.size(); reportsShown_++) {
         const ExtensionReport &report = reports[reportsShown_];
         if (report.kind == "open") {
            transcript_.Line("extension: wss open to mediaHub on port " + report.body);
         } else if (report.kind == "native") {
            transcript_.Line("extension <- extensionBridge: " + OneLine(report.body, kShownBytes));
         } else if (report.kind == "text") {
            transcript_.Line("extension <- mediaHub: " + DescribeExtensionText(report.body));
         } else if (report.kind == "binary") {
            transcript_.Line("extension <- mediaHub: binary frame, " + std::to_string(report.body.size()) +
                             " base64 characters");
         } else if (report.kind == "close") {
            transcript_.Line("extension: wss closed with code " + report.body);
         } else {
            transcript_.Line("extension " + report.kind + ": " + OneLine(report.body, kShownBytes));
         }
      }
   }

   /* "screen <id> <w>x<h>" of one entry of a getScreens answer. */
   static std::string ScreenOf(const Json::Value &screen)
   {
      return "screen " + ChannelJson_AsText(ChannelJson_Member(screen, "id")) + " " +
             ChannelJson_AsText(ChannelJson_Member(screen, "w")) + "x" +
             ChannelJson_AsText(ChannelJson_Member(screen, "h"));
   }

   // Serves both directions, what the extension sends and what it receives. Text that is no JSON
   // object is shown as it is, a getScreens answer is reduced to sizes, and other objects get
   // their command's name added when one is known.
   static std::string DescribeExtensionText(std::string text)
   {
      // The compact writer's line feed at the end says nothing.
      if (!text.empty() && text.back() == '\n') {
         text.pop_back();
      }
      Json::Value root;
      if (!ChannelJson_ParseObject(text, root)) {
         return OneLine(text, kShownBytes);
      }
      if (ChannelJson_Text(root, "evt") == "getScreens") {
         // The pictures are large; their sizes say what came.
         std::string line = "getScreens answer, request " + ChannelJson_AsText(ChannelJson_Member(root, "id")) + ":";
         const Json::Value screens = ChannelJson_Member(root, "screens");
         // The isArray test sits in the loop condition, so an answer without a list of screens
         // yields just the heading.
         for (Json::ArrayIndex i = 0; screens.isArray() && i < screens.size(); i++) {
            line += " " + ScreenOf(screens[i]) + " (" +
                    std::to_string(ChannelJson_Text(screens[i], "imageData").size()) + " base64 characters)";
         }
         return line;
      }
      std::string line = OneLine(text, kShownBytes);
      uint32_t id = static_cast<uint32_t>(ChannelJson_Int(root, "commandId"));
      const char *name = WebCommandName(id);
      return name != nullptr ? line + " [" + name + "]" : line;
   }

   void SendToMediaHub(const std::string &text)
   {
      // Written before the text goes out: the frames it causes at the client are printed from the
      // peer's thread and could otherwise come first.
      transcript_.Line("extension -> mediaHub: " + DescribeExtensionText(text));
      session_.Extension().SendText(text);
   }

   /* The web texts (RPC 22) that mediaHub sent the client with that web command id. */
   std::vector<nqswire::Invoke> WebTextsToClient(uint32_t webCommandId)
   {
      std::vector<nqswire::Invoke> found;
      for (const nqswire::Invoke &invoke : session_.Peer().Invokes()) {
         // The size is tested before the third parameter, the web command id, is read; it also
         // lets callers read the fourth, the text, without a test of their own.
         if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 &&
             invoke.params[2].number == webCommandId) {
            found.push_back(invoke);
         }
      }
      return found;
   }

   // Searches the whole record on each call, so a caller that wants a new command must compare
   // with a count taken earlier.
   std::vector<nqswire::Invoke> CommandsToClient(uint32_t command)
   {
      std::vector<nqswire::Invoke> found;
      for (const nqswire::Invoke &invoke : session_.Peer().Invokes()) {
         if (invoke.command == command) {
            found.push_back(invoke);
         }
      }
      return found;
   }

   bool StartPeers()
   {
      transcript_.Step("starting Xvfb with openbox, PulseAudio, mediaHub with the client peer, extensionBridge's "
                       "manifest and headless Chromium with the test extension");
      BrowserSessionOptions options;
      // Passed in with the options, so the observer is in place before the session starts.
      options.hub.peerObserver = [this](bool sent, const nqswire::Frame &frame) {
         transcript_.Line(std::string("client ") + (sent ? "-> " : "<- ") + ClientPeer::Describe(frame));
         // Counted after the line is written, so FramesShown cannot hold for a frame still missing
         // from the transcript. Sent frames add nothing, since the count is compared with the
         // received ones.
         receivedShown_ += sent ? 0 : 1;
      };
      std::string whyNot;
      // Set before Start, so that a start that fails halfway still has its reports shown and is
      // still taken down by StopPeers.
      started_ = true;
      if (!session_.Start(options, &whyNot)) {
         return Missing("the session did not start: " + whyNot);
      }
      // The condition holds at once, so this waits just for the start-up frames to be printed
      // ahead of the peers line.
      Await(kStepMs, [] { return true; });
      transcript_.Line("peers: display " + session_.X().Display() + " (Xvfb pid " +
                       std::to_string(session_.X().Pid()) + "), PulseAudio pid " +
                       std::to_string(session_.Pulse().Pid()) + ", mediaHub pid " +
                       std::to_string(session_.Hub().Pid()) + " on wss port " + std::to_string(session_.Hub().Port()) +
                       " (port file " + session_.Hub().PortFile() + ")");
      return true;
   }

   /* The features sync passed while the session started: what was offered and what the client took. */
   bool ShowFeatures()
   {
      // Nothing is awaited in this step; it reads the record of what arrived during the start.
      transcript_.Step("features");
      std::vector<nqswire::Invoke> offers = WebTextsToClient(HTML5MMR_WEB_COMMAND_FEATURES_SYNC);
      if (offers.empty()) {
         return Missing("mediaHub offered no features (web 17)");
      }
      Json::Value offer;
      ChannelJson_ParseObject(offers.back().params[3].bytes, offer);
      const Json::Value features = ChannelJson_Member(offer, "features");
      std::string line = "features: mediaHub offers";
      // getMemberNames is asked only of an object; anything else gives an empty list, and the line
      // ends after "offers".
      for (const std::string &name : features.isObject() ? features.getMemberNames() : std::vector<std::string>()) {
         line += " " + name + " (" + ChannelJson_Text(features[name], "status") + ")";
      }
      transcript_.Line(line);
      transcript_.Line(std::string("features: the client answers ") + ClientPeer::DefaultFeaturesAnswer() +
                       "; the user services started and the extension connected");
      return true;
   }

   // The order matters: mediaHub's answer to the request brings the colour key, the client then
   // allows the instance, and only with that key can the window be painted so that an overlay
   // becomes visible.
   bool TrackWindow()
   {
      transcript_.Step(std::string("a tracked video: the extension asks to redirect a video of the window \"") +
                       kWindowTitle + "\"");
      Json::Value request(Json::objectValue);
      request["feature"] = 5;
      request["commandId"] = kWebCommandTrackedInstance;
      request["title"] = kWindowTitle;
      request["browser"] = "chrome";
      request["left"] = kVideoLeft;
      request["top"] = 0;
      // The right edge is 10 + 100 = 110; with top 0 and bottom 50 the request spans 100 x 50
      // pixels.
      request["right"] = kVideoLeft + kVideoWidth;
      request["bottom"] = kVideoHeight;
      SendToMediaHub(ChannelJson_Write(request));

      uint32_t instance = 0;
      uint32_t colorKey = 0;
      // instance and colorKey are filled in by the condition and are used only once it has held.
      if (!Await(kStepMs, [&] { return ForwardedColorKey(session_.Peer(), &instance, &colorKey); })) {
         return Missing("mediaHub forwarded no command 35 with a colour key to the client");
      }
      char colorKeyText[16];
      // Pads to six hex digits, so 0xff01 becomes "#00ff01". Even a full 32-bit value needs 10
      // bytes with the "#" and the ending null.
      snprintf(colorKeyText, sizeof colorKeyText, "#%06x", colorKey);
      transcript_.Line("client: instance " + std::to_string(instance) + " has the colour key " +
                       std::string(colorKeyText) + "; the client allows it");
      session_.Peer().SendWebText(instance, 3, "{\"allow\":true}");
      if (!session_.Extension().WaitFor(
             "text", [](const std::string &body) { return body.find("\"serverhint\"") != std::string::npos; },
             kStepMs)) {
         return Missing("the extension got no answer with \"serverhint\"");
      }
      // Await shows the reports itself; after a wait on the extension this call puts its answer
      // above the lines that follow.
      ShowReports();
      // Awaited here so that the count ChangeVolume starts from already includes the initial
      // volume.
      if (!Await(kStepMs, [&] { return !CommandsToClient(HTML5MMR_CMD_ENV_TEXT).empty(); })) {
         return Missing("no initial volume (RPC 27) reached the client");
      }

      transcript_.Step("the key window: a GTK window of that title paints the colour key where the video is");
      KeyWindowSpec spec{kWindowTitle, kWindowWidth, kWindowHeight, colorKey, kVideoLeft, kVideoWidth, kVideoHeight};
      std::string window =
         ShowKeyWindow(keyWindow_, session_.X().Display(), session_.Dir().Join("keyWindow.out"), spec);
      if (window.empty()) {
         return Missing("the key window did not show");
      }
      transcript_.Line("key window: pid " + std::to_string(keyWindow_.Pid()) + ", X window " + window + ", " +
                       std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight) + ", key " + colorKeyText +
                       " " + std::to_string(kVideoWidth) + "x" + std::to_string(kVideoHeight) + " at " +
                       std::to_string(kVideoLeft) + " from the left on the bottom rows");
      RecordedOverlay shown;
      if (!Await(kStepMs, [&] { return VisibleOverlay(&shown); })) {
         return Missing("no overlay update (RPC 24) with a visible region reached the client");
      }
      std::ostringstream line;
      line << "overlay: instance " << shown.instanceId << " visible at (" << shown.left << "," << shown.top << ") "
           << shown.width << "x" << shown.height << ", " << shown.regionCount << " region(s):";
      for (const RtRect &r : shown.Regions()) {
         line << " " << r;
      }
      transcript_.Line(line.str());
      return true;
   }

   // Copies the first recorded overlay that ShowsKey accepts; found stays untouched when there is
   // none.
   bool VisibleOverlay(RecordedOverlay *found)
   {
      for (const RecordedOverlay &o : OverlaysOf(session_.Peer())) {
         if (ShowsKey(o)) {
            *found = o;
            return true;
         }
      }
      return false;
   }

   bool ChangeVolume()
   {
      transcript_.Step(std::string("volume: pactl sets the default sink to ") + kVolume);
      // Taken before pactl runs: with one text already there, the search below starts at index 1
      // and cannot be met by the initial volume.
      size_t before = CommandsToClient(HTML5MMR_CMD_ENV_TEXT).size();
      if (session_.Pulse().Pactl({"set-sink-volume", "@DEFAULT_SINK@", kVolume}) != 0) {
         return Missing("pactl could not set the volume");
      }
      if (!Await(kStepMs, [&] {
             std::vector<nqswire::Invoke> sent = CommandsToClient(HTML5MMR_CMD_ENV_TEXT);
             for (size_t i = before; i < sent.size(); i++) {
                if (sent[i].params.size() == 4 && sent[i].params[3].bytes.find(kVolumeText) != std::string::npos) {
                   return true;
                }
             }
             return false;
          })) {
         return Missing(std::string("no volume change with ") + kVolumeText + " (RPC 27) reached the client");
      }
      return true;
   }

   bool FetchThumbnails()
   {
      transcript_.Step("thumbnails: the extension asks for the screen picker's list (web 71)");
      Json::Value request(Json::objectValue);
      request["feature"] = 5;
      request["commandId"] = 71;
      request["id"] = kScreensRequestId;
      request["bounds"] = 1;
      SendToMediaHub(ChannelJson_Write(request));
      std::string answer;
      if (!session_.Extension().WaitFor(
             "text", [](const std::string &body) { return body.find("\"getScreens\"") != std::string::npos; },
             kStepMs, &answer)) {
         return Missing("the extension got no getScreens answer");
      }
      ShowReports();
      Json::Value root;
      ChannelJson_ParseObject(answer, root);
      const Json::Value screens = ChannelJson_Member(root, "screens");
      // Only the first screen's picture is kept. A missing or empty list gives an empty string,
      // which the next test refuses.
      std::string image = screens.isArray() && screens.size() > 0 ? ChannelJson_Text(screens[0], "imageData") : "";
      uint8_t *bytes = nullptr;
      size_t count = 0;
      if (image.empty() || !Base64_DecodeNew(image.c_str(), &bytes, &count)) {
         return Missing("the getScreens answer holds no picture in base64");
      }
      std::string path = outDir_ + "/" DEMO_SESSION_THUMBNAIL;
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(count));
      // The decoded buffer belongs to this method and is freed before the stream is tested, so the
      // failure return below does not leak it.
      free(bytes);
      // Closing flushes what is still buffered, so the test after it catches a failed open, a
      // failed write and a failed flush alike.
      file.close();
      if (!file) {
         return Missing("cannot write " + path);
      }
      transcript_.Line("thumbnail: " + ScreenOf(screens[0]) + ", a JPEG of " + std::to_string(count) +
                       " bytes, written to " + path);
      return true;
   }

   bool CloseExtension()
   {
      transcript_.Step("the extension closes its wss; mediaHub tells the client the instance ended");
      // Counted before the close, so that an earlier disconnect cannot satisfy the wait.
      size_t before = CommandsToClient(HTML5MMR_CMD_DISCONNECT).size();
      session_.Extension().Close();
      if (!Await(kStepMs, [&] { return CommandsToClient(HTML5MMR_CMD_DISCONNECT).size() > before; })) {
         return Missing("no disconnect (RPC 21) reached the client");
      }
      return true;
   }

   bool StopPeers()
   {
      if (!started_) {
         return true;
      }
      transcript_.Step("stopping what the session started, by process id");
      // Goes before the session, whose Xvfb display the window is shown on.
      keyWindow_.Stop();
      int status = session_.Stop();
      // Not Await, which would return at once after a signal; the last frames are to be printed in
      // that case too.
      WaitUntil(kStepMs, [&] { return FramesShown(); });
      ShowReports();
      // The exit code is read only if the process ended by itself. On Linux an exit code of 1
      // prints as wait status 256, and a death by SIGKILL as 9.
      bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      transcript_.Line("stopped: the key window, Chromium, mediaHub (" +
                       std::string(clean ? "exit status 0" : "wait status " + std::to_string(status)) +
                       "), PulseAudio, openbox and Xvfb; the native-messaging manifest and the port file are gone");
      return clean;
   }

   DemoTranscript &transcript_;
   std::string outDir_;
   const std::atomic<bool> &stop_;
   BrowserSession session_;
   bool started_ = false;
   // Index of the next report to print; used only by the thread that runs the steps, so it needs
   // no lock.
   size_t reportsShown_ = 0;
   /* The frames from mediaHub that the peer's thread has printed. */
   std::atomic<size_t> receivedShown_{0};
   // Declared after session_ and therefore destroyed before it.
   ChildProcess keyWindow_;
};

} // namespace

DemoSessionResult RunDemoSession(const std::string &outDir, const std::atomic<bool> &stop)
{
   // Asked before anything is touched, so a missing package leaves an earlier run's output as it
   // was.
   std::string missing = BrowserSession::MissingPackage();
   if (!missing.empty()) {
      fprintf(stderr,
              "demoPeer: the demonstration session needs the Debian package \"%s\", which this machine lacks "
              "(./scripts/install-deps.sh installs it)\n",
              missing.c_str());
      return DEMO_SESSION_MISSING_PACKAGE;
   }
   // The result is not needed: an existing folder makes the call fail harmlessly, and one that
   // cannot be made shows when the transcript does not open. Only the last part of the path is
   // created.
   mkdir(outDir.c_str(), 0755);
   std::string thumbnail = outDir + "/" DEMO_SESSION_THUMBNAIL;
   // Removes an earlier run's picture, which could otherwise pass for this run's after a failure.
   unlink(thumbnail.c_str());
   DemoTranscript transcript(outDir + "/" DEMO_SESSION_TRANSCRIPT);
   if (!transcript.Ok()) {
      fprintf(stderr, "demoPeer: cannot write %s\n", transcript.Path().c_str());
      return DEMO_SESSION_FAILED;
   }
   // Declared after transcript, so it is destroyed first and its reference stays valid throughout.
   DemoSession session(transcript, outDir, stop);
   return session.Run();
}
