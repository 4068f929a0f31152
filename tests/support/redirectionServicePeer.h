/*
 * The agent's redirection service as a test peer: our stand-in's listener
 * (standin/redirectionService) at the socket path of a display number, in
 * this process. It reads each connection to its end, closes each at once, or
 * never accepts, as asked; WaitFor(count, timeoutMs) waits for ended
 * connections and Frames() answers what came.
 *
 *    RedirectionServicePeer peer("4711");
 *    ... run link-dispatcher with DISPLAY=:4711 ...
 *    ASSERT_TRUE(peer.WaitFor(1, 5000));
 *    EXPECT_EQ(peer.Frames()[0].Url(), "ftp://a/");
 */
#ifndef QV_TESTS_SUPPORT_REDIRECTIONSERVICEPEER_H
#define QV_TESTS_SUPPORT_REDIRECTIONSERVICEPEER_H

#include <string>

#include "link-dispatcher/toviCmdMessage.h"
#include "redirectionService/redirectionListener.h"

class RedirectionServicePeer : public RedirectionListener {
public:
   explicit RedirectionServicePeer(const std::string &displayNumber, ListenerMode mode = ListenerMode::ReadToEnd)
      : RedirectionListener(SocketPathOf(displayNumber), mode)
   {
   }

   /* The service's socket path for a display number. */
   static std::string SocketPathOf(const std::string &displayNumber)
   {
      return std::string(TOVI_SOCKET_BASE_PATH) + "_" + displayNumber;
   }
};

#endif
