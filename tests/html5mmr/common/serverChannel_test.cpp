#include "html5mmr/common/serverChannel.h"

#include <atomic>
#include <cstring>

#include "channelTestKit.h"

namespace {

using ServerChannelTest = ChannelTest;

// Trace order and repeats are kept, so a comparison also covers the order of the requests.
// "QueryInterface 0010" yields "0010"; rfind at position 0 matches the start of a line alone.
std::vector<std::string> Queries(const std::vector<std::string> &trace)
{
   std::vector<std::string> ids;
   for (const std::string &line : trace) {
      if (line.rfind("QueryInterface ", 0) == 0) {
         ids.push_back(line.substr(strlen("QueryInterface ")));
      }
   }
   return ids;
}

TEST_F(ServerChannelTest, PolicyGateClosedTouchesNothing)
{
   SetPolicy(false);
   ClientPeer peer(SocketPath(), nullptr);
   EXPECT_FALSE(StartServerChannel());
   EXPECT_EQ(nullptr, GetMainServerChannel());
   EXPECT_EQ(std::vector<std::string>(), TraceLines());
   EXPECT_EQ(0, peer.Connections());
   ASSERT_EQ(1u, log.Lines().size());
   EXPECT_NE(std::string::npos, log.Lines()[0].find("] = No features enabled through policy."));
}

TEST_F(ServerChannelTest, StartBindsTheTablesInOrderAndStopUndoesIt)
{
   // Refused ids show the fallback. Denying 0018 adds a query for 0016, which is skipped when 0018
   // is granted; denying 0F83 leads to 0FC3, and denying that to 0FA8. The last row refuses all of
   // these and 000D, and the start still succeeds.
   const struct {
      const char *deny;
      std::vector<std::string> queries;
   } cases[] = {
      {"", {"0010", "0000", "000F", "0008", "0018", "000D", "0F83"}},
      {"0018", {"0010", "0000", "000F", "0008", "0018", "0016", "000D", "0F83"}},
      {"0F83,0FC3", {"0010", "0000", "000F", "0008", "0018", "000D", "0F83", "0FC3", "0FA8"}},
      {"0018,0016,000D,0F83,0FC3,0FA8",
       {"0010", "0000", "000F", "0008", "0018", "0016", "000D", "0F83", "0FC3", "0FA8"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.deny);
      ServiceInterfacesResetForTest();
      // The old trace goes too, because trace.front() must be this case's ServerInit2 and the
      // query list must hold this start alone.
      remove(scratch.Join("trace").c_str());
      env.Set("NQS_STANDIN_DENY", c.deny);
      void *context = nullptr;
      ASSERT_TRUE(StartServerChannel(&context));
      EXPECT_NE(nullptr, context);
      ASSERT_NE(nullptr, GetMainServerChannel());
      std::vector<std::string> trace = TraceLines();
      ASSERT_FALSE(trace.empty());
      EXPECT_EQ("ServerInit2 HTML5MMR", trace.front());
      EXPECT_EQ(c.queries, Queries(trace));
      // Then the channel: its sink, and whether the connection is up already.
      EXPECT_EQ((std::vector<std::string>{"RegisterChannelNotifySink", "GetConnectionState"}),
                std::vector<std::string>(trace.end() - 2, trace.end()));

      StopServerChannel();
      EXPECT_EQ(nullptr, GetMainServerChannel());
      trace = TraceLines();
      ASSERT_GE(trace.size(), 3u);
      EXPECT_EQ((std::vector<std::string>{"Disconnect", "UnregisterChannelNotifySink", "ServerExit"}),
                std::vector<std::string>(trace.end() - 3, trace.end()));
   }
}

TEST_F(ServerChannelTest, MissingRequiredTablesAreNamedAndStartFails)
{
   const struct {
      const char *deny;
      const char *named;
   } cases[] = {
      {"0010", "0010"},
      {"0000,0008", "0000 0008"},
      {"000F", "000F"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.deny);
      ServiceInterfacesResetForTest();
      env.Set("NQS_STANDIN_DENY", c.deny);
      log.NewLines();
      EXPECT_FALSE(StartServerChannel());
      EXPECT_EQ(nullptr, GetMainServerChannel());
      // A failed start must still shut the library down, as a normal stop does.
      EXPECT_EQ("ServerExit", TraceLines().back());
      std::string text;
      for (const std::string &line : log.NewLines()) {
         text += line;
      }
      // The newline right after the ids makes the match exact: with 0000 and 0008 denied, the list
      // must end at "0000 0008".
      EXPECT_NE(std::string::npos,
                text.find(std::string("lacks the required interfaces: ") + c.named + "\n"))
         << text;
   }
}

TEST_F(ServerChannelTest, StopWithoutAChannelStillShutsTheLibraryDown)
{
   StopServerChannel();
   EXPECT_EQ(std::vector<std::string>{"ServerExit"}, TraceLines());
}

TEST_F(ServerChannelTest, ThePumpRunsOnTheMainLoopUntilStop)
{
   ClientPeer peer(SocketPath(), nullptr);
   ASSERT_TRUE(StartServerChannel());
   // Only the pump connects to a peer that was not there at start-up.
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ASSERT_TRUE(RunMainLoopUntil([&] { return peer.Connections() == 1; }));
   // The peer was built without a hello, so it goes out by hand once the connection exists; the
   // connect frame is awaited after it.
   ASSERT_TRUE(peer.SendHello(hello));
   ASSERT_TRUE(RunMainLoopUntil([&] { return peer.Count(nqswire::KIND_CONNECT) == 1; }));

   StopServerChannel();
   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_DISCONNECT, 1, 10000));
   // With the timer gone nothing pumps, so nothing connects again.
   RunMainLoopFor(700);
   EXPECT_EQ(1, peer.Connections());
}

// CountingPump is called through a plain function pointer and cannot capture state, so it finds it
// here. The counters are atomic because it might run on another thread.
std::atomic<int> gPumps{0}, gPumpsOffThread{0};
std::thread::id gLoopThread;
void (*gRealPump)(void);

void CountingPump(void)
{
   gPumps++;
   if (std::this_thread::get_id() != gLoopThread) {
      gPumpsOffThread++;
   }
   gRealPump();
}

TEST_F(ServerChannelTest, ThePumpFiresEvery200MsOnTheMainLoopThread)
{
   ASSERT_TRUE(StartServerChannel());
   NQSChannelInterface *table = GetChannelInterfaceTable();
   gRealPump = table->PumpEvents;
   gLoopThread = std::this_thread::get_id();
   // The real entry and the thread id are stored first, as CountingPump uses both from its first
   // call.
   table->PumpEvents = CountingPump;
   RunMainLoopFor(1100);
   table->PumpEvents = gRealPump;
   // Five a second; a loaded machine may run late, never early.
   EXPECT_GE(gPumps.load(), 2);
   // Firing times of 200, 400, 600, 800 and 1000 ms fit into 1100 ms; a sixth would fall at 1200.
   EXPECT_LE(gPumps.load(), 5);
   EXPECT_EQ(0, gPumpsOffThread.load());
}

TEST_F(ServerChannelTest, APumpEntryLeftEmptyIsLoggedOnceAndTheTimerStays)
{
   env.Set("NQS_STANDIN_NULL", "channel:3");
   ASSERT_TRUE(StartServerChannel());
   // This direct call and the timer's later ones all meet the empty entry, yet one log line is
   // expected in total.
   EXPECT_TRUE(PumpServiceEvents(nullptr));
   RunMainLoopFor(700);
   EXPECT_EQ(1, log.CountStartingWith("PumpEvents not initialized"));
}

TEST_F(ServerChannelTest, FourThreadsInvokeWhileTheMainLoopPumps)
{
   MainServerChannel::SetObjectFactory([](const ChannelObjectParams &params) {
      return RCPtr<HTML5MMRObj>(new LibraryChannelObject(params));
   });
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartServerChannel());
   ASSERT_TRUE(peer.SendChannelState(2));
   ASSERT_TRUE(RunMainLoopUntil([] {
      MainServerChannel *channel = GetMainServerChannel();
      return channel != nullptr && channel->SideObject().Get() != nullptr;
   }));
   NQS_HANDLE side = static_cast<LibraryChannelObject *>(GetMainServerChannel()->SideObject().Get())->LibraryHandle();
   ASSERT_NE(0u, side);

   const int kThreads = 4, kEach = 20;
   std::atomic<int> failures{0};
   std::vector<std::thread> senders;
   for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
         // Length and fill byte both depend on the thread: thread 2 sends 49154 bytes of 'c'.
         // Mixed-up payloads would therefore show in the final comparison.
         std::vector<uint8_t> data(48 * 1024 + t, static_cast<uint8_t>('a' + t));
         const NQSChannelObjectInterface *objects = GetChannelObjectInterfaceTable();
         for (int i = 0; i < kEach; i++) {
            HTML5MMRCMD cmd;
            memset(&cmd, 0, sizeof cmd);
            cmd.type = HTML5MMR_CMD_BINARY_DATA;
            cmd.binaryData = {static_cast<uint32_t>(t), 0, 1, static_cast<uint32_t>(i),
                              static_cast<uint32_t>(data.size()), data.data()};
            NQS_CONTEXT ctx = 0;
            if (!objects->CreateContext(side, &ctx) || !EncodeHtml5mmrCmd(ctx, &cmd) ||
                !objects->Invoke(side, ctx, nullptr, nullptr)) {
               failures++;
            }
         }
      });
   }
   // The main loop goes on pumping (and the peer keeps reporting) meanwhile.
   std::atomic<bool> sendersDone{false};
   // Joining on a separate thread leaves the main thread free to turn the loop while the senders
   // work.
   std::thread joiner([&] {
      for (std::thread &t : senders) {
         t.join();
      }
      sendersDone = true;
   });
   int reports = 0;
   EXPECT_TRUE(RunMainLoopUntil([&] {
      // Successful reports alternate between states 2 and 4, up to 20 of them, so incoming traffic
      // crosses the outgoing invokes.
      if (reports < 20 && peer.SendObjectState(side, 2 + 2 * (reports % 2))) {
         reports++;
      }
      // Both conditions are needed, since a finished sender does not mean the peer has read its
      // last frame: 4 * 20 = 80 invokes must arrive within the 30 seconds.
      return sendersDone && peer.Count(nqswire::KIND_INVOKE) == kThreads * kEach;
   }, 30000));
   joiner.join();
   EXPECT_EQ(0, failures.load());
   int seen[kThreads] = {};
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   EXPECT_EQ(static_cast<size_t>(kThreads * kEach), invokes.size());
   for (const nqswire::Invoke &inv : invokes) {
      ASSERT_EQ(6u, inv.params.size());
      uint32_t t = inv.params[0].number;
      ASSERT_LT(t, static_cast<uint32_t>(kThreads));
      EXPECT_EQ(static_cast<uint32_t>(seen[t]++), inv.params[3].number);  // each thread's order kept
      EXPECT_EQ(std::string(48 * 1024 + t, static_cast<char>('a' + t)), inv.params[5].bytes);
   }
}

} // namespace
