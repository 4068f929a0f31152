/*
 * Shared pieces of the socket and TLS tests: a throw-away certificate made by
 * `openssl req`, child peers started and stopped by process id, a poll loop
 * driven on the test's thread, and a plain or TLS echo server on the
 * asynchronous sockets.
 */
#ifndef QV_TESTS_ASYNCSOCKET_SOCKETTESTKIT_H
#define QV_TESTS_ASYNCSOCKET_SOCKETTESTKIT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "asyncsocket/asyncsocket.h"
#include "config/config.h"
#include "pollDefault/poll.h"
#include "ssl/ssl.h"
#include "support/logCapture.h"
#include "support/loopback.h"
#include "support/scratchDir.h"

namespace kit {

inline std::string
SourceDir()
{
   return QV_TESTS_SOURCE_DIR "/asyncsocket";
}

inline std::string
PeerScript()
{
   return SourceDir() + "/tlsPeer.py";
}

/* A peer process; its standard output goes to a file. Killed (by its id) when the object goes. */
class Child {
public:
   Child(const std::vector<std::string> &argv, const std::string &outPath, const std::string &input = "")
      : outPath_(outPath)
   {
      int in[2];
      if (pipe(in) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         // A peer is not bound by a descriptor limit its test set for itself.
         struct rlimit limit;
         getrlimit(RLIMIT_NOFILE, &limit);
         limit.rlim_cur = limit.rlim_max;
         setrlimit(RLIMIT_NOFILE, &limit);
         dup2(in[0], 0);
         int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(out, 1);
         int err = open((outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(err, 2);
         std::vector<char *> args;
         for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
         }
         args.push_back(nullptr);
         execvp(args[0], args.data());
         _exit(127);
      }
      close(in[0]);
      if (!input.empty()) {
         ssize_t ignored = write(in[1], input.data(), input.size());
         (void)ignored;
      }
      stdin_ = in[1];
   }
   ~Child()
   {
      Kill();
      if (stdin_ >= 0) {
         close(stdin_);
      }
   }
   void Kill(int sig = SIGKILL)
   {
      if (pid_ > 0 && !done_) {
         kill(pid_, sig);
         int status;
         waitpid(pid_, &status, 0);
         done_ = true;
      }
   }
   /* True once the child ended; *status is its wait status. */
   bool Poll(int *status = nullptr)
   {
      if (done_) {
         if (status != nullptr) {
            *status = status_;
         }
         return true;
      }
      if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
         done_ = true;
      }
      if (done_ && status != nullptr) {
         *status = status_;
      }
      return done_;
   }
   std::string Output() const { return ReadFile(outPath_); }
   /* Writes text to the child's standard input; false when it could not be written whole. */
   bool Write(const std::string &text)
   {
      return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   }

private:
   static std::string ReadFile(const std::string &path)
   {
      std::string text;
      int fd = open(path.c_str(), O_RDONLY);
      char buf[4096];
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
         text.append(buf, n);
      }
      if (fd >= 0) {
         close(fd);
      }
      return text;
   }

public:
   std::string Errors() const { return ReadFile(outPath_ + ".err"); }
   pid_t Pid() const { return pid_; }

private:
   std::string outPath_;
   pid_t pid_ = -1;
   int stdin_ = -1;
   bool done_ = false;
   int status_ = 0;
};

/*
 * What a process that serves TLS in a test does first: SIGPIPE ignored (as a
 * TLS process must), preference layers kept inside the scratch folder, and,
 * when asked, settings assigned before the library reads them once.
 */
inline void
StartTlsProcess(const ScratchDir &dir, const char *assignment = nullptr)
{
   signal(SIGPIPE, SIG_IGN);
   Preference_SetRootsForTest(dir.Join("etc").c_str(), dir.Join("lib").c_str(), dir.Join("home").c_str());
   Preference_Setup();
   if (assignment != nullptr) {
      Preference_SetAssignment(assignment, true);
   }
   SSL_InitLibrary(nullptr, 0, 0);
}

/* Runs passes of the main poll class on this thread until done() or the time is up; answers done(). */
inline bool
PollUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() >= end) {
         return false;
      }
      Poll_Loop(false, nullptr, 0, 10000);
   }
   return true;
}

inline void
PollFor(int ms)
{
   PollUntil([] { return false; }, ms);
}

/* Serves the poll loop until every child peer has ended (each is reaped on every pass); false on time-out. */
inline bool
ServeUntilDone(const std::vector<Child *> &children, int timeoutMs)
{
   return PollUntil(
      [&] {
         bool all = true;
         for (Child *child : children) {
            all = child->Poll() && all;
         }
         return all;
      },
      timeoutMs);
}

/* A peer's report, one "key value" pair a line, as a map. */
inline std::map<std::string, std::string>
ParseReport(const std::string &out)
{
   std::map<std::string, std::string> report;
   std::istringstream lines(out);
   std::string line;
   while (std::getline(lines, line)) {
      size_t space = line.find(' ');
      if (space != std::string::npos) {
         report[line.substr(0, space)] = line.substr(space + 1);
      }
   }
   return report;
}

/* True when a captured log line contains the text. */
inline bool
LogHas(const LogCapture &log, const std::string &text)
{
   for (const std::string &line : log.Lines()) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/* The last captured lines, for failure messages. */
inline std::string
LogTail(const LogCapture &log, size_t count = 15)
{
   std::vector<std::string> lines = log.Lines();
   std::string tail;
   for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++) {
      tail += lines[i];
   }
   return tail;
}

/* Captured log lines that contain the text. */
inline int
LogCount(const LogCapture &log, const std::string &text)
{
   int n = 0;
   for (const std::string &line : log.Lines()) {
      n += line.find(text) != std::string::npos;
   }
   return n;
}

/* Seconds of CPU this process used so far. */
inline double
CpuSeconds()
{
   struct rusage usage;
   getrusage(RUSAGE_SELF, &usage);
   return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* Descriptors open in this process. */
inline int
OpenDescriptors()
{
   return static_cast<int>(DirectoryEntries("/proc/self/fd").size()) - 1;  // the listing's own
}

/* The loopback helpers under the kit's names. */
using ::ConnectLoopback;
using ::FreeLoopbackPort;
using ::ListenLoopback;

/* A self-signed certificate for "localhost" and 127.0.0.1 with its key, made once per scratch folder. */
struct TestCert {
   std::string cert;
   std::string key;
};

inline TestCert
MakeTestCert(const ScratchDir &dir, const std::string &keySpec = "rsa:2048")
{
   TestCert made{dir.Join("cert.pem"), dir.Join("key.pem")};
   std::string command = "openssl req -x509 -newkey " + keySpec + " -nodes -days 2 -subj /CN=localhost" +
                         " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + made.key + " -out " +
                         made.cert + " >/dev/null 2>&1";
   if (system(command.c_str()) != 0) {
      made.cert.clear();
   }
   return made;
}

/*
 * A fixture whose whole suite shares one scratch folder, set up as a TLS test
 * process, and one test certificate made in it.
 */
class TlsSuiteTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      dir = new ScratchDir();
      StartTlsProcess(*dir);
      cert = MakeTestCert(*dir);
   }
   static void TearDownTestSuite()
   {
      delete dir;
      dir = nullptr;
   }

   inline static ScratchDir *dir = nullptr;
   inline static TestCert cert;
};

/* A server context of the module's default shape carrying the test certificate. */
inline SSL_CTX *
ServerContext(const TestCert &cert)
{
   SSL_CTX *ctx = SSL_NewDefaultServerContext();
   if (SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

/*
 * An echo server: every accepted connection (after a TLS accept when a
 * context is given) receives into its own buffer and sends a copy of each
 * piece back. It checks that completions come once and in queue order, and
 * counts the errors its handler sees; a connection is closed on its first
 * error unless keepOnError.
 */
class EchoServer {
public:
   struct Conn {
      EchoServer *server;
      AsyncSocket *sock;
      std::vector<uint8_t> buf;
      uint64_t nextSend = 0;
      uint64_t nextDone = 0;
      std::vector<int> errors;
      bool closed = false;
   };
   struct Piece {
      Conn *conn;
      uint64_t seq;
      std::vector<uint8_t> bytes;
   };

   EchoServer(SSL_CTX *ctx, int bufSize = 4096, const char *host = "127.0.0.1") : ctx_(ctx), bufSize_(bufSize)
   {
      listener_ = AsyncSocket_ListenOnHost(host, 0, OnAccept, this, nullptr, &listenError_);
      if (listener_ != nullptr) {
         AsyncSocket_SetErrorHandler(listener_, OnListenerError, this);
      }
   }
   ~EchoServer()
   {
      for (auto &conn : conns_) {
         if (!conn->closed) {
            AsyncSocket_CloseSocket(conn->sock);
         }
      }
      if (listener_ != nullptr) {
         AsyncSocket_CloseSocket(listener_);
      }
   }
   int Port() const { return listener_ != nullptr ? AsyncSocket_GetLocalPort(listener_) : -1; }
   AsyncSocket *Listener() const { return listener_; }
   int ListenError() const { return listenError_; }

   std::vector<std::unique_ptr<Conn>> conns_;
   std::vector<int> listenerErrors;
   int orderFaults = 0;
   int tlsFailures = 0;
   int accepted = 0;
   bool keepOnError = false;
   uint64_t bytesEchoed = 0;

   int OpenConnections() const
   {
      int open = 0;
      for (const auto &conn : conns_) {
         open += !conn->closed;
      }
      return open;
   }
   int ErrorsSeen() const
   {
      int n = 0;
      for (const auto &conn : conns_) {
         n += static_cast<int>(conn->errors.size());
      }
      return n;
   }

private:
   static void OnListenerError(int error, AsyncSocket *, void *data)
   {
      static_cast<EchoServer *>(data)->listenerErrors.push_back(error);
   }
   static void OnAccept(AsyncSocket *sock, void *data)
   {
      EchoServer *server = static_cast<EchoServer *>(data);
      server->accepted++;
      server->conns_.push_back(std::make_unique<Conn>());
      Conn *conn = server->conns_.back().get();
      conn->server = server;
      conn->sock = sock;
      conn->buf.resize(server->bufSize_);
      AsyncSocket_SetErrorHandler(sock, OnError, conn);
      if (server->ctx_ != nullptr) {
         AsyncSocket_BeginSslAccept(sock, server->ctx_, OnTlsDone, conn);
      } else {
         StartReceiving(conn);
      }
   }
   static void StartReceiving(Conn *conn)
   {
      AsyncSocket_RecvSome(conn->sock, conn->buf.data(), static_cast<int>(conn->buf.size()), OnRecv, conn);
   }
   static void CloseConn(Conn *conn)
   {
      if (!conn->closed) {
         conn->closed = true;
         AsyncSocket_CancelCallbacksForClose(conn->sock);
         AsyncSocket_CloseSocket(conn->sock);
      }
   }
   static void OnTlsDone(bool ok, AsyncSocket *, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      if (!ok) {
         conn->server->tlsFailures++;
         CloseConn(conn);
         return;
      }
      StartReceiving(conn);
   }
   static void OnRecv(void *buf, int len, AsyncSocket *sock, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      Piece *piece = new Piece{conn, conn->nextSend++, {}};
      piece->bytes.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
      if (AsyncSocket_SendBuffer(sock, piece->bytes.data(), len, OnSent, piece) != ASOCKERR_SUCCESS) {
         delete piece;
      }
   }
   static void OnSent(void *buf, int len, AsyncSocket *, void *data)
   {
      Piece *piece = static_cast<Piece *>(data);
      Conn *conn = piece->conn;
      bool complete = len == static_cast<int>(piece->bytes.size());
      if (piece->seq != conn->nextDone++ || buf != piece->bytes.data() || (!complete && !conn->closed)) {
         conn->server->orderFaults++;
      }
      if (complete) {
         conn->server->bytesEchoed += len;
      }
      delete piece;
   }
   static void OnError(int error, AsyncSocket *, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      conn->errors.push_back(error);
      if (!conn->server->keepOnError) {
         CloseConn(conn);
      }
   }

   SSL_CTX *ctx_;
   int bufSize_;
   AsyncSocket *listener_ = nullptr;
   int listenError_ = 0;
};

}  // namespace kit

#endif
