// Screen pictures from the remote client: the first five bytes give an item's
// format and its declared width and height, the rest is its data. The
// conversion may keep the item or leave it out, but a kept JPEG item always
// holds exactly width x height 32-bit pixels within the size limits, and a
// kept raw item its own bytes.
#include <cstdint>
#include <cstring>

#include "fuzzCheck.h"
#include "html5mmr/server/screenThumbnails.h"
#include "log/log.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      Log_DetachAll();
      return true;
   }();
   (void)quiet;
   if (size < 5) {
      return 0;
   }
   HTML5MMRScreenItem item = {};
   item.displayId = 1;
   item.format = data[0] % 4;
   item.width = (uint32_t)data[1] << 8 | data[2];
   item.height = (uint32_t)data[3] << 8 | data[4];
   if ((data[0] & 0x80) != 0) {
      item.width *= 8;  // now and then beyond the limits
   }
   item.imageSize = (uint32_t)(size - 5);
   item.imageData = item.imageSize == 0 ? nullptr : const_cast<uint8_t *>(data + 5);
   ScreenThumbnailList list = ConvertClientThumbnails(1, &item);
   FuzzCheck(list.size() <= 1);
   for (const ScreenThumbnail &thumbnail : list) {
      FuzzCheck(thumbnail.item.format == THUMBNAIL_FORMAT_RAW);
      if (item.format == THUMBNAIL_FORMAT_JPEG) {
         FuzzCheck((uint64_t)thumbnail.item.width * thumbnail.item.height * 4 == thumbnail.item.imageSize);
         FuzzCheck(thumbnail.item.imageSize <= CLIENT_THUMBNAIL_MAX_BYTES);
      } else {
         FuzzCheck(thumbnail.item.imageSize == item.imageSize &&
                   memcmp(thumbnail.item.imageData, item.imageData, item.imageSize) == 0);
      }
      if (thumbnail.item.imageSize > 0) {
         // Every byte of the record is readable (the sanitizer build checks the bounds).
         volatile uint8_t last = thumbnail.item.imageData[thumbnail.item.imageSize - 1];
         (void)last;
      }
   }
   FreeThumbnailItems(list);
   return 0;
}
