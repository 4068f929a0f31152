/*
 * What the network benchmarks share, so that one noisy sample never decides
 * a row:
 *
 * - every case runs BENCH_NETWORK_REPETITIONS times, and the report shows the
 *   median and the spread of the repetitions; a repetition made of slices
 *   takes the median of its slices (BenchMedian);
 * - the repetitions of all cases of a program run in random order
 *   (BENCH_NETWORK_MAIN), so a slow minute of a shared machine falls on
 *   ours and the reference alike;
 * - the server runs on one CPU and the load (client threads, wrk) on the
 *   others, where the process may use more than one.
 *
 * CPU placement works by inheritance: a thread or process started while a
 * BenchCpuScope lives on the starting thread gets that scope's CPUs.
 */
#ifndef QV_BENCH_BENCHNETWORK_H
#define QV_BENCH_BENCHNETWORK_H

#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

const int BENCH_NETWORK_REPETITIONS = 5;

struct BenchCpus {
   cpu_set_t server;
   cpu_set_t clients;
   std::string serverList;
   std::string clientList;
   int clientCount = 0;
   bool split = false;  // false on a single CPU: both ends share it
};

inline std::string
BenchCpuList(const cpu_set_t &set)
{
   std::string list;
   for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (CPU_ISSET(cpu, &set)) {
         list += (list.empty() ? "" : ",") + std::to_string(cpu);
      }
   }
   return list;
}

/* The server gets the last CPU the process may use, the clients all the others. */
inline const BenchCpus &
TheBenchCpus()
{
   static const BenchCpus cpus = [] {
      BenchCpus made;
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
         CPU_SET(0, &allowed);
      }
      int last = -1;
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
         if (CPU_ISSET(cpu, &allowed)) {
            last = cpu;
         }
      }
      made.split = CPU_COUNT(&allowed) > 1;
      made.server = allowed;
      made.clients = allowed;
      if (made.split) {
         CPU_ZERO(&made.server);
         CPU_SET(last, &made.server);
         CPU_CLR(last, &made.clients);
      }
      made.serverList = BenchCpuList(made.server);
      made.clientList = BenchCpuList(made.clients);
      made.clientCount = CPU_COUNT(&made.clients);
      return made;
   }();
   return cpus;
}

/* Puts the calling thread on the CPUs for its lifetime, and back where it was after. */
class BenchCpuScope {
public:
   explicit BenchCpuScope(const cpu_set_t &cpus)
   {
      CPU_ZERO(&saved_);
      savedOk_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
      (void)sched_setaffinity(0, sizeof cpus, &cpus);
   }
   ~BenchCpuScope()
   {
      if (savedOk_) {
         (void)sched_setaffinity(0, sizeof saved_, &saved_);
      }
   }
   BenchCpuScope(const BenchCpuScope &) = delete;
   BenchCpuScope &operator=(const BenchCpuScope &) = delete;

private:
   cpu_set_t saved_;
   bool savedOk_ = false;
};

/* Threads and processes started in this scope run on the server's CPU. */
class ServerCpus : public BenchCpuScope {
public:
   ServerCpus() : BenchCpuScope(TheBenchCpus().server) {}
};

/* ... and in this one on the clients' CPUs. */
class ClientCpus : public BenchCpuScope {
public:
   ClientCpus() : BenchCpuScope(TheBenchCpus().clients) {}
};

/* The middle value, or the mean of the middle two; values is not empty. */
inline double
BenchMedian(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   size_t middle = values.size() / 2;
   return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/* Says in the benchmark's label where its two ends ran. */
inline void
LabelCpus(benchmark::State &state)
{
   const BenchCpus &cpus = TheBenchCpus();
   state.SetLabel(cpus.split ? "server cpu " + cpus.serverList + ", clients " + cpus.clientList
                             : "server and clients share cpu " + cpus.serverList);
}

/*
 * The benchmark's main with the repetitions interleaved; a flag given on
 * the command line comes later and wins.
 */
#define BENCH_NETWORK_MAIN()                                                                         \
   int main(int argc, char **argv)                                                                  \
   {                                                                                                \
      static char interleave[] = "--benchmark_enable_random_interleaving=true";                      \
      std::vector<char *> args(argv, argv + argc);                                                   \
      args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);                                    \
      args.push_back(nullptr);                                                                       \
      int count = static_cast<int>(args.size()) - 1;                                                 \
      ::benchmark::Initialize(&count, args.data());                                                  \
      if (::benchmark::ReportUnrecognizedArguments(count, args.data())) {                            \
         return 1;                                                                                   \
      }                                                                                              \
      ::benchmark::RunSpecifiedBenchmarks();                                                         \
      ::benchmark::Shutdown();                                                                       \
      return 0;                                                                                      \
   }                                                                                                 \
   int main(int, char **)

#endif
