/*
 * The kernel's TCP socket tables in their text form, /proc/net/tcp and
 * /proc/net/tcp6: which users listen on a port. This is the way to ask when
 * the socket diagnostics of misc/sockDiag.h are denied, as they are to a
 * process whose netlink sockets a sandbox forbids; it is slower (the whole
 * table is read and parsed each time), so it is the second way, not the
 * first. Both describe the network namespace of the calling process.
 *
 * The tables are read line by line, so their size costs time, not memory.
 * Any thread may call these. They do not show whether an IPv6 socket takes
 * IPv6 alone: a listener's v6only is -1 here.
 */
#ifndef QV_MISC_PROCNETTCP_H
#define QV_MISC_PROCNETTCP_H

#include <stddef.h>
#include <stdint.h>

#include "misc/sockDiag.h"

#define PROC_NET_TCP_PATH "/proc/net/tcp"
#define PROC_NET_TCP6_PATH "/proc/net/tcp6"

/*
 * As SockDiag_TcpListeners, from the two tables: each listener of port is
 * handed to visit as its line is read; false from visit ends the walk. False
 * when either table could not be read, except that a missing tcp6 table (a
 * kernel without IPv6) counts as empty.
 */
bool ProcNetTcp_Listeners(uint16_t port, SockDiagListenerVisit visit, void *data);

/*
 * One line of a table of family AF_INET or AF_INET6: true, with *listener
 * and *port filled, when the line is a socket in the LISTEN state (state
 * 0A). The heading line and malformed lines give false.
 */
bool ProcNetTcp_ParseListener(const char *line, int family, SockDiagListener *listener, uint16_t *port);

#endif
