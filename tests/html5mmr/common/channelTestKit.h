/*
 * What the server channel's tests share: preferences kept in a scratch
 * folder with the policy gate settable, the stand-in's knobs pointed at the
 * test's own folder, and channel objects that record what happens to them.
 */
#ifndef QV_TESTS_HTML5MMR_COMMON_CHANNELTESTKIT_H
#define QV_TESTS_HTML5MMR_COMMON_CHANNELTESTKIT_H

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "html5mmr/common/mainServerChannel.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "support/clientPeer.h"
#include "support/libraryChannelObject.h"
#include "support/logCapture.h"
#include "support/mainLoop.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

/* What the channel did with its objects, in order. */
class ObjectEvents {
public:
   void Add(const std::string &event)
   {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(event);
   }
   std::vector<std::string> Take()
   {
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<std::string> taken;
      taken.swap(events_);
      return taken;
   }
   size_t Size()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return events_.size();
   }

private:
   std::mutex lock_;
   std::vector<std::string> events_;
};

/* A channel object that only records; its Create answers as it is told. */
class RecordingObject : public HTML5MMRObj {
public:
   RecordingObject(ObjectEvents &events, const ChannelObjectParams &params, bool createResult)
      : HTML5MMRObj(params), events_(events), name_(params.name), createResult_(createResult)
   {
   }
   ~RecordingObject() override { events_.Add("~" + name_); }
   bool Create() override
   {
      events_.Add("Create " + name_);
      return createResult_;
   }
   bool HandleCmd(NQS_CONTEXT, HTML5MMRCMD *) override { return false; }

private:
   ObjectEvents &events_;
   std::string name_;
   bool createResult_;
};

class ChannelTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Read once per process; the folder goes when the process ends.
      static ScratchDir prefs;
      static bool ready = [] {
         Preference_SetRootsForTest(prefs.Join("etc").c_str(), prefs.Join("lib").c_str(),
                                    prefs.Join("home").c_str());
         return Preference_Setup();
      }();
      (void)ready;
   }

   void SetUp() override
   {
      env.Set("NQS_STANDIN_SOCKET", SocketPath().c_str());
      env.Set("NQS_STANDIN_TRACE", scratch.Join("trace").c_str());
      env.Set("NQS_STANDIN_DENY", nullptr);
      env.Set("NQS_STANDIN_NULL", nullptr);
      env.Set("NQS_STANDIN_FAIL", nullptr);
      SetPolicy(true);
      ServiceInterfacesResetForTest();
      MainServerChannel::SetObjectFactory([this](const ChannelObjectParams &params) {
         std::ostringstream made;
         made << "make " << params.name << " side=" << params.isSideChannel << " base=" << params.baseOption
              << " type=" << params.sideChannelType;
         events.Add(made.str());
         madeOnThread = std::this_thread::get_id();
         madeWithContext = params.channelContext;
         return RCPtr<HTML5MMRObj>(new RecordingObject(events, params, createResult));
      });
      MainServerChannel::SetReleaseHook([this](MainServerChannel &channel) {
         events.Add(std::string("release") + (channel.MainObject().Get() != nullptr ? " main" : "") +
                    (channel.SideObject().Get() != nullptr ? " side" : ""));
      });
   }

   void TearDown() override
   {
      StopServerChannel();
      MainServerChannel::SetObjectFactory(nullptr);
      MainServerChannel::SetReleaseHook(nullptr);
   }

   static void SetPolicy(bool on)
   {
      Preference_SetAssignment(on ? "html5mmr.bcr.enableBCR=TRUE" : "html5mmr.bcr.enableBCR=FALSE", true);
   }

   std::string SocketPath() const { return scratch.Join("peer.sock"); }

   /* The stand-in's call log; empty when it was never written. */
   std::vector<std::string> TraceLines() const
   {
      std::ifstream in(scratch.Join("trace"));
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) {
         lines.push_back(line);
      }
      return lines;
   }

   /* Turns the main loop until the channel's state is state. */
   static bool UntilChannelState(int32_t state)
   {
      return RunMainLoopUntil([state] {
         MainServerChannel *channel = GetMainServerChannel();
         return channel != nullptr && channel->ChannelState() == state;
      });
   }

   ScratchDir scratch;
   ScopedEnv env;
   LogCapture log;
   ObjectEvents events;
   bool createResult = true;
   std::thread::id madeOnThread;
   void *madeWithContext = nullptr;
};

#endif
