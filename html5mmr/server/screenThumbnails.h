/*
 * The screen picker's thumbnails: the service's own record of one screen
 * picture, the collection of the local screens' pictures, the conversion of
 * the pictures a remote client sent, and the two forms in which a list goes
 * to the browser extension.
 */
#ifndef QV_HTML5MMR_SERVER_SCREENTHUMBNAILS_H
#define QV_HTML5MMR_SERVER_SCREENTHUMBNAILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "html5mmr/common/html5mmrMsg.h"

/*
 * One screen picture: the channel's screen item (its imageData allocated
 * with malloc and owned by the list until FreeThumbnailItems) plus the
 * screen's bounds as the client reported them (0 for local screens).
 */
struct ScreenThumbnail {
   HTML5MMRScreenItem item = {};
   int32_t boundsX = 0;
   int32_t boundsY = 0;
   int32_t boundsWidth = 0;
   int32_t boundsHeight = 0;
};

typedef std::vector<ScreenThumbnail> ScreenThumbnailList;

/* Local pictures are 160 pixels high unless that makes them wider than 320. */
const int32_t THUMBNAIL_HEIGHT = 160;
const int32_t THUMBNAIL_MAX_WIDTH = 320;

/*
 * The largest client picture the service decodes or stands a placeholder in
 * for: a side beyond this, or more than this many bytes of 32-bit pixels, and
 * the item is left out (a decoding refused for its size gets no placeholder
 * of that size either).
 */
const uint32_t CLIENT_THUMBNAIL_MAX_SIDE = 16384;
const uint64_t CLIENT_THUMBNAIL_MAX_BYTES = 64ull * 1024 * 1024;

/* The placeholder of a client picture that does not decode: opaque blue (bytes 51 90 C9 FF). */
const uint32_t THUMBNAIL_PLACEHOLDER_PIXEL = 0xFFC99051u;

/* Raw pixels (format 1) are 32 bits, bytes red, green, blue, alpha; format 2 is a JPEG file image. */
const uint32_t THUMBNAIL_FORMAT_RAW = 1;
const uint32_t THUMBNAIL_FORMAT_JPEG = 2;

/*
 * Appends one JPEG thumbnail per local screen (from the X11 screen helper, on
 * the caller's thread); true when at least one was appended. A screen of zero
 * width or height, or whose picture cannot be made, is logged and left out.
 */
bool CollectScreenThumbnails(ScreenThumbnailList &out);

/*
 * The client's items, in order, as raw-pixel thumbnails: raw items copied
 * (left out when they have no data), JPEG items decoded, or replaced by the
 * placeholder of the item's size when they do not decode; items of another
 * format, and items too large for CLIENT_THUMBNAIL_MAX_*, are left out. Each
 * record owns a new copy of its data.
 */
ScreenThumbnailList ConvertClientThumbnails(uint32_t count, const HTML5MMRScreenItem *items);

/*
 * Decodes the JPEG data of one item into a raw-pixel record: out becomes a
 * copy of in with format 1, the decoded width and height, and new pixel data
 * (alpha 0xFF; greyscale expanded). False, with out untouched, for null
 * pointers, a JPEG that does not decode, a CMYK or YCCK image, or one beyond
 * CLIENT_THUMBNAIL_MAX_*.
 */
bool DecompressThumnailJPEG(const ScreenThumbnail *in, ScreenThumbnail *out);

/* The binary reply: "SCRN", 32 zero bytes, the request id, then each entry. */
std::vector<uint8_t> PackScreenThumbnails(int32_t requestId, const ScreenThumbnailList &list);

/* The JSON reply with the members "evt", "id" and "screens". */
std::string WriteScreensJson(int32_t requestId, const ScreenThumbnailList &list);

/* Frees the image data of every record of the list and nulls it; the records stay. */
void FreeThumbnailItems(ScreenThumbnailList &list);

#endif
