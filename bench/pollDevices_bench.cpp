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

#include <memory>
#include <vector>

#include "pollDefault/pollDefault.h"

namespace {

/* A send costs the loop no more than it costs GLib, among few descriptors or many. */
const double kTarget = 1.0;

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

/* Our loop, installed for a run, with a periodic reader on every idle descriptor (each its own client data). */
class OursWithIdle {
public:
   explicit OursWithIdle(const Descriptors &d)
   {
      PollDefault_Install(nullptr);
      for (int fd : d.Idle()) {
         Poll_AddCallback(POLL_CS_MAIN, kIdleRead, Nothing, reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                          POLL_DEVICE, fd, nullptr);
      }
   }
   ~OursWithIdle() { Poll_Exit(); }
};

gboolean
KeepIdle(gint, GIOCondition, gpointer)
{
   return G_SOURCE_CONTINUE;
}

/* A GLib main context for a run, with a reading unix-fd source on every idle descriptor. */
class GlibWithIdle {
public:
   explicit GlibWithIdle(const Descriptors &d) : context_(g_main_context_new())
   {
      for (int fd : d.Idle()) {
         Attach(g_unix_fd_source_new(fd, G_IO_IN), G_SOURCE_FUNC(KeepIdle), nullptr);
      }
   }
   ~GlibWithIdle() { g_main_context_unref(context_); }
   /* Attaches the source with its callback; the context keeps the only reference. */
   void Attach(GSource *source, GSourceFunc callback, void *data)
   {
      g_source_set_callback(source, callback, data, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
   }
   GMainContext *Context() const { return context_; }

private:
   GMainContext *context_;
};

/* The run's descriptors; null, with the run skipped, when they could not be had. */
std::unique_ptr<Descriptors>
ForRun(benchmark::State &state)
{
   auto d = std::make_unique<Descriptors>(static_cast<int>(state.range(0)));
   if (!d->Ok()) {
      state.SkipWithError("not enough descriptors");
      return nullptr;
   }
   return d;
}

void
BM_OneShotWritePass_Ours(benchmark::State &state)
{
   std::unique_ptr<Descriptors> d = ForRun(state);
   if (d == nullptr) {
      return;
   }
   OursWithIdle loop(*d);
   int64_t runs = 0;
   for (auto _ : state) {
      Poll_AddCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE, d->Writable(), nullptr);
      Poll_Loop(false, nullptr, 0, 0);
   }
   if (runs != state.iterations()) {
      state.SkipWithError("a write callback did not run in its pass");
   }
   state.counters["target"] = kTarget;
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
   std::unique_ptr<Descriptors> d = ForRun(state);
   if (d == nullptr) {
      return;
   }
   GlibWithIdle glib(*d);
   int64_t runs = 0;
   for (auto _ : state) {
      glib.Attach(g_unix_fd_source_new(d->Writable(), G_IO_OUT), G_SOURCE_FUNC(CountSourceRun), &runs);
      g_main_context_iteration(glib.Context(), FALSE);
   }
   if (runs != state.iterations()) {
      state.SkipWithError("a write source did not run in its iteration");
   }
}
BENCHMARK(BM_OneShotWritePass_Ref)->Arg(32)->Arg(256)->Arg(4000);

void
BM_DeviceAddRemove_Ours(benchmark::State &state)
{
   std::unique_ptr<Descriptors> d = ForRun(state);
   if (d == nullptr) {
      return;
   }
   OursWithIdle loop(*d);
   int64_t runs = 0;
   bool removed = true;
   for (auto _ : state) {
      Poll_AddCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE, d->Writable(), nullptr);
      removed = Poll_RemoveCallback(POLL_CS_MAIN, kOneShotWrite, CountRun, &runs, POLL_DEVICE) && removed;
   }
   if (!removed) {
      state.SkipWithError("a registration was not found again");
   }
   state.counters["target"] = kTarget;
}
BENCHMARK(BM_DeviceAddRemove_Ours)->Arg(32)->Arg(256)->Arg(4000);

void
BM_DeviceAddRemove_Ref(benchmark::State &state)
{
   std::unique_ptr<Descriptors> d = ForRun(state);
   if (d == nullptr) {
      return;
   }
   GlibWithIdle glib(*d);
   // A source of its own takes the write descriptor, as a connection's source would.
   GSource *sender = g_unix_fd_source_new(d->Writable(), G_IO_IN);
   g_source_ref(sender);
   glib.Attach(sender, G_SOURCE_FUNC(KeepIdle), nullptr);
   for (auto _ : state) {
      gpointer tag = g_source_add_unix_fd(sender, d->Writable(), G_IO_OUT);
      g_source_remove_unix_fd(sender, tag);
   }
   g_source_unref(sender);
}
BENCHMARK(BM_DeviceAddRemove_Ref)->Arg(32)->Arg(256)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
