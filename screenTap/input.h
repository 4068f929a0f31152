/*
 * Input injection: the parent's mouse and keyboard records turned into
 * events of the session's EIS devices. The injection runs on the main thread
 * when a record arrives; a device that is not bound yet makes it log and
 * send nothing.
 */
#ifndef QV_SCREENTAP_INPUT_H
#define QV_SCREENTAP_INPUT_H

#include <stdint.h>

#include "screenTap/remoteMessage.h"

struct ei_device;

/* The pointer area of a REMOTE_MOUSE_EVENT record; *lastButtonMask is the mask handled before. */
void InjectMouseEvent(const RemoteMessage &record, struct ei_device *absolutePointer, uint16_t *lastButtonMask);
/* The key area of a REMOTE_KEY_EVENT record. */
void InjectKeyEvent(struct ei_device *keyboard, uint16_t scanCode, int8_t pressed);

#endif
