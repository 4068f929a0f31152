/*
 * The screen cast: a ScreenCast session of the compositor on the session
 * bus, a PipeWire video stream on the node it announces, and the worker that
 * turns the stream's buffers into packed frames and cursor updates.
 */
#include "screenTap/screenCast.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <utility>

#include "config/config.h"
#include "log/log.h"
#include "screenTap/captureEvent.h"
#include "screenTap/symbolTable.h"

namespace {

/* Cursor metadata header and bitmap header, as the stream lays them out. */
const uint32_t kCursorHeaderSize = sizeof(struct spa_meta_cursor);
const uint32_t kBitmapHeaderSize = sizeof(struct spa_meta_bitmap);
// CutCursor measures its bounds with these two sizes, so a differing header layout stops the build
// instead of shifting every offset.
static_assert(sizeof(struct spa_meta_cursor) == 28, "cursor metadata header");
static_assert(sizeof(struct spa_meta_bitmap) == 20, "bitmap header");

/* A file or folder that only root can change. */
bool
OnlyRootWrites(const char *path)
{
   // A path that cannot be examined counts as writable by others. Mode 0755 owned by root passes,
   // 0775 does not, because of its group write bit.
   struct stat info;
   return stat(path, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool
ScreenCast_IsHostLibrary(const char *name)
{
   // Two dots are refused anywhere in the name, even inside a file name, before the bare-name case
   // below can accept it.
   if (name == nullptr || name[0] == '\0' || strstr(name, "..") != nullptr) {
      return false;
   }
   if (strchr(name, '/') == nullptr) {
      return true;   // the loader's own search of the host's folders
   }
   if (name[0] != '/') {
      return false;   // relative to whatever folder the process runs in
   }
   // Symbolic links are resolved first, so that the folder and owner tests apply to the file's
   // real place and not to the link's. The result is allocated by realpath and freed below.
   char *resolved = realpath(name, nullptr);
   if (resolved == nullptr) {
      return false;
   }
   // The closing slash is part of each prefix: without it "/usr/library/x.so" would pass as lying
   // in "/usr/lib".
   static const char *const kHostFolders[] = {"/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/"};
   bool inHostFolder = false;
   for (const char *folder : kHostFolders) {
      inHostFolder = inHostFolder || strncmp(resolved, folder, strlen(folder)) == 0;
   }
   // The file and every folder above it: none of them a user could swap.
   bool trusted = inHostFolder && OnlyRootWrites(resolved);
   // Cuts the path back in place, one component per round: "/usr/lib/a/b.so" leads to tests of
   // "/usr/lib/a", "/usr/lib" and "/usr", then ends at the leading slash. The prefix test has to
   // come before this, as the full path is gone afterwards.
   for (char *slash = strrchr(resolved, '/'); trusted && slash != nullptr && slash != resolved;
        slash = strrchr(resolved, '/')) {
      *slash = '\0';
      trusted = OnlyRootWrites(resolved);
   }
   free(resolved);
   return trusted;
}

namespace {

void
WriteCount(int fd)
{
   // A descriptor of -1 means that nobody is to be woken. Failures other than EINTR are ignored,
   // since the entry is already in its queue.
   if (fd < 0) {
      return;
   }
   uint64_t one = 1;
   while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
   }
}

void
CopyConnector(char *to, const char *from)
{
   // Cuts a longer name to fit and terminates it in either case.
   snprintf(to, REMOTE_CONNECTOR_SIZE, "%s", from);
}

/* The cursor update of one buffer; false when the buffer carries none. */
bool
CutCursor(const char *connector, const spa_buffer *buffer, CursorSlot *cursor)
{
   // True means there is a position to report, even when the bitmap is absent or refused. Callers
   // tell a usable bitmap by a nonzero byteCount.
   const struct spa_meta *meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
   if (meta == nullptr || meta->size < kCursorHeaderSize || meta->data == nullptr) {
      return false;
   }
   const auto *header = static_cast<const struct spa_meta_cursor *>(meta->data);
   if (header->id == 0) {
      return false;
   }
   CopyConnector(cursor->connector, connector);
   cursor->id = header->id;
   cursor->x = header->position.x;
   cursor->y = header->position.y;
   cursor->hotspotX = header->hotspot.x;
   cursor->hotspotY = header->hotspot.y;
   // The record is reused, so the bitmap fields are cleared before the early returns below.
   // Otherwise a refused bitmap would leave the previous shape's size in place over old pixels.
   cursor->byteCount = 0;
   cursor->bitmapWidth = 0;
   cursor->bitmapHeight = 0;

   const uint64_t area = meta->size;
   const uint32_t bitmapOffset = header->bitmap_offset;
   if (bitmapOffset > 0 && bitmapOffset < kCursorHeaderSize) {
      Log_Warning("ScreenTap: cursor bitmap_offset %u < sizeof(spa_meta_cursor) %zu; ignoring malformed cursor bitmap\n",
                  bitmapOffset, (size_t)kCursorHeaderSize);
      return true;
   }
   if (bitmapOffset == 0) {
      return true;
   }
   // Widened to 64 bits, because a large 32-bit offset plus the header size could wrap round and
   // pass the test.
   if ((uint64_t)bitmapOffset + kBitmapHeaderSize > area) {
      Log_Warning("ScreenTap: cursor bitmap pixel data out of bounds (offset=%u packedBytes=%u max=%u); ignoring bitmap\n",
                  bitmapOffset, 0u, (unsigned)area);
      return true;
   }
   struct spa_meta_bitmap bitmap;
   // Copied out instead of read through a pointer, since the offset comes from the stream and need
   // not be aligned for the struct.
   memcpy(&bitmap, static_cast<const uint8_t *>(meta->data) + bitmapOffset, sizeof bitmap);
   if (bitmap.format == 0 || bitmap.size.width == 0 || bitmap.size.height == 0) {
      return true;
   }
   const uint64_t packed = (uint64_t)bitmap.size.width * bitmap.size.height * 4u;
   // A 384 by 384 bitmap makes 589824 bytes, exactly the limit, and is still accepted.
   if (packed > MAX_CURSOR_BITMAP_SIZE) {
      Log_Warning("ScreenTap: cursor packedBytes=%llu exceeds MAX_CURSOR_BITMAP_SIZE=%u (packedStride=%llu h=%u); ignoring bitmap\n",
                  (unsigned long long)packed, MAX_CURSOR_BITMAP_SIZE, (unsigned long long)bitmap.size.width * 4u,
                  bitmap.size.height);
      return true;
   }
   // This offset counts from the bitmap header, not from the start of the metadata. With the
   // header at 28, pixels 20 bytes further on and a 32 by 32 shape of 4096 bytes, the metadata
   // must hold at least 4144 bytes.
   const uint64_t pixelOffset = bitmap.offset;
   if (pixelOffset > MAX_CURSOR_BITMAP_SIZE || MAX_CURSOR_BITMAP_SIZE - pixelOffset < packed ||
       bitmapOffset + pixelOffset + packed > area) {
      Log_Warning("ScreenTap: cursor bitmap pixel data out of bounds (offset=%u packedBytes=%u max=%u); ignoring bitmap\n",
                  bitmap.offset, (unsigned)packed, MAX_CURSOR_BITMAP_SIZE);
      return true;
   }
   // The vector grows but is not shrunk here, so its size may exceed the current shape; byteCount
   // says how much of it counts.
   if (cursor->bitmap.size() < packed) {
      cursor->bitmap.resize(packed);
   }
   memcpy(cursor->bitmap.data(), static_cast<const uint8_t *>(meta->data) + bitmapOffset + pixelOffset, packed);
   cursor->byteCount = (uint32_t)packed;
   cursor->bitmapWidth = bitmap.size.width;
   cursor->bitmapHeight = bitmap.size.height;
   return true;
}

/* Packs the frame of one data block into frame; false (logged) when it is dropped. */
bool
CutFrame(CaptureContext *context, const struct spa_data *data, ScreenFrameSlot *frame)
{
   // Both dimensions come from one atomic load, so a format change in between cannot pair the new
   // width with the old height. Before a format is set the value is 0, which the packedSize test
   // below turns into a dropped frame.
   const uint64_t geometry = context->geometry.load(std::memory_order_acquire);
   const uint32_t width = (uint32_t)geometry;
   const uint32_t height = (uint32_t)(geometry >> 32);
   const uint64_t packedStride = (uint64_t)width * 4u;
   const uint64_t packedSize = packedStride * height;
   const int32_t chunkStride = data->chunk->stride;
   // A stride of zero or less is taken to mean rows without padding: 7680 bytes for a width of
   // 1920.
   const uint64_t stride = chunkStride < 1 ? packedStride : (uint64_t)chunkStride;
   if (packedSize == 0 || stride < packedStride) {
      Log_Warning("ProcessBuffer[%s]: invalid stride/dimensions (pwStride=%u packedStride=%u w=%u h=%u), dropping frame\n",
                  context->connector, (unsigned)stride, (unsigned)packedStride, width, height);
      return false;
   }
   const uint64_t offset = data->chunk->offset;
   // The last row needs its pixels but not its padding. At 1920 by 1080 with a stride of 7936,
   // that is 1079 * 7936 + 7680 = 8570624 bytes past the offset. The height is at least 1 here, so
   // height - 1 cannot wrap.
   if (offset + (height - 1) * stride + packedStride > data->maxsize) {
      Log_Warning("ProcessBuffer[%s]: rows reach past the data block (offset=%u stride=%u h=%u maxsize=%u), dropping frame\n",
                  context->connector, (unsigned)offset, (unsigned)stride, height, data->maxsize);
      return false;
   }
   // Only this producer sizes a record, so its byte count always matches its own geometry.
   if (frame->pixels.size() != packedSize) {
      frame->pixels.assign(packedSize, 0);
   }
   const uint8_t *source = static_cast<const uint8_t *>(data->data) + offset;
   // Without padding the whole frame is one block. Otherwise the source advances by the stride and
   // the target by the packed stride, which squeezes the padding out.
   if (stride == packedStride) {
      memcpy(frame->pixels.data(), source, packedSize);
   } else {
      for (uint32_t row = 0; row < height; row++) {
         memcpy(frame->pixels.data() + row * packedStride, source + row * stride, packedStride);
      }
   }
   CopyConnector(frame->connector, context->connector);
   frame->width = width;
   frame->height = height;
   frame->byteCount = (uint32_t)packedSize;
   return true;
}

/*
 * The slot before the read index is never queued (a queue holds one entry
 * fewer than its slots): it holds the buffer the taker gave back last, the
 * one most likely still in cache, which the next frame goes into.
 */
template <typename Slot>
Slot &
FreeSlot(SlotQueue<Slot> *queue)
{
   // Adding one less than the slot count steps back by one around the ring: read index 0 gives
   // slot 3, read index 2 gives slot 1. The caller must hold the queue's mutex, since a pop moves
   // the read index.
   return queue->slots[(queue->readIndex + SCREENCAST_QUEUE_SLOTS - 1) % SCREENCAST_QUEUE_SLOTS];
}

void
TakeFreeFrameBuffer(SlotQueue<ScreenFrameSlot> *queue)
{
   // Swaps only the pixel vectors, and under the lock only for that moment. The long copy in
   // CutFrame then runs on the spare, which belongs to the producer, without holding up the taker.
   std::lock_guard<std::mutex> hold(queue->mutex);
   std::swap(queue->spare.pixels, FreeSlot(queue).pixels);
}

/* Swaps the spare in; a full frame queue gives up its oldest entry, so the newest screen wins. */
void
PushFrame(CaptureContext *context)
{
   SlotQueue<ScreenFrameSlot> &queue = context->frames;
   bool dropped = false;
   {
      std::lock_guard<std::mutex> hold(queue.mutex);
      // With four slots, read index 0 and write index 3 mean full. The read index then moves to 1,
      // the new frame goes into slot 3 and the write index wraps to 0, so three entries remain
      // queued.
      if ((queue.writeIndex + 1) % SCREENCAST_QUEUE_SLOTS == queue.readIndex) {
         queue.readIndex = (queue.readIndex + 1) % SCREENCAST_QUEUE_SLOTS;
         dropped = true;
      }
      std::swap(queue.spare, queue.slots[queue.writeIndex]);
      queue.writeIndex = (queue.writeIndex + 1) % SCREENCAST_QUEUE_SLOTS;
   }
   if (dropped) {
      // The count already stands for the entry that took the dropped one's place.
      Log_WarningThrottled(&context->dropWarnings, "Dropping frame for connector %s due to full queue\n",
                           context->connector);
      return;
   }
   // Written after the swap, outside the lock, so that a taker woken by the count finds the entry
   // already queued.
   WriteCount(context->screenFds);
}

/* Moves a cut cursor's bitmap into the held shape, replacing what was held. */
void
HoldShapeOf(CaptureContext *context, CursorSlot *cursor)
{
   std::lock_guard<std::mutex> hold(context->heldShapeMutex);
   CursorSlot &held = context->heldShape;
   // The bitmap changes hands by swap, without a copy. The position is left out on purpose of the
   // held record, as the update that later takes the shape brings its own.
   std::swap(held.bitmap, cursor->bitmap);
   held.byteCount = cursor->byteCount;
   held.bitmapWidth = cursor->bitmapWidth;
   held.bitmapHeight = cursor->bitmapHeight;
   held.hotspotX = cursor->hotspotX;
   held.hotspotY = cursor->hotspotY;
   // The cursor now owns the previously held vector, whose bytes are no longer a current shape.
   cursor->byteCount = 0;
}

/*
 * A cursor update with its own bitmap drops the held shape, which is older;
 * one without takes it, with the hotspot that belongs to it.
 */
void
AttachHeldShape(CaptureContext *context, CursorSlot *cursor)
{
   std::lock_guard<std::mutex> hold(context->heldShapeMutex);
   CursorSlot &held = context->heldShape;
   if (cursor->byteCount == 0 && held.byteCount != 0) {
      std::swap(held.bitmap, cursor->bitmap);
      cursor->byteCount = held.byteCount;
      cursor->bitmapWidth = held.bitmapWidth;
      cursor->bitmapHeight = held.bitmapHeight;
      cursor->hotspotX = held.hotspotX;
      cursor->hotspotY = held.hotspotY;
   }
   // Cleared in both cases: the shape has either just been handed over or been superseded. If it
   // stayed, a later update without a bitmap would bring an old shape back.
   held.byteCount = 0;
}

void
PushCursor(CaptureContext *context)
{
   SlotQueue<CursorSlot> &queue = context->cursors;
   bool full;
   {
      std::lock_guard<std::mutex> hold(queue.mutex);
      full = (queue.writeIndex + 1) % SCREENCAST_QUEUE_SLOTS == queue.readIndex;
      // Unlike PushFrame, a full queue refuses the new entry and keeps the old ones, because a
      // queued update may carry a bitmap that is not sent again.
      if (!full) {
         std::swap(queue.spare, queue.slots[queue.writeIndex]);
         queue.writeIndex = (queue.writeIndex + 1) % SCREENCAST_QUEUE_SLOTS;
      }
   }
   if (full) {
      Log_WarningThrottled(&context->dropWarnings, "Dropping cursor for connector %s due to full queue\n",
                           context->connector);
      // Saves the shape of the refused update, including one that AttachHeldShape has just put
      // there, so it returns to the held record and goes out with a later update. The spare may be
      // read without the lock, as only the producer uses it.
      if (queue.spare.byteCount != 0) {
         HoldShapeOf(context, &queue.spare);
      }
      return;
   }
   WriteCount(context->cursorFds);
}

template <typename Slot>
bool
PopSlot(SlotQueue<Slot> *queue, Slot *into)
{
   std::lock_guard<std::mutex> hold(queue->mutex);
   if (queue->readIndex == queue->writeIndex) {
      return false;
   }
   // The taker's previous buffer goes into the slot in exchange. Once the read index has moved on,
   // that slot is the one FreeSlot names, so the buffer is available for the next frame. A null
   // target just discards the entry.
   if (into != nullptr) {
      std::swap(*into, queue->slots[queue->readIndex]);
   }
   queue->slots[queue->readIndex].byteCount = 0;
   queue->readIndex = (queue->readIndex + 1) % SCREENCAST_QUEUE_SLOTS;
   return true;
}

}  // namespace

int
LoadPipewireApi(void **library, PipewireApi *api)
{
   // The process may still be root here: the host's layers alone name the library.
   char *name = Preference_LookupHostString(SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT, SCREENCAST_PIPEWIRE_LIBRARY_KEY);
   // A missing setting arrives here as null and is refused like an unsuitable path; either way the
   // default name is used, which the loader searches for itself.
   if (!ScreenCast_IsHostLibrary(name)) {
      Log_Warning("ScreenTap: ignoring %s \"%s\": not a library of the host's library folders\n",
                  SCREENCAST_PIPEWIRE_LIBRARY_KEY, name != nullptr ? name : "");
      free(name);
      name = strdup(SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT);
   }
   Log_Info("Loading PipeWire library from path: %s\n", name);
   // Never unmapped: pw_init's process-wide state and its plugins outlive every handle, and may be
   // referenced by a context still alive at the end of the process.
   *library = dlopen(name, RTLD_LAZY | RTLD_NODELETE);
   free(name);
   if (*library == nullptr) {
      Log_Emit(LOG_ERROR, "Unable to open libpipewire: %s\n", dlerror());
      return -1;
   }
   if (api == nullptr) {
      Log_Emit(LOG_ERROR, "pwApi is NULL\n");
      dlclose(*library);
      *library = nullptr;
      return -1;
   }
#define QV_PW_SYMBOL(symbol) SYMBOL_TABLE_ROW(api, symbol)
   // Each row ties a symbol name to the table field of the same name, so a new function needs both
   // a field in PipewireApi and a row here.
   const SymbolTableRow symbols[] = {
      QV_PW_SYMBOL(pw_get_library_version), QV_PW_SYMBOL(pw_init), QV_PW_SYMBOL(pw_thread_loop_new),
      QV_PW_SYMBOL(pw_context_new), QV_PW_SYMBOL(pw_context_connect), QV_PW_SYMBOL(pw_properties_new),
      QV_PW_SYMBOL(pw_properties_setf), QV_PW_SYMBOL(pw_thread_loop_lock), QV_PW_SYMBOL(pw_stream_new),
      QV_PW_SYMBOL(pw_stream_add_listener), QV_PW_SYMBOL(pw_stream_connect), QV_PW_SYMBOL(pw_stream_update_params),
      QV_PW_SYMBOL(pw_thread_loop_unlock), QV_PW_SYMBOL(pw_thread_loop_start), QV_PW_SYMBOL(pw_thread_loop_stop),
      QV_PW_SYMBOL(pw_thread_loop_destroy), QV_PW_SYMBOL(pw_core_disconnect), QV_PW_SYMBOL(pw_stream_destroy),
      QV_PW_SYMBOL(pw_context_destroy), QV_PW_SYMBOL(pw_stream_dequeue_buffer), QV_PW_SYMBOL(pw_stream_queue_buffer),
      QV_PW_SYMBOL(pw_stream_set_active), QV_PW_SYMBOL(pw_stream_state_as_string),
      QV_PW_SYMBOL(pw_thread_loop_get_loop),
   };
#undef QV_PW_SYMBOL
   const char *missing = SymbolTable_Load(*library, symbols);
   // One missing symbol fails the whole load, so callers need not test single entries. The handle
   // is cleared after closing, which lets UnloadPipewireApi be called after a failure without
   // closing it twice.
   if (missing != nullptr) {
      Log_Emit(LOG_ERROR, "Failed to load symbol: %s\n", missing);
      dlclose(*library);
      *library = nullptr;
      return -1;
   }
   Log_Info("Using PipeWire version: %s\n", api->pw_get_library_version());
   return 0;
}

void
UnloadPipewireApi(void *library)
{
   if (library != nullptr) {
      dlclose(library);
   }
}

bool
CaptureContext_SetGeometry(CaptureContext *context, uint32_t width, uint32_t height)
{
   // A rejected size leaves the previous one in force. The upper limit also keeps a frame's byte
   // count within 32 bits: 4096 * 4096 * 4 is 67108864.
   if (width < 1 || width > SCREENCAST_MAX_DIMENSION || height < 1 || height > SCREENCAST_MAX_DIMENSION) {
      return false;
   }
   // One store publishes both halves together: 1920 by 1080 is stored as 1080 * 2^32 + 1920, which
   // CutFrame splits again.
   context->geometry.store((uint64_t)height << 32 | width, std::memory_order_release);
   return true;
}

void
CaptureContext_ResetQueues(CaptureContext *context)
{
   {
      // The inner block releases this mutex before the cursor queue's is taken, so the two are not
      // held together. Pixel vectors keep their size for reuse; a byteCount of 0 marks their
      // content as void.
      std::lock_guard<std::mutex> hold(context->frames.mutex);
      context->frames.writeIndex = context->frames.readIndex = 0;
      for (auto &slot : context->frames.slots) {
         slot.byteCount = 0;
         CopyConnector(slot.connector, context->connector);
      }
   }
   std::lock_guard<std::mutex> hold(context->cursors.mutex);
   context->cursors.writeIndex = context->cursors.readIndex = 0;
   for (auto &slot : context->cursors.slots) {
      slot.byteCount = 0;
      CopyConnector(slot.connector, context->connector);
   }
}

void
ProcessBuffer(CaptureContext *context, const spa_buffer *buffer)
{
   if (buffer == nullptr || buffer->n_datas < 1) {
      return;
   }
   const struct spa_data *data = &buffer->datas[0];
   const struct spa_chunk *chunk = data->chunk;
   // The size is compared with what remains after the offset, because offset plus size could wrap
   // in 32 bits. The first test ensures that the subtraction itself does not go below zero.
   if (chunk->offset >= data->maxsize || chunk->size > data->maxsize - chunk->offset) {
      Log_Warning("ProcessBuffer[%s] chunk bounds check failed: offset=%u size=%u maxsize=%u\n", context->connector,
                  chunk->offset, chunk->size, data->maxsize);
      return;
   }
   // The cursor is handled before the frame and independently of it, so a buffer with no pixels,
   // or whose frame is dropped below, still moves the pointer. The held shape must be attached
   // before the push, which hands the record to the taker.
   if (CutCursor(context->connector, buffer, &context->cursors.spare)) {
      AttachHeldShape(context, &context->cursors.spare);
      PushCursor(context);
   }
   // A chunk size of 0 means that the buffer brings no new picture, so the frame queue is left
   // alone.
   if (chunk->size != 0 && data->data != nullptr) {
      TakeFreeFrameBuffer(&context->frames);
   }
   if (chunk->size != 0 && data->data != nullptr && CutFrame(context, data, &context->frames.spare)) {
      PushFrame(context);
   }
}

void
ScreenCast_HoldCursorShape(CaptureContext *context, const spa_buffer *buffer)
{
   // Most buffers carry no bitmap: those are told apart without a copy.
   const struct spa_meta *meta = buffer != nullptr ? spa_buffer_find_meta(buffer, SPA_META_Cursor) : nullptr;
   if (meta == nullptr || meta->size < kCursorHeaderSize || meta->data == nullptr ||
       static_cast<const struct spa_meta_cursor *>(meta->data)->bitmap_offset == 0) {
      return;
   }
   // A local record, because the queue's spare belongs to the worker and this may run on another
   // thread. The shape it replaces ends up in this record through the swap and is freed on return.
   CursorSlot cut;
   if (CutCursor(context->connector, buffer, &cut) && cut.byteCount != 0) {
      HoldShapeOf(context, &cut);
   }
}

int
TakeScreenFrame(CaptureContext *context, ScreenFrameSlot *frame)
{
   // Does not wait: an empty queue gives 0 at once and leaves *frame as it was. On success the
   // caller's old pixel buffer stays behind in the queue.
   if (!PopSlot(&context->frames, frame)) {
      Log_Warning("No capture buffer available in queue\n");
      return 0;
   }
   return 1;
}

void
ReturnScreenFrame(CaptureContext *context, ScreenFrameSlot *frame)
{
   std::lock_guard<std::mutex> hold(context->frames.mutex);
   // Only the pixel vector is exchanged, and the free slot is not queued by it.
   // TakeFreeFrameBuffer picks the buffer up for the next frame, unless another pop has moved the
   // read index by then.
   std::swap(frame->pixels, FreeSlot(&context->frames).pixels);
   frame->byteCount = 0;
}

int
TakeCursorUpdate(SlotQueue<CursorSlot> *queue, CursorSlot *cursor)
{
   // The swap leaves the caller's former bitmap vector in the slot, where a later PushCursor
   // passes it back to the worker for reuse.
   if (!PopSlot(queue, cursor)) {
      Log_Warning("No cursor buffer available in queue\n");
      return 0;
   }
   return 1;
}
