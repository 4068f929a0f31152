/*
 * WebSocket echo over TLS: our server (on its own poll thread) against
 * Boost.Beast and websocketpp echo servers (one thread each), all with the
 * same RSA-2048 key, our server's TLS settings (TLS 1.2) and Nagle's delay
 * off on the accepted sockets, as ours has it. One load client, the
 * benchmark's own: a blocking OpenSSL client per connection (a thread each)
 * sends a masked text message and waits for its echo, again and again.
 *
 * A measurement starts the three servers afresh, each on the server's CPU,
 * opens the connections to each (the TLS handshakes are not timed), and
 * then loads one server at a time in short slices taken in random order, so
 * that the three share the machine's state of the same seconds. The time of
 * one iteration is the wall time per message in steady state, the median of
 * the slices' own figures, so that a slice that a busy moment of a shared
 * machine slowed does not decide it; the report holds ours against the
 * faster of the two references (BM_WsEcho_RefBeast and BM_WsEcho_RefWspp).
 * Counters: messages per second, the 99th percentile round trip and the
 * server's CPU time per message (the process's CPU time less the clients').
 * Every case is repeated (benchNetwork.h), each repetition from a
 * measurement of its own.
 */
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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

/*
 * The load on one server: a connection and a blocking client thread for
 * each, run in slices. A slice wakes every thread, lets the echo settle,
 * then counts the round trips that complete in its window while all threads
 * still run, so neither thread start-up nor the last threads finishing alone
 * count; at its end the threads finish the round trip they are in and wait
 * for the next slice.
 */
const double LOAD_SLICE_WARMUP_SECONDS = 0.05;
const double LOAD_SLICE_WINDOW_SECONDS = 0.15;
/*
 * Large messages take a round of every connection far longer than a short
 * window: their slices are longer and fewer, so that each window still
 * holds many round trips of every connection.
 */
const size_t LOAD_LARGE_MESSAGE = 65536;
const double LOAD_LARGE_WARMUP_SECONDS = 0.5;
const double LOAD_LARGE_WINDOW_SECONDS = 1.0;
/* A guard against a hang only: the longest a slice waits for its threads to start or to stop. */
const std::chrono::seconds LOAD_THREAD_WAIT_LIMIT(180);

enum LoadPhase { LOAD_PAUSED, LOAD_WARMUP, LOAD_MEASURE, LOAD_STOP };

double
CpuSeconds(clockid_t clock)
{
   struct timespec ts;
   clock_gettime(clock, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* What the slices of one server added up to. */
struct LoadTotals {
   size_t messages = 0;     // the round trips completed in the measured windows
   std::vector<double> sliceSecondsPerMessage;  // each window's own figure
   double serverCpu = 0;    // seconds of the process's CPU time not spent by the clients
   std::vector<double> rtts;
};

class LoadGroup {
public:
   ~LoadGroup()
   {
      {
         std::lock_guard<std::mutex> hold(lock_);
         phase_ = LOAD_STOP;
      }
      wake_.notify_all();
      for (std::thread &t : threads_) {
         t.join();
      }
   }
   /* Opens the connections and starts their threads, paused; false when one does not open. */
   bool Open(int port, size_t size, int connections)
   {
      Keys &k = SharedKeys();
      frame_ = MaskedText(size);
      size_ = size;
      for (int i = 0; i < connections; i++) {
         clients_.emplace_back(new Client());
         if (!clients_.back()->Open(k.client, port) || (i > 0 && clients_.back()->TlsVersion() != tlsVersion_)) {
            return false;
         }
         tlsVersion_ = clients_.back()->TlsVersion();
      }
      slots_.resize(connections);
      for (int i = 0; i < connections; i++) {
         threads_.emplace_back([this, i] { ClientMain(i); });
      }
      return true;
   }
   int TlsVersion() const { return tlsVersion_; }
   /* Runs one slice and adds its window to the totals; false when a round trip failed or a thread hung. */
   bool RunSlice(LoadTotals &totals)
   {
      {
         std::unique_lock<std::mutex> hold(lock_);
         phase_ = LOAD_WARMUP;
         wake_.notify_all();
         if (!done_.wait_for(hold, LOAD_THREAD_WAIT_LIMIT, [this] { return failed_ || running_ == alive(); })) {
            return false;
         }
      }
      bool large = size_ >= LOAD_LARGE_MESSAGE;
      std::this_thread::sleep_for(
         std::chrono::duration<double>(large ? LOAD_LARGE_WARMUP_SECONDS : LOAD_SLICE_WARMUP_SECONDS));
      double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
      auto open = std::chrono::steady_clock::now();
      phase_.store(LOAD_MEASURE, std::memory_order_release);
      std::this_thread::sleep_for(
         std::chrono::duration<double>(large ? LOAD_LARGE_WINDOW_SECONDS : LOAD_SLICE_WINDOW_SECONDS));
      phase_.store(LOAD_PAUSED, std::memory_order_release);
      auto close = std::chrono::steady_clock::now();
      processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpu;
      std::unique_lock<std::mutex> hold(lock_);
      if (!done_.wait_for(hold, LOAD_THREAD_WAIT_LIMIT, [this] { return running_ == 0; }) || failed_) {
         return false;
      }
      // The threads are parked: their slots are ours to read until the next slice.
      double clientCpu = 0;
      size_t messages = 0;
      for (Slot &slot : slots_) {
         messages += slot.counted;
         totals.rtts.insert(totals.rtts.end(), slot.rtts.begin(), slot.rtts.end());
         clientCpu += slot.cpu;
         slot = Slot();
      }
      double seconds = std::chrono::duration<double>(close - open).count();
      totals.messages += messages;
      // A window in which no round trip completed counts as the slowest, not as none.
      totals.sliceSecondsPerMessage.push_back(messages > 0 ? seconds / messages : HUGE_VAL);
      totals.serverCpu += std::max(0.0, processCpu - clientCpu);
      return true;
   }

private:
   struct Slot {
      size_t counted = 0;
      std::vector<double> rtts;
      double cpu = 0;  // the thread's CPU time in the window
   };

   int alive() const { return static_cast<int>(threads_.size()) - exited_; }

   void ClientMain(int i)
   {
      std::vector<char> scratch;
      Slot &slot = slots_[i];
      for (;;) {
         {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return phase_ != LOAD_PAUSED; });
            if (phase_ == LOAD_STOP) {
               return;
            }
            running_++;
         }
         done_.notify_all();
         bool ok = true;
         bool measuring = false;
         double cpuAtOpen = 0;
         for (;;) {
            auto t0 = std::chrono::steady_clock::now();
            if (!clients_[i]->RoundTrip(frame_, size_, scratch)) {
               ok = false;
               break;
            }
            // A round trip counts when it completes inside the window.
            int now = phase_.load(std::memory_order_acquire);
            if (now == LOAD_MEASURE) {
               if (!measuring) {
                  measuring = true;
                  cpuAtOpen = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
               }
               slot.counted++;
               slot.rtts.push_back(
                  std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            } else if (now != LOAD_WARMUP) {
               break;
            }
         }
         if (measuring) {
            slot.cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuAtOpen;
         }
         {
            std::lock_guard<std::mutex> hold(lock_);
            running_--;
            if (!ok) {
               failed_ = true;
               exited_++;
            }
         }
         done_.notify_all();
         if (!ok) {
            return;
         }
      }
   }

   std::string frame_;
   size_t size_ = 0;
   int tlsVersion_ = 0;
   std::vector<std::unique_ptr<Client>> clients_;
   std::vector<Slot> slots_;
   std::vector<std::thread> threads_;
   std::mutex lock_;
   std::condition_variable wake_;  // the threads wait here for a slice
   std::condition_variable done_;  // and the slice here for its threads
   std::atomic<int> phase_{LOAD_PAUSED};
   int running_ = 0;
   int exited_ = 0;
   bool failed_ = false;
};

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

enum Side { SIDE_OURS, SIDE_BEAST, SIDE_WSPP, SIDE_COUNT };

/* One server's figures from one measurement. */
struct SideResult {
   bool ok = false;
   double secondsPerMessage = 0;
   double messagesPerSecond = 0;
   double p99Micros = 0;
   double serverCpuMicros = 0;  // the server's CPU time per message
   int tlsVersion = 0;          // what the server spoke, the same on every connection
};

/*
 * Each server gets LOAD_SLICES slices (LOAD_LARGE_SLICES for large
 * messages), in rounds that take the three in a new random order, so that a
 * loaded minute of a shared machine falls on all three alike instead of on
 * whichever ran then.
 */
const int LOAD_SLICES = 8;
const int LOAD_LARGE_SLICES = 3;

template <class Server>
int
StartPinned(Server &server)
{
   ServerCpus pinned;  // the server's thread starts here
   return server.Start(SharedKeys());
}

/* Measures ours and both references on fresh servers, each with its own connections; the results by side. */
std::array<SideResult, SIDE_COUNT>
MeasureAll(size_t size, int connections)
{
   std::array<SideResult, SIDE_COUNT> results;
   OurServer ours;
   BeastServer beast;
   WsppServer wspp;
   int ports[SIDE_COUNT] = {StartPinned(ours), StartPinned(beast), StartPinned(wspp)};
   std::array<std::unique_ptr<LoadGroup>, SIDE_COUNT> groups;
   for (int side = 0; side < SIDE_COUNT; side++) {
      groups[side].reset(new LoadGroup());
      if (ports[side] <= 0 || !groups[side]->Open(ports[side], size, connections)) {
         return results;
      }
   }
   std::array<LoadTotals, SIDE_COUNT> totals;
   std::array<int, SIDE_COUNT> order = {SIDE_OURS, SIDE_BEAST, SIDE_WSPP};
   std::mt19937 shuffle(std::random_device{}());
   int slices = size >= LOAD_LARGE_MESSAGE ? LOAD_LARGE_SLICES : LOAD_SLICES;
   for (int round = 0; round < slices; round++) {
      std::shuffle(order.begin(), order.end(), shuffle);
      for (int side : order) {
         if (!groups[side]->RunSlice(totals[side])) {
            return results;
         }
      }
   }
   for (int side = 0; side < SIDE_COUNT; side++) {
      LoadTotals &t = totals[side];
      SideResult &r = results[side];
      r.ok = t.messages > 0;
      if (!r.ok) {
         continue;
      }
      std::sort(t.rtts.begin(), t.rtts.end());
      r.secondsPerMessage = BenchMedian(t.sliceSecondsPerMessage);
      r.messagesPerSecond = 1 / r.secondsPerMessage;
      r.p99Micros = t.rtts[std::min(t.rtts.size() - 1, t.rtts.size() * 99 / 100)];
      r.serverCpuMicros = t.serverCpu * 1e6 / t.messages;
      r.tlsVersion = groups[side]->TlsVersion();
   }
   return results;
}

/*
 * Every measurement serves all three sides: the repetition of whichever
 * side runs first makes one, and the other two take their figures from it,
 * so each repetition of a side comes from its own measurement.
 */
SideResult
NextResult(Side side, size_t size, int connections)
{
   static std::map<std::pair<size_t, int>, std::array<std::deque<SideResult>, SIDE_COUNT>> waiting;
   auto &queues = waiting[{size, connections}];
   if (queues[side].empty()) {
      std::array<SideResult, SIDE_COUNT> made = MeasureAll(size, connections);
      for (int s = 0; s < SIDE_COUNT; s++) {
         queues[s].push_back(made[s]);
      }
   }
   SideResult result = queues[side].front();
   queues[side].pop_front();
   return result;
}

/* One repetition of a case for one server; ours states the target. */
void
Run(benchmark::State &state, Side side)
{
   if (!SharedKeys().ready) {
      state.SkipWithError("openssl could not make the key");
      return;
   }
   ClientCpus pinned;  // the load's threads start here
   size_t size = state.range(0);
   int connections = static_cast<int>(state.range(1));
   SideResult last;
   for (auto _ : state) {
      last = NextResult(side, size, connections);
      if (!last.ok) {
         state.SkipWithError("a server did not start or a round trip failed");
         return;
      }
      if (last.tlsVersion != SSL_GetServerSettings()->maxVersion) {
         state.SkipWithError("the server spoke another TLS version than ours offers");
         return;
      }
      state.SetIterationTime(last.secondsPerMessage);
   }
   state.counters["msgs_per_s"] = last.messagesPerSecond;
   state.counters["p99_us"] = last.p99Micros;
   state.counters["server_cpu_us"] = last.serverCpuMicros;
   state.counters["tls_version"] = last.tlsVersion;
   LabelCpus(state);
   if (side == SIDE_OURS) {
      state.counters["target"] = 1.0;  // against the faster reference
   }
}

void
BM_WsEcho_Ours(benchmark::State &state)
{
   Run(state, SIDE_OURS);
}

void
BM_WsEcho_RefBeast(benchmark::State &state)
{
   Run(state, SIDE_BEAST);
}

void
BM_WsEcho_RefWspp(benchmark::State &state)
{
   Run(state, SIDE_WSPP);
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
