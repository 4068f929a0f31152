/*
 * What the desktop tracking tests share: one X server with openbox for the
 * test process (DISPLAY points at it from the first use on, since the screen
 * helper keeps its first connection), GTK key windows, the X command-line
 * tools against that server, and turning the GLib main loop.
 */
#ifndef QV_TESTS_TRACKING_DESKTOPFIXTURE_H
#define QV_TESTS_TRACKING_DESKTOPFIXTURE_H

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "html5mmr/tracking/screenHelper.h"
#include "support/childProcess.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

/* The process's X server with its window manager, started on first use. */
inline XvfbServer &
SharedDesktop()
{
   // Made before the screen helper, so it goes (and the server stops) after the helper's connection.
   static XvfbServer server("1280x720x24");
   static bool ready = [] {
      if (server.Ok()) {
         server.StartWindowManager();
         setenv("DISPLAY", server.Display().c_str(), 1);
      }
      return server.Ok();
   }();
   (void)ready;
   return server;
}

/* Runs an X tool (xdotool, xprop, wmctrl) against the shared server; its wait status. */
inline int
RunXTool(const std::vector<std::string> &argv, std::string *out = nullptr)
{
   ChildSpawn spawn;
   spawn.env = {SharedDesktop().DisplayEnv()};
   spawn.stderrPath = "/dev/null";
   return RunCommand(argv, out, spawn, 20000);
}

/* Turns the default main context until predicate holds or timeoutMs passed. */
inline bool
PumpMainLoopUntil(int timeoutMs, const std::function<bool()> &predicate)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!predicate()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
   }
   return true;
}

/* Turns the main loop for about ms milliseconds. */
inline void
PumpMainLoopFor(int ms)
{
   PumpMainLoopUntil(ms, [] { return false; });
}

/* A GTK window painting a bottom-aligned key rectangle (tests/support/keyWindow.c). */
class KeyWindow {
public:
   KeyWindow(const std::string &title, int width, int height, uint32_t key, int keyLeft, int keyWidth,
             int keyHeight)
      : title_(title)
   {
      char keyText[16];
      snprintf(keyText, sizeof keyText, "%06x", key);
      ChildSpawn spawn;
      spawn.env = {SharedDesktop().DisplayEnv(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
      spawn.stdoutPath = dir_.Join("out");
      spawn.stderrPath = "/dev/null";
      process_.Start({QV_KEY_WINDOW, title, std::to_string(width), std::to_string(height), keyText,
                      std::to_string(keyLeft), std::to_string(keyWidth), std::to_string(keyHeight)},
                     spawn);
   }

   /* Waits until the window is drawn and managed; its X window, or 0. */
   Window WaitShown(int timeoutMs = 15000)
   {
      auto helper = LinuxScreenHelper::GetInstance();
      bool ok = WaitUntil(timeoutMs, [&] {
         if (dir_.ReadFile("out").find("ready") == std::string::npos) {
            return false;
         }
         window_ = helper->getWindowByName(title_);
         return window_ != 0 && helper->isWindowVisible(window_);
      });
      return ok ? window_ : 0;
   }

   Window Id() const { return window_; }
   std::string IdText() const { return std::to_string(window_); }

private:
   std::string title_;
   ScratchDir dir_;
   ChildProcess process_;
   Window window_ = 0;
};

#endif
