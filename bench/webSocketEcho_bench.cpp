/*
 * WebSocket echo over TLS: our server (on its own poll thread) against
 * Boost.Beast and websocketpp echo servers (one thread each), all with the
 * same RSA-2048 key, our server's TLS settings (TLS 1.2) and Nagle's delay
 * off on the accepted sockets, as ours has it. One load client, the
 * benchmark's own: a blocking OpenSSL client per connection (a thread each)
 * sends a masked text message and waits for its echo, again and again. The
 * time of one iteration is the wall time per message; the report holds ours
 * against the faster of the two references (BM_WsEcho_RefBeast and
 * BM_WsEcho_RefWspp). Counters: messages per second and the 99th percentile
 * round trip. Every case is repeated (benchNetwork.h), the server on a CPU
 * of its own.
 */
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "beastWebSocketServer.h"
#include "benchNetwork.h"
#include "config/config.h"
#include "log/log.h"
#include "pollDefault/pollDefault.h"
#include "server/websocket/webSocket.h"
#include "ssl/ssl.h"
#include "benchTls.h"

namespace {

/* --- the load client --- */

class Client {
public:
   ~Client()
   {
      if (ssl_ != nullptr) {
         SSL_free(ssl_);
      }
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   bool Open(SSL_CTX *ctx, int port)
   {
      fd_ = ConnectLoopback(port);
      if (fd_ < 0) {
         return false;
      }
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
         return false;
      }
      tlsVersion_ = SSL_version(ssl_);
      std::string upgrade = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Origin: https://localhost\r\n\r\n";
      if (!WriteAll(upgrade.data(), upgrade.size())) {
         return false;
      }
      std::string head;
      char c;
      while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
         if (!ReadAll(&c, 1)) {
            return false;
         }
         head += c;
      }
      return head.compare(0, 12, "HTTP/1.1 101") == 0;
   }
   /* The protocol version the server took, once open. */
   int TlsVersion() const { return tlsVersion_; }
   /* Sends the frame and reads the reply (one frame or several fragments); false unless it has the size. */
   bool RoundTrip(const std::string &frame, size_t payloadSize, std::vector<char> &scratch)
   {
      if (!WriteAll(frame.data(), frame.size())) {
         return false;
      }
      size_t total = 0;
      for (;;) {
         unsigned char header[10];
         if (!ReadAll(header, 2)) {
            return false;
         }
         uint64_t length = header[1] & 0x7F;
         if (length == 126) {
            if (!ReadAll(header + 2, 2)) {
               return false;
            }
            length = (header[2] << 8) | header[3];
         } else if (length == 127) {
            if (!ReadAll(header + 2, 8)) {
               return false;
            }
            length = 0;
            for (int i = 2; i < 10; i++) {
               length = (length << 8) | header[i];
            }
         }
         scratch.resize(length);
         if (!ReadAll(scratch.data(), length)) {
            return false;
         }
         total += length;
         if (header[0] & 0x80) {
            return total == payloadSize;
         }
      }
   }

private:
   bool WriteAll(const void *data, size_t size)
   {
      return SSL_write(ssl_, data, static_cast<int>(size)) == static_cast<int>(size);
   }
   bool ReadAll(void *data, size_t size)
   {
      size_t got = 0;
      while (got < size) {
         int n = SSL_read(ssl_, static_cast<char *>(data) + got, static_cast<int>(size - got));
         if (n <= 0) {
            return false;
         }
         got += n;
      }
      return true;
   }

   int fd_ = -1;
   SSL *ssl_ = nullptr;
   int tlsVersion_ = 0;
};

std::string
MaskedText(size_t size)
{
   std::string payload(size, 'a');
   std::string frame;
   frame += '\x81';
   if (size < 126) {
      frame += static_cast<char>(0x80 | size);
   } else if (size <= 0xFFFF) {
      frame += '\xFE';
      frame += static_cast<char>(size >> 8);
      frame += static_cast<char>(size);
   } else {
      frame += '\xFF';
      for (int i = 7; i >= 0; i--) {
         frame += static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
      }
   }
   const char key[4] = {0x11, 0x22, 0x33, 0x44};
   frame.append(key, 4);
   for (size_t i = 0; i < size; i++) {
      frame += static_cast<char>(payload[i] ^ key[i % 4]);
   }
   return frame;
}

struct LoadResult {
   bool ok = false;
   double seconds = 0;
   size_t messages = 0;
   double p99Micros = 0;
   int tlsVersion = 0;  // what the server spoke, the same on every connection
};

LoadResult
RunLoad(int port, size_t size, int connections, int rounds)
{
   Keys &k = SharedKeys();
   std::string frame = MaskedText(size);
   std::vector<std::unique_ptr<Client>> clients;
   int tlsVersion = 0;
   for (int i = 0; i < connections; i++) {
      clients.emplace_back(new Client());
      if (!clients.back()->Open(k.client, port) || (i > 0 && clients.back()->TlsVersion() != tlsVersion)) {
         return LoadResult();
      }
      tlsVersion = clients.back()->TlsVersion();
   }
   std::vector<std::vector<double>> rtts(connections);
   std::atomic<int> failures{0};
   auto start = std::chrono::steady_clock::now();
   std::vector<std::thread> threads;
   for (int i = 0; i < connections; i++) {
      threads.emplace_back([&, i] {
         std::vector<char> scratch;
         rtts[i].reserve(rounds);
         for (int r = 0; r < rounds; r++) {
            auto t0 = std::chrono::steady_clock::now();
            if (!clients[i]->RoundTrip(frame, size, scratch)) {
               failures++;
               return;
            }
            rtts[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   LoadResult result;
   result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   std::vector<double> all;
   for (const auto &v : rtts) {
      all.insert(all.end(), v.begin(), v.end());
   }
   result.messages = all.size();
   result.tlsVersion = tlsVersion;
   result.ok = failures == 0 && !all.empty();
   if (result.ok) {
      std::sort(all.begin(), all.end());
      result.p99Micros = all[std::min(all.size() - 1, all.size() * 99 / 100)];
   }
   return result;
}

/* --- the servers --- */

class OurServer {
public:
   int Start(const Keys &k)
   {
      ctx_ = OurServerContext(k);
      server_ = WebSocketServer::CreateAndStart("127.0.0.1", 0, true, ctx_);
      server_->SetAcceptCallback(OnAccept, this);
      return server_->GetPort();
   }
   ~OurServer()
   {
      delete server_;
      SSL_CTX_free(ctx_);
   }

private:
   static bool OnAccept(WebSocketConn *conn, void *self)
   {
      conn->SetCallbacks(self, OnText, nullptr, nullptr, nullptr, nullptr);
      return true;
   }
   static void OnText(int sockId, const char *data, int length, void *self)
   {
      WebSocketConn *conn = static_cast<OurServer *>(self)->server_->FindConnection(sockId);
      if (conn != nullptr) {
         conn->SendText(data, length);
      }
   }

   SSL_CTX *ctx_ = nullptr;
   WebSocketServer *server_ = nullptr;
};

namespace net = boost::asio;
using tcp = net::ip::tcp;

/* Beast's echo, on the shared keys. */
class BeastServer : public beastbench::BeastServer {
public:
   int Start(const Keys &k) { return beastbench::BeastServer::Start(k.cert, k.key); }
};

class WsppServer {
public:
   typedef websocketpp::server<websocketpp::config::asio_tls> Endpoint;

   int Start(const Keys &k)
   {
      cert_ = k.cert;
      key_ = k.key;
      endpoint_.clear_access_channels(websocketpp::log::alevel::all);
      endpoint_.clear_error_channels(websocketpp::log::elevel::all);
      endpoint_.init_asio();
      endpoint_.set_reuse_addr(true);
      endpoint_.set_tls_init_handler([this](websocketpp::connection_hdl) {
         auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
         if (UseOurTlsSettings(ctx->native_handle())) {
            ctx->use_certificate_chain_file(cert_);
            ctx->use_private_key_file(key_, net::ssl::context::pem);
         }
         return ctx;
      });
      // Its socket-init handler runs before the accept, on a socket not yet open: this one runs after.
      endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
         websocketpp::lib::asio::error_code ignored;
         endpoint_.get_con_from_hdl(hdl)->get_socket().lowest_layer().set_option(tcp::no_delay(true), ignored);
      });
      endpoint_.set_message_handler([this](websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
         websocketpp::lib::error_code ec;
         endpoint_.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
      });
      endpoint_.listen(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      endpoint_.start_accept();
      websocketpp::lib::asio::error_code ec;
      int port = endpoint_.get_local_endpoint(ec).port();
      thread_ = std::thread([this] { endpoint_.run(); });
      return port;
   }
   ~WsppServer()
   {
      endpoint_.stop();
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   Endpoint endpoint_;
   std::string cert_;
   std::string key_;
   std::thread thread_;
};

/* --- the benchmarks --- */

int
RoundsFor(size_t size, int connections)
{
   int total = size >= 65536 ? 1500 : 6000;
   return std::max(20, total / connections);
}

template <class Server>
LoadResult
Measure(size_t size, int connections)
{
   Server server;
   int port;
   {
      ServerCpus pinned;  // the server's thread starts here
      port = server.Start(SharedKeys());
   }
   if (port <= 0) {
      return LoadResult();
   }
   RunLoad(port, size, connections, 20);  // warm-up: handshakes, buffers
   return RunLoad(port, size, connections, RoundsFor(size, connections));
}

void
Report(benchmark::State &state, const LoadResult &r)
{
   state.counters["msgs_per_s"] = r.messages / r.seconds;
   state.counters["p99_us"] = r.p99Micros;
   state.counters["tls_version"] = r.tlsVersion;
}

/* One repetition of a case against one server; ours states the target. */
template <class Server>
void
Run(benchmark::State &state, bool ours)
{
   if (!SharedKeys().ready) {
      state.SkipWithError("openssl could not make the key");
      return;
   }
   ClientCpus pinned;  // the load's threads start here
   size_t size = state.range(0);
   int connections = static_cast<int>(state.range(1));
   LoadResult last;
   for (auto _ : state) {
      last = Measure<Server>(size, connections);
      if (!last.ok) {
         state.SkipWithError("the server did not start or a round trip failed");
         return;
      }
      if (last.tlsVersion != SSL_GetServerSettings()->maxVersion) {
         state.SkipWithError("the server spoke another TLS version than ours offers");
         return;
      }
      state.SetIterationTime(last.seconds / last.messages);
   }
   Report(state, last);
   LabelCpus(state);
   if (ours) {
      state.counters["target"] = 1.0;  // against the faster reference
   }
}

void
BM_WsEcho_Ours(benchmark::State &state)
{
   Run<OurServer>(state, true);
}

void
BM_WsEcho_RefBeast(benchmark::State &state)
{
   Run<BeastServer>(state, false);
}

void
BM_WsEcho_RefWspp(benchmark::State &state)
{
   Run<WsppServer>(state, false);
}

void
Matrix(benchmark::internal::Benchmark *b)
{
   for (int64_t size : {32, 1024, 65536}) {
      for (int64_t connections : {1, 16, 256}) {
         b->Args({size, connections});
      }
   }
   b->UseManualTime()->Iterations(1)->Repetitions(BENCH_NETWORK_REPETITIONS)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WsEcho_Ours)->Apply(Matrix);
BENCHMARK(BM_WsEcho_RefBeast)->Apply(Matrix);
BENCHMARK(BM_WsEcho_RefWspp)->Apply(Matrix);

}  // namespace

BENCH_NETWORK_MAIN();
