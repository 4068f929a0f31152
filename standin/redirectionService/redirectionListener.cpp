/*
 * Listens on a Unix socket and turns each connection's bytes into request frames. The constructor
 * binds the path and, unless the mode is NeverAccept, starts a thread running Serve, which handles
 * one connection at a time and passes it to Finish to be split, reported and stored. The mutex
 * guards the stored connections and the accepted count, which callers read as copies. The
 * destructor wakes the thread through a pipe and joins it before closing the descriptors it polls.
 */
#include "redirectionService/redirectionListener.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "link-dispatcher/redirect/toviCmdMessage.h"

std::string
RedirectionFrame::Url() const
{
   // With no NUL in the payload, find gives npos and the whole payload is returned.
   return payload.substr(0, payload.find('\0'));
}

std::vector<RedirectionFrame>
SplitRedirectionFrames(const std::string &bytes)
{
   std::vector<RedirectionFrame> frames;
   size_t at = 0;
   while (bytes.size() - at >= TOVI_CMD_HEADER_SIZE) {
      ToviCmdMessage header;
      memcpy(&header, bytes.data() + at, sizeof header);
      // Comparing with what is left, rather than adding cbData to the position, cannot overflow on
      // a huge cbData. With an 8-byte header, 10 bytes and cbData 2 leave exactly 2, so the frame
      // is whole.
      if (bytes.size() - at - TOVI_CMD_HEADER_SIZE < header.cbData) {
         break;
      }
      RedirectionFrame frame;
      frame.cmdType = header.cmdType;
      frame.cbData = header.cbData;
      frame.payload = bytes.substr(at + TOVI_CMD_HEADER_SIZE, header.cbData);
      frames.push_back(frame);
      at += TOVI_CMD_HEADER_SIZE + header.cbData;
   }
   return frames;
}

std::string
EscapeForLine(const std::string &text)
{
   std::string out;
   // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and print
   // with more than two digits.
   for (unsigned char c : text) {
      if (c < 0x20 || c >= 0x7F || c == '\\') {
         char hex[8];
         snprintf(hex, sizeof hex, "\\x%02X", c);
         out += hex;
      } else {
         out += (char)c;
      }
   }
   return out;
}

RedirectionListener::RedirectionListener(const std::string &path, ListenerMode mode, ConnectionDone onDone)
   : path_(path), mode_(mode), onDone_(std::move(onDone))
{
   struct sockaddr_un address;
   memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   // An equal length is refused too, because the terminating NUL must fit.
   if (path.size() >= sizeof address.sun_path) {
      error_ = "path too long: " + path;
      return;
   }
   memcpy(address.sun_path, path.c_str(), path.size() + 1);
   // A socket file left by an earlier run would make bind fail.
   unlink(path.c_str());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd == -1 || bind(fd, (const struct sockaddr *)&address, sizeof address) != 0 ||
       listen(fd, mode == ListenerMode::NeverAccept ? 0 : 16) != 0 || pipe(wakeFds_) != 0) {
      // The error text is built before close, which could change errno.
      error_ = std::string("cannot listen on ") + path + ": " + strerror(errno);
      if (fd != -1) {
         close(fd);
      }
      return;
   }
   listenFd_ = fd;
   if (mode != ListenerMode::NeverAccept) {
      // Started last, since Serve reads the descriptors set above.
      thread_ = std::thread([this] { Serve(); });
   }
}

RedirectionListener::~RedirectionListener()
{
   if (thread_.joinable()) {
      char wake = 0;
      ssize_t ignored = write(wakeFds_[1], &wake, 1);
      (void)ignored;
      thread_.join();
   }
   if (listenFd_ != -1) {
      close(listenFd_);
      unlink(path_.c_str());
   }
   for (int fd : wakeFds_) {
      if (fd != -1) {
         close(fd);
      }
   }
}

void
RedirectionListener::Finish(RedirectionConnection connection)
{
   connection.frames = SplitRedirectionFrames(connection.bytes);
   // The callback runs before the connection is stored and without the lock, so it may call the
   // accessors, and a successful WaitFor implies its callbacks have returned.
   if (onDone_) {
      onDone_(connection);
   }
   std::lock_guard<std::mutex> lock(mutex_);
   connections_.push_back(std::move(connection));
   changed_.notify_all();
}

/* Reads fd to its end; false when the listener is being stopped first. */
static bool
ReadToEnd(int fd, int wakeFd, std::string &bytes)
{
   for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return true;
      }
      // The wake byte is never read, and stopping wins over data that is also waiting.
      if (fds[1].revents != 0) {
         return false;
      }
      char buffer[65536];
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      // A read error counts as the end, keeping the bytes received so far.
      if (got <= 0) {
         return true;
      }
      bytes.append(buffer, (size_t)got);
   }
}

void
RedirectionListener::Serve()
{
   for (;;) {
      struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      if (fds[1].revents != 0) {
         return;
      }
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd == -1) {
         continue;
      }
      {
         std::lock_guard<std::mutex> lock(mutex_);
         // Counted before reading, so Accepted can be ahead of the stored connections.
         accepted_++;
         changed_.notify_all();
      }
      RedirectionConnection connection;
      // CloseAtOnce skips the read, so its connections finish with no bytes.
      bool finished = mode_ == ListenerMode::CloseAtOnce || ReadToEnd(fd, wakeFds_[0], connection.bytes);
      close(fd);
      if (!finished) {
         // A connection interrupted by the stop is neither reported nor stored.
         return;
      }
      Finish(std::move(connection));
   }
}

bool
RedirectionListener::WaitFor(size_t count, int timeoutMs)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return connections_.size() >= count; });
}

std::vector<RedirectionConnection>
RedirectionListener::Connections()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return connections_;
}

std::vector<RedirectionFrame>
RedirectionListener::Frames()
{
   std::vector<RedirectionFrame> frames;
   for (const RedirectionConnection &connection : Connections()) {
      frames.insert(frames.end(), connection.frames.begin(), connection.frames.end());
   }
   return frames;
}

size_t
RedirectionListener::Accepted()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return accepted_;
}
