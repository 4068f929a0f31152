#include "html5mmr/common/html5mmrMsg.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html5mmr/common/serviceInterfaces.h"
#include "support/logCapture.h"

namespace {

class Html5mmrMsgTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Cleared before the service is initialised, so a value inherited from the environment
      // cannot affect this suite.
      unsetenv("NQS_STANDIN_SOCKET");
      NQSServiceInfo info{};
      void *channel = nullptr;
      NQSService_ServerInit2(0, "HTML5MMR", &info, &channel);
      ServiceInterfacesResetForTest();
      BindServiceInterfaces(info.value, info.query);
   }

   // Reads parameters from index 0 until GetParam refuses an index, so the length of the result is
   // also the parameter count.
   static std::vector<uint16_t> ParamTypes(NQS_CONTEXT ctx)
   {
      std::vector<uint16_t> types;
      const NQSVariantInterface *vi = GetRpcVariantInterface();
      NQS_RPC_VARIANT v;
      vi->VariantInit(&v);
      for (uint32_t i = 0; GetRpcContextInterface()->GetParam(ctx, i, &v); i++) {
         types.push_back(v.vt);
         // GetParam hands out a copy that the caller owns, so v has to be released before the next
         // round overwrites it.
         vi->VariantClear(&v);
      }
      return types;
   }

   // The value is stored as an unsigned word whatever vt says. Passing another tag builds a
   // parameter whose type disagrees with what the decoder expects.
   static NQS_RPC_VARIANT U32Param(uint32_t value, uint16_t vt = NQS_VT_UI4)
   {
      NQS_RPC_VARIANT v{};
      v.vt = vt;
      v.v.u32 = value;
      return v;
   }

   // The variant borrows the text instead of owning it, so it must not be given to VariantClear,
   // which releases texts.
   static NQS_RPC_VARIANT TextParam(const char *text, uint16_t vt = NQS_VT_LPSTR)
   {
      NQS_RPC_VARIANT v{};
      v.vt = vt;
      v.v.str = const_cast<char *>(text);
      return v;
   }

   // Count and pointer are set independently, so a test can claim 4 bytes and still pass a null
   // pointer.
   static NQS_RPC_VARIANT BlobParam(const void *data, uint32_t count)
   {
      NQS_RPC_VARIANT v{};
      v.vt = NQS_VT_BLOB;
      v.v.blob.count = count;
      v.blobData = static_cast<uint8_t *>(const_cast<void *>(data));
      return v;
   }

   // Adds the parameters unchecked and in order, so an index in params is also the parameter index
   // the decoder sees. The caller destroys the context.
   static NQS_CONTEXT RawContext(uint32_t command, const std::vector<NQS_RPC_VARIANT> &params)
   {
      NQS_CONTEXT ctx = NQSStandIn_ContextNew(command);
      for (const NQS_RPC_VARIANT &p : params) {
         NQSStandIn_ContextAddRawParam(ctx, &p);
      }
      return ctx;
   }

   static void Destroy(NQS_CONTEXT ctx) { GetChannelObjectInterfaceTable()->DestroyContext(ctx); }
};

/* Blocks and texts of a record built by a test, freed with the record. */
struct Owned {
   // Text() hands out pointers into these strings. If the vector grew, short strings stored inside
   // the string object would move, which is why RandomRecord reserves room first.
   std::vector<std::string> texts;
   // Growth moves the inner vectors but not their heap buffers, so pointers from Keep stay valid
   // without a reserve.
   std::vector<std::vector<uint8_t>> blobs;
   std::vector<std::vector<HTML5MMRScreenItem>> items;
   char *Text(std::string t) { texts.push_back(std::move(t)); return &texts.back()[0]; }
};

std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n)
{
   std::vector<uint8_t> b(n);
   for (auto &c : b) {
      c = static_cast<uint8_t>(rng());
   }
   return b;
}

// Stores the bytes and returns a pointer to them, or null for an empty block. SameBytes relies on
// this: a block of size 0 has to be null on both sides.
uint8_t *Keep(std::vector<std::vector<uint8_t>> &store, std::vector<uint8_t> bytes)
{
   if (bytes.empty()) {
      return nullptr;
   }
   store.push_back(std::move(bytes));
   return store.back().data();
}

/* Fills every field of a record of the given type at random; blobs are empty
 * or up to 2 KB, screen items sometimes have no image. */
HTML5MMRCMD RandomRecord(uint32_t type, std::mt19937 &rng, Owned &own)
{
   // Must come before the first Text() call, because a later reallocation would leave the record
   // pointing at moved strings.
   own.texts.reserve(4);
   HTML5MMRCMD cmd;
   // Zeroes the bytes that the chosen type does not use as well. ExpectSame compares a fixed block
   // of six words for integer records, so leftovers would show up as differences.
   memset(&cmd, 0, sizeof cmd);
   cmd.type = type;
   auto u = [&rng] { return static_cast<uint32_t>(rng()); };
   // About one size in three is 0, to cover absent blocks; the others range from 1 to 2048.
   auto size = [&rng] { return rng() % 3 == 0 ? 0u : 1 + rng() % 2048; };
   switch (type) {
   case 20: case 251:
      cmd.threeValues = {u(), u(), u()};
      break;
   case 21:
      cmd.disconnect = {u(), u()};
      break;
   case 22:
      cmd.webText = {u(), u(), u(), own.Text("{\"n\":" + std::to_string(u()) + "}")};
      break;
   case 23: {
      // Drawn once and used for both the size field and the block, so the two agree.
      uint32_t n = size();
      cmd.binaryData = {u(), u(), u(), u(), n, Keep(own.blobs, RandomBytes(rng, n))};
      break;
   }
   case 24: {
      int32_t n = static_cast<int32_t>(size());
      Html5mmrOverlayUpdate &o = cmd.overlayUpdate;
      o.instanceId = u();
      o.videoId = u();
      o.enable = static_cast<uint8_t>(u());
      o.visible = static_cast<uint8_t>(u());
      o.reserved = u();
      o.left = static_cast<int32_t>(u());
      // Gives 0 down to -999, so the sign has to survive the trip: a draw of 1234 becomes -234.
      o.top = -static_cast<int32_t>(u() % 1000);
      o.width = static_cast<int32_t>(u());
      o.height = static_cast<int32_t>(u());
      // Random and unrelated to the size of the block below. The codec is expected to carry the
      // count through without checking one against the other.
      o.regionCount = static_cast<int32_t>(u());
      o.regionDataSize = n;
      o.regionData = Keep(own.blobs, RandomBytes(rng, static_cast<size_t>(n)));
      break;
   }
   case 25:
      cmd.instanceValues = {u(), u(), u(), u()};
      break;
   case 26:
      cmd.mouseKeyboard = {u(), u(), u(), u(), u(), u()};
      break;
   case 27:
      // The length is 0 to 99. An empty text has to come back as an empty string and not as null,
      // since EXPECT_STREQ tells them apart.
      cmd.envText = {u(), u(), u(), own.Text(std::string(rng() % 100, 'e'))};
      break;
   case 28: case 29: {
      // Zero to three items. With none, items is null, and the decoder has to produce null as
      // well.
      uint32_t count = rng() % 4;
      own.items.emplace_back(count);
      for (HTML5MMRScreenItem &item : own.items.back()) {
         uint32_t n = size();
         item = {u(), u(), u(), u(), u(), u(), n, Keep(own.blobs, RandomBytes(rng, n))};
      }
      cmd.screens = {u(), u(), own.Text("screens"), count,
                     count == 0 ? nullptr : own.items.back().data()};
      break;
   }
   case 252: case 253: {
      uint32_t n = size();
      cmd.dataBlock = {u(), u(), n, Keep(own.blobs, RandomBytes(rng, n))};
      break;
   }
   }
   return cmd;
}

// For n == 0 both pointers must be null; otherwise both must be set and the bytes equal. A
// non-null pointer to an empty block therefore counts as a difference.
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
   return n == 0 ? a == nullptr && b == nullptr : a != nullptr && b != nullptr && memcmp(a, b, n) == 0;
}

// Compares the fields that belong to the record's type. Pointers are left out of the memory
// comparisons, because the decoded record has its own copies at other addresses.
void ExpectSame(const HTML5MMRCMD &in, const HTML5MMRCMD &out)
{
   // The type decides which payload is read below, so a mismatch ends the helper here. It ends the
   // helper alone; the calling test goes on.
   ASSERT_EQ(in.type, out.type);
   switch (in.type) {
   case 22:
      // Covers the three integers that stand before the text pointer.
      EXPECT_EQ(0, memcmp(&in.webText, &out.webText, 3 * sizeof(uint32_t)));
      EXPECT_STREQ(in.webText.jsonText, out.webText.jsonText);
      break;
   case 27:
      EXPECT_EQ(0, memcmp(&in.envText, &out.envText, 3 * sizeof(uint32_t)));
      EXPECT_STREQ(in.envText.envText, out.envText.envText);
      break;
   case 23:
      EXPECT_EQ(0, memcmp(&in.binaryData, &out.binaryData, 5 * sizeof(uint32_t)));
      EXPECT_TRUE(SameBytes(in.binaryData.data, out.binaryData.data, in.binaryData.dataSize));
      break;
   case 24: {
      const Html5mmrOverlayUpdate &a = in.overlayUpdate, &b = out.overlayUpdate;
      EXPECT_EQ(a.instanceId, b.instanceId);
      EXPECT_EQ(a.videoId, b.videoId);
      EXPECT_EQ(a.enable, b.enable);
      EXPECT_EQ(a.visible, b.visible);
      EXPECT_EQ(a.reserved, b.reserved);
      EXPECT_EQ(a.left, b.left);
      EXPECT_EQ(a.top, b.top);
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.height, b.height);
      EXPECT_EQ(a.regionCount, b.regionCount);
      EXPECT_EQ(a.regionDataSize, b.regionDataSize);
      EXPECT_TRUE(SameBytes(a.regionData, b.regionData, static_cast<size_t>(a.regionDataSize)));
      break;
   }
   case 28: case 29: {
      const Html5mmrScreensPayload &a = in.screens, &b = out.screens;
      EXPECT_EQ(a.instanceId, b.instanceId);
      EXPECT_EQ(a.reserved, b.reserved);
      EXPECT_STREQ(a.text, b.text);
      // Fatal, because the loop below indexes both arrays with the count from a.
      ASSERT_EQ(a.itemCount, b.itemCount);
      EXPECT_EQ(a.itemCount == 0, b.items == nullptr);
      for (uint32_t k = 0; k < a.itemCount; k++) {
         // Covers the seven words before the image pointer, the last of them being the image size.
         EXPECT_EQ(0, memcmp(&a.items[k], &b.items[k], 7 * sizeof(uint32_t)));
         EXPECT_TRUE(SameBytes(a.items[k].imageData, b.items[k].imageData, a.items[k].imageSize));
      }
      break;
   }
   case 252: case 253:
      EXPECT_EQ(0, memcmp(&in.dataBlock, &out.dataBlock, 3 * sizeof(uint32_t)));
      EXPECT_TRUE(SameBytes(in.dataBlock.data, out.dataBlock.data, in.dataBlock.dataSize));
      break;
   default:  // integers only
      // The payloads share storage, so the largest integer payload, six words, covers the smaller
      // ones too. Type 21 uses two words, and the other four have to be zero on both sides.
      EXPECT_EQ(0, memcmp(&in.mouseKeyboard, &out.mouseKeyboard, sizeof(Html5mmrMouseKeyboard)));
   }
}

// Frees a decoded record and checks that its pointers were reset. The switch runs after the call,
// so it also depends on the type surviving the free.
void ExpectFreed(HTML5MMRCMD &cmd)
{
   // Integer records own nothing, so freeing one must leave it identical to this snapshot, byte
   // for byte.
   HTML5MMRCMD before = cmd;
   FreeHtml5mmrCmd(&cmd);
   switch (cmd.type) {
   case 22: EXPECT_EQ(nullptr, cmd.webText.jsonText); break;
   case 27: EXPECT_EQ(nullptr, cmd.envText.envText); break;
   case 23: EXPECT_EQ(nullptr, cmd.binaryData.data); break;
   case 24: EXPECT_EQ(nullptr, cmd.overlayUpdate.regionData); break;
   case 28: case 29:
      EXPECT_EQ(nullptr, cmd.screens.text);
      EXPECT_EQ(nullptr, cmd.screens.items);
      EXPECT_EQ(0u, cmd.screens.itemCount);
      break;
   case 252: case 253: EXPECT_EQ(nullptr, cmd.dataBlock.data); break;
   default: EXPECT_EQ(0, memcmp(&before, &cmd, sizeof cmd));
   }
   FreeHtml5mmrCmd(&cmd);  // a second call is harmless
}

// The accepted numbers form two ranges, 20 to 29 and 251 to 253. A new type needs an entry here
// and a branch in RandomRecord, ExpectSame and ExpectFreed.
const uint32_t kAllTypes[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 251, 252, 253};

TEST_F(Html5mmrMsgTest, EveryTypeRoundTripsWithRandomFields)
{
   // A fixed seed makes a failure repeatable; the trace below names the type and round.
   std::mt19937 rng(20261215);
   for (int round = 0; round < 40; round++) {
      for (uint32_t type : kAllTypes) {
         SCOPED_TRACE("type " + std::to_string(type) + " round " + std::to_string(round));
         // Declared before the record and kept until the end of the round, because in points into
         // it. For that reason in itself is not passed to FreeHtml5mmrCmd.
         Owned own;
         HTML5MMRCMD in = RandomRecord(type, rng, own);
         // The context starts with command 0, so the type that is decoded later can only come from
         // what the encoder set.
         NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
         ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &in));
         HTML5MMRCMD out;
         memset(&out, 0, sizeof out);
         ASSERT_TRUE(DecodeHtml5mmrCmd(ctx, &out));
         ExpectSame(in, out);
         ExpectFreed(out);
         Destroy(ctx);
      }
   }
}

// Pins the number, order and type tags of the parameters. A round trip alone would not notice if
// encoder and decoder changed in the same way.
TEST_F(Html5mmrMsgTest, EncodesTheExactParameterLists)
{
   uint8_t blob[48] = {1};
   uint8_t image[5] = {9, 8, 7, 6, 5};
   HTML5MMRScreenItem items[2] = {{1, 2, 3, 4, 5, 6, 0, nullptr}, {7, 8, 9, 10, 11, 12, 5, image}};
   const std::vector<uint16_t> u7(7, NQS_VT_UI4);
   struct Case {
      const char *name;
      HTML5MMRCMD cmd;
      std::vector<uint16_t> types;
   };
   std::vector<Case> cases(5);
   cases[0].name = "web text";
   cases[0].cmd.type = 22;
   cases[0].cmd.webText = {1, 0, 17, const_cast<char *>("{}")};
   // Written as plain numbers, so the test fails if the value behind a tag constant changes.
   cases[0].types = {19, 19, 19, 30};
   cases[1].name = "overlay without regions";
   cases[1].cmd.type = 24;
   cases[1].cmd.overlayUpdate = {1, 2, 1, 1, 0, 3, 4, 5, 6, 0, 0, nullptr};
   // Eleven parameters: a block without bytes adds none. The next case has 48 bytes and ends with
   // a twelfth.
   cases[1].types = {19, 19, 19, 19, 19, 3, 3, 3, 3, 3, 3};
   cases[2].name = "overlay with 48 bytes of regions";
   cases[2].cmd.type = 24;
   cases[2].cmd.overlayUpdate = {1, 2, 1, 1, 0, 3, 4, 5, 6, 1, 48, blob};
   cases[2].types = {19, 19, 19, 19, 19, 3, 3, 3, 3, 3, 3, 65};
   cases[3].name = "binary data of no bytes";
   cases[3].cmd.type = 23;
   cases[3].cmd.binaryData = {1, 0, 1, 1, 0, nullptr};
   cases[3].types = {19, 19, 19, 19, 19};
   cases[4].name = "screens, the first item without image";
   cases[4].cmd.type = 28;
   cases[4].cmd.screens = {1, 0, const_cast<char *>("r"), 2, items};
   // The header takes four parameters and each item seven, and the blob of the second item comes
   // last: 4 + 7 + 7 + 1 = 19.
   cases[4].types = {19, 19, 30, 19};
   cases[4].types.insert(cases[4].types.end(), u7.begin(), u7.end());
   cases[4].types.insert(cases[4].types.end(), u7.begin(), u7.end());
   cases[4].types.push_back(65);
   for (Case &c : cases) {
      SCOPED_TRACE(c.name);
      NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
      ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &c.cmd));
      EXPECT_EQ(c.cmd.type, GetRpcContextInterface()->GetCommand(ctx));
      EXPECT_EQ(c.types, ParamTypes(ctx));
      Destroy(ctx);
   }
   // The second item of the screens case starts at parameter 11.
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
   ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &cases[4].cmd));
   NQS_RPC_VARIANT v;
   ASSERT_TRUE(GetRpcContextInterface()->GetParam(ctx, 11, &v));
   // The first field of the second item. Had the item without an image added a blob, that blob
   // would be at index 11 instead.
   EXPECT_EQ(7u, v.v.u32);
   GetRpcVariantInterface()->VariantClear(&v);
   Destroy(ctx);
}

// A byte of 0x80 must be widened as unsigned. Passed through a signed char it would be sent as
// 0xFFFFFF80 and not as 128.
TEST_F(Html5mmrMsgTest, FlagsAboveSevenBitsStayUnsigned)
{
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   cmd.type = 24;
   cmd.overlayUpdate.enable = 0x80;
   cmd.overlayUpdate.visible = 0xFF;
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
   ASSERT_TRUE(EncodeHtml5mmrCmd(ctx, &cmd));
   NQS_RPC_VARIANT v;
   ASSERT_TRUE(GetRpcContextInterface()->GetParam(ctx, 2, &v));
   EXPECT_EQ(0x80u, v.v.u32);
   Destroy(ctx);
}

TEST_F(Html5mmrMsgTest, RefusesCommandNumbersOutsideTheTable)
{
   // Besides 0 and the largest value, these are the direct neighbours of the two accepted ranges:
   // 19 and 30, 250 and 254.
   for (uint32_t number : {0u, 19u, 30u, 250u, 254u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(number);
      HTML5MMRCMD cmd;
      memset(&cmd, 0, sizeof cmd);
      cmd.type = number;
      NQS_CONTEXT ctx = NQSStandIn_ContextNew(0);
      EXPECT_FALSE(EncodeHtml5mmrCmd(ctx, &cmd));
      // The number is refused before anything is appended, so the context stays empty.
      EXPECT_EQ(0u, NQSStandIn_ContextParamCount(ctx));
      Destroy(ctx);

      // Three well-formed integers, enough for type 20, so the refusal can be blamed on the number
      // alone.
      ctx = RawContext(number, {U32Param(1), U32Param(2), U32Param(3)});
      memset(&cmd, 0, sizeof cmd);
      EXPECT_FALSE(DecodeHtml5mmrCmd(ctx, &cmd));
      // The command number is stored in the record even when decoding fails.
      EXPECT_EQ(number, cmd.type);
      Destroy(ctx);
   }
   HTML5MMRCMD cmd{};
   EXPECT_FALSE(EncodeHtml5mmrCmd(0, &cmd));
   EXPECT_FALSE(DecodeHtml5mmrCmd(NQSStandIn_ContextNew(22), nullptr));
}

// Wrong tags on integers and texts are tolerated and logged, whereas a blob that does not match,
// or a missing parameter, fails the whole decode.
TEST_F(Html5mmrMsgTest, ReceivedTypeMismatches)
{
   const uint8_t bytes[4] = {1, 2, 3, 4};
   struct Case {
      const char *name;
      uint32_t command;
      std::vector<NQS_RPC_VARIANT> params;
      bool result;
      // True when exactly one "Unsafe cast" line is expected in the log.
      bool unsafeCast;
   };
   // An integer with a different tag keeps its value, as the 7 in the first row does. Where a text
   // is expected, 0x1234 must not be taken for a pointer, so the text becomes null and decoding
   // still succeeds.
   const std::vector<Case> cases = {
      {"u32 as signed", 25, {U32Param(7, NQS_VT_I4), U32Param(0), U32Param(1), U32Param(2)}, true, true},
      {"text as integer", 22, {U32Param(1), U32Param(0), U32Param(3), U32Param(0x1234, NQS_VT_UI4)}, true, true},
      {"null text", 22, {U32Param(1), U32Param(0), U32Param(3), TextParam(nullptr)}, true, true},
      {"blob count differs", 23, {U32Param(1), U32Param(0), U32Param(1), U32Param(1), U32Param(5),
                                  BlobParam(bytes, 4)}, false, false},
      {"blob of another type", 23, {U32Param(1), U32Param(0), U32Param(1), U32Param(1), U32Param(4),
                                    U32Param(4)}, false, false},
      {"blob without bytes", 23, {U32Param(1), U32Param(0), U32Param(1), U32Param(1), U32Param(4),
                                  BlobParam(nullptr, 4)}, false, false},
      {"parameter missing", 21, {U32Param(1)}, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      NQS_CONTEXT ctx = RawContext(c.command, c.params);
      HTML5MMRCMD cmd;
      memset(&cmd, 0, sizeof cmd);
      EXPECT_EQ(c.result, DecodeHtml5mmrCmd(ctx, &cmd));
      EXPECT_EQ(c.unsafeCast, log.CountStartingWith("Unsafe cast at FILE ") == 1);
      EXPECT_EQ(c.command, cmd.type);
      if (c.command == 22) {
         EXPECT_EQ(nullptr, cmd.webText.jsonText);
      }
      if (c.command == 25) {
         EXPECT_EQ(7u, cmd.instanceValues.instanceId);
      }
      if (c.command == 23) {
         // The size word is stored before the blob is checked, so a failed decode leaves a size of
         // 5 or 4 next to a null pointer. The size alone does not show that data exists.
         EXPECT_EQ(5u == cmd.binaryData.dataSize || 4u == cmd.binaryData.dataSize, true);
         EXPECT_EQ(nullptr, cmd.binaryData.data);
      }
      // Also called for the rows that failed, where the record is filled in part.
      FreeHtml5mmrCmd(&cmd);
      Destroy(ctx);
   }
}

// A blob follows an item's seven words when its size word is not 0. Here the header fills 0 to 3,
// the items 4 to 10 and 11 to 17, and the image is at 18.
TEST_F(Html5mmrMsgTest, ScreensReplyDecodesItemByItem)
{
   const uint8_t image[3] = {4, 5, 6};
   // Two items, the first without an image: the second starts at parameter 11.
   NQS_CONTEXT ctx = RawContext(28, {U32Param(1), U32Param(0), TextParam("{}"), U32Param(2),
                                     U32Param(10), U32Param(2), U32Param(0), U32Param(0), U32Param(1),
                                     U32Param(1), U32Param(0),
                                     U32Param(11), U32Param(2), U32Param(0), U32Param(0), U32Param(1),
                                     U32Param(1), U32Param(3), BlobParam(image, 3)});
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   ASSERT_TRUE(DecodeHtml5mmrCmd(ctx, &cmd));
   ASSERT_EQ(2u, cmd.screens.itemCount);
   EXPECT_EQ(nullptr, cmd.screens.items[0].imageData);
   EXPECT_EQ(11u, cmd.screens.items[1].displayId);
   EXPECT_TRUE(SameBytes(image, cmd.screens.items[1].imageData, 3));
   FreeHtml5mmrCmd(&cmd);
   Destroy(ctx);

   // Zero items is a valid reply: decoding succeeds and items stays null.
   ctx = RawContext(29, {U32Param(1), U32Param(0), TextParam("{}"), U32Param(0)});
   memset(&cmd, 0, sizeof cmd);
   EXPECT_TRUE(DecodeHtml5mmrCmd(ctx, &cmd));
   EXPECT_EQ(nullptr, cmd.screens.items);
   FreeHtml5mmrCmd(&cmd);
   Destroy(ctx);
}

TEST_F(Html5mmrMsgTest, AHugeItemCountNeverSizesAnAllocation)
{
   const uint8_t image[2] = {1, 2};
   // The peer claims 2^32-1 items and sends one whole item and half of another.
   NQS_CONTEXT ctx = RawContext(28, {U32Param(1), U32Param(0), TextParam("x"), U32Param(0xFFFFFFFFu),
                                     U32Param(1), U32Param(2), U32Param(0), U32Param(0), U32Param(1),
                                     U32Param(1), U32Param(2), BlobParam(image, 2),
                                     U32Param(2), U32Param(2)});
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   EXPECT_FALSE(DecodeHtml5mmrCmd(ctx, &cmd));
   // Counts the items that arrived whole and not the number claimed, so FreeHtml5mmrCmd walks just
   // what exists. The second item had two of its seven words and is dropped.
   EXPECT_EQ(1u, cmd.screens.itemCount);
   ASSERT_NE(nullptr, cmd.screens.items);
   EXPECT_TRUE(SameBytes(image, cmd.screens.items[0].imageData, 2));
   FreeHtml5mmrCmd(&cmd);
   EXPECT_EQ(nullptr, cmd.screens.items);
   FreeHtml5mmrCmd(&cmd);
   Destroy(ctx);

   // The same claim with no items at all: decoding fails with a count of 0 and no array.
   ctx = RawContext(28, {U32Param(1), U32Param(0), TextParam("x"), U32Param(0xFFFFFFFFu)});
   memset(&cmd, 0, sizeof cmd);
   EXPECT_FALSE(DecodeHtml5mmrCmd(ctx, &cmd));
   EXPECT_EQ(0u, cmd.screens.itemCount);
   EXPECT_EQ(nullptr, cmd.screens.items);
   FreeHtml5mmrCmd(&cmd);
   Destroy(ctx);
}

TEST_F(Html5mmrMsgTest, FreeThumbnailItemsFreesOnlyImages)
{
   // The array lives on the stack and the images on the heap, so FreeThumbnailItems has to release
   // the images and leave the array alone.
   HTML5MMRScreenItem items[2] = {};
   items[0].imageData = static_cast<uint8_t *>(malloc(4));
   items[1].imageData = static_cast<uint8_t *>(malloc(4));
   // A count of zero or less, or a null array, must do nothing. The check after the three calls
   // confirms that the image is still there.
   FreeThumbnailItems(0, items);
   FreeThumbnailItems(-3, items);
   FreeThumbnailItems(5, nullptr);
   EXPECT_NE(nullptr, items[0].imageData);
   FreeThumbnailItems(2, items);
   EXPECT_EQ(nullptr, items[0].imageData);
   EXPECT_EQ(nullptr, items[1].imageData);
}

/* Each row empties one entry of the bound tables and says what the codec does. */
TEST_F(Html5mmrMsgTest, MissingEntries)
{
   struct Case {
      const char *name;
      // The address of the table slot, through which the loop empties and later restores the
      // entry.
      void **entry;
      bool encodes;
      bool decodes;
      uint32_t decodedType;  // 21 for the row that cannot release texts
   };
   NQSVariantInterface *vi = GetRpcVariantInterface();
   NQSRpcContextInterface *ci = GetRpcContextInterface();
   // A missing entry does not have to fail the call. Encoding still returns true without
   // VariantSetUInt32 or SetCommand, so for those the log line is the sign that something was
   // skipped.
   const std::vector<Case> cases = {
      {"VariantInit", reinterpret_cast<void **>(&vi->VariantInit), false, false, 22},
      {"VariantClear", reinterpret_cast<void **>(&vi->VariantClear), true, true, 21},
      {"VariantSetUInt32", reinterpret_cast<void **>(&vi->VariantSetUInt32), true, true, 22},
      {"AppendParam", reinterpret_cast<void **>(&ci->AppendParam), false, true, 22},
      {"GetParam", reinterpret_cast<void **>(&ci->GetParam), true, false, 22},
      {"SetCommand", reinterpret_cast<void **>(&ci->SetCommand), true, true, 22},
      {"GetCommand", reinterpret_cast<void **>(&ci->GetCommand), true, false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      HTML5MMRCMD cmd;
      memset(&cmd, 0, sizeof cmd);
      // Without VariantClear a text would stay with the library, so that row
      // sends integers only.
      bool textless = c.decodedType == 21;
      cmd.type = textless ? 21 : 22;
      // For type 21 the first two words of this payload, 1 and 0, serve as the disconnect values,
      // because the payloads share storage.
      cmd.webText = {1, 0, 17, const_cast<char *>("{\"a\":1}")};
      NQS_CONTEXT sent = NQSStandIn_ContextNew(0);
      NQS_CONTEXT received = textless ? RawContext(21, {U32Param(1), U32Param(0)})
                                      : RawContext(22, {U32Param(1), U32Param(0), U32Param(17), TextParam("{}")});
      // The entry is empty just for the two codec calls and is put back before the checks and the
      // clean-up. An early return in between would leave the shared table broken for later rows
      // and tests.
      void *saved = *c.entry;
      *c.entry = nullptr;
      LogCapture log;
      bool encoded = EncodeHtml5mmrCmd(sent, &cmd);
      HTML5MMRCMD out;
      memset(&out, 0, sizeof out);
      // A marker value: finding 22, 21 or 0 afterwards shows that the decoder wrote the type
      // itself.
      out.type = 99;
      bool decoded = DecodeHtml5mmrCmd(received, &out);
      *c.entry = saved;
      EXPECT_EQ(c.encodes, encoded);
      EXPECT_EQ(c.decodes, decoded);
      EXPECT_EQ(c.decodedType, out.type);
      // At least one line, since a call may reach the same empty entry several times.
      EXPECT_GE(log.CountStartingWith("Bad interface function at File "), 1);
      FreeHtml5mmrCmd(&out);
      Destroy(sent);
      Destroy(received);
   }
}

TEST_F(Html5mmrMsgTest, StandInVariantsOwnWhatTheyHold)
{
   const NQSVariantInterface *vi = GetRpcVariantInterface();
   NQS_RPC_VARIANT v;
   ASSERT_TRUE(vi->VariantInit(&v));
   // A setter after a text releases the text (ASan would report the leak).
   ASSERT_TRUE(vi->VariantSetString(&v, "held"));
   ASSERT_TRUE(vi->VariantSetUInt32(&v, 5));
   EXPECT_EQ(NQS_VT_UI4, v.vt);
   ASSERT_TRUE(vi->VariantSetString(&v, "copied"));
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(1);
   ASSERT_TRUE(GetRpcContextInterface()->AppendParam(ctx, &v));
   // Releases the text in v after the append. The parameter must still read "copied", which shows
   // that the context keeps its own copy.
   vi->VariantClear(&v);
   EXPECT_EQ(0, v.vt);
   NQS_RPC_VARIANT a, b;
   ASSERT_TRUE(GetRpcContextInterface()->GetParam(ctx, 0, &a));
   ASSERT_TRUE(GetRpcContextInterface()->GetParam(ctx, 0, &b));
   EXPECT_STREQ("copied", a.v.str);
   // Two reads of one parameter give separate copies, so a and b are both cleared below.
   EXPECT_NE(a.v.str, b.v.str);
   EXPECT_FALSE(GetRpcContextInterface()->GetParam(ctx, 1, &v));
   vi->VariantClear(&a);
   vi->VariantClear(&b);
   Destroy(ctx);
   // A destroyed context is refused, not read.
   EXPECT_FALSE(GetRpcContextInterface()->GetParam(ctx, 0, &v));
   EXPECT_FALSE(GetRpcContextInterface()->SetCommand(ctx, 22));
   {
      util::Variant one;
      EXPECT_TRUE(vi->VariantSetInt32(one.Raw(), 1));
   }
}

} // namespace
