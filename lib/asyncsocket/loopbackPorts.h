/*
 * The ports a loopback listener pair tries when the caller leaves the port
 * to the system: random ports of the system's ephemeral range, so that
 * another user can neither foresee them (the system's own choice comes in
 * sequence) nor hold them all in advance at a price below the whole range.
 *
 * The range is the kernel's (LOOPBACK_PORTS_RANGE_PATH; where it cannot be
 * read, LOOPBACK_PORTS_DEFAULT_LOW to LOOPBACK_PORTS_DEFAULT_HIGH), less the
 * ports the administrator reserved (LOOPBACK_PORTS_RESERVED_PATH), which the
 * system never hands out either. The random bytes come from the kernel
 * (getrandom, else the random device). Any thread may call these.
 */
#ifndef QV_ASYNCSOCKET_LOOPBACKPORTS_H
#define QV_ASYNCSOCKET_LOOPBACKPORTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define LOOPBACK_PORTS_RANGE_PATH "/proc/sys/net/ipv4/ip_local_port_range"
#define LOOPBACK_PORTS_RESERVED_PATH "/proc/sys/net/ipv4/ip_local_reserved_ports"
#define LOOPBACK_PORTS_DEFAULT_LOW 32768
#define LOOPBACK_PORTS_DEFAULT_HIGH 60999

/*
 * Up to max distinct ports of the range in random order (all of them, in
 * random order, when the range holds no more). False, with none, when no
 * random bytes could be had.
 */
bool LoopbackPorts_Candidates(size_t max, std::vector<uint16_t> *ports);

/*
 * The text of the range file ("LOW HIGH"): true with both when it is two
 * ports from 1 to 65535, the first not above the second.
 */
bool LoopbackPorts_ParseRange(const std::string &text, unsigned int *low, unsigned int *high);

/*
 * The text of the reserved-ports file (comma-separated ports and LOW-HIGH
 * runs, possibly empty) marked in reserved (65536 entries); false, with
 * nothing marked, when the text is not such a list.
 */
bool LoopbackPorts_ParseReserved(const std::string &text, std::vector<bool> *reserved);

#endif
