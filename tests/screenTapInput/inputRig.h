/*
 * The capture agent with its input peers: the test parent (socket, session
 * files, its own session bus), the RemoteDesktop stand-in on that bus and
 * the EIS server it hands connections to. The agent finds libei through
 * LD_LIBRARY_PATH.
 */
#ifndef QV_TESTS_SCREENTAPINPUT_INPUTRIG_H
#define QV_TESTS_SCREENTAPINPUT_INPUTRIG_H

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
   bool withLibei = true;      // false: the agent cannot load libei
};

class InputRig {
public:
   static const int kWaitMs = 10000;

   explicit InputRig(InputRigOptions options = InputRigOptions()) : options_(options), eis_(options.eis) {}

   TestParent &Parent() { return parent_; }
   EisServer &Eis() { return eis_; }

   /* Peers up, the agent started and its capture running. */
   void Start()
   {
      ASSERT_TRUE(eis_.Start());
      ASSERT_TRUE(parent_.StartSessionBus());
      ChildSpawn spawn;
      spawn.env = {"DBUS_SESSION_BUS_ADDRESS=" + parent_.SessionBusAddress()};
      spawn.stdoutPath = scratch_.Join("standin.out");
      spawn.stderrPath = scratch_.Join("standin.err");
      std::vector<std::string> argv = {"/usr/bin/python3", QV_REMOTE_DESKTOP_STANDIN, "--record", CallsPath(),
                                       "--eis-socket", eis_.SocketPath()};
      if (!options_.connectToEis) {
         argv.push_back("--no-eis");
      }
      ASSERT_TRUE(standIn_.Start(argv, spawn));
      ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ReadFile(scratch_.Join("standin.out")).find("ready") == 0; }))
         << ReadFile(scratch_.Join("standin.err"));
      ASSERT_TRUE(parent_.Listen());
      std::vector<std::string> env;
      if (options_.withLibei) {
         env.push_back(std::string("LD_LIBRARY_PATH=") + QV_LIBEI_LIBDIR);
      }
      ASSERT_TRUE(parent_.Start(env, options_.withLibei ? std::vector<std::string>() : std::vector<std::string>{
                                                                                          "LD_LIBRARY_PATH"}));
      ASSERT_TRUE(parent_.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kWaitMs));
      ASSERT_TRUE(parent_.WriteSessionFiles("0"));
      RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
      snprintf(start.connector, sizeof start.connector, "Meta-0");
      ASSERT_TRUE(parent_.Send(PARENT_CONTROL, start));
      ParentRecord reply;
      ASSERT_TRUE(parent_.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kWaitMs, &reply));
      ASSERT_EQ(reply.message.status, CAPTURE_START_OK);
   }

   /* Waits until the server has seen count devices start emulating in all. */
   bool WaitForEmulating(size_t count)
   {
      return eis_.WaitFor([&](const std::vector<EisRecord> &records) { return CountOf(records, EIS_START_EMULATING) >= count; },
                          kWaitMs);
   }

   void SendMouse(int32_t x, int32_t y, uint32_t mask, int8_t wheelY = 0, int8_t wheelX = 0)
   {
      RemoteMessage record = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
      record.pointerX = x;
      record.pointerY = y;
      record.buttonMask = mask;
      record.wheelY = wheelY;
      record.wheelX = wheelX;
      ASSERT_TRUE(parent_.Send(PARENT_CONTROL, record));
   }

   void SendKey(uint16_t scanCode, bool pressed)
   {
      RemoteMessage record = RemoteMessage_Make(REMOTE_KEY_EVENT);
      record.scanCode = scanCode;
      record.keyPressed = pressed ? 1 : 0;
      ASSERT_TRUE(parent_.Send(PARENT_CONTROL, record));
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
      std::istringstream lines(ReadFile(CallsPath()));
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

   static std::string ReadFile(const std::string &path)
   {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }

private:
   std::string CallsPath() const { return scratch_.Join("calls"); }

   InputRigOptions options_;
   ScratchDir scratch_;
   EisServer eis_;
   ChildProcess standIn_;
   TestParent parent_;   // goes first: the agent ends before its peers
};

#endif
