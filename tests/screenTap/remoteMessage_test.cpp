/*
 * Pins the byte layout of the records exchanged with the parent and what their builder functions
 * put in them. Put and At work on raw offsets, so a test can compare the named fields with the
 * bytes without trusting the struct declaration on both sides. One test goes from bytes to fields;
 * the others call a builder and inspect the bytes it returns. The offsets are literal numbers, so
 * moving a field makes a test fail.
 */
#include "screenTap/remoteMessage.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

/* Reads a little value of the given width at a byte offset, as the parent does. */
template <typename T>
T
At(const void *record, size_t offset)
{
   // Copying avoids a misaligned access: a four-byte value at offset 827 is not on a four-byte
   // boundary. The caller must keep offset plus the width of T inside the record.
   T value;
   memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
   return value;
}

template <typename T>
void
Put(void *record, size_t offset, T value)
{
   memcpy(static_cast<uint8_t *>(record) + offset, &value, sizeof value);
}

TEST(RemoteMessageTest, FieldsSitAtTheirWireOffsets)
{
   // Bytes written at the wire offsets must come out of the named fields,
   // including the unaligned pointer and key fields.
   uint8_t wire[sizeof(RemoteMessage)] = {};
   // Values differ in sign and size so that a swapped, narrowed or wrongly signed field shows up;
   // 0x15D, for instance, needs both bytes of the scan code.
   Put<uint32_t>(wire, 0, REMOTE_MOUSE_EVENT);
   Put<uint32_t>(wire, 808, 1);
   Put<int32_t>(wire, 812, -77);
   Put<uint32_t>(wire, 816, 5);
   Put<int32_t>(wire, 827, -1234567);
   Put<int32_t>(wire, 831, 7654321);
   Put<uint32_t>(wire, 835, 0x5);
   Put<int8_t>(wire, 839, -3);
   Put<int8_t>(wire, 840, 2);
   Put<uint16_t>(wire, 842, 0x15D);
   Put<int8_t>(wire, 844, 1);
   Put<uint32_t>(wire, 880, 1920);
   Put<uint32_t>(wire, 884, 1080);
   Put<uint32_t>(wire, 888, 1920 * 1080 * 4);
   Put<int32_t>(wire, 928, -5);
   Put<int32_t>(wire, 932, 6);
   Put<uint32_t>(wire, 936, 64 * 64 * 4);
   Put<uint32_t>(wire, 944, 64);
   Put<uint32_t>(wire, 948, 48);
   Put<int32_t>(wire, 952, 3);
   Put<int32_t>(wire, 956, 4);
   Put<uint32_t>(wire, 960, 99);
   memcpy(wire + 4, "DP-1", 5);
   memcpy(wire + 552, "bad", 4);
   memcpy(wire + 848, "HDMI-2", 7);
   memcpy(wire + 896, "eDP-1", 6);

   RemoteMessage m;
   memcpy(&m, wire, sizeof m);
   EXPECT_EQ(m.type, REMOTE_MOUSE_EVENT);
   EXPECT_STREQ(m.connector, "DP-1");
   EXPECT_STREQ(m.errorText, "bad");
   EXPECT_EQ(m.loggedOut, 1u);
   EXPECT_EQ(m.errorCode, -77);
   EXPECT_EQ(m.status, 5u);
   EXPECT_EQ(m.pointerX, -1234567);
   EXPECT_EQ(m.pointerY, 7654321);
   EXPECT_EQ(m.buttonMask, 0x5u);
   EXPECT_EQ(m.wheelY, -3);
   EXPECT_EQ(m.wheelX, 2);
   EXPECT_EQ(m.scanCode, 0x15D);
   EXPECT_EQ(m.keyPressed, 1);
   EXPECT_STREQ(m.frameConnector, "HDMI-2");
   EXPECT_EQ(m.frameWidth, 1920u);
   EXPECT_EQ(m.frameHeight, 1080u);
   EXPECT_EQ(m.frameByteCount, 1920u * 1080 * 4);
   EXPECT_STREQ(m.cursorConnector, "eDP-1");
   EXPECT_EQ(m.cursorX, -5);
   EXPECT_EQ(m.cursorY, 6);
   EXPECT_EQ(m.cursorByteCount, 64u * 64 * 4);
   EXPECT_EQ(m.bitmapWidth, 64u);
   EXPECT_EQ(m.bitmapHeight, 48u);
   EXPECT_EQ(m.hotspotX, 3);
   EXPECT_EQ(m.hotspotY, 4);
   EXPECT_EQ(m.cursorId, 99u);
}

TEST(RemoteMessageTest, ReplyChangesOnlyTheStatusBytes)
{
   RemoteMessage received;
   uint8_t *bytes = reinterpret_cast<uint8_t *>(&received);
   for (size_t i = 0; i < sizeof received; i++) {
      // Neighbouring bytes differ, and the status bytes start as 81, 88, 95 and 102, so a reply
      // that left them alone could not read back as 1.
      bytes[i] = static_cast<uint8_t>(i * 7 + 1);
   }
   RemoteMessage reply = RemoteMessage_MakeReply(received, CAPTURE_START_OK);
   const uint8_t *out = reinterpret_cast<const uint8_t *>(&reply);
   for (size_t i = 0; i < sizeof reply; i++) {
      if (i < 816 || i >= 820) {
         ASSERT_EQ(out[i], bytes[i]) << "byte " << i;
      }
   }
   EXPECT_EQ(At<uint32_t>(&reply, 816), 1u);
}

TEST(RemoteMessageTest, BuiltRecordsAreZeroFilledApartFromTheirFields)
{
   // Longer than the error field: 400 characters must be cut to 255, leaving byte 807 for the
   // terminator.
   std::string longText(400, 'x');
   RemoteMessage error = RemoteMessage_MakeError(longText.c_str(), -1);
   EXPECT_EQ(At<uint32_t>(&error, 0), (uint32_t)REMOTE_ERROR);
   EXPECT_EQ(At<int32_t>(&error, 812), -1);
   EXPECT_EQ(strlen(error.errorText), 255u);
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&error);
   for (size_t i = 4; i < sizeof error; i++) {
      // Byte 807 counts as outside the text, so the loop also proves the terminator is there.
      bool inFields = (i >= 552 && i < 552 + 255) || (i >= 812 && i < 816);
      if (!inFields) {
         ASSERT_EQ(bytes[i], 0) << "byte " << i;
      }
   }

   RemoteMessage info = RemoteMessage_Make(REMOTE_INFO_USER);
   const uint8_t *infoBytes = reinterpret_cast<const uint8_t *>(&info);
   EXPECT_EQ(At<uint32_t>(&info, 0), 2u);
   for (size_t i = 4; i < sizeof info; i++) {
      ASSERT_EQ(infoBytes[i], 0) << "byte " << i;
   }
}

TEST(RemoteMessageTest, AudioHeaderCarriesTheFormatAndCountAtItsOffsets)
{
   RemoteAudioHeader header = RemoteAudioHeader_Make(3840);
   // Word 8, at offset 32, is the byte count passed in.
   const uint32_t expected[10] = {13, 48000, 16, 16, 2, 0, 0, 0, 3840, 0};
   for (size_t word = 0; word < 10; word++) {
      EXPECT_EQ(At<uint32_t>(&header, word * 4), expected[word]) << "offset " << word * 4;
   }
}

}  // namespace
