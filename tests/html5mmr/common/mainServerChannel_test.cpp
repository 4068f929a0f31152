/*
 * Runs the server channel against a ClientPeer and checks how two separate states drive it: the
 * connection, which triggers one CONNECT when it comes up, and the channel state reported by the
 * peer. State 2 makes the main and side objects, 1 keeps them and 0 releases them. State changes
 * are handled on the main loop, so a test has to turn the loop before it checks. What happened is
 * read from the recorded events, the log and the peer's message counts, and events.Take() also
 * empties the record for the next step.
 */
#include "html5mmr/common/mainServerChannel.h"

#include <algorithm>
#include <cctype>

#include "channelTestKit.h"

namespace {

class MainServerChannelTest : public ChannelTest {
protected:
   /* Starts the channel against a peer that says hello and brings the
    * channel up. */
   MainServerChannel *StartConnected(ClientPeer &peer)
   {
      // context is handed over by address here and compared later with the value the objects were
      // made with.
      if (!StartServerChannel(&context)) {
         return nullptr;
      }
      // Returns once the peer has seen the CONNECT; a timeout gives null, so callers have to check
      // the result.
      if (!RunMainLoopUntil([&] { return peer.Count(nqswire::KIND_CONNECT) == 1; })) {
         return nullptr;
      }
      return GetMainServerChannel();
   }

   /* Sends a channel state and turns the loop until the channel has it. */
   bool ReportChannelState(ClientPeer &peer, int32_t state)
   {
      return peer.SendChannelState(state) && UntilChannelState(state);
   }

   bool LogHas(const std::string &text) const { return log.Text().find(text) != std::string::npos; }

   void *context = nullptr;
};

TEST_F(MainServerChannelTest, ConnectsOncePerConnection)
{
   // The peer is either there before the channel starts or arrives later. Both orders must lead to
   // one CONNECT.
   for (bool upAtStart : {true, false}) {
      SCOPED_TRACE(upAtStart ? "peer up at start" : "peer comes later");
      nqswire::Hello hello = ClientPeer::DefaultHello();
      std::unique_ptr<ClientPeer> peer;
      if (upAtStart) {
         peer.reset(new ClientPeer(SocketPath(), &hello));
      }
      ASSERT_TRUE(StartServerChannel());
      MainServerChannel *channel = GetMainServerChannel();
      if (upAtStart) {
         // Start-up found the connection up and connected at once, with no pump.
         EXPECT_TRUE(channel->ConnectRequested());
         // Waits on the peer without turning the main loop, which shows that the CONNECT came from
         // the start call itself.
         EXPECT_TRUE(peer->WaitForCount(nqswire::KIND_CONNECT, 1, 10000));
      } else {
         EXPECT_FALSE(channel->ConnectRequested());
         peer.reset(new ClientPeer(SocketPath(), &hello));
      }
      // The library's own report of the connection, and a second hello,
      // report state 2 again: no second CONNECT.
      ASSERT_TRUE(RunMainLoopUntil([&] { return peer->Count(nqswire::KIND_CONNECT) >= 1; }));
      ASSERT_TRUE(peer->SendHello(hello));
      // Sent after the second hello on the same connection, so once this state is seen the hello
      // has arrived as well.
      ASSERT_TRUE(ReportChannelState(*peer, 1));
      // Leaves time for an unwanted second CONNECT to show up before the count is checked.
      RunMainLoopFor(500);
      EXPECT_EQ(1u, peer->Count(nqswire::KIND_CONNECT));

      // 0 then 2: a new connection connects again.
      peer->Drop();
      // The peer's count runs on across connections: one CONNECT from the first and one from the
      // second make 2.
      ASSERT_TRUE(RunMainLoopUntil([&] { return peer->Count(nqswire::KIND_CONNECT) == 2; }));
      EXPECT_EQ(2, peer->Connections());
      RunMainLoopFor(500);
      EXPECT_EQ(2u, peer->Count(nqswire::KIND_CONNECT));
      StopServerChannel();
      peer.reset();
   }
}

TEST_F(MainServerChannelTest, TransportChoosesTheSideObject)
{
   const struct {
      int32_t transport;
      const char *side;
      // Null when neither transport line may be logged, as for transport 3, which gets the same
      // side object as 0 but without the message.
      const char *logLine;
   } cases[] = {
      {0, "make HTML5MMRSideChannelObj side=1 base=1 type=2", "] = Enable tcp channel under tern\n"},
      {1, "make HTML5MMRSideChannelObj_native side=1 base=1 type=1",
       "] = Enable native kcx channel under kcx\n"},
      {3, "make HTML5MMRSideChannelObj side=1 base=1 type=2", nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.transport);
      nqswire::Hello hello = ClientPeer::DefaultHello();
      // The transport travels in the hello, so it has to be set before the peer is constructed.
      hello.transport = c.transport;
      ClientPeer peer(SocketPath(), &hello);
      log.NewLines();
      ASSERT_NE(nullptr, StartConnected(peer));
      ASSERT_TRUE(ReportChannelState(peer, 2));
      // The main object is made and created before the side object. Just the side object's class
      // and type depend on the transport.
      EXPECT_EQ((std::vector<std::string>{"make HTML5MMRMainObj side=0 base=1 type=2",
                                          "Create HTML5MMRMainObj", c.side,
                                          std::string("Create ") + (c.transport == 1
                                                                    ? "HTML5MMRSideChannelObj_native"
                                                                    : "HTML5MMRSideChannelObj")}),
                events.Take());
      EXPECT_EQ(context, madeWithContext);
      EXPECT_EQ(std::this_thread::get_id(), madeOnThread);  // from the pump, on the main loop
      std::string text;
      for (const std::string &line : log.NewLines()) {
         text += line;
      }
      for (const char *line :
           {"] = Enable tcp channel under tern\n", "] = Enable native kcx channel under kcx\n"}) {
         // Both lines are looked for in each case: the expected one must be present and the other
         // absent. strcmp is reached only if logLine is not null.
         EXPECT_EQ(c.logLine != nullptr && strcmp(line, c.logLine) == 0,
                   text.find(line) != std::string::npos) << line;
      }
      StopServerChannel();
      // Drops the release events of this round, which would otherwise come first in the next
      // round's list.
      events.Take();
   }
}

TEST_F(MainServerChannelTest, ChannelStatesMakeKeepAndReleaseTheObjects)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   createResult = false;  // a failed Create keeps the object all the same
   MainServerChannel *channel = StartConnected(peer);
   ASSERT_NE(nullptr, channel);
   // A connection that is up does not count as a connected channel; that takes state 2, and state
   // 1 ends it again.
   EXPECT_FALSE(channel->IsChannelConnected());
   ASSERT_TRUE(ReportChannelState(peer, 2));
   EXPECT_TRUE(channel->IsChannelConnected());
   // Two events per object, "make" and "Create", even though Create reports failure here.
   EXPECT_EQ(4u, events.Take().size());
   EXPECT_NE(nullptr, channel->MainObject().Get());
   EXPECT_NE(nullptr, channel->SideObject().Get());

   // 2 again with both present, and 1: nothing made, nothing released.
   ASSERT_TRUE(ReportChannelState(peer, 1));
   EXPECT_FALSE(channel->IsChannelConnected());
   ASSERT_TRUE(ReportChannelState(peer, 2));
   EXPECT_EQ(std::vector<std::string>(), events.Take());
   // "[0x%08X][%s] this = 0x%p " and the message.
   auto isStateLine = [](const std::string &line) {
      const std::string middle = "][OnChannelStateChanged] this = 0x", end = " Channel state = 1.\n";
      // The length is checked first, so the offsets below stay within the line and at least one
      // character is left for the pointer. The prefix "[0x" and eight upper-case hex digits take 3
      // + 8 = 11 characters.
      return line.size() > 11 + middle.size() + end.size() && line.compare(0, 3, "[0x") == 0 &&
             std::all_of(line.begin() + 3, line.begin() + 11,
                         [](char c) { return isxdigit(c) && !islower(c); }) &&
             line.compare(11, middle.size(), middle) == 0 &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
   };
   std::vector<std::string> lines = log.Lines();
   EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), isStateLine)) << log.Text();

   // 0: the hook first, while both exist, then the side object, then the main one.
   ASSERT_TRUE(ReportChannelState(peer, 0));
   EXPECT_EQ((std::vector<std::string>{"release main side", "~HTML5MMRSideChannelObj", "~HTML5MMRMainObj"}),
             events.Take());
   EXPECT_EQ(nullptr, channel->MainObject().Get());
   EXPECT_FALSE(channel->ConnectRequested());
   EXPECT_FALSE(channel->IsChannelConnected());

   // Policy read again at each 2: with browser redirection off nothing is made.
   SetPolicy(false);
   // The channel is up but no objects exist, so the later 0 has to cope with having nothing to
   // destroy.
   ASSERT_TRUE(ReportChannelState(peer, 2));
   EXPECT_EQ(0u, channel->Features().browserRedir);
   EXPECT_TRUE(LogHas("] = Browser Redirection feature is disabled\n"));
   EXPECT_EQ(std::vector<std::string>(), events.Take());
   SetPolicy(true);
   ASSERT_TRUE(ReportChannelState(peer, 0));
   ASSERT_TRUE(ReportChannelState(peer, 2));
   EXPECT_EQ(1u, channel->Features().browserRedir);
   std::vector<std::string> rebuilt = events.Take();
   // One "release" from the 0, then "make" and "Create" for both objects: 1 + 4 = 5.
   ASSERT_EQ(5u, rebuilt.size());
   EXPECT_EQ("release", rebuilt[0]);  // the 0 found nothing to release but the services
   EXPECT_EQ("Create HTML5MMRSideChannelObj", rebuilt[4]);

   // Stop disconnects and releases through the same path.
   StopServerChannel();
   EXPECT_EQ((std::vector<std::string>{"release main side", "~HTML5MMRSideChannelObj", "~HTML5MMRMainObj"}),
             events.Take());
   EXPECT_TRUE(peer.WaitForCount(nqswire::KIND_DISCONNECT, 1, 10000));
}

// Goes from 0 straight back to 2 eight times. Exactly eight releases and eight destructions show
// that no cycle leaves an object behind or releases one twice.
TEST_F(MainServerChannelTest, RepeatedChannelCyclesRebuildEverything)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_NE(nullptr, StartConnected(peer));
   for (int i = 0; i < 8; i++) {
      ASSERT_TRUE(ReportChannelState(peer, 2));
      ASSERT_TRUE(ReportChannelState(peer, 0));
   }
   std::vector<std::string> all = events.Take();
   EXPECT_EQ(8, std::count(all.begin(), all.end(), "release main side"));
   EXPECT_EQ(8, std::count(all.begin(), all.end(), "~HTML5MMRMainObj"));
}

TEST_F(MainServerChannelTest, EntriesLeftEmptyAreLoggedAndSkipped)
{
   const struct {
      const char *nulled;
      const char *logged;
      // Whether the trace must contain UnregisterChannelNotifySink. It must not when registering
      // was impossible, nor when that entry itself is empty.
      bool unregisters;
      // The exact number of CONNECT messages the peer may see; without a working state query or
      // Connect entry it is 0.
      size_t connects;
   } cases[] = {
      // Without a sink the start-up check still connects.
      {"channel:4", "RegisterChannelNotifySink not initialized\n", false, 1},
      {"channel:5", "UnregisterChannelNotifySink not initialized\n", false, 1},
      {"channel:6", "Connect not initialized\n", true, 0},
      // A state that cannot be read is -1: never connected.
      {"channel:8", "GetConnectionState not initialized\n", true, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.nulled);
      // The tables bound in the previous round are dropped, and the variable is set before the
      // start, so that the new binding has the chosen entry empty.
      ServiceInterfacesResetForTest();
      // Removes the previous round's trace, whose lines could otherwise satisfy or break the
      // unregister check.
      remove(scratch.Join("trace").c_str());
      env.Set("NQS_STANDIN_NULL", c.nulled);
      nqswire::Hello hello = ClientPeer::DefaultHello();
      ClientPeer peer(SocketPath(), &hello);
      log.NewLines();
      ASSERT_TRUE(StartServerChannel());
      RunMainLoopFor(300);
      StopServerChannel();
      EXPECT_TRUE(LogHas(c.logged));
      std::vector<std::string> trace = TraceLines();
      EXPECT_EQ(c.unregisters,
                std::find(trace.begin(), trace.end(), "UnregisterChannelNotifySink") != trace.end());
      if (c.connects > 0) {
         // A CONNECT may still be on its way after the stop, so it is awaited before the exact
         // count is compared.
         EXPECT_TRUE(peer.WaitForCount(nqswire::KIND_CONNECT, c.connects, 10000));
      }
      EXPECT_EQ(c.connects, peer.Count(nqswire::KIND_CONNECT));
   }
}

} // namespace
