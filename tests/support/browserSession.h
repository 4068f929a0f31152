/*
 * A whole browser session on this machine's own peers, for the tests of the
 * full chain: an X server (Xvfb -noreset with openbox), PulseAudio with null
 * sinks announced on the root window as the agent's audio server is, mediaHub
 * with the remote client's peer, the native-messaging manifest of
 * extensionBridge under a host name of its own, and headless Chromium with
 * the test extension (tests/e2e/extension). The extension learns mediaHub's
 * port from extensionBridge, opens its secure WebSocket (the test certificate
 * is the only one trusted, by its SPKI) and reports everything to a loopback
 * control server of the test, from which it also takes its orders.
 * Everything is started in a scratch folder and stopped by process id.
 */
#ifndef QV_TESTS_SUPPORT_BROWSERSESSION_H
#define QV_TESTS_SUPPORT_BROWSERSESSION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/pulseServer.h"
#include "support/reportListener.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

class ClientPeer;

/* One report of the extension, in arrival order. */
struct ExtensionReport {
   /* "native", "open", "text", "binary" (body in base64), "close" or "error". */
   std::string kind;
   std::string body;
};

/* The test's end of the extension running in Chromium. */
class ExtensionControl {
public:
   ExtensionControl() = default;
   ExtensionControl(const ExtensionControl &) = delete;
   ExtensionControl &operator=(const ExtensionControl &) = delete;

   /* The loopback HTTP port the extension talks to. */
   int Port() const;
   /* The extension sends it as a text frame on its wss. */
   void SendText(const std::string &text);
   /* ... as a binary frame. */
   void SendBinary(const std::string &bytes);
   /* The extension closes its wss (normal close). */
   void Close();
   /* The extension opens wss to the latest port the bridge told it. */
   void Connect();
   std::vector<ExtensionReport> Reports() const;
   /* Waits for a report of that kind whose body passes match (any body when match is empty); its body in *body. */
   bool WaitFor(const std::string &kind, const std::function<bool(const std::string &)> &match, int timeoutMs,
                std::string *body = nullptr);

   /* The same, among the reports after the first `after` ones. */
   bool WaitForAfter(size_t after, const std::string &kind, const std::function<bool(const std::string &)> &match,
                     int timeoutMs, std::string *body = nullptr);
   /* The bodies of the reports of one kind, in order. */
   std::vector<std::string> BodiesOf(const std::string &kind) const;
   /* The bytes of a "binary" report's body (base64); empty when it is not base64. */
   static std::string DecodeBinary(const std::string &body);
   /* Every report so far, one "kind body" a line (long bodies cut), for failure messages. */
   std::string Describe() const;

private:
   void Order(const std::string &op, const std::string &data);

   ReportListener listener_;
};

struct BrowserSessionOptions {
   /* The display is set by the session; the extension's origin is added to the allow list. */
   MediaHubOptions hub;
   /* PulseAudio with null sinks, announced as the agent's audio server is. */
   bool startPulse = true;
   /* Start waits until the extension's wss is open; without it the extension connects only when told to. */
   bool connectExtension = true;
   int timeoutMs = 45000;
   /* Pages Chromium opens besides the extension (about:blank when empty). */
   std::vector<std::string> pages;
};

class BrowserSession {
public:
   BrowserSession();
   ~BrowserSession();
   BrowserSession(const BrowserSession &) = delete;
   BrowserSession &operator=(const BrowserSession &) = delete;

   /* Xvfb -noreset + openbox, PulseAudio, mediaHub with the client peer, extensionBridge's native-messaging manifest
      for a unique host name, headless Chromium with the extension; false with the reason in *whyNot. */
   bool Start(const BrowserSessionOptions &options, std::string *whyNot = nullptr);
   /* Stops Chromium, mediaHub (its wait status), PulseAudio and X by pid; removes manifests and files. */
   int Stop();
   XvfbServer &X();
   PulseServer &Pulse();
   MediaHubProcess &Hub();
   ClientPeer &Peer();
   ExtensionControl &Extension();
   ScratchDir &Dir();
   /* The Debian package a browser session needs and this machine lacks ("chromium", "xvfb", "openbox",
      "pulseaudio", ...); empty when none is missing. */
   static std::string MissingPackage();

   /* The extension's origin, "chrome-extension://<id>". */
   static const char *ExtensionOrigin();
   /* The null sink PulseAudio starts with, the default sink. */
   static const char *SinkName();
   /* The native-messaging host name of this session. */
   const std::string &HostName() const { return hostName_; }
   /* Chromium's output so far (for failure messages). */
   std::string BrowserLog() const;
   /* The options of the last start, with the display and allow list as the session set them. */
   const MediaHubOptions &HubOptions() const { return hubOptions_; }
   /* The TLS certificate and key mediaHub serves (made for "localhost" in the scratch folder unless given). */
   const std::string &CertPath() const { return hubOptions_.certPath; }
   const std::string &KeyPath() const { return hubOptions_.keyPath; }
   /*
    * Opens url in a second headless Chromium of its own profile, without the
    * extension, trusting the same certificate; stopped with the session.
    */
   bool OpenPage(const std::string &url);
   /* Runs a command against the session's X server (DISPLAY set, standard error dropped); its wait status. */
   int XTool(const std::vector<std::string> &argv, std::string *out = nullptr);

private:
   bool StartBrowser(const BrowserSessionOptions &options, std::string *whyNot);
   /* Runs Chromium headless on the session's display with a profile of its own, trusting the certificate. */
   bool RunChromium(ChildProcess &process, const std::string &profile, const std::vector<std::string> &more);

   ScratchDir dir_;
   std::unique_ptr<XvfbServer> x_;
   std::unique_ptr<PulseServer> pulse_;
   MediaHubProcess hub_;
   ExtensionControl extension_;
   ChildProcess browser_;
   std::vector<std::unique_ptr<ChildProcess>> pages_;
   std::string spki_;
   MediaHubOptions hubOptions_;
   std::string hostName_;
   std::string manifestPath_;
   /* Starts so far; each PulseAudio gets a folder of its own. */
   int starts_ = 0;
};

#endif
