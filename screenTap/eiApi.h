/*
 * The part of libei (the emulated-input client library, 1.x) that input
 * injection uses, reached through a table filled at run time from
 * "libei.so.1": Debian 12 has no libei, so the build needs neither its
 * header nor its library, and without it input injection is off.
 *
 * The types are libei's opaque objects; the enum values are libei 1.x's ABI
 * (the tests compare them with libei's own header when one is at hand).
 */
#ifndef QV_SCREENTAP_EIAPI_H
#define QV_SCREENTAP_EIAPI_H

#include <stddef.h>
#include <stdint.h>

struct ei;
struct ei_event;
struct ei_seat;
struct ei_device;
struct ei_region;
struct ei_keymap;

enum ei_event_type {
   EI_EVENT_CONNECT = 1,
   EI_EVENT_DISCONNECT = 2,
   EI_EVENT_SEAT_ADDED = 3,
   EI_EVENT_SEAT_REMOVED = 4,
   EI_EVENT_DEVICE_ADDED = 5,
   EI_EVENT_DEVICE_REMOVED = 6,
   EI_EVENT_DEVICE_PAUSED = 7,
   EI_EVENT_DEVICE_RESUMED = 8,
   EI_EVENT_KEYBOARD_MODIFIERS = 9,
   EI_EVENT_PONG = 90,
   EI_EVENT_SYNC = 91,
   EI_EVENT_FRAME = 100,
   EI_EVENT_DEVICE_START_EMULATING = 200,
   EI_EVENT_DEVICE_STOP_EMULATING = 201,
   EI_EVENT_POINTER_MOTION = 300,
   EI_EVENT_POINTER_MOTION_ABSOLUTE = 400,
   EI_EVENT_BUTTON_BUTTON = 500,
   EI_EVENT_SCROLL_DELTA = 600,
   EI_EVENT_SCROLL_STOP = 601,
   EI_EVENT_SCROLL_CANCEL = 602,
   EI_EVENT_SCROLL_DISCRETE = 603,
   EI_EVENT_KEYBOARD_KEY = 700,
   EI_EVENT_TOUCH_DOWN = 800,
   EI_EVENT_TOUCH_UP = 801,
   EI_EVENT_TOUCH_MOTION = 802,
};

enum ei_device_capability {
   EI_DEVICE_CAP_POINTER = 1 << 0,
   EI_DEVICE_CAP_POINTER_ABSOLUTE = 1 << 1,
   EI_DEVICE_CAP_KEYBOARD = 1 << 2,
   EI_DEVICE_CAP_TOUCH = 1 << 3,
   EI_DEVICE_CAP_SCROLL = 1 << 4,
   EI_DEVICE_CAP_BUTTON = 1 << 5,
};

enum ei_keymap_type {
   EI_KEYMAP_TYPE_XKB = 1,
};

/* The functions, by their libei names; every entry is set once the table is loaded. */
struct EiApi {
   struct ei *(*ei_new_sender)(void *userData);
   void (*ei_configure_name)(struct ei *ei, const char *name);
   int (*ei_setup_backend_fd)(struct ei *ei, int fd);   // 0 or a negative errno; owns fd from then on
   int (*ei_get_fd)(struct ei *ei);                     // the one descriptor to poll
   void (*ei_dispatch)(struct ei *ei);
   struct ei_event *(*ei_get_event)(struct ei *ei);
   struct ei_event *(*ei_peek_event)(struct ei *ei);    // a new reference, or null
   struct ei *(*ei_unref)(struct ei *ei);

   enum ei_event_type (*ei_event_get_type)(struct ei_event *event);
   const char *(*ei_event_type_to_string)(enum ei_event_type type);
   struct ei_seat *(*ei_event_get_seat)(struct ei_event *event);
   struct ei_device *(*ei_event_get_device)(struct ei_event *event);
   struct ei_event *(*ei_event_unref)(struct ei_event *event);

   struct ei_seat *(*ei_seat_ref)(struct ei_seat *seat);
   struct ei_seat *(*ei_seat_unref)(struct ei_seat *seat);
   const char *(*ei_seat_get_name)(struct ei_seat *seat);
   /* The capabilities, ended by a null pointer. */
   void (*ei_seat_bind_capabilities)(struct ei_seat *seat, ...);

   struct ei_device *(*ei_device_ref)(struct ei_device *device);
   struct ei_device *(*ei_device_unref)(struct ei_device *device);
   const char *(*ei_device_get_name)(struct ei_device *device);
   bool (*ei_device_has_capability)(struct ei_device *device, enum ei_device_capability capability);
   struct ei_region *(*ei_device_get_region)(struct ei_device *device, size_t index);
   uint32_t (*ei_region_get_x)(struct ei_region *region);
   uint32_t (*ei_region_get_y)(struct ei_region *region);
   uint32_t (*ei_region_get_width)(struct ei_region *region);
   uint32_t (*ei_region_get_height)(struct ei_region *region);
   struct ei_keymap *(*ei_device_keyboard_get_keymap)(struct ei_device *device);
   enum ei_keymap_type (*ei_keymap_get_type)(struct ei_keymap *keymap);

   void (*ei_device_start_emulating)(struct ei_device *device, uint32_t sequence);
   void (*ei_device_pointer_motion_absolute)(struct ei_device *device, double x, double y);
   void (*ei_device_button_button)(struct ei_device *device, uint32_t button, bool isPress);
   void (*ei_device_scroll_delta)(struct ei_device *device, double x, double y);
   void (*ei_device_keyboard_key)(struct ei_device *device, uint32_t keycode, bool isPress);
   void (*ei_device_frame)(struct ei_device *device, uint64_t time);
};

/* The library the table is filled from. */
#define EI_API_LIBRARY "libei.so.1"

/*
 * The table, loaded on the first call (thread-safe); null when the library
 * or one of its functions is missing, which is logged once.
 */
const EiApi *EiApi_Get(void);

#endif
