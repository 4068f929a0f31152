/*
 * Whether the port that the port file names belongs to a live mediaHub of
 * ours. A port file outlives a mediaHub that was killed, and its port can
 * then be taken by anyone; the extension would connect there and show its
 * Origin. So a port is handed out only while a TCP socket of our user
 * listens on it at an address that loopback connections reach (a loopback
 * address or the wildcard one, of either family) and no other user's socket
 * listens there too (the browser may try either family of "localhost").
 *
 * Asked through the kernel's socket table (misc/sockDiag.h); a table that
 * cannot be read counts as not ours. Any thread may ask.
 */
#ifndef QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H
#define QV_EXTENSIONBRIDGE_WEBPORTLISTENER_H

#include <stddef.h>

#include <string>

/* Listeners of one port looked at; a port with more counts as not ours. */
const size_t WEB_PORT_MAX_LISTENERS = 64;

/* True when port (decimal digits) is held as the header says. */
bool WebPortListener_IsOurs(const std::string &port);

#endif
