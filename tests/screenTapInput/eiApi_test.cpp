/*
 * The enum values of screenTap/eiApi.h against libei's own header: the
 * agent passes them to the real library, so they must be its ABI. libei's
 * declarations are kept in a namespace of their own, where its names do not
 * meet ours.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

namespace libei {
#include <libei.h>
}

#include <gtest/gtest.h>

#include "screenTap/eiApi.h"

namespace {

TEST(EiApiTest, EnumValuesAreLibeisOwn)
{
   const struct {
      const char *name;
      int ours;
      int theirs;
   } values[] = {
#define QV_SAME(name) {#name, (int)::name, (int)libei::name}
      QV_SAME(EI_EVENT_CONNECT),
      QV_SAME(EI_EVENT_DISCONNECT),
      QV_SAME(EI_EVENT_SEAT_ADDED),
      QV_SAME(EI_EVENT_SEAT_REMOVED),
      QV_SAME(EI_EVENT_DEVICE_ADDED),
      QV_SAME(EI_EVENT_DEVICE_REMOVED),
      QV_SAME(EI_EVENT_DEVICE_PAUSED),
      QV_SAME(EI_EVENT_DEVICE_RESUMED),
      QV_SAME(EI_EVENT_KEYBOARD_MODIFIERS),
      QV_SAME(EI_EVENT_PONG),
      QV_SAME(EI_EVENT_SYNC),
      QV_SAME(EI_EVENT_FRAME),
      QV_SAME(EI_EVENT_DEVICE_START_EMULATING),
      QV_SAME(EI_EVENT_DEVICE_STOP_EMULATING),
      QV_SAME(EI_EVENT_POINTER_MOTION),
      QV_SAME(EI_EVENT_POINTER_MOTION_ABSOLUTE),
      QV_SAME(EI_EVENT_BUTTON_BUTTON),
      QV_SAME(EI_EVENT_SCROLL_DELTA),
      QV_SAME(EI_EVENT_SCROLL_STOP),
      QV_SAME(EI_EVENT_SCROLL_CANCEL),
      QV_SAME(EI_EVENT_SCROLL_DISCRETE),
      QV_SAME(EI_EVENT_KEYBOARD_KEY),
      QV_SAME(EI_EVENT_TOUCH_DOWN),
      QV_SAME(EI_EVENT_TOUCH_UP),
      QV_SAME(EI_EVENT_TOUCH_MOTION),
      QV_SAME(EI_DEVICE_CAP_POINTER),
      QV_SAME(EI_DEVICE_CAP_POINTER_ABSOLUTE),
      QV_SAME(EI_DEVICE_CAP_KEYBOARD),
      QV_SAME(EI_DEVICE_CAP_TOUCH),
      QV_SAME(EI_DEVICE_CAP_SCROLL),
      QV_SAME(EI_DEVICE_CAP_BUTTON),
      QV_SAME(EI_KEYMAP_TYPE_XKB),
#undef QV_SAME
   };
   for (const auto &value : values) {
      EXPECT_EQ(value.ours, value.theirs) << value.name;
   }
}

}  // namespace
