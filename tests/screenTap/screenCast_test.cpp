// Frames and cursors cut out of hand-made stream buffers, the queues between
// the worker and captureEvent, and the records that go to the parent.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <atomic>
#include <thread>
#include <vector>

#include "screenTap/captureEvent.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"
#include "support/childProcess.h"
#include "support/logCapture.h"

namespace {

/* One stream buffer: a data block of maxsize bytes and, optionally, a cursor metadata area. */
struct FakeBuffer {
   std::vector<uint8_t> memory;
   std::vector<uint8_t> metaArea;
   spa_chunk chunk = {};
   spa_data data = {};
   spa_meta meta = {};
   spa_buffer buffer = {};

   FakeBuffer(uint32_t maxsize, uint32_t offset, uint32_t size, int32_t stride) : memory(maxsize) {
      for (size_t i = 0; i < memory.size(); i++) {
         memory[i] = (uint8_t)(i * 7 + 3);
      }
      chunk.offset = offset;
      chunk.size = size;
      chunk.stride = stride;
      data.maxsize = maxsize;
      data.data = memory.data();
      data.chunk = &chunk;
      buffer.n_datas = 1;
      buffer.datas = &data;
   }

   /* A cursor header at the start of a metadata area of areaSize bytes. */
   spa_meta_cursor *AddCursor(uint32_t areaSize) {
      metaArea.assign(areaSize, 0);
      meta.type = SPA_META_Cursor;
      meta.size = areaSize;
      meta.data = metaArea.data();
      buffer.n_metas = 1;
      buffer.metas = &meta;
      return areaSize >= sizeof(spa_meta_cursor) ? reinterpret_cast<spa_meta_cursor *>(metaArea.data()) : nullptr;
   }

   /* A w x h bitmap right after the cursor header, its pixels right after the bitmap header. */
   void AddBitmap(spa_meta_cursor *cursor, uint32_t w, uint32_t h, uint8_t fill) {
      cursor->bitmap_offset = sizeof(spa_meta_cursor);
      spa_meta_bitmap bitmap = {};
      bitmap.format = 8;
      bitmap.size.width = w;
      bitmap.size.height = h;
      bitmap.stride = (int32_t)(w * 4);
      bitmap.offset = sizeof(spa_meta_bitmap);
      memcpy(metaArea.data() + cursor->bitmap_offset, &bitmap, sizeof bitmap);
      memset(metaArea.data() + cursor->bitmap_offset + bitmap.offset, fill, (size_t)w * h * 4);
   }
};

uint32_t
BitmapArea(uint32_t w, uint32_t h)
{
   return (uint32_t)(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + w * h * 4);
}

class ScreenCastTest : public ::testing::Test {
protected:
   void SetUp() override {
      snprintf(context.connector, sizeof context.connector, "Meta-0");
      context.screenFds = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK);
      context.cursorFds = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK);
      CaptureContext_ResetQueues(&context);
   }
   void TearDown() override {
      close(context.screenFds);
      close(context.cursorFds);
   }
   static uint64_t Count(int fd) {
      uint64_t total = 0, one;
      while (read(fd, &one, sizeof one) == sizeof one) {
         total += one;
      }
      return total;
   }

   CaptureContext context;
   LogCapture log{LOG_INFO};
};

TEST_F(ScreenCastTest, GeometryOutsideTheNegotiableRangeIsRefused)
{
   for (auto wh : {std::pair<uint32_t, uint32_t>{0, 10}, {10, 0}, {4097, 10}, {10, 4097}, {65536, 65536}}) {
      EXPECT_FALSE(CaptureContext_SetGeometry(&context, wh.first, wh.second)) << wh.first << "x" << wh.second;
   }
   EXPECT_TRUE(CaptureContext_SetGeometry(&context, 4096, 4096));
   EXPECT_TRUE(CaptureContext_SetGeometry(&context, 1, 1));
}

/* Frames by chunk and stride: delivered packed, or dropped with the named warning. */
TEST_F(ScreenCastTest, FramesAreCheckedAgainstTheDataBlockAndPacked)
{
   const uint32_t w = 4, h = 3, packed = w * 4;
   struct Case {
      const char *name;
      uint32_t maxsize, offset, size;
      int32_t stride;
      bool delivered;
      const char *warning;
   } cases[] = {
      {"packed rows", packed * h, 0, packed * h, (int32_t)packed, true, nullptr},
      {"no stride: width times 4", packed * h, 0, packed * h, 0, true, nullptr},
      {"padded rows at an offset", 8 + 24 * h, 8, 24 * h, 24, true, nullptr},
      {"stride below width times 4", packed * h, 0, packed * h, (int32_t)packed - 4, false, "invalid stride"},
      {"offset at maxsize", 64, 64, 0, 0, false, "chunk bounds check failed"},
      {"size past maxsize", 64, 8, 60, 0, false, "chunk bounds check failed"},
      {"rows past maxsize", 24 * (h - 1) + packed - 1, 0, 16, 24, false, "rows reach past the data block"},
      {"empty chunk", 64, 0, 0, 0, false, nullptr},
   };
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, w, h));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      FakeBuffer buffer(c.maxsize, c.offset, c.size, c.stride);
      log.NewLines();
      ProcessBuffer(&context, &buffer.buffer);
      ScreenFrameSlot frame;
      ASSERT_EQ(Count(context.screenFds), c.delivered ? 1u : 0u);
      ASSERT_EQ(TakeScreenFrame(&context, &frame), c.delivered ? 1 : 0);
      if (c.warning != nullptr) {
         std::string text;
         for (const auto &line : log.NewLines()) text += line;
         EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      }
      if (!c.delivered) {
         continue;
      }
      EXPECT_STREQ(frame.connector, "Meta-0");
      EXPECT_EQ(frame.width, w);
      EXPECT_EQ(frame.height, h);
      ASSERT_EQ(frame.byteCount, w * h * 4);
      const uint32_t stride = c.stride < 1 ? packed : (uint32_t)c.stride;
      for (uint32_t row = 0; row < h; row++) {
         EXPECT_EQ(memcmp(frame.pixels.data() + row * packed, buffer.memory.data() + c.offset + row * stride, packed), 0)
            << "row " << row;
      }
   }
}

/* A size change between frames: each record's byte count is its own width x height x 4. */
TEST_F(ScreenCastTest, QueuedFramesKeepTheSizeTheyWereCutAt)
{
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 8, 4));
   FakeBuffer large(8 * 4 * 4, 0, 8 * 4 * 4, 0);
   ProcessBuffer(&context, &large.buffer);
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 2, 2));
   FakeBuffer small(2 * 2 * 4, 0, 2 * 2 * 4, 0);
   ProcessBuffer(&context, &small.buffer);

   ScreenFrameSlot frame;
   ASSERT_EQ(TakeScreenFrame(&context, &frame), 1);
   EXPECT_EQ(frame.width * frame.height * 4, frame.byteCount);
   EXPECT_EQ(frame.byteCount, 128u);
   ASSERT_EQ(TakeScreenFrame(&context, &frame), 1);
   EXPECT_EQ(frame.width * frame.height * 4, frame.byteCount);
   EXPECT_EQ(frame.byteCount, 16u);
   EXPECT_EQ(memcmp(frame.pixels.data(), small.memory.data(), 16), 0);
}

/* The queue holds three; a fourth frame pushes out the oldest, and the indices wrap. */
TEST_F(ScreenCastTest, FullFrameQueueDropsItsOldestFrame)
{
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 1, 1));
   for (int round = 0; round < 3; round++) {
      for (uint8_t value = 1; value <= 5; value++) {
         FakeBuffer buffer(4, 0, 4, 0);
         buffer.memory.assign(4, value);
         ProcessBuffer(&context, &buffer.buffer);
      }
      EXPECT_EQ(Count(context.screenFds), 3u);
      ScreenFrameSlot frame;
      for (uint8_t expected = 3; expected <= 5; expected++) {
         ASSERT_EQ(TakeScreenFrame(&context, &frame), 1);
         EXPECT_EQ(frame.pixels[0], expected);
      }
      EXPECT_EQ(TakeScreenFrame(&context, &frame), 0);
   }
   EXPECT_TRUE(log.Contains("Dropping frame for connector Meta-0 due to full queue\n"));
   EXPECT_TRUE(log.Contains("No capture buffer available in queue\n"));
}

/*
 * A frame sent and given back takes the next frame in its own buffer (one
 * copy per frame, into a buffer still in cache), and no frame still queued
 * is touched by that, also when a full queue drops its oldest meanwhile.
 */
TEST_F(ScreenCastTest, ReturnedFrameBufferTakesTheNextFrameAndLeavesQueuedOnesAlone)
{
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 1, 1));
   auto push = [&](uint8_t value) {
      FakeBuffer buffer(4, 0, 4, 0);
      buffer.memory.assign(4, value);
      ProcessBuffer(&context, &buffer.buffer);
   };
   ScreenFrameSlot frame;
   push(1);
   push(2);
   ASSERT_EQ(TakeScreenFrame(&context, &frame), 1);
   ASSERT_EQ(frame.pixels[0], 1);
   const uint8_t *sent = frame.pixels.data();
   ReturnScreenFrame(&context, &frame);
   EXPECT_EQ(frame.byteCount, 0u);
   push(3);
   push(4);
   push(5);   // the queue held 2, 3 and 4: 2 goes
   const uint8_t expected[] = {3, 4, 5};
   bool reused = false;
   for (uint8_t value : expected) {
      ASSERT_EQ(TakeScreenFrame(&context, &frame), 1);
      EXPECT_EQ(frame.pixels[0], value);
      reused = reused || (value == 3 && frame.pixels.data() == sent);
      ReturnScreenFrame(&context, &frame);
   }
   EXPECT_TRUE(reused) << "the frame after the return went into a buffer of its own";
   EXPECT_EQ(TakeScreenFrame(&context, &frame), 0);
}

/* Cursor metadata: which buffers give an update, and which updates carry a bitmap. */
TEST_F(ScreenCastTest, CursorMetadataIsBoundedByItsArea)
{
   enum Layout { NONE, SHORT_AREA, ID_ZERO, NO_BITMAP, BITMAP, BAD_OFFSET, OVERSIZE, PIXELS_PAST_AREA, HEADER_PAST_AREA };
   struct Case {
      const char *name;
      Layout layout;
      bool update;
      uint32_t byteCount;
      const char *warning;
   } cases[] = {
      {"no metadata", NONE, false, 0, nullptr},
      {"area under 28 bytes", SHORT_AREA, false, 0, nullptr},
      {"cursor id 0", ID_ZERO, false, 0, nullptr},
      {"position only", NO_BITMAP, true, 0, nullptr},
      {"2x2 bitmap", BITMAP, true, 16, nullptr},
      {"bitmap offset 1..27", BAD_OFFSET, true, 0, "ignoring malformed cursor bitmap"},
      {"385x385", OVERSIZE, true, 0, "exceeds MAX_CURSOR_BITMAP_SIZE"},
      {"pixels past the area", PIXELS_PAST_AREA, true, 0, "out of bounds"},
      {"bitmap header past the area", HEADER_PAST_AREA, true, 0, "out of bounds"},
   };
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 1, 1));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      FakeBuffer buffer(4, 0, 0, 0);
      spa_meta_cursor *cursor = nullptr;
      switch (c.layout) {
      case NONE: break;
      case SHORT_AREA: buffer.AddCursor(27); break;
      case ID_ZERO: cursor = buffer.AddCursor(BitmapArea(2, 2)); buffer.AddBitmap(cursor, 2, 2, 9); cursor->id = 0; break;
      case NO_BITMAP: cursor = buffer.AddCursor(28); break;
      case BITMAP: cursor = buffer.AddCursor(BitmapArea(2, 2)); buffer.AddBitmap(cursor, 2, 2, 9); break;
      case BAD_OFFSET: cursor = buffer.AddCursor(BitmapArea(2, 2)); cursor->bitmap_offset = 27; break;
      case OVERSIZE: {
         cursor = buffer.AddCursor(BitmapArea(2, 2));
         buffer.AddBitmap(cursor, 2, 2, 9);
         auto *bitmap = reinterpret_cast<spa_meta_bitmap *>(buffer.metaArea.data() + 28);
         bitmap->size.width = bitmap->size.height = 385;
         break;
      }
      case PIXELS_PAST_AREA: cursor = buffer.AddCursor(BitmapArea(2, 2)); buffer.AddBitmap(cursor, 2, 2, 9);
         buffer.meta.size -= 1; break;
      case HEADER_PAST_AREA: cursor = buffer.AddCursor(40); cursor->bitmap_offset = 28; break;
      }
      if (cursor != nullptr && c.layout != ID_ZERO) {
         cursor->id = 7;
         cursor->position = {100, 200};
         cursor->hotspot = {3, 4};
      }
      log.NewLines();
      ProcessBuffer(&context, &buffer.buffer);
      EXPECT_EQ(Count(context.screenFds), 0u) << "an empty chunk gives no frame";
      CursorSlot update;
      ASSERT_EQ(TakeCursorUpdate(&context.cursors, &update), c.update ? 1 : 0);
      if (c.warning != nullptr) {
         std::string text;
         for (const auto &line : log.NewLines()) text += line;
         EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      }
      if (!c.update) {
         continue;
      }
      EXPECT_EQ(update.id, 7u);
      EXPECT_EQ(update.x, 100);
      EXPECT_EQ(update.y, 200);
      EXPECT_EQ(update.hotspotX, 3);
      EXPECT_EQ(update.hotspotY, 4);
      EXPECT_EQ(update.byteCount, c.byteCount);
      if (c.byteCount != 0) {
         EXPECT_EQ(update.bitmap[0], 9);
         EXPECT_EQ(update.bitmapWidth, 2u);
      }
   }
}

/* A cursor of id 7 at x, with a 2x2 bitmap of fill bytes and the hotspot (hot, hot) when fill is not 0. */
void
AddTestCursor(FakeBuffer *buffer, int32_t x, uint8_t fill = 0, int32_t hot = 0)
{
   spa_meta_cursor *cursor = buffer->AddCursor(fill != 0 ? BitmapArea(2, 2) : 28);
   if (fill != 0) {
      buffer->AddBitmap(cursor, 2, 2, fill);
      cursor->hotspot = {hot, hot};
   }
   cursor->id = 7;
   cursor->position = {x, 20};
}

/*
 * The compositor sends a shape once, when it changes: a shape whose buffer
 * went back unprocessed, or whose update found the queue full, comes with the
 * next update that has none, with its own hotspot, and only with that one.
 */
TEST_F(ScreenCastTest, SkippedCursorShapeComesWithTheNextUpdate)
{
   ASSERT_TRUE(CaptureContext_SetGeometry(&context, 1, 1));
   auto process = [&](int32_t x, uint8_t fill = 0, int32_t hot = 0) {
      FakeBuffer buffer(4, 0, 0, 0);
      AddTestCursor(&buffer, x, fill, hot);
      ProcessBuffer(&context, &buffer.buffer);
   };
   auto take = [&](int32_t x, uint32_t byteCount, uint8_t fill, int32_t hot) {
      SCOPED_TRACE("update at " + std::to_string(x));
      CursorSlot update;
      ASSERT_EQ(TakeCursorUpdate(&context.cursors, &update), 1);
      EXPECT_EQ(update.x, x);
      EXPECT_EQ(update.byteCount, byteCount);
      if (byteCount != 0) {
         EXPECT_EQ(update.bitmap[0], fill);
         EXPECT_EQ(update.bitmapWidth, 2u);
         EXPECT_EQ(update.hotspotX, hot);
      }
   };
   FakeBuffer skipped(4, 0, 0, 0);
   AddTestCursor(&skipped, 10, 9, 3);

   ScreenCast_HoldCursorShape(&context, &skipped.buffer);
   process(11);
   process(12);
   take(11, 16, 9, 3);
   take(12, 0, 0, 0);

   // A newer shape of the update's own wins, and the held one is gone.
   ScreenCast_HoldCursorShape(&context, &skipped.buffer);
   process(21, 5, 1);
   process(22);
   take(21, 16, 5, 1);
   take(22, 0, 0, 0);

   // A buffer without a bitmap holds nothing.
   FakeBuffer plain(4, 0, 0, 0);
   AddTestCursor(&plain, 30);
   ScreenCast_HoldCursorShape(&context, &plain.buffer);
   process(31);
   take(31, 0, 0, 0);

   // The queue holds three: the fourth update is dropped, its shape is not.
   process(41);
   process(42);
   process(43);
   process(44, 6, 2);
   take(41, 0, 0, 0);
   process(45);
   take(42, 0, 0, 0);
   take(43, 0, 0, 0);
   take(45, 16, 6, 2);
}

TEST(CursorShape, Fnv1aMatchesPublishedVectors)
{
   EXPECT_EQ(CaptureEvent_Fnv1a(nullptr, 0), 0x811c9dc5u);
   EXPECT_EQ(CaptureEvent_Fnv1a(reinterpret_cast<const uint8_t *>("a"), 1), 0xe40c292cu);
   EXPECT_EQ(CaptureEvent_Fnv1a(reinterpret_cast<const uint8_t *>("foobar"), 6), 0xbf9cf968u);
}

/* The bitmap goes out when the hotspot or the bitmap differs from the last sent. */
TEST(CursorShape, BitmapIsSentWhenHotspotOrBitmapChanges)
{
   struct Step {
      const char *name;
      int32_t hotspot;
      uint8_t fill;   // 0: no bitmap
      bool reset;     // a format change before it
      bool sent;
   } steps[] = {
      {"first cursor", 1, 5, false, true},
      {"same bitmap, same hotspot", 1, 5, false, false},
      {"new bitmap, same hotspot", 1, 6, false, true},
      {"same bitmap, new hotspot", 2, 6, false, true},
      {"both new", 3, 7, false, true},
      {"unchanged again", 3, 7, false, false},
      {"no bitmap", 4, 0, false, false},
      {"format change: sent again", 3, 7, true, true},
   };
   CursorShapeChanged(nullptr);
   for (const Step &s : steps) {
      SCOPED_TRACE(s.name);
      if (s.reset) {
         CaptureEvent_ResetCursorState();
      }
      CursorSlot cursor;
      cursor.hotspotX = cursor.hotspotY = s.hotspot;
      if (s.fill != 0) {
         cursor.bitmap.assign(16, s.fill);
         cursor.byteCount = 16;
      }
      EXPECT_EQ(CursorShapeChanged(&cursor), s.sent);
   }
}

/* The records on the wire: a frame with its pixels, cursors with and then without the bitmap. */
TEST(CaptureRecords, FrameAndCursorRecordsCarryTheirPayload)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   RemoteSocket socket;
   socket.fd = pair[0];
   CursorShapeChanged(nullptr);

   ScreenFrameSlot frame;
   snprintf(frame.connector, sizeof frame.connector, "Meta-0");
   frame.width = 2;
   frame.height = 1;
   frame.byteCount = 8;
   frame.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
   ASSERT_EQ(SendScreenFrame(&socket, &frame), 0);
   CursorSlot cursor;
   cursor.x = 10;
   cursor.hotspotX = 1;
   cursor.bitmap.assign(4, 0xaa);
   cursor.byteCount = 4;
   cursor.id = 3;
   ASSERT_EQ(SendCursorUpdate(&socket, &cursor), 0);
   ASSERT_EQ(SendCursorUpdate(&socket, &cursor), 0);
   ScreenFrameSlot broken;
   broken.byteCount = 8;
   EXPECT_EQ(SendScreenFrame(&socket, &broken), -1);
   close(pair[0]);

   std::vector<uint8_t> wire(4096);
   size_t got = 0;
   ssize_t n;
   while ((n = read(pair[1], wire.data() + got, wire.size() - got)) > 0) got += (size_t)n;
   close(pair[1]);
   ASSERT_EQ(got, 972u + 8 + 972 + 4 + 972);
   RemoteMessage record;
   memcpy(&record, wire.data(), sizeof record);
   EXPECT_EQ(record.type, REMOTE_SCREEN_BUFFER);
   EXPECT_STREQ(record.frameConnector, "Meta-0");
   EXPECT_EQ(record.frameByteCount, 8u);
   EXPECT_EQ(wire[972 + 7], 8);
   memcpy(&record, wire.data() + 980, sizeof record);
   EXPECT_EQ(record.type, REMOTE_CURSOR_BUFFER);
   EXPECT_EQ(record.cursorByteCount, 4u);
   EXPECT_EQ(record.cursorX, 10);
   EXPECT_EQ(record.cursorId, 3u);
   memcpy(&record, wire.data() + 980 + 976, sizeof record);
   EXPECT_EQ(record.cursorByteCount, 0u);
}

/* A parent that stops reading holds a frame send only until a stop is signalled. */
TEST(CaptureRecords, StopEndsASendThatThePeerDoesNotRead)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   int small = 4096;
   setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   int waker = eventfd(0, EFD_NONBLOCK);
   RemoteSocket socket;
   socket.fd = pair[0];
   ScreenFrameSlot frame;
   frame.width = 1024;
   frame.height = 256;
   frame.byteCount = 1024 * 256 * 4;
   frame.pixels.assign(frame.byteCount, 0x11);

   std::atomic<int> result{1};
   std::atomic<bool> done{false};
   std::thread sender([&] {
      result = SendScreenFrame(&socket, &frame, waker);
      done = true;
   });
   // Once the first bytes wait for the peer, the rest of the megabyte cannot fit: the send waits.
   int queued = 0;
   ASSERT_TRUE(WaitUntil(20000, [&] { return ioctl(pair[1], FIONREAD, &queued) == 0 && queued > 0; }));
   EXPECT_FALSE(done.load()) << "the send waits while the peer does not read";
   SignalStop(waker);
   // The send ends at once; a loaded machine may take a while to run it, a hang never ends.
   bool ended = WaitUntil(10000, [&] { return done.load(); });
   if (!ended) {
      shutdown(pair[1], SHUT_RDWR);
   }
   sender.join();
   EXPECT_TRUE(ended) << "the stop did not end the send";
   EXPECT_EQ(result.load(), -1);
   stopRequested = false;
   close(waker);
   close(pair[0]);
   close(pair[1]);
}

}  // namespace
