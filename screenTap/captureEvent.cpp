/*
 * captureEvent's records to the parent: frames, cursors, and the rule that
 * decides when a cursor carries its bitmap.
 */
#include "screenTap/captureEvent.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/uio.h>
#include <unistd.h>

#include "log/log.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"

namespace {

/* Bumped by a format change; the sender resets its state when it sees a new value. */
std::atomic<uint32_t> cursorGeneration{0};

/* The last bitmap sent: only the sending thread touches it. */
struct SentCursor {
   uint32_t generation = 0;
   uint32_t hash = 0;
   int32_t hotspotX = -1;
   int32_t hotspotY = -1;
};
SentCursor lastSent;

void
ResetSent(uint32_t generation)
{
   lastSent = SentCursor();
   lastSent.generation = generation;
}

}  // namespace

uint32_t
CaptureEvent_Fnv1a(const uint8_t *bytes, size_t count)
{
   uint32_t hash = 0x811c9dc5u;
   for (size_t i = 0; i < count; i++) {
      hash ^= bytes[i];
      hash *= 16777619u;
   }
   return hash;
}

void
CaptureEvent_ResetCursorState(void)
{
   cursorGeneration.fetch_add(1, std::memory_order_release);
}

bool
CursorShapeChanged(const CursorSlot *cursor)
{
   const uint32_t generation = cursorGeneration.load(std::memory_order_acquire);
   if (cursor == nullptr) {
      ResetSent(generation);
      return false;
   }
   if (lastSent.generation != generation) {
      ResetSent(generation);
   }
   if (cursor->bitmap.empty() || cursor->byteCount == 0) {
      return false;
   }
   const uint32_t hash = CaptureEvent_Fnv1a(cursor->bitmap.data(), cursor->byteCount);
   const bool hotspotSame = cursor->hotspotX == lastSent.hotspotX && cursor->hotspotY == lastSent.hotspotY;
   if (hotspotSame || hash == lastSent.hash) {
      return false;
   }
   Log_Emit(LOG_DEBUG,
            "ScreenTap: CursorShapeChanged[%s]: CHANGED [HOTSPOT+HASH] hash 0x%08x→0x%08x hotspot=(%d,%d)→(%d,%d) "
            "bmpSize=%u w=%u h=%u\n",
            cursor->connector, lastSent.hash, hash, lastSent.hotspotX, lastSent.hotspotY, cursor->hotspotX,
            cursor->hotspotY, cursor->byteCount, cursor->bitmapWidth, cursor->bitmapHeight);
   lastSent.hash = hash;
   lastSent.hotspotX = cursor->hotspotX;
   lastSent.hotspotY = cursor->hotspotY;
   return true;
}

int
SendScreenFrame(RemoteSocket *socket, const ScreenFrameSlot *frame)
{
   if (frame->byteCount != 0 && frame->pixels.size() < frame->byteCount) {
      Log_Emit(LOG_ERROR, "captureBuffer is NULL but captureBufferSize=%u\n", frame->byteCount);
      return -1;
   }
   RemoteMessage record = RemoteMessage_Make(REMOTE_SCREEN_BUFFER);
   snprintf(record.frameConnector, sizeof record.frameConnector, "%s", frame->connector);
   record.frameWidth = frame->width;
   record.frameHeight = frame->height;
   record.frameByteCount = frame->byteCount;
   struct iovec parts[2] = {{&record, sizeof record},
                            {const_cast<uint8_t *>(frame->pixels.data()), frame->byteCount}};
   if (!RemoteSocket_SendParts(socket, parts, frame->byteCount != 0 ? 2 : 1)) {
      Log_Emit(LOG_ERROR, "Failed to send screen capture buffer, errno = %d\n", errno);
      return -1;
   }
   return 0;
}

int
SendCursorUpdate(RemoteSocket *socket, const CursorSlot *cursor)
{
   if (cursor->byteCount != 0 && cursor->bitmap.size() < cursor->byteCount) {
      Log_Emit(LOG_ERROR, "cursorBitmap is NULL but cursorBitmapSize=%u\n", cursor->byteCount);
      return -1;
   }
   RemoteMessage record = RemoteMessage_Make(REMOTE_CURSOR_BUFFER);
   snprintf(record.cursorConnector, sizeof record.cursorConnector, "%s", cursor->connector);
   record.cursorX = cursor->x;
   record.cursorY = cursor->y;
   record.bitmapWidth = cursor->bitmapWidth;
   record.bitmapHeight = cursor->bitmapHeight;
   record.hotspotX = cursor->hotspotX;
   record.hotspotY = cursor->hotspotY;
   record.cursorId = cursor->id;
   record.cursorByteCount = CursorShapeChanged(cursor) ? cursor->byteCount : 0;
   struct iovec parts[2] = {{&record, sizeof record},
                            {const_cast<uint8_t *>(cursor->bitmap.data()), record.cursorByteCount}};
   if (!RemoteSocket_SendParts(socket, parts, record.cursorByteCount != 0 ? 2 : 1)) {
      Log_Emit(LOG_ERROR, "Failed to send cursor buffer, errno = %d\n", errno);
      return -1;
   }
   return 0;
}

void
RemoveInotifyWatch(int *inotifyFd, int *watchFd)
{
   if (*inotifyFd >= 0 && *watchFd >= 0 && inotify_rm_watch(*inotifyFd, *watchFd) < 0) {
      Log_Warning("ScreenTapRemote: Failed to remove inotify watch, error: %s\n", strerror(errno));
   }
   *watchFd = -1;
   if (*inotifyFd >= 0) {
      close(*inotifyFd);
      *inotifyFd = -1;
   }
}
