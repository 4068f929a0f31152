#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "support/clientPeer.h"
#include "support/scratchDir.h"

namespace {

/* Counts callbacks and checks that each comes on the pumping thread. */
struct Sinks {
   // Taken when the fixture is built, so the test body's own thread counts as the pumping thread.
   std::thread::id pumpThread = std::this_thread::get_id();
   std::atomic<int> connection{0}, channel{0}, object{0}, ops{0}, offThread{0};
   // Filled by the object sink without a lock, so read it on the thread that pumps. The records
   // hold decoded memory until TearDown frees them.
   std::vector<HTML5MMRCMD> received;

   void Note(std::atomic<int> &counter)
   {
      counter++;
      if (std::this_thread::get_id() != pumpThread) {
         offThread++;
      }
   }
};

// The callbacks below are lambdas without captures, as plain function pointers require, so they
// find the current test's counters through this pointer. SetUp must set it before a callback can
// run.
Sinks *gSinks;

const NQSChannelNotifySink kChannelSink = {
   1, [](void *) { gSinks->Note(gSinks->connection); },
   [](void *) { gSinks->Note(gSinks->channel); }, [](void *) {}};
// Both callbacks raise the same counter, so an arriving command and a state change each add one to
// object.
const NQSObjectSink kObjectSink = {
   1,
   [](void *, NQS_CONTEXT ctx) {
      gSinks->Note(gSinks->object);
      HTML5MMRCMD cmd;
      // Zeroed first, so that pointers the decoder does not write are null when TearDown hands the
      // record to FreeHtml5mmrCmd.
      memset(&cmd, 0, sizeof cmd);
      DecodeHtml5mmrCmd(ctx, &cmd);
      // Copies the struct with its pointers. The vector's copy is the one freed later, so the
      // local one must not be freed here.
      gSinks->received.push_back(cmd);
   },
   [](void *) { gSinks->Note(gSinks->object); }};
const NQSContextOps kOps = {1, [](void *) { gSinks->Note(gSinks->ops); }, [](void *) {}};

class StandInTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gSinks = &sinks;
      setenv("NQS_STANDIN_SOCKET", scratch.Join("peer.sock").c_str(), 1);
      hello.transport = 0;
      // 1u << 2 is 0x4: side channel type 2 is offered and type 1 is not, which the
      // IsSideChannelAvailable checks rely on.
      hello.sideTypeMask = 1u << 2;
      hello.objectOptions = 0x800;
   }

   // The knobs are process-wide environment variables, so all of them are cleared here, whichever
   // test set them. Otherwise a denied interface or strict mode would carry over into the next
   // test.
   void TearDown() override
   {
      for (HTML5MMRCMD &cmd : sinks.received) {
         FreeHtml5mmrCmd(&cmd);
      }
      NQSService_ServerExit();
      unsetenv("NQS_STANDIN_SOCKET");
      unsetenv("NQS_STANDIN_DENY");
      unsetenv("NQS_STANDIN_NULL");
      unsetenv("NQS_STANDIN_TRACE");
      unsetenv("NQS_STANDIN_STRICT");
   }

   // Kept out of SetUp because each test first decides what the library finds at start: a
   // listening peer or none, and which knobs are set.
   void Init()
   {
      NQSServiceInfo info{};
      ASSERT_TRUE(NQSService_ServerInit2(0, "HTML5MMR", &info, nullptr));
      query = info.query;
      // Binding a second time queries nothing, so without this reset the tables bound by an
      // earlier test would stay in use.
      ServiceInterfacesResetForTest();
      BindServiceInterfaces(info.value, info.query);
      channel = *GetChannelInterfaceTable();
      objects = *GetChannelObjectInterfaceTable();
   }

   /* Pumps every 10 ms until done holds or 10 s pass. */
   bool PumpUntil(const std::function<bool()> &done)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The condition is tested before the deadline and before the first pump, so one that already
      // holds returns true without running any callback.
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         channel.PumpEvents();
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
   }

   // Waits for the first CREATE_OBJECT frame, so it suits only the first object of a test; second
   // objects are created through the table directly. After it returns, the creation has reached
   // the peer and can be read from its frames.
   NQS_HANDLE CreateObject(ClientPeer &peer, const char *name)
   {
      NQS_HANDLE h = 0;
      EXPECT_TRUE(objects.CreateChannelObject(name, &kObjectSink, nullptr, 5, &h));
      EXPECT_TRUE(peer.WaitForCount(nqswire::KIND_CREATE_OBJECT, 1, 10000));
      return h;
   }

   // Declared first and so destroyed last: the directory with the socket and the trace file
   // outlasts the other members.
   ScratchDir scratch;
   Sinks sinks;
   nqswire::Hello hello;
   NQSQueryInterfaceFn query = nullptr;
   NQSChannelInterface channel{};
   NQSChannelObjectInterface objects{};
};

// The peer listens before Init, so the state is 2 without any pumping. The notification is a
// separate matter: registering the sink does not deliver it, the first pump delivers it once, and
// the second pump has nothing left to deliver.
TEST_F(StandInTest, APeerUpAtInitIsConnectedAndNotifiedOnlyFromThePump)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   EXPECT_EQ(2, channel.GetConnectionState());
   uint32_t id = 0;
   ASSERT_TRUE(channel.RegisterChannelNotifySink(&kChannelSink, nullptr, &id));
   EXPECT_EQ(0, sinks.connection.load());
   channel.PumpEvents();
   EXPECT_EQ(1, sinks.connection.load());
   channel.PumpEvents();
   EXPECT_EQ(1, sinks.connection.load());
   EXPECT_EQ(0, sinks.offThread.load());
   EXPECT_EQ(1, peer.Connections());
}

TEST_F(StandInTest, ConnectsFromThePumpAndFollowsAPeerRestart)
{
   Init();
   uint32_t id = 0;
   ASSERT_TRUE(channel.RegisterChannelNotifySink(&kChannelSink, nullptr, &id));
   // With nobody listening, a pump leaves the state at 0 and raises no notification; the total of
   // three at the end of the test depends on that.
   channel.PumpEvents();
   EXPECT_EQ(0, channel.GetConnectionState());
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   ASSERT_TRUE(PumpUntil([&] { return channel.GetConnectionState() == 2; }));
   ASSERT_TRUE(peer.SendChannelState(2));
   ASSERT_TRUE(PumpUntil([&] { return channel.GetChannelState() == 2; }));
   EXPECT_EQ(1, sinks.channel.load());

   // Ends the connection while the peer goes on accepting, so later pumps can connect to it a
   // second time.
   peer.Drop();
   ASSERT_TRUE(PumpUntil([&] { return channel.GetConnectionState() == 0; }));
   EXPECT_EQ(0, channel.GetChannelState());
   // One notification for the change to 2 and one for the fall back to 0 when the connection was
   // lost.
   EXPECT_EQ(2, sinks.channel.load());
   ASSERT_TRUE(PumpUntil([&] { return channel.GetConnectionState() == 2; }));
   EXPECT_EQ(2, peer.Connections());
   // Connected, lost and connected again make three changes, each notified once.
   EXPECT_EQ(3, sinks.connection.load());
   EXPECT_EQ(0, sinks.offThread.load());
}

TEST_F(StandInTest, ObjectsCarryCommandsBothWays)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   NQS_HANDLE h = CreateObject(peer, "HTML5MMRMainObj");
   nqswire::Frame created = peer.Frames().back();
   // The body is read in wire order: object id, options, name. The 5 is the option value that
   // CreateObject passed.
   nqswire::Reader r(created.body);
   EXPECT_EQ(h, r.U32());
   EXPECT_EQ(5u, r.U32());
   EXPECT_EQ("HTML5MMRMainObj", r.Text());
   uint32_t options = 0;
   EXPECT_TRUE(objects.GetObjectOptions(h, &options));
   EXPECT_EQ(0x800u, options);
   EXPECT_TRUE(objects.IsSideChannelAvailable(2));
   EXPECT_FALSE(objects.IsSideChannelAvailable(1));

   ASSERT_TRUE(peer.SendObjectState(h, 2));
   ASSERT_TRUE(PumpUntil([&] { return sinks.object.load() == 1; }));
   EXPECT_EQ(2, objects.GetObjectState(h));

   // Sending: the peer sees the command and its parameters, then acknowledges.
   NQS_CONTEXT ctx = 0;
   ASSERT_TRUE(objects.CreateContext(h, &ctx));
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   cmd.type = 22;
   cmd.webText = {3, 0, 17, const_cast<char *>("{\"x\":1}")};
   ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &cmd));
   util::Variant one;
   GetRpcVariantInterface()->VariantSetInt32(one.Raw(), 1);
   // The flag 1 set here travels with the invoke and is read back below as opsFlag.
   ASSERT_TRUE(GetRpcContextInterface()->SetOps(ctx, 1, one.Raw()));
   ASSERT_TRUE(objects.Invoke(h, ctx, &kOps, nullptr));
   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, 1, 10000));
   nqswire::Invoke sent;
   ASSERT_TRUE(nqswire::DecodeInvoke(peer.Frames().back().body, sent));
   EXPECT_EQ(22u, sent.command);
   EXPECT_EQ(1u, sent.opsFlag);
   ASSERT_EQ(4u, sent.params.size());
   EXPECT_EQ("{\"x\":1}", sent.params[3].bytes);
   EXPECT_FALSE(objects.Invoke(h, ctx, nullptr, nullptr));  // the library kept it
   // The acknowledgement names the invoke by the context id that came with its frame. That id
   // leads the library back to kOps, whose first callback then runs from the pump.
   ASSERT_TRUE(peer.SendInvokeDone(sent.contextId));
   ASSERT_TRUE(PumpUntil([&] { return sinks.ops.load() == 1; }));

   // Receiving: the context handed to the sink decodes to the peer's record.
   nqswire::Invoke reply;
   reply.objectId = h;
   reply.command = 22;
   // With the text added below, these are the four parameters of a web text command in order, so
   // 18 comes out as webCommandId and the text as jsonText.
   for (uint32_t v : {3u, 0u, 18u}) {
      nqswire::Param p;
      p.vt = NQS_VT_UI4;
      p.number = v;
      reply.params.push_back(p);
   }
   nqswire::Param text;
   text.vt = NQS_VT_LPSTR;
   text.bytes = "{\"features\":{}}";
   reply.params.push_back(text);
   ASSERT_TRUE(peer.SendInvoke(reply));
   ASSERT_TRUE(PumpUntil([&] { return sinks.received.size() == 1; }));
   EXPECT_EQ(18u, sinks.received[0].webText.webCommandId);
   EXPECT_STREQ("{\"features\":{}}", sinks.received[0].webText.jsonText);
   EXPECT_EQ(0, sinks.offThread.load());

   // A destroyed object is a stale id everywhere.
   EXPECT_TRUE(objects.DestroyChannelObject(h));
   EXPECT_FALSE(objects.DestroyChannelObject(h));
   EXPECT_FALSE(objects.CreateContext(h, &ctx));
   EXPECT_FALSE(objects.RequestSideChannel(h, 2, "html5mmr"));
   EXPECT_EQ(0, objects.GetObjectState(h));
}

// EXPECT_DEATH runs each statement in a child process, so this process and its destroyed handle
// stay usable for the next check. No peer is made, as creating and destroying the object works
// without a connection.
TEST_F(StandInTest, StrictModeEndsTheProcessOnADestroyedObjectsHandle)
{
   setenv("NQS_STANDIN_STRICT", "1", 1);
   Init();
   NQS_HANDLE h = 0;
   ASSERT_TRUE(objects.CreateChannelObject("HTML5MMRMainObj", &kObjectSink, nullptr, 1, &h));
   ASSERT_TRUE(objects.DestroyChannelObject(h));
   NQS_CONTEXT ctx = 0;
   uint32_t options = 0;
   EXPECT_DEATH(objects.CreateContext(h, &ctx), "CreateContext on destroyed object");
   // No context has been created in this test, so the expected message shows that the object
   // handle is judged before the context id.
   EXPECT_DEATH(objects.Invoke(h, 1, nullptr, nullptr), "Invoke on destroyed object");
   EXPECT_DEATH(objects.GetObjectState(h), "GetObjectState on destroyed object");
   EXPECT_DEATH(objects.GetObjectOptions(h, &options), "GetObjectOptions on destroyed object");
   EXPECT_DEATH(objects.RequestSideChannel(h, 2, "html5mmr"), "RequestSideChannel on destroyed object");
   EXPECT_DEATH(objects.DestroyChannelObject(h), "DestroyChannelObject on destroyed object");
   // The null handle and one never made are refused as before.
   EXPECT_FALSE(objects.CreateContext(0, &ctx));
   EXPECT_FALSE(objects.CreateContext(h + 100, &ctx));
}

/* Invokes one web text with context ops on h. */
bool InvokeWithOps(const NQSChannelObjectInterface &objects, NQS_HANDLE h)
{
   NQS_CONTEXT ctx = 0;
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   cmd.type = HTML5MMR_CMD_WEBTEXT;
   cmd.webText = {3, 0, 100, const_cast<char *>("{}")};
   // The order matters: a context must exist before the command is encoded into it, and && stops
   // at the first step that fails.
   return objects.CreateContext(h, &ctx) && EncodeHtml5mmrCmd(ctx, &cmd) && objects.Invoke(h, ctx, &kOps, nullptr);
}

// Invokes with ops wait in a bounded list for their answer. Ten more than the bound leave exactly
// kLimit waiting, as the oldest are dropped, and the side object's invoke then pushes out one more
// of the main object's.
TEST_F(StandInTest, UnansweredInvokesAreForgottenPastTheBoundAndWithTheirObject)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   NQS_HANDLE main = CreateObject(peer, "HTML5MMRMainObj");
   NQS_HANDLE side = 0;
   ASSERT_TRUE(objects.CreateChannelObject("HTML5MMRSideChannelObj", &kObjectSink, nullptr, 5, &side));
   const uint32_t kLimit = NQS_STANDIN_MAX_PENDING_OPS;
   for (uint32_t i = 0; i < kLimit + 10; i++) {
      ASSERT_TRUE(InvokeWithOps(objects, main)) << i;
   }
   EXPECT_EQ(kLimit, NQSStandIn_PendingOpsCount());
   ASSERT_TRUE(InvokeWithOps(objects, side));
   EXPECT_EQ(kLimit, NQSStandIn_PendingOpsCount());

   // An answer takes its entry and runs the ops; one for a forgotten invoke does nothing.
   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, kLimit + 11, 20000));
   // In sending order, index 0 is the oldest and already forgotten, kLimit + 9 is the main
   // object's last, and kLimit + 10 is the side object's only one.
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   ASSERT_TRUE(peer.SendInvokeDone(invokes[0].contextId));
   ASSERT_TRUE(peer.SendInvokeDone(invokes[kLimit + 9].contextId));
   ASSERT_TRUE(PumpUntil([&] { return NQSStandIn_PendingOpsCount() == kLimit - 1; }));
   // One more pump gives a callback wrongly kept for the forgotten invoke the chance to run and
   // spoil the count of 1.
   channel.PumpEvents();
   EXPECT_EQ(1, sinks.ops.load());

   // The object's invokes go with it; the other object's stay.
   ASSERT_TRUE(objects.DestroyChannelObject(main));
   EXPECT_EQ(1u, NQSStandIn_PendingOpsCount());
   ASSERT_TRUE(peer.SendInvokeDone(invokes[kLimit + 10].contextId));
   ASSERT_TRUE(PumpUntil([&] { return NQSStandIn_PendingOpsCount() == 0; }));
   EXPECT_EQ(2, sinks.ops.load());
}

/* Holds the first sender inside the send until the test lets it go. */
struct HeldSend {
   // Guards both flags. The sender sets inside and waits for release; the test waits for inside
   // and sets release.
   std::mutex lock;
   std::condition_variable changed;
   bool inside = false;
   bool release = false;
};
HeldSend *gHeldSend;

void HoldFirstSend(int)
{
   std::unique_lock<std::mutex> hold(gHeldSend->lock);
   // inside is never set back, so one HeldSend holds a single send and later ones pass straight
   // through.
   if (gHeldSend->inside) {
      return;
   }
   gHeldSend->inside = true;
   gHeldSend->changed.notify_all();
   // Waiting gives up the lock, without which the test could neither see inside nor set release.
   // The predicate covers spurious wakeups and a release that came early.
   gHeldSend->changed.wait(hold, [] { return gHeldSend->release; });
}

TEST_F(StandInTest, AFrameOnItsWayWhenThePeerGoesNeverReachesAFileOpenedAfter)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   NQS_HANDLE main = CreateObject(peer, "HTML5MMRMainObj");
   HeldSend held;
   gHeldSend = &held;
   // Installed only after CreateObject has returned, so the send that gets held is the invoke's
   // and not the creation frame's.
   NQSStandIn_SetSendHook(HoldFirstSend);
   std::thread sender([&] { InvokeWithOps(objects, main); });
   {
      std::unique_lock<std::mutex> hold(held.lock);
      ASSERT_TRUE(held.changed.wait_for(hold, std::chrono::seconds(30), [&] { return held.inside; }))
         << "the invoke never reached its send";
   }

   // The peer goes while the frame waits to be written; the process then opens sockets of its own.
   peer.Drop();
   EXPECT_TRUE(PumpUntil([&] { return channel.GetConnectionState() == 0; }));
   int pair[2];
   // A new socket gets the lowest free descriptor number. If the connection's descriptor were
   // closed while the sender still held its number, one of this pair could take that number and
   // receive the frame.
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
   {
      std::lock_guard<std::mutex> hold(held.lock);
      held.release = true;
   }
   held.changed.notify_all();
   // After the join the held send is over, so the checks below need not wait for late bytes. It
   // also keeps held alive for as long as the hook uses it.
   sender.join();
   NQSStandIn_SetSendHook(nullptr);

   char byte;
   // Bytes written to one end arrive at the other, so both ends are read. An empty open socket
   // gives -1 at once with MSG_DONTWAIT, while a stray frame would give 1.
   for (int fd : pair) {
      ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
      EXPECT_EQ(-1, got) << "a frame went to the process's own socket " << fd;
   }
   close(pair[0]);
   close(pair[1]);
}

TEST_F(StandInTest, FourThreadsInvokingWhileThePumpRunsGiveWholeFrames)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   NQS_HANDLE h = CreateObject(peer, "HTML5MMRSideChannelObj");
   const int kThreads = 4, kEach = 25;
   std::atomic<bool> done{false};
   std::atomic<int> failures{0};
   std::vector<std::thread> senders;
   for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
         // Length and content both depend on the thread: thread 3 sends 65539 bytes of value 3.
         // Frames that ran into each other would show a wrong length or a foreign byte.
         std::vector<uint8_t> data(64 * 1024 + t, static_cast<uint8_t>(t));
         for (int i = 0; i < kEach; i++) {
            NQS_CONTEXT ctx = 0;
            HTML5MMRCMD cmd;
            memset(&cmd, 0, sizeof cmd);
            cmd.type = 23;
            cmd.binaryData = {static_cast<uint32_t>(t), 0, 1, static_cast<uint32_t>(i),
                              static_cast<uint32_t>(data.size()), data.data()};
            if (!objects.CreateContext(h, &ctx) || !EncodeHtml5mmrCmd(ctx, &cmd) ||
                !objects.Invoke(h, ctx, nullptr, nullptr)) {
               failures++;
            }
         }
      });
   }
   // Here the pump has a thread of its own, unlike in the other tests, so offThread is not
   // checked.
   std::thread pump([&] {
      while (!done) {
         channel.PumpEvents();
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });
   for (std::thread &t : senders) {
      t.join();
   }
   // The pump is stopped only after this wait, so it runs alongside the senders until all 4 * 25 =
   // 100 frames have arrived.
   EXPECT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, kThreads * kEach, 20000));
   done = true;
   pump.join();
   EXPECT_EQ(0, failures.load());
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   EXPECT_EQ(static_cast<size_t>(kThreads * kEach), invokes.size());
   for (const nqswire::Invoke &inv : invokes) {
      ASSERT_EQ(6u, inv.params.size());
      // Frames of different threads may arrive in any order, so each is checked against the thread
      // number it carries itself.
      uint32_t t = inv.params[0].number;
      EXPECT_EQ(std::string(64 * 1024 + t, static_cast<char>(t)), inv.params[5].bytes);
   }
}

/* A context is found from any thread, and the thread that used it last does
 * not keep using it once another thread has sent or destroyed it; the next
 * context starts empty, whatever the last one held. */
TEST_F(StandInTest, AContextSentOrDestroyedElsewhereIsRefusedAndTheNextStartsEmpty)
{
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   Init();
   NQS_HANDLE h = CreateObject(peer, "HTML5MMRMainObj");
   const NQSRpcContextInterface &contexts = *GetRpcContextInterface();
   util::Variant value;
   auto append = [&](NQS_CONTEXT ctx, uint32_t number) {
      GetRpcVariantInterface()->VariantSetUInt32(&value, number);
      return contexts.AppendParam(ctx, &value);
   };
   // Joins at once, so the steps never overlap. What is tested is a change of thread, not a race.
   auto onAnotherThread = [](const std::function<void()> &step) { std::thread(step).join(); };

   NQS_CONTEXT sent = 0;
   ASSERT_TRUE(objects.CreateContext(h, &sent));
   ASSERT_TRUE(contexts.SetCommand(sent, 25));
   ASSERT_TRUE(append(sent, 1));
   bool invoked = false;
   onAnotherThread([&] {
      util::Variant mine;
      GetRpcVariantInterface()->VariantSetUInt32(&mine, 2);
      invoked = contexts.AppendParam(sent, &mine) && objects.Invoke(h, sent, nullptr, nullptr);
   });
   ASSERT_TRUE(invoked);
   // This thread used the context before the other one sent it, yet it is refused here as well:
   // nothing can be added or read, and the command reads 0 instead of 25.
   EXPECT_FALSE(append(sent, 3));
   EXPECT_FALSE(contexts.GetParam(sent, 0, &value));
   EXPECT_EQ(0u, contexts.GetCommand(sent));

   NQS_CONTEXT destroyed = 0;
   ASSERT_TRUE(objects.CreateContext(h, &destroyed));
   ASSERT_TRUE(append(destroyed, 4));
   onAnotherThread([&] { objects.DestroyContext(destroyed); });
   EXPECT_FALSE(append(destroyed, 5));
   EXPECT_EQ(0u, NQSStandIn_ContextParamCount(destroyed));

   NQS_CONTEXT next = 0;
   ASSERT_TRUE(objects.CreateContext(h, &next));
   // A new id, so the old handle cannot reach the new context by accident.
   EXPECT_NE(sent, next);
   EXPECT_EQ(0u, contexts.GetCommand(next));
   EXPECT_EQ(0u, NQSStandIn_ContextParamCount(next));
   ASSERT_TRUE(contexts.SetCommand(next, 21));
   ASSERT_TRUE(append(next, 6));
   ASSERT_TRUE(objects.Invoke(h, next, nullptr, nullptr));

   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, 2, 10000)) << "both invokes at the peer";
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   ASSERT_EQ(2u, invokes.size());
   EXPECT_EQ(25u, invokes[0].command);
   // One parameter from each thread, 1 and then 2. The 3 appended after sending was refused and
   // must not appear.
   ASSERT_EQ(2u, invokes[0].params.size());
   EXPECT_EQ(1u, invokes[0].params[0].number);
   EXPECT_EQ(2u, invokes[0].params[1].number);
   EXPECT_EQ(21u, invokes[1].command);
   // Only the 6 arrives; the 4 belonged to the destroyed context and must not leak into this one.
   ASSERT_EQ(1u, invokes[1].params.size());
   EXPECT_EQ(6u, invokes[1].params[0].number);
   EXPECT_NE(invokes[0].contextId, invokes[1].contextId);
}

TEST_F(StandInTest, TheDefaultScriptAnswersAsAWillingClient)
{
   ClientPeer peer(scratch.Join("peer.sock"));
   peer.RunDefault();
   Init();
   uint32_t id = 0;
   ASSERT_TRUE(channel.RegisterChannelNotifySink(&kChannelSink, nullptr, &id));
   ASSERT_EQ(2, channel.GetConnectionState());
   // The peer's script answers the CONNECT frame, and that answer brings the channel to state 2.
   // The connection itself was already up after Init.
   ASSERT_TRUE(channel.Connect());
   ASSERT_TRUE(PumpUntil([&] { return channel.GetChannelState() == 2; }));

   NQS_HANDLE main = 0, side = 0;
   ASSERT_TRUE(objects.CreateChannelObject("HTML5MMRMainObj", &kObjectSink, nullptr, 1, &main));
   ASSERT_TRUE(objects.CreateChannelObject("HTML5MMRSideChannelObj", &kObjectSink, nullptr, 5, &side));
   ASSERT_TRUE(PumpUntil(
      [&] { return objects.GetObjectState(main) == 2 && objects.GetObjectState(side) == 2; }));
   EXPECT_EQ(side, peer.ObjectId("HTML5MMRSideChannelObj"));
   ASSERT_TRUE(objects.RequestSideChannel(side, 2, "html5mmr"));
   // The side object goes from state 2 to 4 once the script has answered the request; the main
   // object is not involved.
   ASSERT_TRUE(PumpUntil([&] { return objects.GetObjectState(side) == 4; }));

   // The features sync on the side object is answered there.
   NQS_CONTEXT ctx = 0;
   ASSERT_TRUE(objects.CreateContext(side, &ctx));
   HTML5MMRCMD sync;
   memset(&sync, 0, sizeof sync);
   sync.type = HTML5MMR_CMD_WEBTEXT;
   sync.webText = {0, 0, 17, const_cast<char *>("{\"version\":\"1\"}")};
   ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &sync));
   ASSERT_TRUE(objects.Invoke(side, ctx, nullptr, nullptr));
   ASSERT_TRUE(PumpUntil([&] { return sinks.received.size() == 1; }));
   EXPECT_EQ(18u, sinks.received[0].webText.webCommandId);
   EXPECT_STREQ(ClientPeer::DefaultFeaturesAnswer(), sinks.received[0].webText.jsonText);

   // A record goes out through the codec and arrives whole.
   uint8_t image[3] = {7, 8, 9};
   // The first item carries three image bytes. The second has size 0 and a null pointer, which
   // covers an item without an image on its way through the codec.
   HTML5MMRScreenItem items[2] = {{1, 2, 3, 4, 5, 6, 3, image}, {9, 1, 0, 0, 8, 8, 0, nullptr}};
   HTML5MMRCMD screens;
   memset(&screens, 0, sizeof screens);
   screens.type = HTML5MMR_CMD_SCREENS;
   screens.screens = {4, 0, const_cast<char *>("{}"), 2, items};
   ASSERT_TRUE(peer.Send(main, screens));
   ASSERT_TRUE(PumpUntil([&] { return sinks.received.size() == 2; }));
   const Html5mmrScreensPayload &got = sinks.received[1].screens;
   EXPECT_EQ(HTML5MMR_CMD_SCREENS, sinks.received[1].type);
   ASSERT_EQ(2u, got.itemCount);
   EXPECT_EQ(0, memcmp(image, got.items[0].imageData, 3));
   EXPECT_EQ(6u, got.items[0].height);
   EXPECT_EQ(0u, got.items[1].imageSize);
   EXPECT_EQ(8u, got.items[1].width);

   std::vector<std::string> seen;
   for (const nqswire::Frame &f : peer.Frames()) {
      seen.push_back(ClientPeer::Describe(f));
   }
   // Only frames sent to the peer are listed: the connect, two creations, the side channel request
   // and the invoke. The peer's own answers and the screens record are not among them.
   ASSERT_EQ(5u, seen.size());
   EXPECT_EQ("CONNECT", seen[0]);
   EXPECT_EQ("CREATE_OBJECT id=" + std::to_string(main) + " options=1 name=HTML5MMRMainObj", seen[1]);
   EXPECT_EQ("REQUEST_SIDE id=" + std::to_string(side) + " type=2 name=html5mmr", seen[3]);
   EXPECT_EQ("INVOKE object=" + std::to_string(side) +
                " command=22 [web text] ops=0 (0, 0, 17 [features sync], \"{\"version\":\"1\"}\")",
             seen[4]);
}

TEST_F(StandInTest, KnobsDenyQueriesEmptyEntriesAndTraceCalls)
{
   // Neither of these two interfaces is required, so the list of missing ones stays empty although
   // both queries are refused.
   setenv("NQS_STANDIN_DENY", "0018,0F83", 1);
   setenv("NQS_STANDIN_NULL", "channel:8", 1);
   std::string trace = scratch.Join("trace");
   setenv("NQS_STANDIN_TRACE", trace.c_str(), 1);
   Init();
   EXPECT_EQ(nullptr, channel.GetConnectionState);
   EXPECT_NE(nullptr, channel.GetChannelState);
   EXPECT_STREQ("", MissingRequiredInterfaces());
   // A refused query is traced like any other, so 0018 and 0F83 appear here too. The trace was
   // named before Init, so it begins with the init call.
   EXPECT_EQ("ServerInit2 HTML5MMR\n"
             "QueryInterface 0010\nQueryInterface 0000\nQueryInterface 000F\nQueryInterface 0008\n"
             "QueryInterface 0018\nQueryInterface 0016\nQueryInterface 000D\n"
             "QueryInterface 0F83\nQueryInterface 0FC3\n",
             scratch.ReadFile("trace"));

   // A second bind queries nothing.
   BindServiceInterfaces(1, query);
   std::string lines = scratch.ReadFile("trace");
   // One init line and nine queries make ten, the same as before the second bind.
   EXPECT_EQ(10, std::count(lines.begin(), lines.end(), '\n'));
}

// Init still succeeds when required interfaces are refused. The failure shows only in this list,
// which gives the ids separated by a space.
TEST_F(StandInTest, RefusedRequiredTablesAreNamed)
{
   setenv("NQS_STANDIN_DENY", "0010,0008", 1);
   Init();
   EXPECT_STREQ("0010 0008", MissingRequiredInterfaces());
}

} // namespace
