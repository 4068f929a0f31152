/*
 * The client side of the agent's redirection service: one Unix stream
 * connection per request, one frame (toviCmdMessage.h) written, nothing read
 * back. The socket lives in /tmp, where any local user could bind the name
 * first or plant a link there to another session's service. So the service
 * is trusted only when the name is itself a socket (no symbolic or hard
 * link) owned by root or the service account (buildSettings.h), and the
 * peer of the connection runs as one of them.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_REDIRECTIONCLIENT_H
#define QV_LINKDISPATCHER_REDIRECT_REDIRECTIONCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* Longest socket path used, in bytes; longer ones are refused. */
constexpr size_t TOVI_SOCKET_PATH_MAX = 106;
/* Send (and connect) time-out of the socket, in seconds: a full backlog or a service that stops reading fails. */
constexpr int TOVI_SEND_TIMEOUT_SECONDS = 5;

/*
 * Hands the URL to the redirection service; true when the whole frame was
 * written. Logs the reason of every failure.
 */
bool SendUrlRedirectionRequest(const char *url);

/*
 * The digits after the last ':' of a DISPLAY text, up to the first '.' or the
 * end; empty when that stretch is empty or holds anything but ASCII digits.
 */
std::string GetDisplayNumber(const std::string &display);

/* The service's socket path for the process's DISPLAY. */
std::string GetToviSocketPath();

/* One connection to the service; closed when the object goes. */
class ToviCmdCommonClient {
public:
   ToviCmdCommonClient();
   ~ToviCmdCommonClient();
   ToviCmdCommonClient(const ToviCmdCommonClient &) = delete;
   ToviCmdCommonClient &operator=(const ToviCmdCommonClient &) = delete;

   /* Checks the socket's name, connects and checks who serves it; false (and not connected) on any failure. */
   bool Connect();
   /* Builds the frame of cmdType and the URI (with its NUL) and sends it. */
   bool PostRedirectionRequest(uint32_t cmdType, const char *uri);
   /* Writes all bytes; a peer that closed or a send time-out fails, SIGPIPE is never raised. */
   bool SendMessage(const void *bytes, size_t count);
   /* Closes the connection when there is one. */
   void Disconnect();
   bool IsConnected() const { return fd_ != -1; }
   const std::string &GetSocketPath() const { return socketPath_; }

private:
   bool PeerIsTrusted();
   void CloseSocket();

   int fd_;
   std::string socketPath_;
};

#endif
