/*
 * Wraps the system's socket calls for IPv4. The calls that take a host turn it into an address
 * through ResolveIPv4 first, and the address and port getters share QueryAddress. The state is a
 * descriptor and the flag that says it is owned. The calls pass the descriptor on without looking
 * at the flag, so Init or the adopting constructor must have succeeded before them.
 */
#include "object/rtSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "object/objectLog.h"

namespace {

/* The first IPv4 address of host with port, or false when it does not resolve. */
bool
ResolveIPv4(const char *host, uint16_t port, sockaddr_in &address)
{
   if (host == nullptr) {
      return false;
   }
   addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_INET;
   addrinfo *answer = nullptr;
   if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) {
      return false;
   }
   bool found = false;
   for (const addrinfo *entry = answer; entry != nullptr; entry = entry->ai_next) {
      // Family and length are checked before the copy, which reads a whole sockaddr_in from the
      // entry.
      if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
         memcpy(&address, entry->ai_addr, sizeof(sockaddr_in));
         // The lookup was given no service, so the port has to be filled in here, in network
         // order: 8080 (0x1F90) is stored as the bytes 1F 90.
         address.sin_port = htons(port);
         found = true;
         break;
      }
   }
   // The address was copied out, so the list can go whether or not an entry matched.
   freeaddrinfo(answer);
   return found;
}

bool
AddressText(const sockaddr_in &address, std::string &text)
{
   char buffer[INET_ADDRSTRLEN];
   if (inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer) == nullptr) {
      return false;
   }
   text = buffer;
   return true;
}

// The shared signature of getsockname and getpeername, so that QueryAddress can take either.
typedef int (*NameQuery)(int, sockaddr *, socklen_t *);

// The family test matters for adopted descriptors: a socket of another family answers the query
// with success, but its bytes must not be read as a sockaddr_in.
bool
QueryAddress(int descriptor, NameQuery query, sockaddr_in &address)
{
   socklen_t length = sizeof address;
   memset(&address, 0, sizeof address);
   return query(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
          address.sin_family == AF_INET;
}

} // namespace

RtSocket::RtSocket() : descriptor_(0), initialized_(false) {}

RtSocket::RtSocket(int descriptor) : descriptor_(descriptor), initialized_(true) {}

RtSocket::~RtSocket()
{
   // The flag decides, because a default-constructed object holds 0 and would otherwise close a
   // descriptor it does not own.
   if (initialized_) {
      close(descriptor_);
   }
   descriptor_ = 0;
   initialized_ = false;
}

bool
RtSocket::Init(int type, int protocol)
{
   if (initialized_) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf("Bool RtSocket::Init(int, int)", LOGGER_DEBUG, "RtSocket is already initialized.\n");
      }
      return true;
   }
   // SOCK_CLOEXEC is set in the same call, so no other thread can fork and exec between creating
   // the socket and marking it.
   int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
   if (descriptor < 0) {
      return false;
   }
   // The members change only after success, so a failed Init can be tried again.
   descriptor_ = descriptor;
   initialized_ = true;
   return true;
}

bool
RtSocket::Bind(uint16_t port)
{
   sockaddr_in address;
   memset(&address, 0, sizeof address);
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_ANY);
   // With port 0 the system picks a free port, which GetLocalPort then tells.
   address.sin_port = htons(port);
   return bind(descriptor_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool
RtSocket::Bind(const char *host, uint16_t port)
{
   sockaddr_in address;
   if (!ResolveIPv4(host, port, address)) {
      return false;
   }
   return bind(descriptor_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool
RtSocket::Connect(const char *host, uint16_t port)
{
   sockaddr_in address;
   if (!ResolveIPv4(host, port, address)) {
      return false;
   }
   int result;
   do {
      result = connect(descriptor_, reinterpret_cast<sockaddr *>(&address), sizeof address);
   } while (result != 0 && errno == EINTR);
   return result == 0;
}

bool
RtSocket::GetLocalAddress(std::string &address) const
{
   sockaddr_in local;
   return QueryAddress(descriptor_, getsockname, local) && AddressText(local, address);
}

bool
RtSocket::GetPeerAddress(std::string &address) const
{
   sockaddr_in peer;
   return QueryAddress(descriptor_, getpeername, peer) && AddressText(peer, address);
}

bool
RtSocket::GetLocalPort(uint16_t &port) const
{
   sockaddr_in local;
   if (!QueryAddress(descriptor_, getsockname, local)) {
      return false;
   }
   port = ntohs(local.sin_port);
   return true;
}

bool
RtSocket::GetPeerPort(uint16_t &port) const
{
   sockaddr_in peer;
   if (!QueryAddress(descriptor_, getpeername, peer)) {
      return false;
   }
   port = ntohs(peer.sin_port);
   return true;
}

int
RtSocket::GetOption(int level, int name, void *value, socklen_t *length) const
{
   return getsockopt(descriptor_, level, name, value, length);
}

int
RtSocket::SetOption(int level, int name, const void *value, socklen_t length)
{
   return setsockopt(descriptor_, level, name, value, length);
}

int
RtSocket::Send(const void *data, int length)
{
   // A negative length counts as 0 here and in the other single calls; cast directly, -1 would
   // become the largest size_t.
   return static_cast<int>(send(descriptor_, data, length < 0 ? 0 : static_cast<size_t>(length), MSG_NOSIGNAL));
}

int
RtSocket::Recv(void *buffer, int size)
{
   // On a stream socket, 0 means that the peer has closed its side, or that size was 0 or less.
   return static_cast<int>(recv(descriptor_, buffer, size < 0 ? 0 : static_cast<size_t>(size), 0));
}

int
RtSocket::SendAll(const void *data, int length)
{
   if (length <= 0) {
      return 0;
   }
   const char *bytes = static_cast<const char *>(data);
   int total = 0;
   while (total < length) {
      // If 600 of 1000 bytes went first, the next call starts at bytes + 600 and asks for 400.
      ssize_t sent = send(descriptor_, bytes + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
      if (sent < 0) {
         if (errno == EINTR) {
            continue;
         }
         // The count sent so far is dropped, so after a failure the caller cannot tell how much
         // has gone.
         return static_cast<int>(sent);
      }
      total += static_cast<int>(sent);
   }
   return total;
}

int
RtSocket::SendTo(const void *data, int length, const char *host, uint16_t port)
{
   sockaddr_in address;
   // The host is looked up again for each datagram.
   if (!ResolveIPv4(host, port, address)) {
      return -1;
   }
   return static_cast<int>(sendto(descriptor_, data, length < 0 ? 0 : static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr *>(&address), sizeof address));
}

int
RtSocket::RecvFrom(void *buffer, int size, std::string &address, uint16_t &port)
{
   sockaddr_in sender;
   socklen_t senderLength = sizeof sender;
   memset(&sender, 0, sizeof sender);
   int result = static_cast<int>(recvfrom(descriptor_, buffer, size < 0 ? 0 : static_cast<size_t>(size), 0,
                                          reinterpret_cast<sockaddr *>(&sender), &senderLength));
   // A result of 0 is included, since an empty datagram has a sender too.
   if (result >= 0) {
      AddressText(sender, address);
      port = ntohs(sender.sin_port);
   }
   return result;
}
