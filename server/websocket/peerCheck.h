/*
 * Who may talk to the web servers: they listen on loopback addresses only,
 * and a connection counts as our session's when the socket at its other end
 * belongs to our user.
 */
#ifndef QV_SERVER_WEBSOCKET_PEERCHECK_H
#define QV_SERVER_WEBSOCKET_PEERCHECK_H

#include <string>

/* True when the host is a loopback address, or a name all of whose addresses are loopback. */
bool PeerCheck_IsLoopbackHost(const std::string &host);

/*
 * True when the peer of the connected socket fd is owned by our effective
 * user: SO_PEERCRED for a Unix socket, the kernel's socket table
 * (misc/sockDiag.h) for a TCP connection over loopback. Anything that
 * cannot be found out answers false.
 */
bool PeerCheck_IsPeerOurUser(int fd);

/*
 * Opens the socket-table lookup's descriptor now, so that a process that
 * later runs short of descriptors still tells its own user from others.
 * False when it cannot be opened (every TCP peer then counts as another's).
 */
bool PeerCheck_Reserve();

#endif
