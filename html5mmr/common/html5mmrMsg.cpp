/*
 * The codec is table-driven: each command type is a list of field
 * descriptors, and one engine walks that list to append or read parameters.
 */
#include "html5mmr/common/html5mmrMsg.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "html5mmr/common/serviceInterfaces.h"
#include "log/log.h"

// QV_SOURCE_PATH must expand to a string literal, because the suffix is joined to it by literal
// concatenation.
#define CODEC_FILE QV_SOURCE_PATH ".cpp"
// The log helpers are macros so that __LINE__ gives the place of the failed check. They only log;
// the code after them decides whether to go on.
#define BAD_INTERFACE() Log_Info("Bad interface function at File %s Line %d\n", CODEC_FILE, __LINE__)
#define UNSAFE_CAST() Log_Info("Unsafe cast at FILE %s LINE %d\n", CODEC_FILE, __LINE__)

namespace {

// The kind fixes both the width read from the record and the variant type on the wire. A FIELD_U8
// is one byte in the record but travels as an unsigned 32-bit integer.
enum FieldKind {
   FIELD_U32,
   FIELD_U8,
   FIELD_I32,
   FIELD_TEXT,
   FIELD_BLOB,         // count in a u32 field, present when non-zero
   FIELD_SIGNED_BLOB,  // count in an i32 field, present when greater than zero
   FIELD_ITEMS,        // screen items, count in a u32 field
};

// The order of descriptors in a table is the order of the parameters, so moving an entry changes
// the wire form. Offsets count from the start of the payload struct, not from the start of
// HTML5MMRCMD.
struct Field {
   FieldKind kind;
   size_t offset;
   size_t countOffset;  // blobs and items: where the count is
};

// Kinds without a count leave countOffset at 0, and the engine does not read it for them.
#define U32(S, f) {FIELD_U32, offsetof(S, f), 0}
#define U8(S, f) {FIELD_U8, offsetof(S, f), 0}
#define I32(S, f) {FIELD_I32, offsetof(S, f), 0}
#define TEXT(S, f) {FIELD_TEXT, offsetof(S, f), 0}
#define BLOB(S, f, n) {FIELD_BLOB, offsetof(S, f), offsetof(S, n)}
#define SIGNED_BLOB(S, f, n) {FIELD_SIGNED_BLOB, offsetof(S, f), offsetof(S, n)}
#define ITEMS(S, f, n) {FIELD_ITEMS, offsetof(S, f), offsetof(S, n)}

const Field kThreeValues[] = {
   U32(Html5mmrThreeValues, value1), U32(Html5mmrThreeValues, value2),
   U32(Html5mmrThreeValues, value3)};
const Field kDisconnect[] = {
   U32(Html5mmrDisconnect, instanceId), U32(Html5mmrDisconnect, reserved)};
const Field kWebText[] = {
   U32(Html5mmrWebText, instanceId), U32(Html5mmrWebText, reserved),
   U32(Html5mmrWebText, webCommandId), TEXT(Html5mmrWebText, jsonText)};
// dataSize stands before the blob because the decoder takes the expected length from the record,
// where it must already have been stored. A size of 0 gives five parameters, any other size six.
const Field kBinaryData[] = {
   U32(Html5mmrBinaryData, instanceId), U32(Html5mmrBinaryData, reserved),
   U32(Html5mmrBinaryData, kind), U32(Html5mmrBinaryData, isLast),
   U32(Html5mmrBinaryData, dataSize), BLOB(Html5mmrBinaryData, data, dataSize)};
// The region size is signed here, so a zero or negative size means no region: eleven parameters
// without it, twelve with it.
const Field kOverlayUpdate[] = {
   U32(Html5mmrOverlayUpdate, instanceId), U32(Html5mmrOverlayUpdate, videoId),
   U8(Html5mmrOverlayUpdate, enable), U8(Html5mmrOverlayUpdate, visible),
   U32(Html5mmrOverlayUpdate, reserved), I32(Html5mmrOverlayUpdate, left),
   I32(Html5mmrOverlayUpdate, top), I32(Html5mmrOverlayUpdate, width),
   I32(Html5mmrOverlayUpdate, height), I32(Html5mmrOverlayUpdate, regionCount),
   I32(Html5mmrOverlayUpdate, regionDataSize),
   SIGNED_BLOB(Html5mmrOverlayUpdate, regionData, regionDataSize)};
const Field kInstanceValues[] = {
   U32(Html5mmrInstanceValues, instanceId), U32(Html5mmrInstanceValues, reserved),
   U32(Html5mmrInstanceValues, value1), U32(Html5mmrInstanceValues, value2)};
const Field kMouseKeyboard[] = {
   U32(Html5mmrMouseKeyboard, value1), U32(Html5mmrMouseKeyboard, value2),
   U32(Html5mmrMouseKeyboard, value3), U32(Html5mmrMouseKeyboard, value4),
   U32(Html5mmrMouseKeyboard, value5), U32(Html5mmrMouseKeyboard, value6)};
const Field kEnvText[] = {
   U32(Html5mmrEnvText, instanceId), U32(Html5mmrEnvText, reserved),
   U32(Html5mmrEnvText, envFlag), TEXT(Html5mmrEnvText, envText)};
// Items have no enclosing parameter; each one is spread into its own fields. Two items that both
// have an image make 4 + 2 * 8 = 20 parameters.
const Field kScreens[] = {
   U32(Html5mmrScreensPayload, instanceId), U32(Html5mmrScreensPayload, reserved),
   TEXT(Html5mmrScreensPayload, text), U32(Html5mmrScreensPayload, itemCount),
   ITEMS(Html5mmrScreensPayload, items, itemCount)};
// An item takes eight parameters, or seven when imageSize is 0. This table has no FIELD_ITEMS
// entry, so the recursion through it ends after one level.
const Field kScreenItem[] = {
   U32(HTML5MMRScreenItem, displayId), U32(HTML5MMRScreenItem, format),
   U32(HTML5MMRScreenItem, originY), U32(HTML5MMRScreenItem, originX),
   U32(HTML5MMRScreenItem, width), U32(HTML5MMRScreenItem, height),
   U32(HTML5MMRScreenItem, imageSize), BLOB(HTML5MMRScreenItem, imageData, imageSize)};
const Field kDataBlock[] = {
   U32(Html5mmrDataBlock, value1), U32(Html5mmrDataBlock, value2),
   U32(Html5mmrDataBlock, dataSize), BLOB(Html5mmrDataBlock, data, dataSize)};

// The caller must name the type the member was declared with, since an offset carries no type. The
// result is a reference, so the same helper serves reading and writing.
template <typename T>
T &At(void *base, size_t offset)
{
   return *reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

/* The walk over one command: the context, the reused local variant and the
 * next parameter index. */
struct Walk {
   NQS_CONTEXT context;
   NQS_RPC_VARIANT *local;
   uint32_t index;
   const NQSVariantInterface *variants;
   const NQSRpcContextInterface *contexts;
};

// Encoder and decoder share this test so that they agree on whether the parameter exists; a
// disagreement would shift the index of every later one. A signed count of -1 means absent, while
// the same bits in a u32 count mean present.
bool BlobPresent(const Field &f, void *base)
{
   return f.kind == FIELD_BLOB ? At<uint32_t>(base, f.countOffset) != 0
                               : At<int32_t>(base, f.countOffset) > 0;
}

bool Append(Walk &w, const NQS_RPC_VARIANT *v)
{
   if (w.contexts->AppendParam == nullptr) {
      BAD_INTERFACE();
      return false;
   }
   w.index++;
   return w.contexts->AppendParam(w.context, v);
}

// Declared ahead because EncodeField calls back into it for each screen item.
bool EncodeFields(Walk &w, void *base, const Field *fields, size_t count);

bool EncodeField(Walk &w, void *base, const Field &f)
{
   const NQSVariantInterface *vi = w.variants;
   switch (f.kind) {
   case FIELD_U32:
   case FIELD_U8: {
      uint32_t value = f.kind == FIELD_U32 ? At<uint32_t>(base, f.offset) : At<uint8_t>(base, f.offset);
      if (vi->VariantSetUInt32 == nullptr) {
         BAD_INTERFACE();
      } else {
         vi->VariantSetUInt32(w.local, value);
      }
      return Append(w, w.local);
   }
   case FIELD_I32:
      if (vi->VariantSetInt32 == nullptr) {
         BAD_INTERFACE();
      } else {
         vi->VariantSetInt32(w.local, At<int32_t>(base, f.offset));
      }
      return Append(w, w.local);
   case FIELD_TEXT: {
      const char *text = At<char *>(base, f.offset);
      if (vi->VariantSetString == nullptr) {
         BAD_INTERFACE();
      } else {
         // A record without its text still sends the parameter, as an empty text.
         vi->VariantSetString(w.local, text == nullptr ? "" : text);
      }
      return Append(w, w.local);
   }
   case FIELD_BLOB:
   case FIELD_SIGNED_BLOB: {
      // Nothing is sent for an absent blob, and that is a success: the count sent earlier already
      // tells the reader not to expect one.
      if (!BlobPresent(f, base)) {
         return true;
      }
      uint8_t *data = At<uint8_t *>(base, f.offset);
      // A non-zero count without data fails the whole command, since the reader would wait for a
      // parameter that matches the count.
      if (data == nullptr) {
         return false;
      }
      // Built by hand and never cleared: the bytes stay the record's.
      NQS_RPC_VARIANT block;
      memset(&block, 0, sizeof block);
      block.vt = NQS_VT_BLOB;
      // Reading a signed count as unsigned is exact here, because BlobPresent has let only
      // positive values through.
      block.v.blob.count = At<uint32_t>(base, f.countOffset);
      block.blobData = data;
      return Append(w, &block);
   }
   case FIELD_ITEMS: {
      uint32_t count = At<uint32_t>(base, f.countOffset);
      HTML5MMRScreenItem *items = At<HTML5MMRScreenItem *>(base, f.offset);
      // A null array is accepted with a count of 0, which is how a reply without items looks.
      if (count > 0 && items == nullptr) {
         return false;
      }
      for (uint32_t k = 0; k < count; k++) {
         if (!EncodeFields(w, &items[k], kScreenItem, sizeof kScreenItem / sizeof kScreenItem[0])) {
            return false;
         }
      }
      return true;
   }
   }
   return false;
}

// Stops at the first failure. Parameters appended before it stay in the context, so the caller has
// to discard the context instead of sending it.
bool EncodeFields(Walk &w, void *base, const Field *fields, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (!EncodeField(w, base, fields[i])) {
         return false;
      }
   }
   return true;
}

/* Reads parameter w.index into the local variant. */
bool Fetch(Walk &w)
{
   // One variant serves all parameters, so the previous contents are cleared before the next are
   // read. A pointer taken from it is good only until the next Fetch, which is why texts and blobs
   // are copied out.
   if (w.variants->VariantClear == nullptr) {
      BAD_INTERFACE();
   } else {
      w.variants->VariantClear(w.local);
   }
   if (w.contexts->GetParam == nullptr) {
      BAD_INTERFACE();
      return false;
   }
   return w.contexts->GetParam(w.context, w.index++, w.local);
}

// Allocates with malloc to match the free in the release functions; null means out of memory.
char *CopyText(const char *text)
{
   size_t size = strlen(text) + 1;
   char *copy = static_cast<char *>(malloc(size));
   if (copy != nullptr) {
      memcpy(copy, text, size);
   }
   return copy;
}

bool DecodeFields(Walk &w, void *base, const Field *fields, size_t count);

/* The items of a screens reply. The array grows as items decode, so a count
 * from the peer never sizes an allocation by itself; itemCount always counts
 * the items the array holds. */
bool DecodeItems(Walk &w, void *base, const Field &f)
{
   // wanted must be read before held is zeroed, because both refer to the same count member of the
   // record.
   uint32_t wanted = At<uint32_t>(base, f.countOffset);
   HTML5MMRScreenItem *&items = At<HTML5MMRScreenItem *>(base, f.offset);
   uint32_t &held = At<uint32_t>(base, f.countOffset);
   // From here on the array and its count agree at every step, so FreeScreensPayload can release
   // the payload wherever decoding stops.
   items = nullptr;
   held = 0;
   uint32_t capacity = 0;
   while (held < wanted) {
      HTML5MMRScreenItem item;
      // Zeroing makes imageData null, so the free after a failed item is valid even when the
      // failure came before its image.
      memset(&item, 0, sizeof item);
      if (!DecodeFields(w, &item, kScreenItem, sizeof kScreenItem / sizeof kScreenItem[0])) {
         // The failed item has not entered the array, so nobody else would release its image.
         free(item.imageData);
         return false;
      }
      if (held == capacity) {
         // Capacity doubles from 4 and is capped at the wanted count: for ten items it goes 4, 8,
         // 10.
         uint32_t grown = capacity == 0 ? 4 : capacity * 2;
         if (grown > wanted) {
            grown = wanted;
         }
         // The result goes to a separate pointer because a failed realloc leaves the old array
         // allocated, and the record must still own it.
         void *bigger = realloc(items, static_cast<size_t>(grown) * sizeof *items);
         if (bigger == nullptr) {
            free(item.imageData);
            return false;
         }
         items = static_cast<HTML5MMRScreenItem *>(bigger);
         capacity = grown;
      }
      // The struct copy hands the image pointer to the array, which owns it from now on.
      items[held++] = item;
   }
   return true;
}

bool DecodeField(Walk &w, void *base, const Field &f)
{
   NQS_RPC_VARIANT *v = w.local;
   switch (f.kind) {
   case FIELD_U32:
   case FIELD_U8:
   case FIELD_I32: {
      if (!Fetch(w)) {
         return false;
      }
      uint16_t expected = f.kind == FIELD_I32 ? NQS_VT_I4 : NQS_VT_UI4;
      if (v->vt != expected) {
         UNSAFE_CAST();
      }
      // Written through a one-byte reference because enable and visible are neighbours, and a
      // four-byte store would overwrite what follows. Only the low eight bits are kept.
      if (f.kind == FIELD_U8) {
         At<uint8_t>(base, f.offset) = static_cast<uint8_t>(v->v.u32);
      } else {
         At<uint32_t>(base, f.offset) = v->v.u32;
      }
      return true;
   }
   case FIELD_TEXT: {
      if (!Fetch(w)) {
         return false;
      }
      char *&text = At<char *>(base, f.offset);
      // Set to null first, so that a failed copy leaves a value that can be freed.
      text = nullptr;
      // Only a real text is read: another type, or a null one, leaves the field null.
      if (v->vt != NQS_VT_LPSTR || v->v.str == nullptr) {
         UNSAFE_CAST();
         return true;
      }
      text = CopyText(v->v.str);
      return text != nullptr;
   }
   case FIELD_BLOB:
   case FIELD_SIGNED_BLOB: {
      uint8_t *&data = At<uint8_t *>(base, f.offset);
      // Nulled before the presence test, so an absent blob leaves no stale pointer. The test uses
      // the count decoded a few fields earlier, and without a Fetch the index stays on the next
      // field's parameter.
      data = nullptr;
      if (!BlobPresent(f, base)) {
         return true;
      }
      if (!Fetch(w)) {
         return false;
      }
      uint32_t count = At<uint32_t>(base, f.countOffset);
      // The blob's own length must equal the announced one: a dataSize of 100 with a 64-byte blob
      // is refused. The copy below therefore stays within both buffers.
      if (v->vt != NQS_VT_BLOB || v->v.blob.count != count || v->blobData == nullptr) {
         return false;
      }
      data = static_cast<uint8_t *>(malloc(count));
      if (data == nullptr) {
         return false;
      }
      memcpy(data, v->blobData, count);
      return true;
   }
   case FIELD_ITEMS:
      return DecodeItems(w, base, f);
   }
   return false;
}

// A failure leaves the record partly filled. Pointers not reached keep the caller's zeroes, which
// is why the record must be zeroed beforehand and freed afterwards.
bool DecodeFields(Walk &w, void *base, const Field *fields, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (!DecodeField(w, base, fields[i])) {
         return false;
      }
   }
   return true;
}

// payload must point to the struct that the table was built from, as only the offsets link the
// two. A single variant is initialised, reused for each field and cleared whether or not the walk
// succeeded.
bool RunCodec(NQS_CONTEXT context, void *payload, bool encode, const Field *fields, size_t count)
{
   const NQSVariantInterface *vi = GetRpcVariantInterface();
   if (payload == nullptr) {
      return false;
   }
   if (vi->VariantInit == nullptr) {
      BAD_INTERFACE();
      return false;
   }
   NQS_RPC_VARIANT local;
   if (!vi->VariantInit(&local)) {
      return false;
   }
   Walk w{context, &local, 0, vi, GetRpcContextInterface()};
   bool ok = encode ? EncodeFields(w, payload, fields, count) : DecodeFields(w, payload, fields, count);
   if (vi->VariantClear == nullptr) {
      BAD_INTERFACE();
   } else {
      vi->VariantClear(&local);
   }
   return ok;
}

// Expands to two arguments, the table and its length, so it works only on a real array and not on
// a pointer.
#define FIELDS(t) t, sizeof t / sizeof t[0]

typedef bool (*CodecFn)(NQS_CONTEXT, void *, bool);

// Types 28 and 29 share a codec. A null result for an unlisted type makes both encoding and
// decoding fail, and a new type also needs a case in FreeHtml5mmrCmd if its payload owns memory.
CodecFn CodecFor(uint32_t type)
{
   switch (type) {
   case 20: return Html5mmrCmdCodec20;
   case 21: return Html5mmrCmdCodec21;
   case 22: return Html5mmrCmdCodec22;
   case 23: return Html5mmrCmdCodec23;
   case 24: return Html5mmrCmdCodec24;
   case 25: return Html5mmrCmdCodec25;
   case 26: return Html5mmrCmdCodec26;
   case 27: return Html5mmrCmdCodec27;
   case 28:
   case 29: return Html5mmrCmdCodec28;
   case 251: return Html5mmrCmdCodec251;
   case 252: return Html5mmrCmdCodec252;
   case 253: return Html5mmrCmdCodec253;
   default: return nullptr;
   }
}

} // namespace

bool Html5mmrCmdCodec20(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kThreeValues)); }
bool Html5mmrCmdCodec21(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kDisconnect)); }
bool Html5mmrCmdCodec22(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kWebText)); }
bool Html5mmrCmdCodec23(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kBinaryData)); }
bool Html5mmrCmdCodec24(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kOverlayUpdate)); }
bool Html5mmrCmdCodec25(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kInstanceValues)); }
bool Html5mmrCmdCodec26(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kMouseKeyboard)); }
bool Html5mmrCmdCodec27(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kEnvText)); }
bool Html5mmrCmdCodec28(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kScreens)); }
// Same layout as type 20, hence the same table.
bool Html5mmrCmdCodec251(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kThreeValues)); }
bool Html5mmrCmdCodec252(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kDataBlock)); }
bool Html5mmrCmdCodec253(NQS_CONTEXT c, void *p, bool e) { return RunCodec(c, p, e, FIELDS(kDataBlock)); }

bool EncodeHtml5mmrCmd(NQS_CONTEXT context, const HTML5MMRCMD *cmd)
{
   if (context == 0 || cmd == nullptr) {
      return false;
   }
   const NQSRpcContextInterface *ci = GetRpcContextInterface();
   if (ci->SetCommand == nullptr) {
      BAD_INTERFACE();
   } else {
      // The number is set before the codec is looked up, so an unlisted type leaves a context with
      // a command but no parameters, and the call answers false.
      ci->SetCommand(context, cmd->type);
   }
   // threeValues below stands for the whole union: its members share one address, so the table
   // offsets fit whichever payload the type selects.
   CodecFn codec = CodecFor(cmd->type);
   // The codec only reads the payload when encoding.
   return codec != nullptr && codec(context, const_cast<void *>(static_cast<const void *>(&cmd->threeValues)), true);
}

bool DecodeHtml5mmrCmd(NQS_CONTEXT context, HTML5MMRCMD *cmd)
{
   if (context == 0 || cmd == nullptr) {
      return false;
   }
   const NQSRpcContextInterface *ci = GetRpcContextInterface();
   if (ci->GetCommand == nullptr) {
      BAD_INTERFACE();
      // Type 0 owns no memory, so freeing the record after this failure does nothing.
      cmd->type = 0;
      return false;
   }
   // Stored before the payload is decoded, because FreeHtml5mmrCmd picks the union member by type
   // and must find the right one after a partial decode.
   cmd->type = ci->GetCommand(context);
   CodecFn codec = CodecFor(cmd->type);
   return codec != nullptr && codec(context, &cmd->threeValues, false);
}

// A zero or negative count frees nothing. Pointers are nulled, so a second pass over the same
// items is harmless.
void FreeThumbnailItems(int32_t count, HTML5MMRScreenItem *items)
{
   if (items == nullptr) {
      return;
   }
   for (int32_t k = 0; k < count; k++) {
      free(items[k].imageData);
      items[k].imageData = nullptr;
   }
}

void FreeScreensPayload(Html5mmrScreensPayload *payload)
{
   if (payload == nullptr) {
      return;
   }
   free(payload->text);
   payload->text = nullptr;
   // The images go before the array that holds their pointers. Resetting the count with the
   // pointer keeps a second call from walking freed items.
   if (payload->items != nullptr) {
      for (uint32_t k = 0; k < payload->itemCount; k++) {
         free(payload->items[k].imageData);
      }
      free(payload->items);
   }
   payload->items = nullptr;
   payload->itemCount = 0;
}

// Use it on decoded records only, since a record built for encoding may borrow its texts and
// blocks. The type must not change between decoding and this call, or another union member would
// be read as the pointer.
void FreeHtml5mmrCmd(HTML5MMRCMD *cmd)
{
   if (cmd == nullptr) {
      return;
   }
   switch (cmd->type) {
   case 22:
      free(cmd->webText.jsonText);
      cmd->webText.jsonText = nullptr;
      break;
   case 27:
      free(cmd->envText.envText);
      cmd->envText.envText = nullptr;
      break;
   case 23:
      free(cmd->binaryData.data);
      cmd->binaryData.data = nullptr;
      break;
   case 252:
   case 253:
      free(cmd->dataBlock.data);
      cmd->dataBlock.data = nullptr;
      break;
   case 24:
      free(cmd->overlayUpdate.regionData);
      cmd->overlayUpdate.regionData = nullptr;
      break;
   case 28:
   case 29:
      FreeScreensPayload(&cmd->screens);
      break;
   // The remaining types hold plain integers and own nothing.
   default:
      break;
   }
}

namespace util {

Variant::Variant()
{
   // Clears only the base part; the cast and the base's size keep the derived class's virtual
   // table pointer out of it. The zeroes also give the destructor defined contents when
   // VariantInit is missing.
   memset(static_cast<NQS_RPC_VARIANT *>(this), 0, sizeof(NQS_RPC_VARIANT));
   const NQSVariantInterface *vi = GetRpcVariantInterface();
   if (vi->VariantInit == nullptr) {
      BAD_INTERFACE();
   } else {
      vi->VariantInit(this);
   }
}

Variant::~Variant()
{
   const NQSVariantInterface *vi = GetRpcVariantInterface();
   if (vi->VariantClear == nullptr) {
      BAD_INTERFACE();
   } else {
      vi->VariantClear(this);
   }
}

} // namespace util
