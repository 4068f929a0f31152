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

/* Appends one JPEG thumbnail per local screen; true when at least one was appended. */
bool CollectScreenThumbnails(ScreenThumbnailList &out);

/* The client's items as raw-pixel thumbnails: JPEG items decoded, raw items
 * copied; items that cannot be used are left out or replaced by a placeholder. */
ScreenThumbnailList ConvertClientThumbnails(uint32_t count, const HTML5MMRScreenItem *items);

/* The binary reply: "SCRN", 32 zero bytes, the request id, then each entry. */
std::vector<uint8_t> PackScreenThumbnails(int32_t requestId, const ScreenThumbnailList &list);

/* The JSON reply with the members "evt", "id" and "screens". */
std::string WriteScreensJson(int32_t requestId, const ScreenThumbnailList &list);

/* Frees the image data of every record of the list and nulls it; the records stay. */
void FreeThumbnailItems(ScreenThumbnailList &list);

#endif
