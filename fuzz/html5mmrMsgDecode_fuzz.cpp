// Received commands are the peer's to choose: a raw context built from the
// input goes through the decoder and the release, and the same bytes go
// through the stand-in's frame parser.
#include <cstring>
#include <string>

#include "fuzzCheck.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "nqsservice/nqsWire.h"

namespace {

void BindOnce()
{
   static bool bound = false;
   if (!bound) {
      NQSServiceInfo info{};
      NQSService_ServerInit2(0, "HTML5MMR", &info, nullptr);
      BindServiceInterfaces(info.value, info.query);
      bound = true;
   }
}

/* The input, past its first byte, read as an invoke body gives the command
 * and the parameters of a raw context. */
void DecodeRawContext(const std::string &body)
{
   nqswire::Invoke invoke;
   nqswire::DecodeInvoke(body, invoke);
   static const uint32_t kTypes[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 251, 252, 253, 0};
   uint32_t command = kTypes[invoke.command % (sizeof kTypes / sizeof kTypes[0])];
   NQS_CONTEXT ctx = NQSStandIn_ContextNew(command);
   for (const nqswire::Param &p : invoke.params) {
      NQS_RPC_VARIANT v;
      memset(&v, 0, sizeof v);
      v.vt = p.vt;
      if (p.vt == NQS_VT_LPSTR) {
         v.v.str = p.isNull ? nullptr : const_cast<char *>(p.bytes.c_str());
      } else if (p.vt == NQS_VT_BLOB) {
         // The count may disagree with the bytes only when the bytes are absent.
         v.v.blob.count = p.isNull ? p.number : static_cast<uint32_t>(p.bytes.size());
         v.blobData = p.isNull ? nullptr : reinterpret_cast<uint8_t *>(const_cast<char *>(p.bytes.data()));
      } else {
         v.v.u32 = p.number;
      }
      NQSStandIn_ContextAddRawParam(ctx, &v);
   }
   HTML5MMRCMD cmd;
   memset(&cmd, 0, sizeof cmd);
   DecodeHtml5mmrCmd(ctx, &cmd);
   FuzzCheck(cmd.type == command);
   if (cmd.type == 28 || cmd.type == 29) {
      FuzzCheck(cmd.screens.itemCount == 0 || cmd.screens.items != nullptr);
   }
   FreeHtml5mmrCmd(&cmd);
   if (cmd.type == 28 || cmd.type == 29) {
      FuzzCheck(cmd.screens.items == nullptr && cmd.screens.itemCount == 0 && cmd.screens.text == nullptr);
   }
   FreeHtml5mmrCmd(&cmd);
   GetChannelObjectInterfaceTable()->DestroyContext(ctx);
}

/* Frames cut from a stream split anywhere are the same; an invoke that
 * decodes encodes back to the same body. */
void ParseFrames(const std::string &stream)
{
   nqswire::FrameParser whole, split;
   whole.Feed(stream.data(), stream.size());
   size_t half = stream.size() / 2;
   split.Feed(stream.data(), half);
   nqswire::Frame a, b;
   std::string rest = stream.substr(half);
   bool fedRest = false;
   while (whole.Next(a)) {
      while (!split.Next(b)) {
         FuzzCheck(!fedRest);
         split.Feed(rest.data(), rest.size());
         fedRest = true;
      }
      FuzzCheck(a.kind == b.kind && a.body == b.body);
      nqswire::Invoke invoke;
      if (a.kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(a.body, invoke)) {
         FuzzCheck(nqswire::EncodeInvoke(invoke) == a.body);
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   BindOnce();
   if (size == 0) {
      return 0;
   }
   std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
   if (data[0] & 1) {
      ParseFrames(rest);
   } else {
      DecodeRawContext(rest);
   }
   return 0;
}
