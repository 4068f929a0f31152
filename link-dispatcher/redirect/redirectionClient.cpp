/*
 * Delivers a URL to the redirection service over a Unix stream socket. SendUrlRedirectionRequest
 * creates a client, whose constructor derives the socket path from DISPLAY, then calls Connect and
 * PostRedirectionRequest in that order. Connect examines first the socket file and then the
 * process behind it, and no message byte leaves before both have passed. The shared state is fd_,
 * which is -1 whenever there is no open socket, so the destructor can close whatever is left.
 */
#include "link-dispatcher/redirect/redirectionClient.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "link-dispatcher/redirect/buildSettings.h"
#include "link-dispatcher/redirect/toviCmdMessage.h"
#include "log/unitLog.h"

bool
SendUrlRedirectionRequest(const char *url)
{
   static const char kName[] = "SendUrlRedirectionRequest";
   if (url == nullptr || url[0] == '\0') {
      UnitLog_Error("%s: ERROR - Empty URL provided\n", kName);
      return false;
   }
   UnitLog_Info("%s: Sending URL: %s\n", kName, url);
   // A local object: its destructor closes the connection on each way out of this function.
   ToviCmdCommonClient client;
   if (!client.Connect()) {
      UnitLog_Error("%s: ERROR - Failed to connect to redirection service\n", kName);
      return false;
   }
   if (!client.PostRedirectionRequest(TOVI_CMD_OPEN_URL, url)) {
      UnitLog_Error("%s: ERROR - Failed to post redirection request\n", kName);
      return false;
   }
   // No answer is read from the service. True means that the kernel took the whole message, not
   // that the URL was opened.
   return true;
}

std::string
GetDisplayNumber(const std::string &display)
{
   // The last colon is used because a host part may contain colons itself. "host:10.0" gives "10",
   // ":0" gives "0", and ":1a" or ":.0" gives empty text.
   size_t colon = display.rfind(':');
   if (colon == std::string::npos) {
      return std::string();
   }
   size_t end = display.find('.', colon + 1);
   std::string number = display.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
   if (number.empty()) {
      return std::string();
   }
   for (char c : number) {
      // Digits only, since the result becomes part of a file name: a slash or a dot from DISPLAY
      // must not change which path is opened.
      if (c < '0' || c > '9') {
         return std::string();
      }
   }
   return number;
}

std::string
GetToviSocketPath()
{
   const char *display = getenv("DISPLAY");
   std::string number = display != nullptr ? GetDisplayNumber(display) : std::string();
   std::string path = TOVI_SOCKET_BASE_PATH;
   // DISPLAY ":1" adds "_1", so each display number has its own socket name. An unset or malformed
   // DISPLAY leaves the base path.
   if (!number.empty()) {
      path += "_" + number;
   }
   return path;
}

ToviCmdCommonClient::ToviCmdCommonClient()
   : fd_(-1), socketPath_(GetToviSocketPath())
{
   static const char kName[] = "ToviCmdCommonClient";
   const char *display = getenv("DISPLAY");
   if (display == nullptr) {
      UnitLog_Info("%s: WARNING - DISPLAY environment variable not set. X11 session required for URL redirection. "
                   "Using fallback socket path: %s",
                   kName, socketPath_.c_str());
   } else if (socketPath_.find('_') != std::string::npos) {
      UnitLog_Verbose("%s: Successfully processed DISPLAY='%s', extracted display number '%s'", kName, display,
                      GetDisplayNumber(display).c_str());
   } else {
      UnitLog_Info("%s: WARNING - Invalid DISPLAY format '%s', falling back to base socket path", kName, display);
   }
   UnitLog_Verbose("%s: Using socket path: %s (DISPLAY=%s)", kName, socketPath_.c_str(),
                   display != nullptr ? display : "NULL");
}

ToviCmdCommonClient::~ToviCmdCommonClient()
{
   Disconnect();
}

// Needs an open fd_. Resetting it to -1 keeps Disconnect and the destructor from closing the same
// number again after it may have been reused.
void
ToviCmdCommonClient::CloseSocket()
{
   close(fd_);
   fd_ = -1;
}

void
ToviCmdCommonClient::Disconnect()
{
   // Makes a repeated call, or one after a failed Connect, do nothing.
   if (fd_ != -1) {
      CloseSocket();
      UnitLog_Verbose("%s: Disconnected from server\n", "Disconnect");
   }
}

/* Whether uid is root or the service account. */
static bool
IsServiceUid(uid_t uid)
{
   // Root is accepted without a lookup, so it still works when the account database cannot be
   // read.
   if (uid == 0) {
      return true;
   }
   struct passwd entry;
   struct passwd *found = nullptr;
   std::vector<char> buffer(16384);
   // getpwnam_r also returns 0 when the account does not exist and then leaves found null, so both
   // must be checked. A failed lookup counts as no match.
   return getpwnam_r(LINK_DISPATCHER_SERVICE_ACCOUNT, &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_uid == uid;
}

/*
 * Opens the name itself (O_PATH|O_NOFOLLOW: a link is not followed) and
 * answers the descriptor when it names the service's own socket: a socket
 * owned by root or the service account, under this one name. In /tmp
 * another user can plant a symbolic or hard link here that leads to the
 * service socket of their own session, whose peer passes every credential
 * check. -1 (and the reason logged) otherwise.
 */
static int
OpenServiceSocketFile(const std::string &path)
{
   static const char kName[] = "Connect";
   int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) {
      // Saved before the logging call, which needs the value twice and whose arguments could
      // change errno.
      int error = errno;
      UnitLog_Error("%s: ERROR - Failed to connect to socket '%s': %s (errno=%d)", kName, path.c_str(),
                    strerror(error), error);
      return -1;
   }
   struct stat st;
   // With these open flags fstat describes the name itself, so a symbolic link shows up as a link
   // and not as its target. The link test comes before the socket test to give it a message of its
   // own.
   if (fstat(fd, &st) != 0) {
      UnitLog_Error("%s: ERROR - Cannot examine '%s': %s; nothing sent", kName, path.c_str(), strerror(errno));
   } else if (S_ISLNK(st.st_mode)) {
      UnitLog_Error("%s: ERROR - '%s' is a symbolic link, not the service's socket; nothing sent", kName,
                    path.c_str());
   } else if (!S_ISSOCK(st.st_mode)) {
      UnitLog_Error("%s: ERROR - '%s' is not a socket; nothing sent", kName, path.c_str());
   } else if (!IsServiceUid(st.st_uid)) {
      UnitLog_Error("%s: ERROR - Socket '%s' is owned by uid %u, neither root nor the service account '%s'; "
                    "nothing sent",
                    kName, path.c_str(), (unsigned)st.st_uid, LINK_DISPATCHER_SERVICE_ACCOUNT);
   } else if (st.st_nlink != 1) {
      UnitLog_Error("%s: ERROR - Socket '%s' has %lu names, a hard link to another socket; nothing sent", kName,
                    path.c_str(), (unsigned long)st.st_nlink);
   } else {
      // The one branch that keeps the descriptor, which the caller must close. The others fall
      // through to the close below.
      return fd;
   }
   close(fd);
   return -1;
}

/* Whether the process behind the connection runs as root or as the service account. */
bool
ToviCmdCommonClient::PeerIsTrusted()
{
   // The kernel supplies these credentials; the peer does not send them and cannot choose them in
   // a message.
   struct ucred peer;
   socklen_t size = sizeof peer;
   if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      UnitLog_Error("%s: ERROR - Cannot tell who serves '%s': %s", "Connect", socketPath_.c_str(), strerror(errno));
      return false;
   }
   if (IsServiceUid(peer.uid)) {
      return true;
   }
   UnitLog_Error("%s: ERROR - Socket '%s' is served by uid %u, neither root nor the service account '%s'; "
                 "nothing sent",
                 "Connect", socketPath_.c_str(), (unsigned)peer.uid, LINK_DISPATCHER_SERVICE_ACCOUNT);
   return false;
}

// Meant for a client that is not connected, because fd_ is overwritten without closing an earlier
// socket. On each failure fd_ is back at -1.
bool
ToviCmdCommonClient::Connect()
{
   static const char kName[] = "Connect";
   fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
   if (fd_ == -1) {
      UnitLog_Error("%s: Failed to create socket: %s", kName, strerror(errno));
      return false;
   }
   // The message prints the limit plus one, which is the first length that no longer fits.
   if (socketPath_.size() > TOVI_SOCKET_PATH_MAX) {
      UnitLog_Error("%s: ERROR - Socket path too long: '%s' (%zu chars) >= max allowed (%zu)", kName,
                    socketPath_.c_str(), socketPath_.size(), TOVI_SOCKET_PATH_MAX + 1);
      CloseSocket();
      return false;
   }
   if (socketPath_.empty()) {
      UnitLog_Error("%s: ERROR - Empty socket path generated", kName);
      CloseSocket();
      return false;
   }
   // Linux applies the send time-out to connect as well: a full backlog does not hang the click.
   struct timeval timeout = {TOVI_SEND_TIMEOUT_SECONDS, 0};
   setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

   UnitLog_Verbose("%s: Attempting to connect to socket: %s", kName, socketPath_.c_str());
   int fileFd = OpenServiceSocketFile(socketPath_);
   if (fileFd == -1) {
      CloseSocket();
      return false;
   }
   // Connecting through the descriptor's name reaches exactly the inode checked above, whatever the name in /tmp
   // has been turned into since.
   struct sockaddr_un address;
   memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   // With descriptor 7 the address becomes "/proc/self/fd/7". This needs a mounted /proc, and
   // fileFd must stay open until connect has returned.
   snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", fileFd);
   int connected = connect(fd_, (const struct sockaddr *)&address, sizeof address);
   // Taken before close, which may overwrite it; it means something only if connect failed.
   int error = errno;
   close(fileFd);
   if (connected != 0) {
      UnitLog_Error("%s: ERROR - Failed to connect to socket '%s': %s (errno=%d)", kName, socketPath_.c_str(),
                    strerror(error), error);
      CloseSocket();
      return false;
   }
   // The file check tells who owns the socket's name, this one who listens behind it. Both must
   // hold before anything is written.
   if (!PeerIsTrusted()) {
      CloseSocket();
      return false;
   }
   UnitLog_Info("%s: Connected to server at: %s", kName, socketPath_.c_str());
   return true;
}

bool
ToviCmdCommonClient::PostRedirectionRequest(uint32_t cmdType, const char *uri)
{
   static const char kName[] = "PostRedirectionRequest";
   if (uri == nullptr) {
      UnitLog_Error("%s: Invalid URI (null pointer)", kName);
      return false;
   }
   if (uri[0] == '\0') {
      UnitLog_Error("%s: Invalid URI (empty string)", kName);
      return false;
   }
   size_t uriLength = strlen(uri);
   uint32_t payloadSize = (uint32_t)(uriLength + 1);
   size_t totalSize = payloadSize + TOVI_CMD_HEADER_SIZE;
   UnitLog_Verbose("%s: cmdType=%d, uri_len=%zu, payload_size=%u, total_size=%zu", kName, (int)cmdType, uriLength,
                   payloadSize, totalSize);
   // Header and URL share one buffer, so a single SendMessage call carries the whole frame.
   std::vector<unsigned char> frame(totalSize, 0);
   ToviCmdMessage header = {cmdType, payloadSize};
   // The header is copied in the machine's own byte order, which suits a Unix socket because both
   // ends run on the same machine.
   memcpy(frame.data(), &header, sizeof header);
   memcpy(frame.data() + TOVI_CMD_HEADER_SIZE, uri, uriLength + 1);
   UnitLog_Verbose("%s: Sending message - cmd: %u, cbData: %u, total bytes: %zu", kName, cmdType, payloadSize,
                   totalSize);
   return SendMessage(frame.data(), frame.size());
}

// Returns true only after the last byte was accepted. After a failure part of the frame may
// already be with the peer, so the connection should not be used for another message.
bool
ToviCmdCommonClient::SendMessage(const void *bytes, size_t count)
{
   static const char kName[] = "SendMessage";
   if (fd_ == -1) {
      UnitLog_Error("%s: Not connected to server", kName);
      return false;
   }
   UnitLog_Verbose("%s: Attempting to send %zu bytes", kName, count);
   const char *next = (const char *)bytes;
   size_t remaining = count;
   while (remaining > 0) {
      // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE and end this
      // process; with it, send fails and the error is logged.
      ssize_t sent = send(fd_, next, remaining, MSG_NOSIGNAL);
      if (sent < 0) {
         // An interrupted call that returns -1 has taken no bytes, so next and remaining still
         // hold and the same range is tried again.
         if (errno == EINTR) {
            UnitLog_Verbose("%s: Send interrupted by signal, retrying", kName);
            continue;
         }
         // With the send time-out set, EAGAIN means the service stopped reading: retrying would spin.
         UnitLog_Error("%s: Failed to send message: %s", kName, strerror(errno));
         return false;
      }
      // Zero would leave remaining unchanged and the loop would never end.
      if (sent == 0) {
         UnitLog_Error("%s: Connection closed by peer during send", kName);
         return false;
      }
      // A stream socket may take less than asked: if 60 of 100 bytes go out, next moves on by 60
      // and the following round offers the other 40.
      next += sent;
      remaining -= (size_t)sent;
      if (remaining > 0) {
         UnitLog_Verbose("%s: Partial send: %zd bytes sent, %zu remaining", kName, sent, remaining);
      }
   }
   UnitLog_Verbose("%s: Successfully sent all %zu bytes", kName, count);
   return true;
}
