/*
 * HTTPS keep-alive requests: our HTTP server (on its own poll thread)
 * against nginx with one worker, both with the same RSA-2048 key, our TLS
 * settings (TLS 1.2, ciphers, curves, server preference) and the same 1 KiB
 * answer. nginx is set up as its users tune it for a small static file: the
 * file's descriptor and size stay in its open file cache, so, as ours answers
 * from memory, it neither opens nor examines the file per request, and it
 * sends no ETag, range or version headers that ours does not send either.
 * The load client is wrk (keep-alive) with 1, 32 and 256 connections. The
 * time of one iteration is the wall time per request; counters: requests per
 * second and wrk's 99th percentile latency. nginx runs on a scratch
 * configuration and port and is stopped by its process id. Every case is
 * repeated, the server on a CPU of its own and wrk on the others
 * (benchNetwork.h).
 *
 * A measurement starts both servers afresh, warms each up, and then loads
 * one at a time in slices taken in random order, so that the two share the
 * machine's state of the same seconds; each side's figure is the median of
 * its slices, so that a slice that a busy moment of a shared machine slowed
 * does not decide it. One connection is one round trip at a time, where such
 * a moment weighs most: its slices are short and many. With more
 * connections a slice is long enough that its handshakes weigh little.
 */
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchNetwork.h"
#include "benchTls.h"
#include "server/http/httpServer.h"

extern char **environ;

namespace {

const char kPath[] = "/a.txt";
/* Each side's load per measurement, in slices of kSliceSeconds (one connection) or all in one slice. */
const int kSeconds = 4;  // long enough that the 256 handshakes of one slice weigh little
const int kSliceSeconds = 1;
const int kWarmUpSeconds = 1;
/* wrk's threads: one per client CPU, at most one per connection and at most this many. */
const int kMaxWrkThreads = 4;

const std::string &
Body()
{
   static const std::string body(1024, 'q');
   return body;
}

struct WrkResult {
   bool ok = false;
   double requestsPerSecond = 0;
   double p99Micros = 0;
};

/* wrk's value with unit ("1.23ms") in microseconds. */
double
Micros(const std::string &value)
{
   double number = atof(value.c_str());
   if (value.find("us") != std::string::npos) return number;
   if (value.find("ms") != std::string::npos) return number * 1e3;
   return number * 1e6;
}

WrkResult
RunWrk(int port, int connections, int seconds)
{
   int threads = std::max(1, std::min({connections, TheBenchCpus().clientCount, kMaxWrkThreads}));
   std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                         std::to_string(seconds) + "s --latency https://127.0.0.1:" + std::to_string(port) + kPath +
                         " 2>&1";
   WrkResult result;
   FILE *out = popen(command.c_str(), "r");
   if (out == nullptr) {
      return result;
   }
   char line[512];
   bool errors = false;
   while (fgets(line, sizeof line, out) != nullptr) {
      std::string text(line);
      std::string trimmed = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
      if (text.find("Requests/sec:") != std::string::npos) {
         result.requestsPerSecond = atof(text.substr(text.find(':') + 1).c_str());
      } else if (trimmed.compare(0, 3, "99%") == 0) {
         result.p99Micros = Micros(trimmed.substr(3 + trimmed.substr(3).find_first_not_of(' ')));
      } else if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos) {
         errors = true;
      }
   }
   result.ok = pclose(out) == 0 && !errors && result.requestsPerSecond > 0;
   return result;
}

/* A port free just now on the loopback address, for a server that takes its port from a file. */
int
FreePort()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   int port = 0;
   if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
   }
   close(fd);
   return port;
}

bool
Accepts(int port)
{
   int fd = ConnectLoopback(port);
   if (fd >= 0) {
      close(fd);
   }
   return fd >= 0;
}

class OurServer {
public:
   int Start(const Keys &k)
   {
      ctx_ = OurServerContext(k);
      server_ = HttpServer::CreateAndStart("127.0.0.1", 0, true, ctx_);
      server_->Subscribe({kPath}, OnRequest, nullptr);
      return server_->GetPort();
   }
   ~OurServer()
   {
      if (server_ != nullptr) {
         server_->StopServer();
         delete server_;
      }
      SSL_CTX_free(ctx_);
   }

private:
   static void OnRequest(HttpRequest * /*request*/, HttpResponse *response, void * /*user*/)
   {
      response->SetStatus(200);
      response->SetHeader("Content-Type", "text/plain");
      response->SetHeader("Content-Length", std::to_string(Body().size()));
      response->SendResponse();
      response->SendBody(Body());
   }

   SSL_CTX *ctx_ = nullptr;
   HttpServer *server_ = nullptr;
};

/* nginx's names of the protocols our settings allow, lowest to highest. */
std::string
NginxProtocols(const TlsSettings &tls)
{
   static const struct {
      int version;
      const char *name;
   } kNames[] = {{TLS1_VERSION, "TLSv1"}, {TLS1_1_VERSION, "TLSv1.1"}, {TLS1_2_VERSION, "TLSv1.2"}};
   std::string names;
   for (const auto &known : kNames) {
      if (known.version >= tls.minVersion && known.version <= tls.maxVersion) {
         names += (names.empty() ? "" : " ") + std::string(known.name);
      }
   }
   return names.empty() ? "TLSv1.2" : names;
}

/* nginx in the foreground with one worker, its files in a folder of its own. */
class NginxServer {
public:
   int Start(const Keys &k)
   {
      prefix_ = k.dir + "/nginx";
      mkdir(prefix_.c_str(), 0755);
      mkdir((prefix_ + "/www").c_str(), 0755);
      std::ofstream(prefix_ + "/www" + kPath) << Body();
      chmod(k.dir.c_str(), 0755);
      chmod((prefix_ + "/www" + kPath).c_str(), 0644);
      int port = FreePort();
      const TlsSettings *tls = SSL_GetServerSettings();
      std::ofstream(prefix_ + "/nginx.conf")
         << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << prefix_ << "/nginx.pid;\n"
         << "error_log " << prefix_ << "/error.log;\nevents { worker_connections 1024; }\n"
         << "http {\n access_log off;\n keepalive_requests 100000000;\n keepalive_timeout 60s;\n"
         << " open_file_cache max=16 inactive=60s;\n open_file_cache_valid 60s;\n open_file_cache_min_uses 1;\n"
         << " etag off;\n max_ranges 0;\n server_tokens off;\n"
         << " server {\n  listen 127.0.0.1:" << port << " ssl;\n"
         << "  ssl_certificate " << k.cert << ";\n  ssl_certificate_key " << k.key << ";\n"
         << "  ssl_protocols " << NginxProtocols(*tls) << ";\n  ssl_ciphers " << tls->ciphers << ";\n"
         << "  ssl_ecdh_curve " << tls->curves << ";\n  ssl_prefer_server_ciphers on;\n"
         << "  location / { root " << prefix_ << "/www; default_type text/plain; }\n"
         << " }\n}\n";
      std::string conf = prefix_ + "/nginx.conf";
      std::vector<char *> argv = {const_cast<char *>("nginx"), const_cast<char *>("-p"), &prefix_[0],
                                  const_cast<char *>("-c"), &conf[0], nullptr};
      if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
         pid_ = -1;
         return 0;
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Accepts(port)) {
         if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return 0;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return port;
   }
   ~NginxServer()
   {
      if (pid_ > 0) {
         kill(pid_, SIGQUIT);  // graceful: the master stops its worker
         waitpid(pid_, nullptr, 0);
      }
   }

private:
   std::string prefix_;
   pid_t pid_ = -1;
};

enum Side { SIDE_OURS, SIDE_NGINX, SIDE_COUNT };

/* One side's figures from one measurement: the medians of its slices. */
struct SideResult {
   bool ok = false;
   double secondsPerRequest = 0;
   double requestsPerSecond = 0;
   double p99Micros = 0;
};

template <class Server>
int
StartPinned(Server &server)
{
   ServerCpus pinned;  // our poll thread, or nginx's processes, start here
   return server.Start(SharedKeys());
}

/* Both servers, fresh, loaded in turn; the results by side. */
std::array<SideResult, SIDE_COUNT>
MeasureBoth(int connections)
{
   std::array<SideResult, SIDE_COUNT> results;
   OurServer ours;
   NginxServer nginx;
   int ports[SIDE_COUNT] = {StartPinned(ours), StartPinned(nginx)};
   for (int side = 0; side < SIDE_COUNT; side++) {
      if (ports[side] <= 0) {
         return results;
      }
      RunWrk(ports[side], connections, kWarmUpSeconds);  // warm-up: handshakes, buffers
   }
   int sliceSeconds = connections == 1 ? kSliceSeconds : kSeconds;
   std::array<std::vector<double>, SIDE_COUNT> seconds;  // per request, slice by slice
   std::array<std::vector<double>, SIDE_COUNT> p99s;
   std::array<int, SIDE_COUNT> order = {SIDE_OURS, SIDE_NGINX};
   std::mt19937 shuffle(std::random_device{}());
   for (int round = 0; round < kSeconds / sliceSeconds; round++) {
      std::shuffle(order.begin(), order.end(), shuffle);
      for (int side : order) {
         WrkResult slice = RunWrk(ports[side], connections, sliceSeconds);
         if (!slice.ok) {
            return results;
         }
         seconds[side].push_back(1.0 / slice.requestsPerSecond);
         p99s[side].push_back(slice.p99Micros);
      }
   }
   for (int side = 0; side < SIDE_COUNT; side++) {
      double median = BenchMedian(seconds[side]);
      results[side] = SideResult{true, median, 1.0 / median, BenchMedian(p99s[side])};
   }
   return results;
}

/*
 * Every measurement serves both sides: the repetition of whichever side
 * runs first makes one, and the other takes its figures from it, so each
 * repetition of a side comes from its own measurement.
 */
SideResult
NextResult(Side side, int connections)
{
   static std::map<int, std::array<std::deque<SideResult>, SIDE_COUNT>> waiting;
   auto &queues = waiting[connections];
   if (queues[side].empty()) {
      std::array<SideResult, SIDE_COUNT> made = MeasureBoth(connections);
      for (int s = 0; s < SIDE_COUNT; s++) {
         queues[s].push_back(made[s]);
      }
   }
   SideResult result = queues[side].front();
   queues[side].pop_front();
   return result;
}

void
Run(benchmark::State &state, Side side)
{
   if (!SharedKeys().ready) {
      state.SkipWithError("openssl could not make the key");
      return;
   }
   ClientCpus pinned;  // wrk starts here
   int connections = static_cast<int>(state.range(0));
   SideResult last;
   for (auto _ : state) {
      last = NextResult(side, connections);
      if (!last.ok) {
         state.SkipWithError("a server did not start or wrk saw errors");
         return;
      }
      state.SetIterationTime(last.secondsPerRequest);
   }
   state.counters["requests_per_s"] = last.requestsPerSecond;
   state.counters["p99_us"] = last.p99Micros;
   LabelCpus(state);
}

void
BM_HttpsKeepAlive_Ours(benchmark::State &state)
{
   Run(state, SIDE_OURS);
   state.counters["target"] = 1.0;
}

void
BM_HttpsKeepAlive_Ref(benchmark::State &state)
{
   Run(state, SIDE_NGINX);
}

void
Connections(benchmark::internal::Benchmark *b)
{
   b->Arg(1)->Arg(32)->Arg(256)->UseManualTime()->Iterations(1)->Repetitions(BENCH_NETWORK_REPETITIONS)->Unit(
      benchmark::kMicrosecond);
}

BENCHMARK(BM_HttpsKeepAlive_Ours)->Apply(Connections);
BENCHMARK(BM_HttpsKeepAlive_Ref)->Apply(Connections);

}  // namespace

BENCH_NETWORK_MAIN();
