/*
 * The extension bridge run as a browser runs it: the test holds the other
 * ends of its standard input and output, writes frames into one and reads
 * frames from the other; plus the port file written as mediaHub writes it.
 */
#ifndef QV_TESTS_EXTENSIONBRIDGE_BRIDGEHOST_H
#define QV_TESTS_EXTENSIONBRIDGE_BRIDGEHOST_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/childProcess.h"

struct BridgeOptions {
   /* The host's DISPLAY (set even when empty, unless setDisplay is false). */
   std::string display;
   /* Folder holding HOME (with its ".quorvane") and the log folder (TMPDIR). */
   std::string scratch;
   /* The build that lingers one second, not 1000, without a port file path. */
   bool shortLinger = false;
   /* Commands put before the program (a resource limit, say). */
   std::vector<std::string> wrapper;
   bool setDisplay = true;
   /* The host's XDG_RUNTIME_DIR; unset when empty. */
   std::string runtimeDir;
   /* When not 0, the host runs as this user and group (setpriv after the wrapper, which needs root), its ends of
    * the pipes handed to it as a browser of that user's would hold them; scratch must be that user's. */
   uid_t user = 0;
};

/* Options with a DISPLAY of its own (UniqueDisplay) and the scratch folder. */
BridgeOptions OwnDisplayOptions(const std::string &scratch);

class BridgeHost {
public:
   BridgeHost() = default;
   ~BridgeHost();
   BridgeHost(const BridgeHost &) = delete;
   BridgeHost &operator=(const BridgeHost &) = delete;

   bool Start(const BridgeOptions &options);

   /* Writes bytes into the host's input (in one-byte writes with byteByByte); false when they did not go within 20 s. */
   bool Send(const std::string &bytes, bool byteByByte = false);
   bool SendMessage(const std::string &message, bool byteByByte = false);
   /* Ends the host's input. */
   void CloseInput();
   /* Stops reading the host's output: its writes then fail. */
   void CloseOutput();

   /* The next frame's message, or false when none came within timeoutMs (or the output ended). */
   bool ReadMessage(std::string *message, int timeoutMs);
   /* Every frame until the output ends (within timeoutMs). */
   std::vector<std::string> ReadUntilEnd(int timeoutMs);

   /*
    * The running host's peak resident memory in KiB and its processor time
    * (user and system) in seconds; false when it cannot be read.
    */
   bool Usage(long *peakKiB, double *cpuSeconds) const;

   /* The host's wait status, or -1 when it did not end within timeoutMs. */
   int Wait(int timeoutMs) { return child_.Wait(timeoutMs); }
   pid_t Pid() const { return child_.Pid(); }
   /* The host's log files, joined (read them after it ended: lines are flushed at exit). */
   std::string LogText() const;

private:
   bool FillTo(size_t size, int timeoutMs);

   ChildProcess child_;
   int input_ = -1;
   int output_ = -1;
   std::string pending_;
   std::string logFolder_;
};

/*
 * The wrapper that runs the host as a confined browser's helper runs: the
 * kernel's socket diagnostics denied; with hideProcNet /proc/net/tcp and
 * /proc/net/tcp6 cannot be opened either (needs root).
 */
std::vector<std::string> DenySockDiagWrapper(bool hideProcNet);

/* One frame: the length in native byte order, then the message. */
std::string FrameOf(const std::string &message);

/* A DISPLAY value no other test uses (":9<pid><n>"). */
std::string UniqueDisplay();

/* The port file of a DISPLAY value. */
std::string PortFilePath(const std::string &display);

/* The port file of a DISPLAY value in a runtime folder, where mediaHub writes when another user holds the shared name. */
std::string PrivatePortFilePath(const std::string &runtimeDir, const std::string &display);

/* Makes folder as a session's runtime folder is: ours, mode 0700; returns it. */
std::string MakeRuntimeDir(const std::string &folder);

/*
 * Makes the folder of the port files when it is missing; empty when it is
 * there and writable, else why not (the tests that need it then skip).
 */
std::string WhyNoPortFolder();

/* The port file's text as mediaHub writes it. */
std::string PortFileText(int securePort, int httpsPort);

/*
 * Writes the port file as mediaHub does: a stale file of ours is removed,
 * the new one made exclusively with mode 0444 and written in one write.
 */
bool PublishPortFile(const std::string &path, const std::string &text);

/*
 * A port held as a live mediaHub holds its port: a socket of ours listening
 * on 127.0.0.1, on a port the system picks (or the one given). The host
 * hands out only such ports.
 */
class HeldPort {
public:
   explicit HeldPort(int port = 0);
   ~HeldPort();
   HeldPort(const HeldPort &) = delete;
   HeldPort &operator=(const HeldPort &) = delete;

   /* 0 when the port could not be taken. */
   int Port() const { return port_; }
   /* Stops listening; the port stays known. */
   void Release();

private:
   int fd_ = -1;
   int port_ = 0;
};

/* The set-info messages the host sends with no configuration. */
std::string Html5MMRMessage(const std::string &port);
std::string BrowserRedirMessage(const std::string &port);

#endif
