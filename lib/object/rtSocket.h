/*
 * RtSocket: a thin, blocking wrapper of one IPv4 socket descriptor.
 *
 * Host names are resolved with getaddrinfo (AF_INET only) and the first
 * address of the answer is used. Ports cross this interface in host byte
 * order as unsigned 16-bit values; address texts are dotted quads.
 *
 * Whether the object holds a descriptor is told by its initialized flag,
 * never by the descriptor's value: descriptor 0 is a valid socket. Sends use
 * MSG_NOSIGNAL, so a peer that went away gives -1 (EPIPE), not SIGPIPE.
 *
 * Failures are reported by the result (false, -1 or the negative system
 * result) with errno as the system left it; nothing is logged except a
 * repeated Init. The object is not synchronised: one thread at a time.
 */
#ifndef QV_OBJECT_RTSOCKET_H
#define QV_OBJECT_RTSOCKET_H

#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "object/rcObject.h"

class RtSocket : public RCObject {
public:
   RtSocket();
   /* Adopts an open descriptor; the object closes it when it dies. */
   explicit RtSocket(int descriptor);
   ~RtSocket() override;
   RtSocket(const RtSocket &) = delete;
   RtSocket &operator=(const RtSocket &) = delete;

   /*
    * Makes an AF_INET socket of the type and protocol (close-on-exec).
    * A second call logs "RtSocket is already initialized." at DEBUG, keeps
    * the descriptor it has and answers true.
    */
   bool Init(int type, int protocol);
   bool IsInitialized() const { return initialized_; }
   /* The descriptor; meaningful only while IsInitialized(). */
   int Descriptor() const { return descriptor_; }

   /* Binds to the port on every local address. */
   bool Bind(uint16_t port);
   /* Binds to the first IPv4 address of host; false when it does not resolve. */
   bool Bind(const char *host, uint16_t port);
   /* Connects to the first IPv4 address of host; no connect is tried when it does not resolve. */
   bool Connect(const char *host, uint16_t port);

   /* The bound or connected address; out is left alone on failure. */
   bool GetLocalAddress(std::string &address) const;
   bool GetPeerAddress(std::string &address) const;
   bool GetLocalPort(uint16_t &port) const;
   bool GetPeerPort(uint16_t &port) const;

   /* The system calls' results, unchanged. */
   int GetOption(int level, int name, void *value, socklen_t *length) const;
   int SetOption(int level, int name, const void *value, socklen_t length);

   /* One send or receive; the system call's result. */
   int Send(const void *data, int length);
   int Recv(void *buffer, int size);
   /*
    * Sends until length bytes have gone, continuing after a partial send
    * from the first unsent byte (and after EINTR). Answers length, 0 for a
    * length of 0 or less, or the negative result of the failed send.
    */
   int SendAll(const void *data, int length);
   /* One datagram to host:port; -1 when host does not resolve. */
   int SendTo(const void *data, int length, const char *host, uint16_t port);
   /* One datagram; the sender is stored only for a result of 0 or more. */
   int RecvFrom(void *buffer, int size, std::string &address, uint16_t &port);

private:
   int descriptor_;
   bool initialized_;
};

#endif
