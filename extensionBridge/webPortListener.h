/*
 * Whether the port that the port file names belongs to a live mediaHub of
 * ours. A port file outlives a mediaHub that was killed, and its port can
 * then be taken by anyone; the extension would connect there and show its
 * Origin. So a port is handed out only while a TCP socket of our user
 * listens on it at an address that loopback connections reach (a loopback
 * address or the wildcard one, of either family) and no other user's socket
 * listens there too (the browser may try either family of "localhost").
 *
 * Asked through the kernel's socket diagnostics (misc/sockDiag.h), and
 * through its text tables (misc/procNetTcp.h) where the diagnostics are
 * denied. When neither can be read no port counts as ours, and that cause is
 * logged once. Any thread may ask.
 */
#ifndef QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H
#define QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H

#include <stddef.h>

#include <string>

/* Listeners of one port looked at; a port with more counts as not ours. */
const size_t WEB_PORT_MAX_LISTENERS = 64;

enum class WebPortHolder {
   OURS,       // held as the header says
   NOT_OURS,   // not held, or held by another user too
   UNKNOWN,    // no socket table could be read (logged once per process)
};

/* Who holds port (decimal digits). */
WebPortHolder WebPortListener_Holder(const std::string &port);

#endif
