/*
 * Stand-in for input injection until the EIS client is built: no device is
 * ever bound, so every record is refused as the real code refuses one that
 * arrives before its device.
 */
#include "log/log.h"
#include "screenTap/input.h"

void
InjectMouseEvent(const RemoteMessage &, struct ei_device *absolutePointer, uint16_t *)
{
   if (absolutePointer == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: Absolute pointer device not initialized, cannot inject mouse event\n");
   }
}

void
InjectKeyEvent(struct ei_device *keyboard, uint16_t, int8_t)
{
   if (keyboard == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: Keyboard device not initialized, cannot inject key event\n");
   }
}
