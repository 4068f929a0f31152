/*
 * Gathers screen pictures from two sources into one list type and turns such a list into a reply.
 * CollectScreenThumbnails grabs the local X11 screens as JPEG, while ConvertClientThumbnails turns
 * a client's items into raw 32-bit pixels through the helpers for copying, decoding and
 * placeholders. PackScreenThumbnails and WriteScreensJson only read the list, as a binary block or
 * as JSON. The picture data is malloc'ed and held by plain pointers, so copying a record shares
 * its data, and FreeThumbnailItems has to run once the replies are built.
 */
#include "html5mmr/server/screenThumbnails.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <json/value.h>

#include "html5mmr/tracking/screenHelper.h"
#include "jsonText/compactJson.h"
#include "misc/base64.h"
#include "object/threadLogLine.h"
#include "raster/rasterConv.h"

namespace {

/* The packed reply: "SCRN", 32 zero bytes, then the request id. */
const size_t PACKED_HEADER_SIZE = 40;
// Three 32-bit fields: display id, width and height. Neither the format nor the byte count of the
// picture is sent.
const size_t PACKED_ENTRY_HEADER_SIZE = 12;

/* The library's error manager first, so that its pointer leads back to the jump point. */
struct ThumbnailJpegError {
   struct jpeg_error_mgr manager;
   jmp_buf jump;
};

/* The JPEG library's fatal-error handler: its own message, then back to the decoder's jump point. */
void
ThumbnailJpegErrorExit(j_common_ptr info)
{
   (*info->err->output_message)(info);
   // The library requires that this handler does not return; the jump unwinds to the setjmp in
   // DecodeJpeg, which must still be on the stack.
   longjmp(reinterpret_cast<ThumbnailJpegError *>(info->err)->jump, 1);
}

// The sides are tested first, so the product stays at or below 2^30 and cannot overflow.
// 16384x1024 is exactly 64 MiB and passes; 16384x1025 is refused.
bool
FitsClientLimits(uint64_t width, uint64_t height)
{
   return width <= CLIENT_THUMBNAIL_MAX_SIDE && height <= CLIENT_THUMBNAIL_MAX_SIDE &&
          width * height * 4 <= CLIENT_THUMBNAIL_MAX_BYTES;
}

/* A decoded picture: 32-bit pixels, malloc'ed. */
struct DecodedPicture {
   uint8_t *pixels;
   uint32_t width;
   uint32_t height;
};

/*
 * The decoding itself, between setjmp and the library's longjmp: only plain
 * data lives here, and what is changed after setjmp and used after a jump is
 * volatile.
 */
bool
DecodeJpeg(const uint8_t *data, uint32_t size, DecodedPicture *picture)
{
   struct jpeg_decompress_struct info;
   struct ThumbnailJpegError error;
   // Both start as null so that the jump path can free them however far the decoding got.
   uint8_t *volatile rows = nullptr;
   uint8_t *volatile pixels = nullptr;
   // Zeroed so that jpeg_destroy_decompress is harmless even when jpeg_create_decompress itself
   // fails.
   memset(&info, 0, sizeof info);
   info.err = jpeg_std_error(&error.manager);
   error.manager.error_exit = ThumbnailJpegErrorExit;
   // Has to come before the first library call that can fail, since the error handler jumps here.
   if (setjmp(error.jump) != 0) {
      ThreadLog_Info("%s: Failed to decompress thumnilJPEG\n", "DecompressThumnailJPEG");
      jpeg_destroy_decompress(&info);
      free(rows);
      free(pixels);
      return false;
   }
   jpeg_create_decompress(&info);
   jpeg_mem_src(&info, data, size);
   jpeg_read_header(&info, TRUE);
   // The library has no conversion from these two colour spaces to RGB, so they are turned away
   // before decoding starts.
   if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
      ThreadLog_Info("%s: Unsupported JPEG colour space %d\n", "DecompressThumnailJPEG", (int)info.jpeg_color_space);
      jpeg_destroy_decompress(&info);
      return false;
   }
   // Three samples a pixel whatever the image holds: greyscale is expanded.
   info.out_color_space = JCS_RGB;
   // Gives the output size without starting the decompression, so an oversized image is refused
   // before memory is allocated for its pixels.
   jpeg_calc_output_dimensions(&info);
   if (!FitsClientLimits(info.output_width, info.output_height) || info.output_components != 3) {
      ThreadLog_Info("%s: JPEG of %ux%u refused\n", "DecompressThumnailJPEG", info.output_width, info.output_height);
      jpeg_destroy_decompress(&info);
      return false;
   }
   jpeg_start_decompress(&info);
   uint32_t width = info.output_width;
   uint32_t height = info.output_height;
   size_t rowBytes = (size_t)width * 3;
   // The limits checked above keep this buffer to about 48 MiB and the 32-bit one to about 64 MiB,
   // so neither product overflows.
   rows = static_cast<uint8_t *>(malloc(rowBytes * height + 1));
   pixels = static_cast<uint8_t *>(malloc((size_t)width * 4 * height + 1));
   if (rows == nullptr || pixels == nullptr) {
      ThreadLog_Info("%s: Failed to decompress thumnilJPEG\n", "DecompressThumnailJPEG");
      jpeg_destroy_decompress(&info);
      free(rows);
      free(pixels);
      return false;
   }
   // The library advances output_scanline itself, so the row address follows the lines really
   // delivered.
   while (info.output_scanline < info.output_height) {
      JSAMPROW row = rows + (size_t)info.output_scanline * rowBytes;
      jpeg_read_scanlines(&info, &row, 1);
   }
   Raster_ConvertPixelsTo32(reinterpret_cast<uint32_t *>(pixels), width * 4, rows, (uint32_t)rowBytes, 24, false,
                            nullptr, 0, 0, 0, 0, width, height);
   Raster_FillRect32(reinterpret_cast<uint32_t *>(pixels), width * 4, 0xFF, 0, 0, width, height);
   free(rows);
   // jpeg_finish_decompress can still fail and jump back; without the null the handler would free
   // rows a second time.
   rows = nullptr;
   jpeg_finish_decompress(&info);
   jpeg_destroy_decompress(&info);
   // From here the caller owns the pixels. No library call follows that could jump back and free
   // them.
   picture->pixels = pixels;
   picture->width = width;
   picture->height = height;
   return true;
}

/* The item as a copy of the record with a new copy of its data; false when it has none. */
bool
CopyRawItem(const HTML5MMRScreenItem &item, ScreenThumbnail *out)
{
   if (item.imageSize == 0 || item.imageData == nullptr) {
      return false;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(item.imageSize));
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, item.imageData, item.imageSize);
   // The assignment also copies the client's pointer, which the next line replaces, so the list
   // never frees the client's buffer.
   out->item = item;
   out->item.imageData = copy;
   return true;
}

/* The blue picture of the item's own size; false when that size is beyond the limits. */
bool
MakePlaceholder(const HTML5MMRScreenItem &item, ScreenThumbnail *out)
{
   if (!FitsClientLimits(item.width, item.height)) {
      ThreadLog_Info("Thumbnail of %ux%u left out\n", item.width, item.height);
      return false;
   }
   // A size with a zero side still succeeds, giving a record with null data and size 0, which both
   // reply writers treat as an empty picture.
   size_t count = (size_t)item.width * item.height;
   uint32_t *pixels = nullptr;
   if (count > 0) {
      pixels = static_cast<uint32_t *>(malloc(count * 4));
      if (pixels == nullptr) {
         return false;
      }
      for (size_t i = 0; i < count; i++) {
         pixels[i] = THUMBNAIL_PLACEHOLDER_PIXEL;
      }
   }
   out->item = item;
   // The item arrived marked as JPEG, so format and size are rewritten to match the new pixels:
   // 320x180 gives 57600 pixels and 230400 bytes.
   out->item.format = THUMBNAIL_FORMAT_RAW;
   out->item.imageData = reinterpret_cast<uint8_t *>(pixels);
   out->item.imageSize = (uint32_t)(count * 4);
   return true;
}

// Returns the position after the four bytes so that calls can be chained. 320 is written as 00 00
// 01 40.
uint8_t *
PutBigEndian32(uint8_t *at, uint32_t value)
{
   at[0] = (uint8_t)(value >> 24);
   at[1] = (uint8_t)(value >> 16);
   at[2] = (uint8_t)(value >> 8);
   at[3] = (uint8_t)value;
   return at + 4;
}

}  // namespace

bool
CollectScreenThumbnails(ScreenThumbnailList &out)
{
   std::vector<LinuxScreenSource> screens;
   int count = GetLinuxScreenSources(&screens);
   if (count < 1) {
      ThreadLog_Info("Got %d screens from GetLinuxScreenSources", count);
      return false;
   }
   bool added = false;
   for (const LinuxScreenSource &screen : screens) {
      if (screen.width <= 0 || screen.height <= 0) {
         ThreadLog_Info("Skipping display %d of size %dx%d", screen.id, screen.width, screen.height);
         continue;
      }
      // Integer division rounds down: 1920x1080 becomes 284x160. 3840x1080 would be 568 wide, so
      // it is recomputed from the width as 320x90.
      int64_t width = (int64_t)screen.width * THUMBNAIL_HEIGHT / screen.height;
      int64_t height = THUMBNAIL_HEIGHT;
      if (width > THUMBNAIL_MAX_WIDTH) {
         width = THUMBNAIL_MAX_WIDTH;
         height = (int64_t)screen.height * THUMBNAIL_MAX_WIDTH / screen.width;
      }
      if (width * height * 4 > INT32_MAX) {
         ThreadLog_Info("Thumbnail size is greater than max allowed w=%d, h=%d", (int)width, (int)height);
         break;
      }
      gsize size = 0;
      gchar *buffer = nullptr;
      // A very narrow screen can round to a width of 0, 6x1000 for one; the grab is then not tried
      // and the screen is logged as failed.
      bool grabbed = width > 0 && height > 0 &&
                     GetLinuxScreenThumbnail(&size, (int)width, (int)height, screen, &buffer);
      if (grabbed && buffer != nullptr && size > 0 && size <= UINT32_MAX) {
         ScreenThumbnail thumbnail;
         thumbnail.item.displayId = (uint32_t)screen.id;
         thumbnail.item.format = THUMBNAIL_FORMAT_JPEG;
         // Origins are stored unsigned: a y of -1080 would become 4294966216, the same 32 bits.
         thumbnail.item.originY = (uint32_t)screen.y;
         thumbnail.item.originX = (uint32_t)screen.x;
         thumbnail.item.width = (uint32_t)width;
         thumbnail.item.height = (uint32_t)height;
         thumbnail.item.imageSize = (uint32_t)size;
         // GLib allocates with malloc, so the list's free() releases it.
         thumbnail.item.imageData = reinterpret_cast<uint8_t *>(buffer);
         out.push_back(thumbnail);
         ThreadLog_Info("Adding thumbnail for display %d", screen.id);
         added = true;
      } else {
         ThreadLog_Info("Failed to grab thumbnail for display %d [ret: %d, buffer: %s]", screen.id, grabbed ? 1 : 0,
                        buffer != nullptr ? "YES" : "NO");
         // The buffer did not go into the list, so it is released here; g_free accepts null.
         g_free(buffer);
      }
   }
   return added;
}

bool
DecompressThumnailJPEG(const ScreenThumbnail *in, ScreenThumbnail *out)
{
   if (in == nullptr || out == nullptr || in->item.imageData == nullptr || in->item.imageSize == 0) {
      return false;
   }
   DecodedPicture picture = {};
   if (!DecodeJpeg(in->item.imageData, in->item.imageSize, &picture)) {
      return false;
   }
   *out = *in;
   // The copied record still points at the JPEG data, which stays with the owner of in; the lines
   // below put the decoded picture in its place.
   out->item.format = THUMBNAIL_FORMAT_RAW;
   out->item.width = picture.width;
   out->item.height = picture.height;
   out->item.imageSize = picture.width * 4 * picture.height;
   out->item.imageData = picture.pixels;
   return true;
}

ScreenThumbnailList
ConvertClientThumbnails(uint32_t count, const HTML5MMRScreenItem *items)
{
   ScreenThumbnailList result;
   if (count == 0 || items == nullptr) {
      return result;
   }
   for (uint32_t i = 0; i < count; i++) {
      const HTML5MMRScreenItem &item = items[i];
      ScreenThumbnail converted;
      bool keep = false;
      if (item.format == THUMBNAIL_FORMAT_RAW) {
         keep = CopyRawItem(item, &converted);
      } else if (item.format == THUMBNAIL_FORMAT_JPEG) {
         // Only borrows the client's data for the decoder; nothing frees it through this record.
         ScreenThumbnail source;
         source.item = item;
         // The placeholder takes the size the item states, not the one in the JPEG. An item
         // stating 320x180 whose JPEG is 20000 pixels wide becomes a blue 320x180 picture.
         keep = DecompressThumnailJPEG(&source, &converted) || MakePlaceholder(item, &converted);
      } else {
         ThreadLog_Info("Invalid format =%d\n", (int)item.format);
      }
      if (keep) {
         result.push_back(converted);
      }
   }
   return result;
}

// Sizes the block in a first pass and fills it in a second, so both must count null data as 0
// bytes or the copy would overrun. One raw 2x1 picture takes 40 + 12 + 8 = 60 bytes.
std::vector<uint8_t>
PackScreenThumbnails(int32_t requestId, const ScreenThumbnailList &list)
{
   size_t total = PACKED_HEADER_SIZE;
   for (const ScreenThumbnail &thumbnail : list) {
      total += PACKED_ENTRY_HEADER_SIZE + (thumbnail.item.imageData == nullptr ? 0 : thumbnail.item.imageSize);
   }
   std::vector<uint8_t> bytes(total, 0);
   uint8_t *at = bytes.data();
   memcpy(at, "SCRN", 4);
   // Skips the tag and the 32 bytes already zeroed by the vector. A request id of -1 is sent as FF
   // FF FF FF.
   at = PutBigEndian32(at + 36, (uint32_t)requestId);
   for (const ScreenThumbnail &thumbnail : list) {
      at = PutBigEndian32(at, thumbnail.item.displayId);
      at = PutBigEndian32(at, thumbnail.item.width);
      at = PutBigEndian32(at, thumbnail.item.height);
      if (thumbnail.item.imageData != nullptr) {
         memcpy(at, thumbnail.item.imageData, thumbnail.item.imageSize);
         at += thumbnail.item.imageSize;
      }
   }
   return bytes;
}

std::string
WriteScreensJson(int32_t requestId, const ScreenThumbnailList &list)
{
   Json::Value reply(Json::objectValue);
   reply["evt"] = "getScreens";
   // Written unsigned, so a request id of -1 appears as 4294967295.
   reply["id"] = Json::UInt((uint32_t)requestId);
   for (const ScreenThumbnail &thumbnail : list) {
      Json::Value screen(Json::objectValue);
      screen["w"] = Json::Int((int32_t)thumbnail.item.width);
      screen["h"] = Json::Int((int32_t)thumbnail.item.height);
      screen["id"] = Json::UInt(thumbnail.item.displayId);
      Json::Value &bounds = screen["bounds"];
      bounds["x"] = thumbnail.boundsX;
      bounds["y"] = thumbnail.boundsY;
      bounds["width"] = thumbnail.boundsWidth;
      bounds["height"] = thumbnail.boundsHeight;
      size_t size = thumbnail.item.imageData == nullptr ? 0 : thumbnail.item.imageSize;
      // Allocated at the encoder's stated size, then cut to the length it reports, so no filler
      // bytes reach the JSON.
      std::string text(Base64_EncodedSize(size), '\0');
      size_t length = 0;
      Base64_EncodeTo(thumbnail.item.imageData, size, &text[0], text.size(), &length);
      text.resize(length);
      screen["imageData"] = text;
      // The first append creates the array, so for an empty list the reply has no "screens" member
      // at all.
      reply["screens"].append(screen);
   }
   return CompactJson_Write(reply);
}

// Nulling the pointer makes a second call harmless, and records written out afterwards count as
// having no picture data.
void
FreeThumbnailItems(ScreenThumbnailList &list)
{
   for (ScreenThumbnail &thumbnail : list) {
      free(thumbnail.item.imageData);
      thumbnail.item.imageData = nullptr;
   }
}
