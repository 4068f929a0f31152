/*
 * Input injection: the parent's mouse and keyboard records turned into
 * events of the session's emulated-input (EIS) devices.
 *
 * The thread "inputEvent" opens a RemoteDesktop session of the compositor
 * on the session bus, asks it for an EIS connection, drives that connection
 * as a libei sender, binds the seat's devices into the slots of
 * RemoteContext and reconnects every 500 ms after the connection drops. The
 * injections run on the main thread when a record arrives.
 *
 * One lock covers the process-wide input state, the device slots and every
 * libei call, so an injection never meets a device that the input thread is
 * releasing. That is why the injections take the address of a slot, read
 * under the lock, rather than the device itself. Without libei (eiApi.h)
 * input is off: the thread only waits for its stop and every record is
 * refused as one that arrives before its device.
 */
#ifndef QV_SCREENTAP_INPUT_H
#define QV_SCREENTAP_INPUT_H

#include <stdint.h>

#include "screenTap/remoteMessage.h"

struct ei_device;

/* Evdev codes of the mouse buttons. */
#define INPUT_BUTTON_LEFT 272
#define INPUT_BUTTON_RIGHT 273
#define INPUT_BUTTON_MIDDLE 274
/* Pause between two connection attempts. */
#define INPUT_RECONNECT_MS 500
/* The client name that the EIS server sees. */
#define INPUT_CLIENT_NAME "screenTap-wayland-input"

/* Body of the thread "inputEvent"; data is the RemoteContext. */
void InputEventThread(void *data);
/*
 * Cancels a RemoteDesktop call that the input thread waits for and every
 * later one (a stop is final); the caller then wakes the thread through
 * inputWakerFd.
 */
void Input_CancelCalls(void);

/*
 * One connection attempt: stops the previous RemoteDesktop session, creates
 * and starts a new one, connects it to EIS and hands the descriptor to a
 * new libei context. The descriptor to poll (libei's), or -1 (logged; the
 * session this attempt created is stopped again).
 */
int InitInput(void);
/*
 * Connects when needed, dispatches libei and handles every pending event
 * into the four device slots. An EIS disconnect releases the devices and
 * writes disconnectFd.
 */
void HandleEvents(struct ei_device **pointer, struct ei_device **keyboard, struct ei_device **absolutePointer,
                  struct ei_device **touch);

/* The pointer area of a REMOTE_MOUSE_EVENT record; *lastButtonMask is the mask handled before. */
void InjectMouseEvent(const RemoteMessage &record, struct ei_device **absolutePointer, uint16_t *lastButtonMask);
/* The key area of a REMOTE_KEY_EVENT record. */
void InjectKeyEvent(struct ei_device **keyboard, VScancode scanCode, int8_t pressed);
/*
 * The evdev key code of a scan code: codes below 256 unchanged, the
 * extended keys (256 plus the extended scan code) by their table; false for
 * any other code.
 */
bool Input_TranslateScanCode(VScancode scanCode, uint32_t *evdevCode);

void SetInputDisconnectFd(int fd);
/* The descriptor to poll for EIS input, -1 while not connected. */
int GetEisFd(void);
/* An info line for each region of the device. */
void LogDeviceRegions(struct ei_device *device);

#endif
