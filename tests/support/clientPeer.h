/*
 * The remote client's end of the protocol service stand-in, for tests: it
 * listens on a Unix socket, takes one connection at a time, records every
 * frame it receives in order and sends what the test scripts.
 */
#ifndef QV_TESTS_SUPPORT_CLIENTPEER_H
#define QV_TESTS_SUPPORT_CLIENTPEER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nqsservice/nqsWire.h"

class ClientPeer {
public:
   /* Listens at socketPath (replacing a stale socket file). When hello is
    * given, it is sent at once on every new connection. */
   explicit ClientPeer(const std::string &socketPath, const nqswire::Hello *hello = nullptr);
   ~ClientPeer();
   ClientPeer(const ClientPeer &) = delete;
   ClientPeer &operator=(const ClientPeer &) = delete;

   const std::string &Path() const { return path_; }

   /* Sending fails when no connection is open. */
   bool SendHello(const nqswire::Hello &hello);
   bool SendChannelState(int32_t state);
   bool SendObjectState(uint32_t objectId, int32_t state);
   bool SendInvoke(const nqswire::Invoke &invoke);
   bool SendInvokeDone(uint32_t contextId);
   /* Closes the open connection; the stand-in sees end of file. */
   void Drop();

   /* Every frame received so far, oldest first, over all connections. */
   std::vector<nqswire::Frame> Frames() const;
   size_t Count(uint8_t kind) const;
   int Connections() const;
   /* Waits until the recorded frames satisfy done, up to timeoutMs. */
   bool WaitFor(const std::function<bool(const std::vector<nqswire::Frame> &)> &done, int timeoutMs) const;
   bool WaitForCount(uint8_t kind, size_t count, int timeoutMs) const;
   bool WaitForConnections(int count, int timeoutMs) const;

private:
   void Run();
   bool Send(uint8_t kind, const std::string &body);

   std::string path_;
   bool sendHello_ = false;
   nqswire::Hello hello_;
   int listenFd_ = -1;
   int wakeFd_[2] = {-1, -1};
   mutable std::mutex lock_;
   mutable std::condition_variable changed_;
   std::mutex sendLock_;
   int connFd_ = -1;
   int connections_ = 0;
   bool dropRequested_ = false;
   std::vector<nqswire::Frame> frames_;
   std::thread thread_;
};

#endif
