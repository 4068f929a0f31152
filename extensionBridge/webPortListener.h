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
 * (misc/sockDiag.h): which listener a connection to 127.0.0.1 at the port
 * reaches, and which one a connection to ::1 reaches. Each is one lookup in
 * the kernel's hash of listeners, so a check costs the same however many
 * sockets listen at other ports, and the two give what a walk of all the
 * port's listeners gives (why, at LookUpListeners). Where the kernel does
 * not answer a lookup, the diagnostics' table of the port's listeners is
 * walked instead; the text tables (misc/procNetTcp.h) are read where the
 * diagnostics are denied. When none can be read no port counts as ours, and
 * that cause is logged once. Any thread may ask.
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
