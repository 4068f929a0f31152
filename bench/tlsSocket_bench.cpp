/*
 * TLS on the asynchronous sockets against `openssl s_server` with the same
 * RSA-2048 key, TLS 1.2 and cipher: full handshakes per second, and bulk
 * transfer of 32 MiB from server to client (s_server -WWW serving a file;
 * ours sends one buffer). The client is the benchmark's own OpenSSL client;
 * our server runs its poll loop on a thread of its own. s_server takes our
 * curves and server preference too. Every case is repeated, the server on a
 * CPU of its own and the client on the others (benchNetwork.h).
 */
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "config/config.h"
#include "log/log.h"
#include "pollDefault/pollDefault.h"
#include "ssl/ssl.h"
#include "benchNetwork.h"
#include "benchTls.h"

namespace {

const size_t kBulkBytes = 32u << 20;
const char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";

struct Fixture {
   std::string dir;
   std::string cert;
   std::string key;
   SSL_CTX *client = nullptr;
   bool ready = false;
};

Fixture &
Shared()
{
   static Fixture f;
   if (!f.ready) {
      signal(SIGPIPE, SIG_IGN);
      char pattern[] = "/tmp/qvbench-tls-XXXXXX";
      f.dir = mkdtemp(pattern);
      atexit([] { (void)system(("rm -rf " + Shared().dir).c_str()); });
      f.cert = f.dir + "/cert.pem";
      f.key = f.dir + "/key.pem";
      std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + f.key +
                            " -out " + f.cert + " >/dev/null 2>&1 && head -c " + std::to_string(kBulkBytes) +
                            " /dev/zero > " + f.dir + "/bulk";
      if (system(command.c_str()) != 0) {
         return f;
      }
      Preference_Setup();
      SSL_InitLibrary(nullptr, 0, 0);
      f.client = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_max_proto_version(f.client, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(f.client, kCipher);
      SSL_CTX_set_session_cache_mode(f.client, SSL_SESS_CACHE_OFF);
      f.ready = true;
   }
   return f;
}

int
Connect(int port)
{
   int fd = ConnectLoopback(port);
   if (fd < 0) {
      return -1;
   }
   int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   return fd;
}

/* One client connection: handshake, and with bulk the request and every byte of the answer. */
bool
ClientRound(SSL_CTX *ctx, int port, bool bulk, size_t *received)
{
   int fd = Connect(port);
   if (fd < 0) {
      return false;
   }
   SSL *ssl = SSL_new(ctx);
   SSL_set_fd(ssl, fd);
   bool ok = SSL_connect(ssl) == 1;
   *received = 0;
   if (ok && bulk) {
      static const char request[] = "GET /bulk HTTP/1.0\r\n\r\n";
      ok = SSL_write(ssl, request, sizeof request - 1) > 0;
      static char buf[1 << 16];
      int n;
      while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
         *received += n;
      }
   }
   SSL_free(ssl);
   close(fd);
   ERR_clear_error();
   return ok;
}

/* Our server: TLS accept, then for any request one send of the whole bulk buffer, then close. */
struct OurServer {
   SSL_CTX *ctx = nullptr;
   AsyncSocket *listener = nullptr;
   std::vector<char> bulk;
   bool stop = false;
   std::thread loop;

   struct Conn {
      OurServer *server;
      AsyncSocket *sock;
      char buf[4096];
      size_t seen = 0;
      bool sending = false;
   };

   static void OnError(int, AsyncSocket *sock, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      if (conn->sending) {
         AsyncSocket_CancelCallbacksForClose(sock);  // hands the buffer back to OnSent, which closes
         return;
      }
      AsyncSocket_CloseSocket(sock);
      delete conn;
   }
   static void OnSent(void *, int, AsyncSocket *sock, void *data)
   {
      AsyncSocket_CloseSocket(sock);
      delete static_cast<Conn *>(data);
   }
   static void OnRecv(void *buf, int len, AsyncSocket *sock, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      if (!conn->sending && memmem(buf, len, "\r\n\r\n", 4) != nullptr) {
         conn->sending = true;
         AsyncSocket_CancelReceive(sock, nullptr, nullptr, nullptr);
         std::vector<char> &bulk = conn->server->bulk;
         AsyncSocket_SendBuffer(sock, bulk.data(), static_cast<int>(bulk.size()), OnSent, conn);
      }
   }
   static void OnTls(bool ok, AsyncSocket *sock, void *data)
   {
      Conn *conn = static_cast<Conn *>(data);
      if (!ok) {
         OnError(ASOCKERR_CONNECTSSL, sock, conn);
         return;
      }
      AsyncSocket_RecvSome(sock, conn->buf, sizeof conn->buf, OnRecv, conn);
   }
   static void OnAccept(AsyncSocket *sock, void *data)
   {
      Conn *conn = new Conn();
      conn->server = static_cast<OurServer *>(data);
      conn->sock = sock;
      AsyncSocket_SetErrorHandler(sock, OnError, conn);
      AsyncSocket_BeginSslAccept(sock, conn->server->ctx, OnTls, conn);
   }

   int Start(const Fixture &f)
   {
      PollDefault_Install(nullptr);
      const char *body = "HTTP/1.0 200 ok\r\n\r\n";
      bulk.assign(body, body + strlen(body));
      bulk.resize(bulk.size() + kBulkBytes, 0);
      ctx = SSL_NewDefaultServerContext();
      SSL_CTX_use_certificate_file(ctx, f.cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM);
      listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, OnAccept, this, nullptr, nullptr);
      int port = AsyncSocket_GetLocalPort(listener);
      loop = std::thread([this] { Poll_RunLoop(true, &stop, 0); });
      return port;
   }
   void Stop()
   {
      __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
      Poll_NotifyChange(POLL_CS_MAIN);
      loop.join();
      AsyncSocket_CloseSocket(listener);
      SSL_CTX_free(ctx);
      Poll_Exit();
   }
};

/* openssl s_server serving the fixture folder, TLS 1.2 with the same cipher. */
struct RefServer {
   pid_t pid = -1;

   int Start(const Fixture &f)
   {
      int port = 20000 + getpid() % 20000;
      std::string curves = SSL_GetServerSettings()->curves;  // read before the fork: the child only execs
      pid = fork();
      if (pid == 0) {
         if (chdir(f.dir.c_str()) != 0) {
            _exit(127);
         }
         if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(127);
         }
         std::string accept = "127.0.0.1:" + std::to_string(port);
         execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", f.cert.c_str(), "-key",
                f.key.c_str(), "-tls1_2", "-cipher", kCipher, "-curves", curves.c_str(), "-serverpref", "-no_ticket",
                "-WWW", "-quiet", "-naccept", "100000000", static_cast<char *>(nullptr));
         _exit(127);
      }
      for (int i = 0; i < 100; i++) {
         int fd = Connect(port);
         if (fd >= 0) {
            close(fd);
            return port;
         }
         usleep(20000);
      }
      return -1;
   }
   void Stop()
   {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
   }
};

template <class Server>
void
RunRounds(benchmark::State &state, bool bulk)
{
   Fixture &f = Shared();
   if (!f.ready) {
      state.SkipWithError("openssl could not make the key");
      return;
   }
   Log_DetachAll();  // per-connection info lines are not what is measured
   ClientCpus client;
   Server server;
   int port;
   {
      ServerCpus pinned;  // the server's thread or process starts here
      port = server.Start(f);
   }
   if (port <= 0) {
      state.SkipWithError("server did not start");
      return;
   }
   size_t total = 0;
   for (auto _ : state) {
      size_t received = 0;
      if (!ClientRound(f.client, port, bulk, &received) || (bulk && received < kBulkBytes)) {
         state.SkipWithError("round failed");
         break;
      }
      total += received;
   }
   server.Stop();
   if (bulk) {
      state.SetBytesProcessed(static_cast<int64_t>(total));
   }
   LabelCpus(state);
}

void
BM_TlsHandshake_Ours(benchmark::State &state)
{
   RunRounds<OurServer>(state, false);
   state.counters["target"] = 1.1;
}

void
BM_TlsHandshake_Ref(benchmark::State &state)
{
   RunRounds<RefServer>(state, false);
}

void
BM_TlsBulk_Ours(benchmark::State &state)
{
   RunRounds<OurServer>(state, true);
   state.counters["target"] = 1.1;
}

void
BM_TlsBulk_Ref(benchmark::State &state)
{
   RunRounds<RefServer>(state, true);
}

void
Repeated(benchmark::internal::Benchmark *b)
{
   b->UseRealTime()->MinTime(1.0)->Repetitions(BENCH_NETWORK_REPETITIONS);
}

BENCHMARK(BM_TlsHandshake_Ours)->Apply(Repeated);
BENCHMARK(BM_TlsHandshake_Ref)->Apply(Repeated);
BENCHMARK(BM_TlsBulk_Ours)->Apply(Repeated);
BENCHMARK(BM_TlsBulk_Ref)->Apply(Repeated);

}  // namespace

BENCH_NETWORK_MAIN();
