/*
 * The kernel's table of TCP sockets (NETLINK_SOCK_DIAG): which user owns the
 * socket at the other end of a connection over loopback, which listener a
 * connection to an address and port reaches, and which users listen on a
 * port.
 *
 * Every lookup goes through one netlink socket that stays open for the life
 * of the process (a child made by fork opens its own), so a process that is
 * short of descriptors can still ask. SockDiag_Reserve opens it ahead of
 * need. Any thread may call these; lookups take turns on the one socket and
 * wait at most SOCKDIAG_ANSWER_TIMEOUT_MS for the kernel's answer.
 */
#ifndef QV_MISC_SOCKDIAG_H
#define QV_MISC_SOCKDIAG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#define SOCKDIAG_ANSWER_TIMEOUT_MS 2000

/* One TCP socket in the LISTEN state. */
typedef struct SockDiagListener {
   int family;                 // AF_INET or AF_INET6
   unsigned char address[16];  // network byte order; the first 4 bytes for AF_INET
   uid_t uid;
   int v6only;                 // AF_INET6: 1 takes IPv6 alone, 0 IPv4 too; -1 not known (and for AF_INET)
} SockDiagListener;

/* Opens the lookups' socket now unless it is open; false when it cannot be opened. */
bool SockDiag_Reserve(void);

/*
 * The owner of the TCP socket whose own address is `socketAddress` and whose
 * peer is `peerAddress` (both AF_INET or both AF_INET6). False when there is
 * no such socket or the table could not be asked.
 */
bool SockDiag_TcpOwner(const struct sockaddr_storage *socketAddress, const struct sockaddr_storage *peerAddress,
                       uid_t *owner);

/*
 * Called with each listener of the port as the table is read; the record
 * lasts only for the call. False ends the walk early.
 */
typedef bool (*SockDiagListenerVisit)(const SockDiagListener *listener, void *data);

/*
 * Hands each TCP socket of either family that listens on port to visit,
 * nothing kept in between. The kernel itself filters the dump by the port,
 * so the listeners of other ports are neither handed back nor read: however
 * many sockets anyone opens elsewhere add only the kernel's walk past them,
 * and no memory. False when the table could not be read (visit may have seen
 * part of it then); true also when visit ended the walk.
 */
bool SockDiag_TcpListeners(uint16_t port, SockDiagListenerVisit visit, void *data);

/* What SockDiag_TcpListenerReached found. */
typedef enum SockDiagLookup {
   SOCKDIAG_LOOKUP_FOUND,     // the listener is filled in
   SOCKDIAG_LOOKUP_NONE,      // no socket listens there
   SOCKDIAG_LOOKUP_UNANSWERED,  // the kernel could not be asked or gave no usable answer
} SockDiagLookup;

/*
 * The TCP listener that a connection from this host over loopback to
 * `address` (AF_INET or AF_INET6, with its port) reaches, as the kernel
 * picks it for an incoming connection: the one socket bound most closely
 * to the address (the address itself before a wildcard; an IPv6 socket that
 * takes IPv4 too for an IPv4 address), one member of a SO_REUSEPORT group.
 * One lookup in the kernel's listener hash, so its cost does not grow with
 * the listeners at other ports or addresses.
 */
SockDiagLookup SockDiag_TcpListenerReached(const struct sockaddr_storage *address, SockDiagListener *listener);

#endif
