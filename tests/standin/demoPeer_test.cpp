/*
 * Runs the demo peer as a child process and judges it by its exit status and printed text. One
 * test looks for the frames of a whole channel exchange in order, the other passes an argument
 * that must be refused.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/scratchDir.h"

namespace {

/* What ./scripts/run.sh shows: the demo peer and the server channel it
 * brings up against itself, every frame both ways, in order. */
TEST(DemoPeer, ShowsTheChannelExchangeAndEndsCleanly)
{
   ScratchDir scratch;
   ChildSpawn spawn;
   spawn.env = {"HOME=" + scratch.Path(), "TMPDIR=" + scratch.Path()};
   std::string out;
   int status = RunCommand({QV_DEMO_PEER, "--with-channel", "--seconds", "2"}, &out, spawn);
   ASSERT_EQ(0, status) << out;
   const char *expected[] = {
      "-> HELLO transport=0 sideTypes=0x4 options=0x800\n",
      "<- CONNECT\n",
      "-> CHANNEL_STATE 2\n",
      "<- CREATE_OBJECT id=1 options=1 name=HTML5MMRMainObj\n",
      "<- CREATE_OBJECT id=2 options=5 name=HTML5MMRSideChannelObj\n",
      "<- DISCONNECT\n",
      "<- DESTROY_OBJECT id=2\n",
      "<- DESTROY_OBJECT id=1\n",
   };
   size_t at = 0;
   for (const char *line : expected) {
      size_t found = out.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << "in\n" << out;
      // Searching on from past the last match enforces the order, while other lines may stand in
      // between.
      at = found + 1;
   }
}

TEST(DemoPeer, RefusesUnknownArguments)
{
   // 2 << 8 is 512, a wait status with exit code 2 in its second byte.
   EXPECT_EQ(2 << 8, RunCommand({QV_DEMO_PEER, "--nonsense"}));
}

} // namespace
