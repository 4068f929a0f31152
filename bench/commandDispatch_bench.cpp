/*
 * Round trips of the extension's feature query (command 38) over the secure
 * WebSocket: ours is the web front with the command dispatch behind it; the
 * reference a Boost.Beast TLS server that parses, rewrites and writes the
 * same JSON with jsoncpp, with our TLS settings and Nagle's delay off as
 * ours (beastWebSocketServer.h). One Boost.Beast client thread per
 * connection sends a query and waits for its answer, again and again; 1 and
 * 16 connections. The p50 and the p99 round trips are reported as pairs of
 * their own, both read from the same run of each repetition; every case is
 * repeated, the server on a CPU of its own (benchNetwork.h).
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "beastWebSocketServer.h"
#include "benchNetwork.h"
#include "config/config.h"
#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/mediaHub.h"
#include "html5mmr/server/webPortFile.h"
#include "log/log.h"
#include "pollDefault/pollDefault.h"
#include "ssl/ssl.h"
#include "support/recordingMainChannel.h"
#include "support/scratchDir.h"

namespace {

namespace net = beastbench::net;
namespace beast = beastbench::beast;
namespace websocket = beast::websocket;
using tcp = beastbench::tcp;

const char kQuery[] = "{\"commandId\":38,\"feature\":1}";
const char kAnswer[] = "{\"allow\":\"true\",\"commandId\":39,\"feature\":1,\"forceBinary\":null,\"seqNum\":null}\n";

struct Service {
   ScratchDir dir;
   std::string cert;
   std::string key;
   RecordingMainChannel channel;
   bool ready = false;

   Service()
   {
      signal(SIGPIPE, SIG_IGN);
      cert = dir.Join("cert.pem");
      key = dir.Join("key.pem");
      std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
      Preference_SetRootsForTest(dir.Join("etc").c_str(), dir.Join("lib").c_str(), dir.Join("home").c_str());
      Preference_Setup();
      Preference_SetAssignment(("html5mmr.certpath=" + cert).c_str(), true);
      Preference_SetAssignment(("html5mmr.keypath=" + key).c_str(), true);
      SSL_InitLibrary(nullptr, 0, 0);
      PollDefault_Install(nullptr);
      Log_DetachAll();  // the service's info lines are not what is measured
      SetWebPortDirForTest(dir.Path());
      setenv("DISPLAY", ":91", 1);
      FeatureFlags flags;
      flags.html5mmr = 1;
      channel.SetFeatureFlags(flags);
      SetMainChannelForTest(&channel);
      ready = system(command.c_str()) == 0;
   }
};

Service &
SharedService()
{
   static Service service;
   return service;
}

/* The reference's handling of the query: the dispatch's reading and writing, without the web front. */
std::string
ReferenceAnswer(const std::string &text)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
   Json::Reader reader;
   Json::Value message;
   if (!reader.parse(text, message, true) || !message.isObject()) {
      return std::string();
   }
   message["forceBinary"];
   message["seqNum"];
   message["commandId"] = 39;
   message["allow"] = message.get("feature", 1).asUInt() == 1 ? "true" : "false";
   Json::FastWriter writer;
   return writer.write(message);
#pragma GCC diagnostic pop
}

struct RoundTrips {
   bool ok = false;
   double p50 = 0;
   double p99 = 0;
};

/* Each connection's client: a blocking Beast stream on a thread of its own. */
RoundTrips
RunClients(int port, int connections, int rounds)
{
   std::vector<std::vector<double>> times(connections);
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < connections; i++) {
      threads.emplace_back([&, i] {
         try {
            net::io_context io;
            net::ssl::context ctx(net::ssl::context::tls_client);
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
            beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), (uint16_t)port));
            beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
            ws.next_layer().handshake(net::ssl::stream_base::client);
            ws.set_option(websocket::stream_base::decorator([](websocket::request_type &request) {
               request.set(beast::http::field::origin, MEDIAHUB_EXTENSION_ORIGIN_1);
            }));
            ws.handshake("localhost", "/");
            ws.text(true);
            beast::flat_buffer buffer;
            times[i].reserve(rounds);
            for (int r = 0; r < rounds; r++) {
               auto start = std::chrono::steady_clock::now();
               ws.write(net::buffer(kQuery, sizeof kQuery - 1));
               ws.read(buffer);
               times[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
               if (beast::buffers_to_string(buffer.data()) != kAnswer) {
                  failures++;
                  return;
               }
               buffer.consume(buffer.size());
            }
            beast::error_code ignored;
            ws.close(websocket::close_code::normal, ignored);
         } catch (const std::exception &) {
            failures++;
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   std::vector<double> all;
   for (const std::vector<double> &one : times) {
      all.insert(all.end(), one.begin(), one.end());
   }
   RoundTrips result;
   result.ok = failures == 0 && !all.empty();
   if (result.ok) {
      std::sort(all.begin(), all.end());
      result.p50 = all[all.size() / 2];
      result.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
   }
   return result;
}

RoundTrips
Load(int port, int connections)
{
   RunClients(port, connections, 20);  // warm-up: handshakes, buffers
   return RunClients(port, connections, std::max(100, 4000 / connections));
}

/*
 * Measured once per side, connection count and repetition: the n-th
 * repetition of the p50 pair and the n-th of the p99 pair read the same run.
 */
const RoundTrips &
Measured(bool ours, int connections, int repetition)
{
   static std::map<std::tuple<bool, int, int>, RoundTrips> results;
   auto key = std::make_tuple(ours, connections, repetition);
   auto found = results.find(key);
   if (found != results.end()) {
      return found->second;
   }
   Service &service = SharedService();
   ClientCpus clients;  // the load's threads start here
   RoundTrips trips;
   if (service.ready && ours) {
      MediaHub hub;
      bool started;
      {
         ServerCpus pinned;  // and the server's poll thread here
         started = hub.StartServer();
      }
      if (started) {
         trips = Load(hub.WebSocketPort(), connections);
      }
      hub.Stop();
      service.channel.Clear();
   } else if (service.ready) {
      beastbench::BeastServer server(ReferenceAnswer);
      int port;
      {
         ServerCpus pinned;
         port = server.Start(service.cert, service.key);
      }
      if (port > 0) {
         trips = Load(port, connections);
      }
   }
   return results[key] = trips;
}

/* The repetition this call of a benchmark is: its calls are counted per side, percentile and connection count. */
int
NextRepetition(bool ours, bool p99, int connections)
{
   static std::map<std::tuple<bool, bool, int>, int> calls;
   return calls[std::make_tuple(ours, p99, connections)]++;
}

void
Report(benchmark::State &state, bool ours, bool p99, double target)
{
   int connections = (int)state.range(0);
   const RoundTrips &trips = Measured(ours, connections, NextRepetition(ours, p99, connections));
   if (!trips.ok) {
      state.SkipWithError("a round trip failed");
      return;
   }
   for (auto _ : state) {
      state.SetIterationTime(p99 ? trips.p99 : trips.p50);
   }
   state.counters["p50_us"] = trips.p50 * 1e6;
   state.counters["p99_us"] = trips.p99 * 1e6;
   LabelCpus(state);
   if (target > 0) {
      state.counters["target"] = target;
   }
}

void BM_Dispatch38P50_Ours(benchmark::State &state) { Report(state, true, false, 1.5); }
void BM_Dispatch38P50_Ref(benchmark::State &state) { Report(state, false, false, 0); }
void BM_Dispatch38P99_Ours(benchmark::State &state) { Report(state, true, true, 2.0); }
void BM_Dispatch38P99_Ref(benchmark::State &state) { Report(state, false, true, 0); }

void
Connections(benchmark::internal::Benchmark *b)
{
   b->Arg(1)->Arg(16)->UseManualTime()->Iterations(1)->Repetitions(BENCH_NETWORK_REPETITIONS)->Unit(
      benchmark::kMicrosecond);
}

BENCHMARK(BM_Dispatch38P50_Ours)->Apply(Connections);
BENCHMARK(BM_Dispatch38P50_Ref)->Apply(Connections);
BENCHMARK(BM_Dispatch38P99_Ours)->Apply(Connections);
BENCHMARK(BM_Dispatch38P99_Ref)->Apply(Connections);

}  // namespace

BENCH_NETWORK_MAIN();
