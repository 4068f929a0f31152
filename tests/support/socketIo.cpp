/*
 * Loops around send, recv, and poll with accept4 that keep interrupted calls and partial transfers
 * from the callers. The transfer loops move a pointer forward and a remaining count down to zero,
 * so a size of zero succeeds without a system call.
 */
#include "support/socketIo.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

bool
SendFully(int fd, const void *data, size_t size)
{
   const char *from = static_cast<const char *>(data);
   while (size > 0) {
      ssize_t sent = send(fd, from, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) {
         continue;
      }
      if (sent <= 0) {
         return false;
      }
      from += sent;
      size -= static_cast<size_t>(sent);
   }
   return true;
}

bool
RecvFully(int fd, void *into, size_t size)
{
   char *to = static_cast<char *>(into);
   while (size > 0) {
      ssize_t got = recv(fd, to, size, 0);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      // Zero is the peer's orderly end of stream; bytes that arrived before it stay in the
      // caller's buffer.
      if (got <= 0) {
         return false;
      }
      to += got;
      size -= static_cast<size_t>(got);
   }
   return true;
}

static long long
NowMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int
AcceptWithin(int listenFd, int waitMs)
{
   // Fixed once, so a wait interrupted after 30 of 100 ms polls again for 70, not 100.
   const long long deadline = NowMs() + waitMs;
   for (;;) {
      const long long left = deadline - NowMs();
      struct pollfd ready = {listenFd, POLLIN, 0};
      const int polled = poll(&ready, 1, left > 0 ? (int)left : 0);
      if (polled < 0 && errno == EINTR) {
         continue;
      }
      if (polled != 1) {
         return -1;
      }
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 || errno != EINTR) {
         return fd;
      }
   }
}
