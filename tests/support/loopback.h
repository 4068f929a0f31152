/*
 * Plain blocking TCP sockets on 127.0.0.1 for tests and benchmarks: a
 * listener on a port the system picks, a free port, and a connection; and
 * whether the loopback has an address at all (::1 is missing where a
 * kernel or a container has no IPv6 on it), for rows that need it.
 */
#ifndef QV_TESTS_SUPPORT_LOOPBACK_H
#define QV_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

/* A plain socket listening on 127.0.0.1 with a port the system chose (in *port); -1 on failure. */
inline int
ListenLoopback(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof addr;
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
       getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &length) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   *port = ntohs(addr.sin_port);
   return fd;
}

/* A loopback port that nothing listens on right now (a peer started next may take it). */
inline int
FreeLoopbackPort()
{
   int port = 0;
   int fd = ListenLoopback(&port);
   if (fd >= 0) {
      close(fd);
   }
   return port;
}

/* A blocking TCP connection to the loopback port, or -1. */
inline int
ConnectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Why no TCP socket can be bound to the address literal ("::1", "127.0.0.2") here; empty where one can. */
inline std::string
WhyNoLoopbackAddress(const char *literal)
{
   struct sockaddr_storage at = {};
   socklen_t length = 0;
   struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&at);
   struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&at);
   if (inet_pton(AF_INET6, literal, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      length = sizeof *in6;
   } else if (inet_pton(AF_INET, literal, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      length = sizeof *in;
   } else {
      return std::string("no address: ") + literal;
   }
   int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   const bool bound = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&at), length) == 0;
   const std::string why = bound ? "" : std::string("no ") + literal + " on this machine's loopback: " + strerror(errno);
   if (fd >= 0) {
      close(fd);
   }
   return why;
}

#endif
