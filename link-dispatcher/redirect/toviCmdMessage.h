/*
 * The request frame that link-dispatcher writes to the agent's redirection
 * service: a u32 command type, a u32 payload size, then the payload (the
 * URL's bytes and one NUL). Integers are in the host's byte order.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_TOVICMDMESSAGE_H
#define QV_LINKDISPATCHER_REDIRECT_TOVICMDMESSAGE_H

#include <stdint.h>

/* The one command sent: open this URL on the remote client. */
constexpr uint32_t TOVI_CMD_OPEN_URL = 2;

struct ToviCmdMessage {
   uint32_t cmdType;
   uint32_t cbData;
   /* cbData payload bytes follow. */
};

/* Bytes before the payload. */
constexpr uint32_t TOVI_CMD_HEADER_SIZE = sizeof(ToviCmdMessage);
static_assert(TOVI_CMD_HEADER_SIZE == 8, "the frame header is two u32 fields");

/* The service's socket: this base, then "_" and the display number when DISPLAY has one. */
#define TOVI_SOCKET_BASE_PATH "/tmp/mrd-ipctoviSvc"

#endif
