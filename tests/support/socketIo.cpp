#include "support/socketIo.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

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
      if (got <= 0) {
         return false;
      }
      to += got;
      size -= static_cast<size_t>(got);
   }
   return true;
}
