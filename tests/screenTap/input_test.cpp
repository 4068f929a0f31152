/*
 * The input module without an EIS connection: the scan-code translation, and
 * records that arrive before any device is bound.
 */
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "screenTap/input.h"
#include "support/logCapture.h"

namespace {

TEST(InputTest, ScanCodesBelow256AreTheirOwnEvdevCodes)
{
   for (uint32_t code = 0; code < 256; code++) {
      // 9999 lies outside the tested range, so an output left unwritten can't pass for a
      // translation.
      uint32_t evdev = 9999;
      ASSERT_TRUE(Input_TranslateScanCode((uint16_t)code, &evdev)) << code;
      EXPECT_EQ(evdev, code);
   }
}

TEST(InputTest, ExtendedKeysFollowTheirTableAndEveryOtherCodeIsRefused)
{
   const struct {
      uint16_t scanCode;
      uint32_t evdev;
   } table[] = {
      {284, 96},  {285, 97},  {309, 98},  {311, 210}, {312, 100}, {326, 119}, {327, 102},
      {328, 103}, {329, 104}, {331, 105}, {333, 106}, {335, 107}, {336, 108}, {337, 109},
      {338, 110}, {339, 111}, {347, 125}, {348, 126}, {349, 139},
   };
   size_t accepted = 0;
   // The counter is wider than the scan code: a uint16_t would wrap from 65535 to 0 and the loop
   // would never end.
   for (uint32_t code = 256; code <= 65535; code++) {
      uint32_t evdev = 0;
      if (Input_TranslateScanCode((uint16_t)code, &evdev)) {
         accepted++;
         bool listed = false;
         for (const auto &row : table) {
            if (row.scanCode == code) {
               listed = true;
               EXPECT_EQ(evdev, row.evdev) << code;
            }
         }
         EXPECT_TRUE(listed) << code;
      }
   }
   // Each accepted code was found in the table and the 19 scan codes there are distinct, so an
   // equal count proves that no row was refused.
   EXPECT_EQ(accepted, sizeof table / sizeof table[0]);
   // The edges of the refused ranges: 256 follows the last identity code, 283 and 350 enclose the
   // table's 284 to 349, and 65535 is the largest value.
   for (uint16_t refused : {256, 283, 350, 65535}) {
      uint32_t evdev = 0;
      EXPECT_FALSE(Input_TranslateScanCode(refused, &evdev)) << refused;
   }
}

TEST(InputTest, RecordsWithoutDevicesAreLoggedAndDropped)
{
   LogCapture log;
   struct ei_device *none = nullptr;
   // Neither 0 nor the record's mask of 1, so storing either one would show in the last check.
   uint16_t lastMask = 5;
   RemoteMessage mouse = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
   mouse.buttonMask = 1;
   InjectMouseEvent(mouse, &none, &lastMask);
   InjectKeyEvent(&none, 30, 1);
   // Here the device slot itself is null, while the call before passes a slot holding null. Both
   // codes translate, so only the absent device explains the two log lines.
   InjectKeyEvent(nullptr, 284, 0);
   const std::string text = log.Text();
   EXPECT_NE(text.find("screenTapInput: Absolute pointer device not initialized, cannot inject mouse event"),
             std::string::npos);
   EXPECT_EQ(log.CountStartingWith("screenTapInput: Keyboard device not initialized, cannot inject key event"), 2);
   EXPECT_EQ(lastMask, 5) << "a dropped record is not the last mask handled";
}

}  // namespace
