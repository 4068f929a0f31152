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

namespace {

nqswire::Param Number(uint32_t value)
{
   nqswire::Param p;
   p.vt = NQS_VT_UI4;
   p.number = value;
   return p;
}

nqswire::Param Text(const std::string &text)
{
   nqswire::Param p;
   p.vt = NQS_VT_LPSTR;
   p.bytes = text;
   return p;
}

nqswire::Param Blob(const std::vector<uint8_t> &bytes)
{
   nqswire::Param p;
   p.vt = NQS_VT_BLOB;
   p.bytes.assign(bytes.begin(), bytes.end());
   return p;
}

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
   // The region block comes from the tracker's own builder.
   std::vector<uint8_t> regions = BuildRegionBlock({{0, 0, 99, 50}, {0, 60, 20, 70}});
   struct Row {
      uint32_t command;
      std::vector<nqswire::Param> params;
      std::string line;
   } rows[] = {
      {22, {Number(4), Number(0), Number(35), Text("{\"title\":\"A\"}\n")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 35 [createInstance of browser content], "
       "\"{\"title\":\"A\"}\\n\")"},
      {22, {Number(4), Number(0), Number(0xffffffffu), Text("a\tb")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 4294967295 [WebRTC event], \"a\\x09b\")"},
      // An id without a meaning, and a command that is none of ours, are shown bare.
      {22, {Number(4), Number(0), Number(999), Text("")},
       "INVOKE object=1 command=22 [web text] ops=0 (4, 0, 999, \"\")"},
      {77, {Number(2)}, "INVOKE object=1 command=77 ops=0 (2)"},
      {27, {Number(4), Number(0), Number(2), Text("{\"volume\":1.5}\n")},
       "INVOKE object=1 command=27 [environment text] ops=0 (4, 0, 2, \"{\"volume\":1.5}\\n\")"},
      {24,
       {Number(4), Number(0), Number(1), Number(1), Number(0), Number(10), Number(40), Number(100), Number(50),
        Number(2), Number(static_cast<uint32_t>(regions.size())), Blob(regions)},
       "INVOKE object=1 command=24 [overlay update] ops=0 (4, 0, 1, 1, 0, 10, 40, 100, 50, 2, 64, blob[64] "
       "regions (0,0,99,50) (0,60,20,70))"},
      {21, {Number(4), Number(0)}, "INVOKE object=1 command=21 [disconnect] ops=0 (4, 0)"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(row.line, DescribeInvoke(row.command, row.params));
   }
}

TEST(FrameDescription, CutsLongTextsAfterTwoHundredBytes)
{
   std::string line = DescribeInvoke(22, {Number(1), Number(0), Number(17), Text(std::string(300, 'x'))});
   EXPECT_NE(std::string::npos, line.find("\"" + std::string(200, 'x') + "...\")")) << line;
}

} // namespace
