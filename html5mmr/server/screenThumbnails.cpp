/*
 * Placeholder until the screen picker is built: no local thumbnails and no
 * client conversion, empty replies.
 */
#include "html5mmr/server/screenThumbnails.h"

#include <stdlib.h>

bool
CollectScreenThumbnails(ScreenThumbnailList &)
{
   return false;
}

ScreenThumbnailList
ConvertClientThumbnails(uint32_t, const HTML5MMRScreenItem *)
{
   return ScreenThumbnailList();
}

std::vector<uint8_t>
PackScreenThumbnails(int32_t, const ScreenThumbnailList &)
{
   return std::vector<uint8_t>();
}

std::string
WriteScreensJson(int32_t, const ScreenThumbnailList &)
{
   return std::string();
}

void
FreeThumbnailItems(ScreenThumbnailList &list)
{
   for (ScreenThumbnail &thumbnail : list) {
      free(thumbnail.item.imageData);
      thumbnail.item.imageData = nullptr;
   }
}
