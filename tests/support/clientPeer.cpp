#include "support/clientPeer.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ClientPeer::ClientPeer(const std::string &socketPath, const nqswire::Hello *hello)
   : path_(socketPath)
{
   if (hello != nullptr) {
      sendHello_ = true;
      hello_ = *hello;
   }
   sockaddr_un addr{};
   if (path_.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("socket path too long: " + path_);
   }
   unlink(path_.c_str());
   listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
   if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(listenFd_, 4) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen at " + path_);
   }
   thread_ = std::thread(&ClientPeer::Run, this);
}

ClientPeer::~ClientPeer()
{
   char stop = 's';
   (void)!write(wakeFd_[1], &stop, 1);
   thread_.join();
   if (connFd_ >= 0) {
      close(connFd_);
   }
   close(listenFd_);
   close(wakeFd_[0]);
   close(wakeFd_[1]);
   unlink(path_.c_str());
}

void ClientPeer::Run()
{
   nqswire::FrameParser parser;
   for (;;) {
      int conn;
      {
         std::lock_guard<std::mutex> hold(lock_);
         conn = connFd_;
      }
      pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {conn >= 0 ? conn : listenFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         continue;
      }
      if (fds[0].revents != 0) {
         char c;
         (void)!read(wakeFd_[0], &c, 1);
         std::lock_guard<std::mutex> hold(lock_);
         if (!dropRequested_) {
            return;
         }
         dropRequested_ = false;
         if (connFd_ >= 0) {
            close(connFd_);
            connFd_ = -1;
         }
         changed_.notify_all();
         continue;
      }
      if (fds[1].revents == 0) {
         continue;
      }
      if (conn < 0) {
         int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         parser = nqswire::FrameParser();
         {
            std::lock_guard<std::mutex> hold(lock_);
            connFd_ = fd;
            connections_++;
         }
         if (sendHello_) {
            SendHello(hello_);
         }
         changed_.notify_all();
         continue;
      }
      char buffer[65536];
      ssize_t n = read(conn, buffer, sizeof buffer);
      std::lock_guard<std::mutex> hold(lock_);
      if (n <= 0) {
         close(connFd_);
         connFd_ = -1;
      } else {
         parser.Feed(buffer, static_cast<size_t>(n));
         nqswire::Frame frame;
         while (parser.Next(frame)) {
            frames_.push_back(frame);
         }
      }
      changed_.notify_all();
   }
}

bool ClientPeer::Send(uint8_t kind, const std::string &body)
{
   std::string frame;
   nqswire::AppendFrame(frame, kind, body);
   std::lock_guard<std::mutex> sending(sendLock_);
   int fd;
   {
      std::lock_guard<std::mutex> hold(lock_);
      fd = connFd_;
   }
   return fd >= 0 && nqswire::WriteAll(fd, frame.data(), frame.size());
}

bool ClientPeer::SendHello(const nqswire::Hello &hello)
{
   return Send(nqswire::KIND_HELLO, nqswire::EncodeHello(hello));
}

bool ClientPeer::SendChannelState(int32_t state)
{
   std::string body;
   nqswire::PutU32(body, static_cast<uint32_t>(state));
   return Send(nqswire::KIND_CHANNEL_STATE, body);
}

bool ClientPeer::SendObjectState(uint32_t objectId, int32_t state)
{
   std::string body;
   nqswire::PutU32(body, objectId);
   nqswire::PutU32(body, static_cast<uint32_t>(state));
   return Send(nqswire::KIND_OBJECT_STATE, body);
}

bool ClientPeer::SendInvoke(const nqswire::Invoke &invoke)
{
   return Send(nqswire::KIND_INVOKE, nqswire::EncodeInvoke(invoke));
}

bool ClientPeer::SendInvokeDone(uint32_t contextId)
{
   std::string body;
   nqswire::PutU32(body, contextId);
   return Send(nqswire::KIND_INVOKE_DONE, body);
}

void ClientPeer::Drop()
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      dropRequested_ = true;
   }
   char c = 'd';
   (void)!write(wakeFd_[1], &c, 1);
   std::unique_lock<std::mutex> hold(lock_);
   changed_.wait_for(hold, std::chrono::seconds(10), [this] { return !dropRequested_; });
}

std::vector<nqswire::Frame> ClientPeer::Frames() const
{
   std::lock_guard<std::mutex> hold(lock_);
   return frames_;
}

size_t ClientPeer::Count(uint8_t kind) const
{
   std::lock_guard<std::mutex> hold(lock_);
   size_t n = 0;
   for (const nqswire::Frame &f : frames_) {
      n += f.kind == kind;
   }
   return n;
}

int ClientPeer::Connections() const
{
   std::lock_guard<std::mutex> hold(lock_);
   return connections_;
}

bool ClientPeer::WaitFor(const std::function<bool(const std::vector<nqswire::Frame> &)> &done,
                         int timeoutMs) const
{
   std::unique_lock<std::mutex> hold(lock_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done(frames_); });
}

bool ClientPeer::WaitForCount(uint8_t kind, size_t count, int timeoutMs) const
{
   return WaitFor([kind, count](const std::vector<nqswire::Frame> &frames) {
      size_t n = 0;
      for (const nqswire::Frame &f : frames) {
         n += f.kind == kind;
      }
      return n >= count;
   }, timeoutMs);
}

bool ClientPeer::WaitForConnections(int count, int timeoutMs) const
{
   std::unique_lock<std::mutex> hold(lock_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return connections_ >= count; });
}
