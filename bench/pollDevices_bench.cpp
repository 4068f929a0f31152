/*
 * What one send costs the poll loop while other descriptors are registered
 * (32, 256 or 4000 idle read registrations, as the asynchronous sockets keep
 * one for every open connection):
 * - OneShotWritePass: a one-shot write callback added on a writable socket,
 *   then one pass of the loop that polls, runs and removes it. The kernel's
 *   poll(2) scan of every descriptor is part of it.
 * - DeviceAddRemove: the registration and the removal alone.
 * The reference is GLib's main context, which polls with poll(2) too: a
 * one-shot unix-fd source for writing among idle unix-fd sources for
 * reading, and a descriptor added to and removed from an attached source
 * (GLib also wakes its context for each change, a write to an eventfd).
 */
#include <benchmark/benchmark.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pollDefault/pollDefault.h"

namespace {

/* The idle descriptors of a run (copies of a pipe's read end, never readable) and a writable socket. */
class Descriptors {
public:
   explicit Descriptors(int count)
   {
      if (pipe(pipe_) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) {
         return;
      }
      for (int i = 0; i < count; i++) {
         int fd = dup(pipe_[0]);
         if (fd < 0) {
            return;
         }
         idle_.push_back(fd);
      }
      ok_ = true;
   }
   ~Descriptors()
   {
      for (int fd : idle_) {
         close(fd);
      }
      for (int fd : {pipe_[0], pipe_[1], pair_[0], pair_[1]}) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   bool Ok() const { return ok_; }
   const std::vector<int> &Idle() const { return idle_; }
   int Writable() const { return pair_[0]; }

private:
   int pipe_[2] = {-1, -1};
   int pair_[2] = {-1, -1};
   std::vector<int> idle_;
   bool ok_ = false;
};

/* False, with the run skipped, when the descriptors could not be had. */
bool
Ready(benchmark::State &state, const Descriptors &d)
{
   if (!d.Ok()) {
      state.SkipWithError("not enough descriptors");
   }
   return d.Ok();
}

void
Nothing(void *)
{
}

void
CountRun(void *data)
{
   ++*static_cast<int64_t *>(data);
}

const PollFlags kIdleRead = POLL_FLAG_READ | POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET;
const PollFlags kOneShotWrite = POLL_FLAG_WRITE | POLL_FLAG_SOCKET;

/* A periodic read callback on every idle descriptor, each with its own client data as a socket has. */
void
RegisterIdle(const Descriptors &d)
{
   for (int fd : d.Idle()) {
      Poll_AddCallback(POLL_CS_MAIN, kIdleRead, Nothing, reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                       POLL_DEVICE, fd, nullptr);
   }
}

gboolean
KeepIdle(gint, GIOCondition, gpointer)
{
   return G_SOURCE_CONTINUE;
}

/* A main context with a reading unix-fd source on every idle descriptor. */
GMainContext *
ContextWithIdleSources(const Descriptors &d)
{
   GMainContext *context = g_main_context_new();
   for (int fd : d.Idle()) {
      GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
      g_source_set_callback(source, G_SOURCE_FUNC(KeepIdle), nullptr, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
   }
   return context;
}

void
BM_OneShotWritePass_Ours(benchmark::State &state)
{
   Descriptors d(static_cast<int>(state.range(0)));
   if (!Ready(state, d)) {
      return;
   }
   PollDefault_Install(nullptr);
   RegisterIdle(d);
   int64_t runs = 0;
   for (auto _ : state) {
      Poll_AddCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE, d.Writable(), nullptr);
      Poll_Loop(false, nullptr, 0, 0);
   }
   Poll_Exit();
   if (runs != state.iterations()) {
      state.SkipWithError("a write callback did not run in its pass");
   }
}
BENCHMARK(BM_OneShotWritePass_Ours)->Arg(32)->Arg(256)->Arg(4000);

gboolean
CountSourceRun(gint, GIOCondition, gpointer data)
{
   ++*static_cast<int64_t *>(data);
   return G_SOURCE_REMOVE;
}

void
BM_OneShotWritePass_Ref(benchmark::State &state)
{
   Descriptors d(static_cast<int>(state.range(0)));
   if (!Ready(state, d)) {
      return;
   }
   GMainContext *context = ContextWithIdleSources(d);
   int64_t runs = 0;
   for (auto _ : state) {
      GSource *source = g_unix_fd_source_new(d.Writable(), G_IO_OUT);
      g_source_set_callback(source, G_SOURCE_FUNC(CountSourceRun), &runs, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
      g_main_context_iteration(context, FALSE);
   }
   g_main_context_unref(context);
   if (runs != state.iterations()) {
      state.SkipWithError("a write source did not run in its iteration");
   }
}
BENCHMARK(BM_OneShotWritePass_Ref)->Arg(32)->Arg(256)->Arg(4000);

void
BM_DeviceAddRemove_Ours(benchmark::State &state)
{
   Descriptors d(static_cast<int>(state.range(0)));
   if (!Ready(state, d)) {
      return;
   }
   PollDefault_Install(nullptr);
   RegisterIdle(d);
   int64_t runs = 0;
   bool removed = true;
   for (auto _ : state) {
      Poll_AddCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE, d.Writable(), nullptr);
      removed = Poll_RemoveCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE) && removed;
   }
   Poll_Exit();
   if (!removed) {
      state.SkipWithError("a registration was not found again");
   }
}
BENCHMARK(BM_DeviceAddRemove_Ours)->Arg(32)->Arg(256)->Arg(4000);

void
BM_DeviceAddRemove_Ref(benchmark::State &state)
{
   Descriptors d(static_cast<int>(state.range(0)));
   if (!Ready(state, d)) {
      return;
   }
   GMainContext *context = ContextWithIdleSources(d);
   // A source of its own takes the write descriptor, as a connection's source would.
   GSource *sender = g_unix_fd_source_new(d.Writable(), G_IO_IN);
   g_source_set_callback(sender, G_SOURCE_FUNC(KeepIdle), nullptr, nullptr);
   g_source_attach(sender, context);
   for (auto _ : state) {
      gpointer tag = g_source_add_unix_fd(sender, d.Writable(), G_IO_OUT);
      g_source_remove_unix_fd(sender, tag);
   }
   g_source_unref(sender);
   g_main_context_unref(context);
}
BENCHMARK(BM_DeviceAddRemove_Ref)->Arg(32)->Arg(256)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
