/*
 * The plain TCP peers of socketPeer.py (listeners and silent clients) as a
 * command line for ChildProcess or RunCommand, run as this user or as the
 * unused uid 65534 (setpriv, which needs root). Debian's python3 runs it.
 */
#ifndef QV_TESTS_SUPPORT_SOCKETPEER_H
#define QV_TESTS_SUPPORT_SOCKETPEER_H

#include <string>
#include <vector>

inline std::vector<std::string>
SocketPeerCommand(bool asNobody, const std::vector<std::string> &args)
{
   std::string here = __FILE__;
   std::vector<std::string> argv;
   if (asNobody) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
   }
   argv.push_back("/usr/bin/python3");
   argv.push_back(here.substr(0, here.rfind('/')) + "/socketPeer.py");
   argv.insert(argv.end(), args.begin(), args.end());
   return argv;
}

#endif
