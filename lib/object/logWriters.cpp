/*
 * Makes writers by type number and turns finished log messages into output on a stdio stream, a
 * callback or a UDP socket. A logger gets its writer from LogWriter_Create, and after a successful
 * open the writer's FormatPrefix starts a line and its WriteOutput later receives the whole text.
 * One message serves several writers, so WriteOutput can meet a prefix that another writer made;
 * ProxyWriter checks for this before it takes the prefix apart again. The factory table, the
 * callback setter and the socket properties are guarded by the log mutex.
 */
#include "object/logWriters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "object/fileWriter.h"
#include "object/objectLog.h"
#include "object/stringUtils.h"

/* ---- The writer table ---------------------------------------------------- */

namespace {

template <class W>
RCPtr<LogWriter>
Make(int)
{
   return RCPtr<LogWriter>(new W());
}

// The index is the type number, so the order must follow the LOG_WRITER_ values: entry 0 makes a
// DebugWriter and entry 3 a SocketWriter.
LogWriterFactory gFactories[LOG_WRITER_TYPE_COUNT] = {
   Make<DebugWriter>, Make<FileWriter>, Make<ProxyWriter>, Make<SocketWriter>, Make<StdOutWriter>, Make<StdErrWriter>,
};

} // namespace

void
LogWriter_RegisterFactory(int type, LogWriterFactory factory)
{
   // An out-of-range type is ignored. A null factory is accepted and makes LogWriter_Create return
   // an empty pointer for that type.
   if (type >= 0 && type < LOG_WRITER_TYPE_COUNT) {
      RtMutexLock guard(GetLogMutex());
      gFactories[type] = factory;
   }
}

RCPtr<LogWriter>
LogWriter_Create(int type)
{
   if (type < 0 || type >= LOG_WRITER_TYPE_COUNT) {
      return RCPtr<LogWriter>();
   }
   RtMutexLock guard(GetLogMutex());
   // The factory runs with the log mutex held. Logger::AddWriter holds it already when it calls
   // here, so the mutex must allow the same thread to lock it again.
   return gFactories[type] != nullptr ? gFactories[type](type) : RCPtr<LogWriter>();
}

/* ---- Standard streams ---------------------------------------------------- */

bool
StreamWriter::WriteOutput(const RCPtr<LogMessage> &message)
{
   int length = message ? message->GetLength() : 0;
   if (length <= 0) {
      return true;
   }
   return fwrite(message->GetText(), 1, static_cast<size_t>(length), stream_) == static_cast<size_t>(length);
}

void
StreamWriter::EndOutput()
{
   fflush(stream_);
}

bool
StreamWriter::CloseOutput()
{
   // The stream is the process's own stdout or stderr, so it is flushed but not closed.
   fflush(stream_);
   return true;
}

/* ---- Proxy --------------------------------------------------------------- */

void
ProxyWriter::SetCallback(ProxyCallback callback)
{
   RtMutexLock guard(GetLogMutex());
   callback_ = callback;
}

int
ProxyWriter::FormatPrefix(char *buffer, int size, const char *function, int level)
{
   // Level 3 and function "Foo" give "@PROXY/3Foo/". WriteOutput reads the level back as exactly
   // one character, so it has to stay a single digit.
   return StringUtils::Snprintf(buffer, size, "%s%c%s%c", PROXY_WRITER_PREFIX, static_cast<char>('0' + level),
                                function != nullptr ? function : "", '/');
}

bool
ProxyWriter::WriteOutput(const RCPtr<LogMessage> &message)
{
   if (callback_ == nullptr) {
      return false;
   }
   const char *text = message->GetText();
   size_t prefixLength = strlen(PROXY_WRITER_PREFIX);
   if (strncmp(text, PROXY_WRITER_PREFIX, prefixLength) != 0) {
      // Another writer made this line's prefix: pass it on whole.
      while (*text == ' ') {
         text++;
      }
      // The text goes in as an argument of "%s" and not as the format, because a logged line may
      // contain percent signs.
      callback_("", 0, "%s", text);
      return true;
   }
   const char *levelChar = text + prefixLength;
   if (*levelChar == '\0') {
      return false;
   }
   const char *function = levelChar + 1;
   const char *slash = strchr(function, '/');
   if (slash == nullptr) {
      return false;
   }
   // "@PROXY/3Foo/hello" is split into level 3, function "Foo" and text "hello"; the function ends
   // at the first slash.
   std::string functionText(function, static_cast<size_t>(slash - function));
   callback_(functionText.c_str(), *levelChar - '0', "%s", slash + 1);
   return true;
}

bool
ProxyWriter::CloseOutput()
{
   // Once closed, WriteOutput answers false until SetCallback supplies a callback again.
   callback_ = nullptr;
   return true;
}

/* ---- Syslog over UDP ----------------------------------------------------- */

namespace {

bool
IsLoopbackPeer(RtSocket &socket)
{
   std::string peer;
   if (!socket.GetPeerAddress(peer)) {
      return false;
   }
   in_addr address;
   return inet_pton(AF_INET, peer.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

SocketWriter::SocketWriter()
   : LogWriter(LOG_WRITER_SOCKET), remoteAddress_(SOCKET_WRITER_DEFAULT_ADDRESS), remotePort_(SOCKET_WRITER_DEFAULT_PORT)
{
   TurnOnBuffering();
}

bool
SocketWriter::SetProperty(const std::string &name, const std::string &value)
{
   RtMutexLock guard(GetLogMutex());
   if (name.empty() || value.empty() || LoggerRuns()) {
      return false;
   }
   if (strcasecmp(name.c_str(), "remoteAddress") == 0) {
      remoteAddress_ = value;
   } else if (strcasecmp(name.c_str(), "remotePort") == 0) {
      // Base 0 accepts decimal, hexadecimal and octal: "514", "0x202" and "01002" all give port
      // 514.
      remotePort_ = static_cast<uint16_t>(strtoul(value.c_str(), nullptr, 0));
   }
   return true;
}

bool
SocketWriter::GetProperty(const std::string &name, std::string &value)
{
   RtMutexLock guard(GetLogMutex());
   if (strcasecmp(name.c_str(), "remoteAddress") == 0) {
      value = remoteAddress_;
   } else if (strcasecmp(name.c_str(), "remotePort") == 0) {
      value = std::to_string(remotePort_);
   }
   return true;
}

bool
SocketWriter::OpenOutput()
{
   RCPtr<RtSocket> socket(new RtSocket());
   if (!socket->Init(SOCK_DGRAM, IPPROTO_UDP)) {
      return false;
   }
   socket_ = socket;
   // A UDP connect sends nothing, so the peer is checked before any line leaves.
   if (!socket->Connect(remoteAddress_.c_str(), remotePort_)) {
      return false;
   }
#ifndef QV_SYSLOG_ALLOW_REMOTE_PEERS
   if (!IsLoopbackPeer(*socket)) {
      socket_.Reset();
      return false;
   }
#endif
   RCPtr<Logger> logger = GetLogger();
   // RFC 5424 writes "-" for a field without a value, which keeps the later fields in their
   // places.
   appName_ = logger && !logger->GetAppName().empty() ? logger->GetAppName() : "-";
   return true;
}

bool
SocketWriter::WriteOutput(const RCPtr<LogMessage> &message)
{
   if (!IsOpen()) {
      return false;
   }
   if (!socket_) {
      return true;
   }
   int length = static_cast<int>(strlen(message->GetText()));
   return socket_->SendAll(message->GetText(), length) == length;
}

bool
SocketWriter::CloseOutput()
{
   socket_.Reset();
   return true;
}

int
SocketWriter::FormatPrefix(char *buffer, int size, const char *, int)
{
   struct timeval now;
   struct tm utc;
   if (gettimeofday(&now, nullptr) != 0 || gmtime_r(&now.tv_sec, &utc) == nullptr) {
      if (buffer != nullptr && size > 0) {
         buffer[0] = '\0';
      }
      return 0;
   }
   char host[65];
   if (gethostname(host, sizeof host) != 0) {
      strcpy(host, "-");
   }
   // gethostname may leave a truncated name without a terminator, so the last of the 65 bytes is
   // always set.
   host[sizeof host - 1] = '\0';
   return StringUtils::Snprintf(buffer, size, "<1>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s - - ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                static_cast<int>(now.tv_usec / 1000), host, appName_.empty() ? "-" : appName_.c_str());
}
