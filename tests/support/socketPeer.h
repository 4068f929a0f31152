/*
 * The plain TCP peers of socketPeer.py (listeners and silent clients) as a
 * command line for ChildProcess or RunCommand, run as this user or as the
 * unused uid 65534 (setpriv, which needs root), and another user's listener
 * started and awaited. Debian's python3 runs it.
 */
#ifndef QV_TESTS_SUPPORT_SOCKETPEER_H
#define QV_TESTS_SUPPORT_SOCKETPEER_H

#include <unistd.h>

#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/scratchDir.h"

inline std::vector<std::string>
SocketPeerCommand(bool asNobody, const std::vector<std::string> &args)
{
   std::vector<std::string> argv;
   if (asNobody) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
   }
   argv.push_back("/usr/bin/python3");
   // Not through __FILE__: a compiler cache may make it relative to the build folder.
   argv.push_back(std::string(QV_TESTS_SOURCE_DIR) + "/support/socketPeer.py");
   argv.insert(argv.end(), args.begin(), args.end());
   return argv;
}

struct PeerListenerOptions {
   /* As uid 65534 (needs root), else as this user. */
   bool asNobody = true;
   /* Commands put before the peer (nsenter into a network namespace, say). */
   std::vector<std::string> wrapper;
   int timeoutMs = 20000;
};

/*
 * Starts socketPeer.py with a listening mode's arguments, its output into
 * outPath (made anew); true once it says it listens, false as soon as it
 * finds an address taken (or after the time-out).
 */
inline bool
StartPeerWithArgs(ChildProcess *child, const std::string &outPath, const std::vector<std::string> &args,
                  const PeerListenerOptions &options)
{
   std::vector<std::string> argv = options.wrapper;
   std::vector<std::string> peer = SocketPeerCommand(options.asNobody, args);
   argv.insert(argv.end(), peer.begin(), peer.end());
   ChildSpawn spawn;
   spawn.stdoutPath = outPath;
   spawn.stderrPath = outPath;
   unlink(outPath.c_str());  // the output is appended to: an earlier listener's word must not count
   std::string out;
   return child->Start(argv, spawn) && WaitUntil(options.timeoutMs, [&] {
             out = ReadWholeFile(outPath);
             return out.find("listening") != std::string::npos || out.find("busy") != std::string::npos ||
                    !child->Running();
          }) && out.find("listening") != std::string::npos;
}

/* Starts socketPeer.py listening on port at each address (see StartPeerWithArgs). */
inline bool
StartPeerListener(ChildProcess *child, const std::string &outPath, int port, const std::vector<std::string> &addresses,
                  const PeerListenerOptions &options = PeerListenerOptions())
{
   std::vector<std::string> args = {"listen", std::to_string(port), "120"};
   args.insert(args.end(), addresses.begin(), addresses.end());
   return StartPeerWithArgs(child, outPath, args, options);
}

/* As StartPeerListener, at every step-th port from low to high. */
inline bool
StartPeerRangeListener(ChildProcess *child, const std::string &outPath, int low, int high, int step,
                       const std::vector<std::string> &addresses,
                       const PeerListenerOptions &options = PeerListenerOptions())
{
   std::vector<std::string> args = {"listenrange", std::to_string(low), std::to_string(high), std::to_string(step),
                                    "120"};
   args.insert(args.end(), addresses.begin(), addresses.end());
   return StartPeerWithArgs(child, outPath, args, options);
}

/* Starts socketPeer.py as uid 65534 listening on port at each address (see StartPeerListener). */
inline bool
StartStrangerListener(ChildProcess *child, const std::string &outPath, int port,
                      const std::vector<std::string> &addresses, int timeoutMs = 20000)
{
   PeerListenerOptions options;
   options.timeoutMs = timeoutMs;
   return StartPeerListener(child, outPath, port, addresses, options);
}

#endif
