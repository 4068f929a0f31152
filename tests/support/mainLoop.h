/*
 * Turning the default GLib main context on the test's own thread, for code
 * whose timers and callbacks run on the main loop.
 */
#ifndef QV_TESTS_SUPPORT_MAINLOOP_H
#define QV_TESTS_SUPPORT_MAINLOOP_H

#include <chrono>
#include <functional>
#include <thread>

#include <glib.h>

/* Dispatches what is due until done() holds or timeoutMs pass; answers done(). */
inline bool
RunMainLoopUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() >= end) {
         return false;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
   }
   return true;
}

/* Dispatches what is due for ms milliseconds. */
inline void
RunMainLoopFor(int ms)
{
   RunMainLoopUntil([] { return false; }, ms);
}

#endif
