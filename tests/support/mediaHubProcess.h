/*
 * The program mediaHub run as a session runs it, for tests that need the
 * real service: its own home (the user configuration, with the policy gate
 * open) and temporary folder (its logs), the remote client's peer answering
 * on the protocol service socket that NQS_STANDIN_SOCKET names, and the port
 * file the service publishes. The program is stopped by its process id.
 */
#ifndef QV_TESTS_SUPPORT_MEDIAHUBPROCESS_H
#define QV_TESTS_SUPPORT_MEDIAHUBPROCESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nqsservice/nqsWire.h"
#include "support/childProcess.h"
#include "support/scratchDir.h"

class ClientPeer;

struct MediaHubOptions {
   /* The DISPLAY the program runs under; its port file is named after it. */
   std::string display;
   /* The TLS server's certificate and key; a test certificate for localhost is made when empty. */
   std::string certPath;
   std::string keyPath;
   /* More lines of the user configuration ("key = \"value\""). */
   std::string extraConfig;
   /* The hello the client peer sends (its default one when empty); only the first start makes the peer. */
   std::optional<nqswire::Hello> hello;
   /* Given to the client peer when the first start makes it, before the program runs, so that it sees every
    * frame from the first on (ClientPeer::SetObserver). */
   std::function<void(bool sent, const nqswire::Frame &frame)> peerObserver;
   /* Called with the port file's path once a file left there is gone, just before the program runs. */
   std::function<void(const std::string &portFile)> beforeRun;
   /* Commands put before the program (nsenter into a network namespace, say); they must exec it. */
   std::vector<std::string> wrapper;
   /* False: Start returns once the program runs, without waiting for its port (see WaitForPort). */
   bool awaitPort = true;
   /* When set, the program's TMPDIR is a folder that every user may make entries in, as /tmp is (mode 01777,
    * reachable by everyone), and this runs with its path before the program starts. */
   std::function<void(const std::string &tmpDir)> sharedTmpDir;
   /* The program's XDG_RUNTIME_DIR (unset when empty): where it writes the port file when another user holds the
    * shared name. The port is then looked for there too. */
   std::string runtimeDir;
   /* Where the test sees the program's root when the wrapper gives it a mount namespace of its own
    * ("/proc/<pid>/root" of a process in it); the shared port file is read below it, and a file left there is
    * not removed (the test made what is there). */
   std::string seenRoot;
   /* When not 0, the program runs as this user and group (setpriv, which needs root), its folders, test certificate
    * and client socket handed to it, as a session's service runs as the session's user. */
   uid_t user = 0;
};

class MediaHubProcess {
public:
   MediaHubProcess();
   ~MediaHubProcess();
   MediaHubProcess(const MediaHubProcess &) = delete;
   MediaHubProcess &operator=(const MediaHubProcess &) = delete;

   /*
    * Starts the client peer and the program (a port file left for that
    * display is removed first) and waits up to timeoutMs for the port file;
    * false when the program did not publish a port.
    */
   bool Start(const MediaHubOptions &options, int timeoutMs = 30000);
   /* Waits up to timeoutMs for the port file to name a port; false at the time-out or when the program ended. */
   bool WaitForPort(int timeoutMs = 30000);
   /* Stops and starts again until the port differs from the one before (the system may hand the same one back). */
   bool RestartOnAnotherPort(const MediaHubOptions &options);
   /* Sends signal and waits for the end (SIGKILL after graceMs); the wait status, -1 when it was not running. */
   int Stop(int signal = 15, int graceMs = 20000);

   bool Running() { return program_.Running(); }
   pid_t Pid() const { return program_.Pid(); }
   /* The WebSocket port of the last port file read; 0 before a start. */
   int Port() const { return port_; }
   /* The shared port file's path as the program names it; PortFoundIn says where the port was read (below
    * seenRoot for the shared file). */
   const std::string &PortFile() const { return portFile_; }
   const std::string &PortFoundIn() const { return portFoundIn_; }
   const std::string &CertPath() const { return certPath_; }
   /* The client peer, made by the first start; it outlives restarts. */
   ClientPeer &Peer() { return *peer_; }
   /* The program's log files as written so far. */
   std::string SystemLog() const;
   std::string ObjectLog() const;
   /* The program's standard error of the last start. */
   std::string Stderr() const;

private:
   std::string ReadLog(const std::string &part) const;

   ScratchDir dir_;
   std::unique_ptr<ClientPeer> peer_;
   ChildProcess program_;
   std::string portFile_;
   std::string seenPortFile_;
   std::string privatePortFile_;
   std::string portFoundIn_;
   std::string certPath_;
   int port_ = 0;
   int run_ = 0;
};

/* The "secureWebPort=" value of a port file's text; 0 when the text is not a port file. */
int SecureWebPortOf(const std::string &text);

#endif
