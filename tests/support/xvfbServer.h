/*
 * An X server of the test's own (Xvfb -noreset, display number chosen by the
 * server), optionally with openbox as window manager. Both are stopped by
 * process id when the object goes.
 */
#ifndef QV_TESTS_SUPPORT_XVFBSERVER_H
#define QV_TESTS_SUPPORT_XVFBSERVER_H

#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/scratchDir.h"

class XvfbServer {
public:
   /* screen is Xvfb's "WxHxD" of screen 0; extraArgs go to Xvfb as given
    * (more screens, +xinerama, ...). */
   explicit XvfbServer(const std::string &screen = "1280x720x24",
                       const std::vector<std::string> &extraArgs = {});
   ~XvfbServer();
   XvfbServer(const XvfbServer &) = delete;
   XvfbServer &operator=(const XvfbServer &) = delete;

   bool Ok() const { return !display_.empty(); }
   /* ":N"; empty when the server did not come up. */
   const std::string &Display() const { return display_; }
   /* "DISPLAY=:N", for ChildSpawn::env. */
   std::string DisplayEnv() const { return "DISPLAY=" + display_; }
   pid_t Pid() const { return xvfb_.Pid(); }

   /* Starts openbox and waits until it manages the screen. */
   bool StartWindowManager();

private:
   ChildProcess xvfb_;
   ChildProcess windowManager_;
   /* openbox's cache and configuration folders, so that nothing lands in the real home. */
   ScratchDir windowManagerHome_;
   std::string display_;
};

#endif
