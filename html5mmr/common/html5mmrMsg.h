/*
 * The RPC command record and its wire form: HTML5MMRCMD holds a command type
 * (which is also the RPC command number) and the payload of that type, whose
 * fields map one to one, in order, onto the parameters of an RPC context.
 *
 * Encoding borrows the record's texts and blocks for the call. Decoding makes
 * heap copies of every text, blob and the item array, which belong to the
 * record until FreeHtml5mmrCmd; the caller zeroes the record before decoding
 * and frees it whatever the result.
 */
#ifndef QV_HTML5MMR_COMMON_HTML5MMRMSG_H
#define QV_HTML5MMR_COMMON_HTML5MMRMSG_H

#include <cstdint>

#include "html5mmr/common/nqsservice.h"

enum {
   HTML5MMR_CMD_DISCONNECT = 21,
   HTML5MMR_CMD_WEBTEXT = 22,
   HTML5MMR_CMD_BINARY_DATA = 23,
   HTML5MMR_CMD_OVERLAY_UPDATE = 24,
   HTML5MMR_CMD_INSTANCE_VALUES = 25,
   HTML5MMR_CMD_UPDATE_MOUSE_KEYBOARD = 26,
   HTML5MMR_CMD_ENV_TEXT = 27,
   HTML5MMR_CMD_SCREENS = 28,
};

/* One screen thumbnail as the RPC carries it: seven integers and the image. */
struct HTML5MMRScreenItem {
   uint32_t displayId;
   uint32_t format;    // 1 raw pixels, 2 JPEG
   uint32_t originY;   // vertical first
   uint32_t originX;
   uint32_t width;
   uint32_t height;
   uint32_t imageSize;
   uint8_t *imageData;
};

/* Types 20 and 251. */
struct Html5mmrThreeValues {
   uint32_t value1, value2, value3;
};

struct Html5mmrDisconnect {
   uint32_t instanceId, reserved;
};

struct Html5mmrWebText {
   uint32_t instanceId, reserved, webCommandId;
   char *jsonText;
};

struct Html5mmrBinaryData {
   uint32_t instanceId, reserved, kind, isLast, dataSize;
   uint8_t *data;
};

struct Html5mmrOverlayUpdate {
   uint32_t instanceId, videoId;
   uint8_t enable, visible;
   uint32_t reserved;
   int32_t left, top, width, height, regionCount, regionDataSize;
   uint8_t *regionData;
};

struct Html5mmrInstanceValues {
   uint32_t instanceId, reserved, value1, value2;
};

struct Html5mmrMouseKeyboard {
   uint32_t value1, value2, value3, value4, value5, value6;
};

struct Html5mmrEnvText {
   uint32_t instanceId, reserved, envFlag;
   char *envText;
};

/* Types 28 and 29. */
struct Html5mmrScreensPayload {
   uint32_t instanceId, reserved;
   char *text;
   uint32_t itemCount;
   HTML5MMRScreenItem *items;
};

/* Types 252 and 253. */
struct Html5mmrDataBlock {
   uint32_t value1, value2, dataSize;
   uint8_t *data;
};

struct HTML5MMRCMD {
   uint32_t type;
   union alignas(8) {
      Html5mmrThreeValues threeValues;
      Html5mmrDisconnect disconnect;
      Html5mmrWebText webText;
      Html5mmrBinaryData binaryData;
      Html5mmrOverlayUpdate overlayUpdate;
      Html5mmrInstanceValues instanceValues;
      Html5mmrMouseKeyboard mouseKeyboard;
      Html5mmrEnvText envText;
      Html5mmrScreensPayload screens;
      Html5mmrDataBlock dataBlock;
   };
};

/* Writes the command number and the record's parameters into context. */
bool EncodeHtml5mmrCmd(NQS_CONTEXT context, const HTML5MMRCMD *cmd);
/* Fills cmd from a received context; the type is set unless cmd is null. */
bool DecodeHtml5mmrCmd(NQS_CONTEXT context, HTML5MMRCMD *cmd);
/* Frees what decoding allocated and nulls it; harmless twice. */
void FreeHtml5mmrCmd(HTML5MMRCMD *cmd);
/* Frees imageData of the first count items (not the array itself). */
void FreeThumbnailItems(int32_t count, HTML5MMRScreenItem *items);
void FreeScreensPayload(Html5mmrScreensPayload *payload);

/* The per-type codecs; encode true writes payload into context. */
bool Html5mmrCmdCodec20(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec21(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec22(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec23(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec24(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec25(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec26(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec27(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec28(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec251(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec252(NQS_CONTEXT context, void *payload, bool encode);
bool Html5mmrCmdCodec253(NQS_CONTEXT context, void *payload, bool encode);

namespace util {

/* An owning variant: initialised through the bound variant table and cleared
 * by it on destruction. Only for integers and texts; a blob variant belongs
 * to its record and is never wrapped. */
class Variant : public _NQS_RPC_VARIANT {
public:
   Variant();
   virtual ~Variant();
   Variant(const Variant &) = delete;
   Variant &operator=(const Variant &) = delete;
   NQS_RPC_VARIANT *Raw() { return this; }
};

} // namespace util

#endif
