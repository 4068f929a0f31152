/*
 * How often the stand-in copies an invoke's payload: once into the context,
 * from which the frame is written as it lies. Counted as the bytes that the
 * sending thread allocates, through malloc of our own that forwards to
 * glibc's (the peer's thread, which receives the frame, is not counted).
 * The sanitizers bring their own allocator, so there the rows are skipped.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "public/sanitizerBuild.h"
#include "support/clientPeer.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

#if QV_SANITIZER_BUILD
#define QV_COUNTS_ALLOCATIONS 0
#else
#define QV_COUNTS_ALLOCATIONS 1

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocated = 0;
} // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

void *malloc(size_t size)
{
   if (tCounting) {
      tAllocated += size;
   }
   return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
   if (tCounting) {
      tAllocated += count * size;
   }
   return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
   if (tCounting) {
      tAllocated += size;
   }
   return __libc_realloc(block, size);
}
}
#endif

namespace {

const size_t kPayload = 1u << 20;

TEST(StandInPayload, AnInvokeCopiesItsPayloadOnce)
{
#if !QV_COUNTS_ALLOCATIONS
   GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
#else
   ScratchDir scratch;
   ScopedEnv env;
   env.Set("NQS_STANDIN_SOCKET", scratch.Join("peer.sock").c_str());
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(scratch.Join("peer.sock"), &hello);
   NQSServiceInfo info{};
   ASSERT_TRUE(NQSService_ServerInit2(0, "HTML5MMR", &info, nullptr));
   ServiceInterfacesResetForTest();
   BindServiceInterfaces(info.value, info.query);
   const NQSChannelObjectInterface &objects = *GetChannelObjectInterfaceTable();
   NQS_HANDLE object = 0;
   ASSERT_TRUE(objects.CreateChannelObject("HTML5MMRSideChannelObj", nullptr, nullptr, 5, &object));

   std::vector<uint8_t> data(kPayload, 0x5A);
   std::string text(kPayload, 'j');
   HTML5MMRCMD binary{};
   binary.type = HTML5MMR_CMD_BINARY_DATA;
   binary.binaryData = {1, 0, 1, 1, static_cast<uint32_t>(kPayload), data.data()};
   HTML5MMRCMD webText{};
   webText.type = HTML5MMR_CMD_WEBTEXT;
   webText.webText = {1, 0, 100, &text[0]};
   const struct {
      const char *name;
      const HTML5MMRCMD *cmd;
      size_t copies;   // a text is copied into the codec's variant first, as variants own their text
   } rows[] = {{"binary data", &binary, 1}, {"web text", &webText, 2}};
   size_t sent = 0;
   for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      tAllocated = 0;
      tCounting = true;
      NQS_CONTEXT ctx = 0;
      bool invoked = objects.CreateContext(object, &ctx) && EncodeHtml5mmrCmd(ctx, row.cmd) &&
                     objects.Invoke(object, ctx, nullptr, nullptr);
      tCounting = false;
      ASSERT_TRUE(invoked);
      EXPECT_LT(tAllocated, row.copies * kPayload + kPayload / 2);
      ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, ++sent, 20000)) << "the invoke at the peer";
   }
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   ASSERT_EQ(2u, invokes.size());
   EXPECT_EQ(std::string(kPayload, 0x5A), invokes[0].params[5].bytes);
   EXPECT_EQ(text, invokes[1].params[3].bytes);
   NQSService_ServerExit();
#endif
}

} // namespace
