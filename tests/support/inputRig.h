/*
 * The capture agent with its input peers: the test parent (socket, session
 * files, its own session bus), the RemoteDesktop stand-in on that bus and
 * the EIS server it hands connections to. The agent finds libei through
 * LD_LIBRARY_PATH (QV_LIBEI_LIBDIR); the stand-in is QV_REMOTE_DESKTOP_STANDIN.
 */
#ifndef QV_TESTS_SUPPORT_INPUTRIG_H
#define QV_TESTS_SUPPORT_INPUTRIG_H

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/eisServer.h"
#include "support/scratchDir.h"
#include "support/testParent.h"

/* One call that the stand-in served. */
struct RemoteDesktopCall {
   std::string method;
   std::string path;
   std::string signature;
   std::string arguments;
};

struct InputRigOptions {
   EisServerOptions eis;
   bool connectToEis = true;   // false: the stand-in has no ConnectToEIS, as older compositors
   bool withLibei = true;      // false: the agent cannot load libei (see SystemLibei)
};

class InputRig {
public:
   static const int kWaitMs = 10000;

   explicit InputRig(InputRigOptions options = InputRigOptions()) : options_(options), eis_(options.eis) {}

   TestParent &Parent() { return parent_; }
   EisServer &Eis() { return eis_; }

   /* Peers up, the agent started and its capture running; false (see Failure) when a step failed. */
   bool Start()
   {
      if (!eis_.Start()) {
         return Fail("the EIS server did not start");
      }
      if (!parent_.StartSessionBus()) {
         return Fail("no session bus");
      }
      ChildSpawn spawn;
      spawn.env = {"DBUS_SESSION_BUS_ADDRESS=" + parent_.SessionBusAddress()};
      spawn.stdoutPath = scratch_.Join("standin.out");
      spawn.stderrPath = scratch_.Join("standin.err");
      std::vector<std::string> argv = {"/usr/bin/python3", QV_REMOTE_DESKTOP_STANDIN, "--record", CallsPath(),
                                       "--eis-socket", eis_.SocketPath()};
      if (!options_.connectToEis) {
         argv.push_back("--no-eis");
      }
      if (!standIn_.Start(argv, spawn) ||
          !WaitUntil(kWaitMs, [&] { return scratch_.ReadFile("standin.out").find("ready") == 0; })) {
         return Fail("the RemoteDesktop stand-in did not come up: " + scratch_.ReadFile("standin.err"));
      }
      std::vector<std::string> env, unset;
      if (options_.withLibei) {
         env.push_back(std::string("LD_LIBRARY_PATH=") + QV_LIBEI_LIBDIR);
      } else {
         unset.push_back("LD_LIBRARY_PATH");
         HideFromAgent(SystemLibei());
      }
      if (!parent_.Listen() || !parent_.Start(env, unset) ||
          !parent_.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kWaitMs)) {
         return Fail("the agent did not start");
      }
      if (!parent_.StartCapture()) {
         return Fail("the capture did not start: " + parent_.LogText());
      }
      return true;
   }
   const std::string &Failure() const { return failure_; }

   /*
    * The files through which the dynamic loader finds libei.so.1 without
    * LD_LIBRARY_PATH: the entries of its cache (a release's own libei).
    * Without libei the agent runs in a mount namespace of its own in which
    * each of them is an empty file, so a test needs private mounts for it
    * where this is not empty.
    */
   static std::vector<std::string> SystemLibei()
   {
      std::string cache;
      std::vector<std::string> files;
      if (RunCommand({"ldconfig", "-p"}, &cache) != 0) {
         return files;
      }
      // Lines of the form "\tlibei.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libei.so.1".
      const std::string name = "\tlibei.so.1 ";
      std::istringstream lines(cache);
      for (std::string line; std::getline(lines, line);) {
         const size_t arrow = line.find(" => ");
         if (line.compare(0, name.size(), name) == 0 && arrow != std::string::npos) {
            files.push_back(line.substr(arrow + 4));
         }
      }
      return files;
   }

   /* Waits until the server has seen count devices start emulating in all. */
   bool WaitForEmulating(size_t count)
   {
      return eis_.WaitFor([&](const std::vector<EisRecord> &records) { return CountOf(records, EIS_START_EMULATING) >= count; },
                          kWaitMs);
   }

   bool SendMouse(int32_t x, int32_t y, uint32_t mask, int8_t wheelY = 0, int8_t wheelX = 0)
   {
      RemoteMessage record = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
      record.pointerX = x;
      record.pointerY = y;
      record.buttonMask = mask;
      record.wheelY = wheelY;
      record.wheelX = wheelX;
      return parent_.Send(PARENT_CONTROL, record);
   }

   bool SendKey(uint16_t scanCode, bool pressed)
   {
      RemoteMessage record = RemoteMessage_Make(REMOTE_KEY_EVENT);
      record.scanCode = scanCode;
      record.keyPressed = pressed ? 1 : 0;
      return parent_.Send(PARENT_CONTROL, record);
   }

   /* Sends REMOTE_STOP and waits for the agent's exit: its wait status, or -1 on time-out. */
   int Stop(int timeoutMs = kWaitMs)
   {
      if (!parent_.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP))) {
         return -1;
      }
      return parent_.WaitExit(timeoutMs);
   }

   std::vector<RemoteDesktopCall> Calls()
   {
      std::vector<RemoteDesktopCall> calls;
      std::istringstream lines(scratch_.ReadFile(kCallsFile));
      std::string line;
      while (std::getline(lines, line)) {
         RemoteDesktopCall call;
         std::istringstream fields(line);
         std::getline(fields, call.method, '\t');
         std::getline(fields, call.path, '\t');
         std::getline(fields, call.signature, '\t');
         std::getline(fields, call.arguments);
         calls.push_back(call);
      }
      return calls;
   }

   static size_t CountOf(const std::vector<EisRecord> &records, EisRecordKind kind)
   {
      size_t count = 0;
      for (const EisRecord &record : records) {
         count += record.kind == kind;
      }
      return count;
   }

private:
   static constexpr const char *kCallsFile = "calls";
   /* Later starts of the agent run it with each of files covered by an empty one, in a mount namespace of its own. */
   void HideFromAgent(const std::vector<std::string> &files)
   {
      if (files.empty()) {
         return;
      }
      // unshare and the shell exec in place: the agent keeps the process id that the parent waits for.
      std::vector<std::string> launcher = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                           "n=$1; shift; while [ \"$n\" -gt 0 ]; do mount --bind /dev/null \"$1\" || "
                                           "exit 126; shift; n=$((n - 1)); done; exec \"$@\"",
                                           "sh", std::to_string(files.size())};
      launcher.insert(launcher.end(), files.begin(), files.end());
      parent_.RunThrough(launcher);
   }
   std::string CallsPath() const { return scratch_.Join(kCallsFile); }
   bool Fail(const std::string &why)
   {
      failure_ = why;
      return false;
   }

   InputRigOptions options_;
   ScratchDir scratch_;
   EisServer eis_;
   ChildProcess standIn_;
   TestParent parent_;   // goes first: the agent ends before its peers
   std::string failure_;
};

#endif
