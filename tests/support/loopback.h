/*
 * Plain blocking TCP sockets on 127.0.0.1 for tests and benchmarks: a
 * listener on a port the system picks, a free port, and a connection.
 */
#ifndef QV_TESTS_SUPPORT_LOOPBACK_H
#define QV_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

#endif
