/*
 * The lines that the demo and the tests print for the client's frames: RPC
 * commands and web command ids by name, an overlay update's regions as
 * rectangles, texts kept on one line.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html5mmr/tracking/trackRegions.h"
#include "support/clientPeer.h"
#include "support/rpcParams.h"

namespace {

std::string DescribeInvoke(uint32_t command, const std::vector<nqswire::Param> &params)
{
   nqswire::Invoke invoke;
   invoke.objectId = 1;
   invoke.command = command;
   invoke.params = params;
   nqswire::Frame frame;
   frame.kind = nqswire::KIND_INVOKE;
   frame.body = nqswire::EncodeInvoke(invoke);
   return ClientPeer::Describe(frame);
}

TEST(FrameDescription, NamesCommandsAndShowsTheirPayloadOnOneLine)
{
   const auto N = &NumberParam;
   const auto T = &TextParam;
   // The region block comes from the tracker's own builder.
   std::vector<uint8_t> regions = BuildRegionBlock({{0, 0, 99, 50}, {0, 60, 20, 70}});
   struct Row {
      uint32_t command;
      std::vector<nqswire::Param> params;
      std::string line;
   } rows[] = {
      {22, {N(4), N(0), N(35), T("{\"title\":\"A\"}\n")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 35 [createInstance of browser content], "
       "\"{\"title\":\"A\"}\\n\")"},
      {22, {N(4), N(0), N(0xffffffffu), T("a\tb")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 4294967295 [WebRTC event], \"a\\x09b\")"},
      // An id without a meaning, and a command that is none of ours, are shown bare.
      {22, {N(4), N(0), N(999), T("")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 999, \"\")"},
      {77, {N(2)}, "INVOKE object=1 command=77 ops=0 (2)"},
      {27, {N(4), N(0), N(2), T("{\"volume\":1.5}\n")},
       "INVOKE object=1 command=27 [environment text] ops=0 (4, 0, 2, \"{\"volume\":1.5}\\n\")"},
      {24,
       {N(4), N(0), N(1), N(1), N(0), N(10), N(40), N(100), N(50),
        N(2), N(static_cast<uint32_t>(regions.size())), BlobParam(std::string(regions.begin(), regions.end()))},
       "INVOKE object=1 command=24 [overlay update] ops=0 (4, 0, 1, 1, 0, 10, 40, 100, 50, 2, 64, blob[64] "
       "regions (0,0,99,50) (0,60,20,70))"},
      {21, {N(4), N(0)}, "INVOKE object=1 command=21 [disconnect] ops=0 (4, 0)"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(row.line, DescribeInvoke(row.command, row.params));
   }
}

TEST(FrameDescription, CutsLongTextsAfterTwoHundredBytes)
{
   std::string line =
      DescribeInvoke(22, {NumberParam(1), NumberParam(0), NumberParam(17), TextParam(std::string(300, 'x'))});
   EXPECT_NE(std::string::npos, line.find("\"" + std::string(200, 'x') + "...\")")) << line;
}

} // namespace
