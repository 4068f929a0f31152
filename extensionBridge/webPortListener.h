/*
 * Whether the port that the port file names belongs to a live mediaHub of
 * ours. A port file outlives a mediaHub that was killed, and its port can
 * then be taken by anyone; the extension would connect there and show its
 * Origin. So a port is handed out only while a TCP socket of our user
 * listens on it at an address that a connection to "localhost" reaches
 * (127.0.0.1, ::1 or a wildcard, also in the IPv4-mapped form) and no other
 * user's socket listens at such an address too (the browser may try either
 * family of "localhost"). Listeners at other loopback addresses, which
 * nobody reaches through "localhost", do not count either way; nor do ::1
 * and an IPv6-only wildcard where the loopback has no ::1 (IPv6 turned off
 * on it), since no connection to "localhost" reaches them there. Each
 * listener is judged as the table is read, so those that do not count
 * change nothing, however many there are, and nothing of the table is kept.
 *
 * Asked first by two lookups of the kernel's socket diagnostics
 * (misc/sockDiag.h), requests without a dump: which listener a connection
 * to 127.0.0.1 at the port reaches, and which one a connection to ::1
 * reaches. Each is one lookup in the kernel's hash of listeners, so a check
 * costs the same however many sockets listen at other ports. A lookup hands
 * back one listener where the rule above speaks of all the port's, and
 * still gives the same answer: while ours holds 127.0.0.1 or ::1 at the port
 * no other user's socket can take that address or a wildcard of the family
 * there (the system refuses the bind), an IPv6 socket that takes IPv4 too is
 * what the lookup of 127.0.0.1 finds where no IPv4 socket holds the address,
 * and the members of a SO_REUSEPORT group, of which a lookup hands back one,
 * all belong to one user. Where the kernel does not answer a lookup (it
 * refuses a lookup by address, or hands back what is no listener of the
 * port), the diagnostics' table of the port's listeners is walked under the
 * rule instead; the text tables (misc/procNetTcp.h), which cannot be asked
 * by address, are read under it where the diagnostics are denied. When none
 * can be read no port counts as ours, and that cause is logged once. Any
 * thread may ask.
 */
#ifndef QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H
#define QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H

#include <string>

enum class WebPortHolder {
   OURS,       // held as the header says
   NOT_OURS,   // not held, or held by another user too
   UNKNOWN,    // no socket table could be read (logged once per process)
};

/* Who holds port (decimal digits). */
WebPortHolder WebPortListener_Holder(const std::string &port);

#endif
