/*
 * The agent's redirection service as a test peer: our stand-in's listener
 * (standin/redirectionService) at the socket path of a display number, in
 * this process. It reads each connection to its end, closes each at once, or
 * never accepts, as asked; WaitFor(count, timeoutMs) waits for ended
 * connections, Frames() answers what came and ConnectionsSoFar() what came
 * before now.
 *
 *    RedirectionServicePeer peer("4711");
 *    ... run link-dispatcher with DISPLAY=:4711 ...
 *    ASSERT_TRUE(peer.WaitFor(1, 5000));
 *    EXPECT_EQ(peer.Frames()[0].Url(), "ftp://a/");
 */
#ifndef QV_TESTS_SUPPORT_REDIRECTIONSERVICEPEER_H
#define QV_TESTS_SUPPORT_REDIRECTIONSERVICEPEER_H

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link-dispatcher/redirect/toviCmdMessage.h"
#include "redirectionService/redirectionListener.h"

class RedirectionServicePeer : public RedirectionListener {
public:
   explicit RedirectionServicePeer(const std::string &displayNumber, ListenerMode mode = ListenerMode::ReadToEnd)
      : RedirectionListener(SocketPathOf(displayNumber), mode)
   {
   }

   /*
    * Every connection that reached the peer before this call: connections
    * are served one by one in the order they came, so a probe of ours, once
    * served, marks the end. False when the probe was not served within
    * timeoutMs (or the peer does not serve connections).
    */
   bool ConnectionsSoFar(int timeoutMs, std::vector<RedirectionConnection> &before)
   {
      static const char kProbe[] = "probe of the test";
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", Path().c_str());
      bool sent = connect(fd, (const struct sockaddr *)&address, sizeof address) == 0 &&
                  send(fd, kProbe, sizeof kProbe - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof kProbe - 1);
      close(fd);
      if (!sent) {
         return false;
      }
      for (size_t count = 1; WaitFor(count, timeoutMs); count++) {
         std::vector<RedirectionConnection> all = Connections();
         if (all[count - 1].bytes == kProbe) {
            all.resize(count - 1);
            before = all;
            return true;
         }
      }
      return false;
   }

   /* The service's socket path for a display number. */
   static std::string SocketPathOf(const std::string &displayNumber)
   {
      return std::string(TOVI_SOCKET_BASE_PATH) + "_" + displayNumber;
   }
};

#endif
