/*
 * The writers of the object logger beside the file writer: standard output
 * (DebugWriter, StdOutWriter), standard error (StdErrWriter), a callback
 * (ProxyWriter) and syslog over UDP (SocketWriter), and the table that makes
 * a writer of a type for Logger::AddWriter.
 *
 * The socket writer sends every line in clear, so it is made only when a
 * logger's settings ask for it, and it talks to loopback peers only (unless
 * the build sets QV_SYSLOG_ALLOW_REMOTE_PEERS).
 */
#ifndef QV_OBJECT_LOGWRITERS_H
#define QV_OBJECT_LOGWRITERS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "object/logWriter.h"
#include "object/rtSocket.h"

/* The remote port of the socket writer unless "remotePort" says otherwise. */
const uint16_t SOCKET_WRITER_DEFAULT_PORT = 514;
#define SOCKET_WRITER_DEFAULT_ADDRESS "localhost"
#define PROXY_WRITER_PREFIX "@PROXY/"

/* Makes the writer of one type; every type has its writer registered from the start. */
typedef RCPtr<LogWriter> (*LogWriterFactory)(int type);
void LogWriter_RegisterFactory(int type, LogWriterFactory factory);
/* A new writer of the type, or empty for an unknown type or one without a factory. */
RCPtr<LogWriter> LogWriter_Create(int type);

/* Writes each message's text to a stdio stream and flushes after each run of writes. */
class StreamWriter : public LogWriter {
public:
   bool OpenOutput() override { return true; }
   /* An empty message writes nothing, so the stream never enters a failed state. */
   bool WriteOutput(const RCPtr<LogMessage> &message) override;
   bool CloseOutput() override;
   void EndOutput() override;

protected:
   StreamWriter(int type, FILE *stream) : LogWriter(type), stream_(stream) {}

private:
   FILE *stream_;
};

/* Type 0: the debug output, on standard output. */
class DebugWriter : public StreamWriter {
public:
   DebugWriter() : StreamWriter(LOG_WRITER_DEBUG, stdout) {}
};

/* Type 4. */
class StdOutWriter : public StreamWriter {
public:
   StdOutWriter() : StreamWriter(LOG_WRITER_STDOUT, stdout) {}
};

/* Type 5. */
class StdErrWriter : public StreamWriter {
public:
   StdErrWriter() : StreamWriter(LOG_WRITER_STDERR, stderr) {}
};

/* The function a proxy writer forwards each line to, shaped like LogPrintf. */
typedef void (*ProxyCallback)(const char *function, int level, const char *format, ...);

/* Type 2: forwards each line to a callback, with function and level recovered from its prefix. */
class ProxyWriter : public LogWriter {
public:
   ProxyWriter() : LogWriter(LOG_WRITER_PROXY), callback_(nullptr) {}
   /* The callback must not take the log mutex when the writer is buffered. */
   void SetCallback(ProxyCallback callback);

   bool OpenOutput() override { return true; }
   bool WriteOutput(const RCPtr<LogMessage> &message) override;
   bool CloseOutput() override;
   /* "@PROXY/" + the level's digit + the function text + "/". */
   int FormatPrefix(char *buffer, int size, const char *function, int level) override;

private:
   ProxyCallback callback_;
};

/* Type 3: RFC 5424 syslog datagrams over UDP, buffered. */
class SocketWriter : public LogWriter {
public:
   SocketWriter();

   /* "remoteAddress" and "remotePort" (any case); refused once the logger runs. */
   bool SetProperty(const std::string &name, const std::string &value) override;
   bool GetProperty(const std::string &name, std::string &value) override;
   /* Connects a UDP socket; false for a peer outside the loopback network. */
   bool OpenOutput() override;
   bool WriteOutput(const RCPtr<LogMessage> &message) override;
   bool CloseOutput() override;
   /* "<1>1 <UTC time with milliseconds>Z <host> <application> - - ". */
   int FormatPrefix(char *buffer, int size, const char *function, int level) override;

private:
   std::string appName_;
   std::string remoteAddress_;
   uint16_t remotePort_;
   RCPtr<RtSocket> socket_;
};

#endif
