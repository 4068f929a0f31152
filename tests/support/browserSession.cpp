/*
 * Brings up the X server, PulseAudio when asked for, mediaHub and Chromium, in an order where each
 * finds what it needs: mediaHub and Chromium need the display, and Chromium needs the hash of the
 * certificate that mediaHub serves. The extension in Chromium is driven through a loopback
 * listener: orders are queued there as JSON, and the waits poll the list of reports it has posted
 * back. Every Chromium run gets a mark in its environment, by which Stop later finds the processes
 * that remain. The browsers are stopped before mediaHub, the audio server and the display that
 * they use.
 */
#include "support/browserSession.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "asyncsocket/socketTestKit.h"
#include "misc/base64.h"
#include "support/clientPeer.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
/* From the manifest's fixed "key": the first 32 hex digits of the SHA-256 of the key, 0-f written a-p. */
const char kExtensionOrigin[] = "chrome-extension://jnahmgdgaoifnbdnefpnpblnhaiiahhn";
const char kSinkName[] = "tsink";
const char kAllowListKey[] = "html5mmr.bcr.urlWhiteList = \"";

// The buffer is sized for the whole encoded text and then cut to the length that the encoder
// reports. A failed encoding gives an empty string, which Start, through SpkiHashOf, takes as an
// unreadable public key.
std::string
Base64Of(const std::string &bytes)
{
   std::string text(Base64_EncodedSize(bytes.size()), '\0');
   size_t length = 0;
   if (!Base64_EncodeTo(bytes.data(), bytes.size(), &text[0], text.size(), &length)) {
      return "";
   }
   text.resize(length);
   return text;
}

/* The base64 SHA-256 of the certificate's public key (its SubjectPublicKeyInfo), as Chromium's SPKI list wants it. */
std::string
SpkiHashOf(const std::string &certPath)
{
   FILE *file = fopen(certPath.c_str(), "r");
   if (file == nullptr) {
      return "";
   }
   X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
   fclose(file);
   if (cert == nullptr) {
      return "";
   }
   // With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below. The key
   // is only borrowed from the certificate, so the certificate may be freed once the key is
   // encoded, not before.
   unsigned char *der = nullptr;
   int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
   X509_free(cert);
   if (length <= 0) {
      return "";
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int digestLength = 0;
   bool hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
   OPENSSL_free(der);
   return hashed ? Base64Of(std::string(reinterpret_cast<char *>(digest), digestLength)) : "";
}

/* The whole file; empty when it cannot be read. */
std::string
JsonString(const std::string &text)
{
   Json::StreamWriterBuilder writer;
   writer["indentation"] = "";
   writer["emitUTF8"] = true;
   return Json::writeString(writer, Json::Value(text));
}

/* The configuration with the extension's origin first in the allow list (a list already there keeps its entries). */
std::string
WithExtensionAllowed(const std::string &config)
{
   size_t at = config.find(kAllowListKey);
   if (at == std::string::npos) {
      return config + kAllowListKey + kExtensionOrigin + "/\"\n";
   }
   std::string out = config;
   out.insert(at + strlen(kAllowListKey), std::string(kExtensionOrigin) + "/;");
   return out;
}

/* The processes whose starting environment holds that entry. */
std::vector<pid_t>
ProcessesWith(const std::string &entry)
{
   std::vector<pid_t> out;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return out;
   }
   while (struct dirent *item = readdir(proc)) {
      pid_t pid = (pid_t)atoi(item->d_name);
      // Entries such as "self" or "meminfo" give 0 from atoi and are passed over; only the
      // numbered process folders remain.
      if (pid <= 0) {
         continue;
      }
      std::string environment = ReadWholeFile(std::string("/proc/") + item->d_name + "/environ");
      // The entries in environ are each ended by a NUL. With one more in front, the first entry
      // also stands between two NULs, and the search matches whole entries only: a mark ending in
      // /tmp/a does not match one ending in /tmp/ab.
      environment.insert(0, 1, '\0');
      if (environment.find('\0' + entry + '\0') != std::string::npos) {
         out.push_back(pid);
      }
   }
   closedir(proc);
   return out;
}

/* A sanitizer's options from this process's environment, with its reports going to files named logPath.<pid>. */
std::string
SanitizerOptions(const char *name, const std::string &logPath)
{
   const char *given = getenv(name);
   // The log path comes last because a sanitizer lets a later option override an earlier one.
   // Given ASAN_OPTIONS as detect_leaks=0, the result is
   // ASAN_OPTIONS=detect_leaks=0:log_path=<logPath>, so the caller's other choices stay in force.
   std::string options = given != nullptr && given[0] != '\0' ? std::string(given) + ":" : "";
   return std::string(name) + "=" + options + "log_path=" + logPath;
}

}  // namespace

int
ExtensionControl::Port() const
{
   return listener_.Port();
}

void
ExtensionControl::Order(const std::string &op, const std::string &data)
{
   // Only data is escaped; op is pasted in as it stands and must need no escaping. SendText("hi")
   // queues {"op":"text","data":"hi"}.
   listener_.Queue("{\"op\":\"" + op + "\",\"data\":" + JsonString(data) + "}");
}

void
ExtensionControl::SendText(const std::string &text)
{
   Order("text", text);
}

void
ExtensionControl::SendBinary(const std::string &bytes)
{
   // Arbitrary bytes do not fit in a JSON string, so they travel as base64.
   Order("binary", Base64Of(bytes));
}

void
ExtensionControl::Close()
{
   Order("close", "");
}

void
ExtensionControl::Connect()
{
   Order("connect", "");
}

std::vector<ExtensionReport>
ExtensionControl::Reports() const
{
   // A post to "report/open" becomes a report of kind "open"; posts to other paths are left out.
   // Positions such as WaitForAfter's start therefore count in this filtered list, not in the
   // listener's own.
   const std::string prefix = "report/";
   std::vector<ExtensionReport> out;
   for (const PostedReport &posted : listener_.Reports()) {
      if (posted.path.compare(0, prefix.size(), prefix) == 0) {
         out.push_back({posted.path.substr(prefix.size()), posted.body});
      }
   }
   return out;
}

std::vector<std::string>
ExtensionControl::BodiesOf(const std::string &kind) const
{
   std::vector<std::string> out;
   for (const ExtensionReport &report : Reports()) {
      if (report.kind == kind) {
         out.push_back(report.body);
      }
   }
   return out;
}

std::string
ExtensionControl::DecodeBinary(const std::string &body)
{
   // The decoded size is worked out from the text first, and the string is then cut to the bytes
   // really written.
   std::string bytes(Base64_DecodedSize(body.data(), body.size()), '\0');
   size_t count = 0;
   if (!Base64_DecodeTo(body.c_str(), reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size(), &count)) {
      return "";
   }
   bytes.resize(count);
   return bytes;
}

std::string
ExtensionControl::Describe() const
{
   std::string out;
   for (const ExtensionReport &report : Reports()) {
      out += report.kind + " " + (report.body.size() > 200 ? report.body.substr(0, 200) + "..." : report.body) + "\n";
   }
   return out;
}

bool
ExtensionControl::WaitFor(const std::string &kind, const std::function<bool(const std::string &)> &match,
                          int timeoutMs, std::string *body)
{
   // Starting from 0 means that a report which arrived before this call satisfies the wait too;
   // use WaitForAfter when only a new one should count.
   return WaitForAfter(0, kind, match, timeoutMs, body);
}

bool
ExtensionControl::WaitForAfter(size_t after, const std::string &kind,
                               const std::function<bool(const std::string &)> &match, int timeoutMs,
                               std::string *body)
{
   // Each poll takes a fresh copy of the reports and scans it again from the same place, so match
   // may see one body many times and should have no side effects. With after = 3 the first report
   // looked at is the fourth; while fewer have arrived, the loop finds nothing and the wait goes
   // on.
   return WaitUntil(timeoutMs, [&] {
      std::vector<ExtensionReport> reports = Reports();
      for (size_t i = after; i < reports.size(); i++) {
         if (reports[i].kind == kind && (!match || match(reports[i].body))) {
            if (body != nullptr) {
               *body = reports[i].body;
            }
            return true;
         }
      }
      return false;
   });
}

BrowserSession::BrowserSession() = default;

BrowserSession::~BrowserSession()
{
   // The processes are stopped here in Stop's order, while every member, the scratch folder among
   // them, still exists.
   Stop();
}

const char *
BrowserSession::ExtensionOrigin()
{
   return kExtensionOrigin;
}

const char *
BrowserSession::SinkName()
{
   return kSinkName;
}

std::string
BrowserSession::MissingPackage()
{
   static const struct {
      const char *path;
      const char *package;
   } kNeeded[] = {
      {kChromium, "chromium"},
      {"/usr/bin/Xvfb", "xvfb"},
      {"/usr/bin/openbox", "openbox"},
      {"/usr/bin/xprop", "x11-utils"},
      {"/usr/bin/xdotool", "xdotool"},
      {"/usr/bin/pulseaudio", "pulseaudio"},
      {"/usr/bin/pactl", "pulseaudio-utils"},
      {"/usr/bin/openssl", "openssl"},
   };
   // The search ends at the first tool that is missing, so on a machine that lacks two packages
   // the second is named only after the first is installed.
   for (const auto &needed : kNeeded) {
      if (access(needed.path, X_OK) != 0) {
         return needed.package;
      }
   }
   return "";
}

int
BrowserSession::XTool(const std::vector<std::string> &argv, std::string *out)
{
   ChildSpawn spawn;
   // Without an X server of the session, DISPLAY is set empty, so that the command cannot land on
   // the display of whoever runs the tests.
   spawn.env = {x_ ? x_->DisplayEnv() : "DISPLAY="};
   spawn.stderrPath = "/dev/null";
   return RunCommand(argv, out, spawn, 20000);
}

bool
BrowserSession::Start(const BrowserSessionOptions &options, std::string *whyNot)
{
   std::string ignored;
   // The reason is written through this reference on every failing path, so the paths need no null
   // check of their own.
   std::string &why = whyNot != nullptr ? *whyNot : ignored;
   std::string missing = MissingPackage();
   if (!missing.empty()) {
      why = "the Debian package " + missing + " is not installed (scripts/install-deps.sh installs it)";
      return false;
   }
   if (geteuid() != 0) {
      // mediaHub publishes its port in a fixed folder of the host.
      why = "a browser session needs root for mediaHub's port-file folder";
      return false;
   }
   // Ends what an earlier Start left running, so a session can be started again. The checks above
   // return before this point and leave a running session untouched.
   Stop();
   x_.reset(new XvfbServer());
   if (!x_->Ok() || !x_->StartWindowManager()) {
      why = "Xvfb with openbox did not come up";
      return false;
   }
   if (options.startPulse) {
      std::string name = "pulse" + std::to_string(++starts_);
      std::string folder = dir_.Join(name);
      mkdir(folder.c_str(), 0755);
      // The agent's audio server listens on a socket of this name; the volume watcher looks for it.
      pulse_.reset(new PulseServer(folder, "mrdgustaudio.sock"));
      // The default sink is set only once the server has started with that sink loaded; either
      // failure is reported with the server's log.
      if (!pulse_->Start({std::string("module-null-sink sink_name=") + kSinkName}) ||
          pulse_->Pactl({"set-default-sink", kSinkName}) != 0) {
         why = "PulseAudio did not start: " + dir_.ReadFile(name + "/pulseaudio.log");
         return false;
      }
      // The agent announces its audio server on the root window; the volume watcher reads it there.
      if (XTool({"xprop", "-root", "-f", "MRD_PULSE_SERVER", "8s", "-set", "MRD_PULSE_SERVER",
                 pulse_->ServerAddress()}) != 0) {
         why = "the audio server could not be announced on the root window";
         return false;
      }
   }
   // The session works on its own copy: the display, certificate and allow list are filled in here
   // without changing the caller's options. A display given by the caller is replaced.
   hubOptions_ = options.hub;
   hubOptions_.display = x_->Display();
   if (hubOptions_.certPath.empty()) {
      kit::TestCert made = kit::MakeTestCert(dir_);
      if (made.cert.empty()) {
         why = "the test certificate could not be made with openssl";
         return false;
      }
      hubOptions_.certPath = made.cert;
      hubOptions_.keyPath = made.key;
   }
   // This must come before any Chromium is run, as RunChromium puts the hash on the command line.
   // OpenPage also takes an empty hash as a sign that there is no certificate to trust yet.
   spki_ = SpkiHashOf(hubOptions_.certPath);
   if (spki_.empty()) {
      why = "the test certificate's public key could not be read";
      return false;
   }
   hubOptions_.extraConfig = WithExtensionAllowed(hubOptions_.extraConfig);
   if (!hub_.Start(hubOptions_, options.timeoutMs)) {
      why = "mediaHub published no port: " + hub_.Stderr() + hub_.SystemLog();
      return false;
   }
   // Counted before the browser runs, so that an "open" left from an earlier start cannot end the
   // wait below. With five reports already there, the search begins at index 5.
   size_t seen = extension_.Reports().size();
   if (!StartBrowser(options, &why)) {
      return false;
   }
   // The null match accepts any body. When the extension is not to connect by itself, Start
   // returns as soon as Chromium has been launched, and the caller has to order Connect.
   if (options.connectExtension && !extension_.WaitForAfter(seen, "open", nullptr, options.timeoutMs)) {
      why = "the extension did not connect to mediaHub; it reported:\n" + extension_.Describe() +
            "Chromium said: " + BrowserLog();
      return false;
   }
   return true;
}

bool
BrowserSession::StartBrowser(const BrowserSessionOptions &options, std::string *whyNot)
{
   if (extension_.Port() == 0) {
      *whyNot = "the extension's control server could not listen";
      return false;
   }
   static std::atomic<int> sessions{0};
   // The process id keeps test programs running side by side apart, and the counter keeps the
   // sessions within one program apart: the second session of process 1234 ends in _1234_2.
   hostName_ = "com.quorvane.e2e_session_" + std::to_string(getpid()) + "_" + std::to_string(++sessions);
   std::string profile = dir_.Join("profile");
   mkdir(profile.c_str(), 0700);
   // Chromium reads per-user native-messaging manifests from its profile folder; nothing goes outside the scratch.
   mkdir((profile + "/NativeMessagingHosts").c_str(), 0700);
   // Chromium looks a native host up by its file name, so the file must be called the host name
   // plus ".json" and hold the same name inside.
   manifestPath_ = profile + "/NativeMessagingHosts/" + hostName_ + ".json";
   std::ofstream(manifestPath_) << "{\"name\":\"" << hostName_ << "\",\"description\":\"session test host\","
                                << "\"path\":\"" << QV_EXTENSION_BRIDGE << "\",\"type\":\"stdio\","
                                << "\"allowed_origins\":[\"" << kExtensionOrigin << "/\"]}\n";
   std::string extension = dir_.Join("extension");
   mkdir(extension.c_str(), 0755);
   // The extension is copied to the scratch folder because the generated settings.js has to lie
   // beside these files; the source folder stays unchanged.
   for (const std::string name : {"manifest.json", "background.js"}) {
      std::string text = ReadWholeFile(std::string(QV_SESSION_EXTENSION_DIR) + "/" + name);
      if (text.empty()) {
         *whyNot = "the test extension's " + name + " could not be read";
         return false;
      }
      dir_.WriteFile("extension/" + name, text);
   }
   // This is a script, not JSON, but a JSON string is also a valid JavaScript literal, so
   // JsonString does the quoting. It must be written before Chromium loads the extension below.
   std::ofstream(extension + "/settings.js")
      << "const TEST_SETTINGS = {hostName: " << JsonString(hostName_) << ", controlPort: " << extension_.Port()
      << ", autoConnect: " << (options.connectExtension ? "true" : "false") << "};\n";
   std::vector<std::string> more = {"--load-extension=" + extension};
   if (options.pages.empty()) {
      more.push_back("about:blank");
   } else {
      more.insert(more.end(), options.pages.begin(), options.pages.end());
   }
   if (!RunChromium(browser_, profile, more)) {
      *whyNot = "Chromium could not be run";
      return false;
   }
   return true;
}

bool
BrowserSession::RunChromium(ChildProcess &process, const std::string &profile, const std::vector<std::string> &more)
{
   std::string home = profile + "-home";
   mkdir(home.c_str(), 0700);
   ChildSpawn spawn;
   spawn.env = {x_->DisplayEnv(), "HOME=" + home, "TMPDIR=" + dir_.Path(), "NO_AT_BRIDGE=1", SessionMark()};
   // A sanitizer build's extensionBridge reports into the scratch folder, not into Chromium's log.
   for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      spawn.env.push_back(SanitizerOptions(name, dir_.Join("sanitizer")));
   }
   // With these unset, Chromium does not inherit the session bus, the runtime folder or the sound
   // server of the user who runs the tests.
   spawn.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PULSE_SERVER"};
   spawn.stdoutPath = dir_.Join("browser.log");
   spawn.stderrPath = dir_.Join("browser.log");
   // The SPKI list is honoured only with a profile folder of the test's own, which every run has.
   std::vector<std::string> argv = {kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update",
                                    "--disable-sync", "--user-data-dir=" + profile,
                                    "--ignore-certificate-errors-spki-list=" + spki_};
   // The caller's switches and page addresses follow the common ones. StartBrowser adds the
   // extension this way, while OpenPage passes an address alone and so runs without it.
   argv.insert(argv.end(), more.begin(), more.end());
   return process.Start(argv, spawn);
}

bool
BrowserSession::OpenPage(const std::string &url)
{
   // Stop releases the X server, so a page is refused after it as well as before the first Start.
   if (!x_ || spki_.empty()) {
      return false;
   }
   // Each page needs a profile of its own, since a second Chromium on a profile in use hands its
   // address to the running one and exits. The first page gets page-profile1, the next
   // page-profile2.
   std::string profile = dir_.Join("page-profile" + std::to_string(pages_.size() + 1));
   mkdir(profile.c_str(), 0700);
   // The process is listed before it is run, so Stop reaches it whatever RunChromium returns.
   pages_.emplace_back(new ChildProcess());
   return RunChromium(*pages_.back(), profile, {url});
}

int
BrowserSession::Stop()
{
   for (auto &page : pages_) {
      page->Stop(15, 10000);
   }
   pages_.clear();
   browser_.Stop(15, 10000);
   // The native hosts that Chromium started end with their standard input; wait for them, and so
   // for their sanitizer reports, and stop by its id any that stays.
   if (!WaitUntil(10000, [&] { return ProcessesWith(SessionMark()).empty(); })) {
      // The processes are listed anew, because some may have gone since the last poll.
      for (pid_t pid : ProcessesWith(SessionMark())) {
         kill(pid, SIGKILL);
      }
   }
   // The status is kept here and returned only after everything else has been taken down.
   int status = hub_.Stop();
   // If the file is already gone, unlink merely fails, and the result is ignored.
   if (!hub_.PortFile().empty()) {
      unlink(hub_.PortFile().c_str());
   }
   if (pulse_) {
      pulse_->Stop();
   }
   // X goes after the programs that use its display. From here on X() has nothing to refer to
   // until the next Start.
   x_.reset();
   if (!manifestPath_.empty()) {
      unlink(manifestPath_.c_str());
      manifestPath_.clear();
   }
   return status;
}

std::string
BrowserSession::SessionMark() const
{
   // The scratch folder's path ties the mark to this session, so Stop does not kill the native
   // hosts of another session with a different folder.
   return "QV_BROWSER_SESSION=" + dir_.Path();
}

std::string
BrowserSession::SanitizerReports() const
{
   std::string reports;
   DIR *folder = opendir(dir_.Path().c_str());
   if (folder == nullptr) {
      return reports;
   }
   while (struct dirent *item = readdir(folder)) {
      // The sanitizers append a dot and the process id to the log path, giving names such as
      // sanitizer.1234. A process may write its report only as it exits, so the result is complete
      // only after Stop.
      if (strncmp(item->d_name, "sanitizer.", 10) == 0) {
         reports += std::string(item->d_name) + ":\n" + dir_.ReadFile(item->d_name);
      }
   }
   closedir(folder);
   return reports;
}

std::string
BrowserSession::BrowserLog() const
{
   return dir_.ReadFile("browser.log");
}

XvfbServer &
BrowserSession::X()
{
   return *x_;
}

PulseServer &
BrowserSession::Pulse()
{
   // There is a server only after a Start with startPulse set. Unlike the X server it is kept by
   // Stop, so this then refers to the stopped one.
   return *pulse_;
}

MediaHubProcess &
BrowserSession::Hub()
{
   return hub_;
}

ClientPeer &
BrowserSession::Peer()
{
   return hub_.Peer();
}

ExtensionControl &
BrowserSession::Extension()
{
   return extension_;
}

ScratchDir &
BrowserSession::Dir()
{
   return dir_;
}
