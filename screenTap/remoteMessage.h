/*
 * The two wire formats of the link between the capture agent and its parent:
 * the fixed 972-byte RemoteMessage, sent and received whole on both sockets,
 * and the 40-byte RemoteAudioHeader that precedes every chunk of PCM bytes on
 * the audio socket. Both are packed, in the machine's native byte order; the
 * field offsets are checked at compile time.
 *
 * Every record the agent builds starts zero-filled; replies echo the received
 * record with only the status field changed.
 */
#ifndef QV_SCREENTAP_REMOTEMESSAGE_H
#define QV_SCREENTAP_REMOTEMESSAGE_H

#include <stddef.h>
#include <stdint.h>

enum RemoteCommand : uint32_t {
   REMOTE_INFO_GREETER = 1,
   REMOTE_INFO_USER = 2,
   REMOTE_CAPTURE_START = 3,
   REMOTE_STOP = 4,
   REMOTE_LOGOUT = 5,
   REMOTE_ERROR = 6,
   REMOTE_MOUSE_EVENT = 7,
   REMOTE_KEY_EVENT = 8,
   REMOTE_SCREEN_BUFFER = 9,
   REMOTE_CURSOR_BUFFER = 10,
   REMOTE_AUDIO_START = 11,
   REMOTE_AUDIO_STOP = 12,
   REMOTE_AUDIO_DATA = 13,
   REMOTE_AUDIO_HANDSHAKE = 14,
};

enum CaptureStartStatus : uint32_t {
   CAPTURE_START_OK = 1,
   CAPTURE_START_NO_DBUS_ADDRESS = 2,
   CAPTURE_START_NO_XDG_RUNTIME_DIR = 3,
   CAPTURE_START_NO_UID = 4,
   CAPTURE_START_FAILED = 5,
};

/* A key's scan code: below 256 the evdev key code itself, from 256 up an extended key (256 + its scan code). */
typedef uint16_t VScancode;

#define REMOTE_CONNECTOR_SIZE 32
#define REMOTE_ERROR_TEXT_SIZE 256

struct __attribute__((packed)) RemoteMessage {
   uint32_t type;                              // RemoteCommand
   char connector[REMOTE_CONNECTOR_SIZE];      // capture start: the monitor to capture
   uint8_t unused36[516];
   char errorText[REMOTE_ERROR_TEXT_SIZE];     // REMOTE_ERROR
   uint32_t loggedOut;                         // REMOTE_LOGOUT: 1
   int32_t errorCode;                          // REMOTE_ERROR
   uint32_t status;                            // replies to capture and audio start
   uint8_t unused820[7];
   int32_t pointerX;                           // mouse: absolute position
   int32_t pointerY;
   uint32_t buttonMask;                        // bit 0 left, bit 1 right, bit 2 middle
   int8_t wheelY;                              // vertical scrolling
   int8_t wheelX;                              // sideways scrolling
   uint8_t unused841;
   VScancode scanCode;                         // key
   int8_t keyPressed;                          // non-zero: pressed
   uint8_t unused845[3];
   char frameConnector[REMOTE_CONNECTOR_SIZE]; // screen buffer
   uint32_t frameWidth;
   uint32_t frameHeight;
   uint32_t frameByteCount;                    // pixel bytes that follow the record
   uint8_t unused892[4];
   char cursorConnector[REMOTE_CONNECTOR_SIZE]; // cursor buffer
   int32_t cursorX;
   int32_t cursorY;
   uint32_t cursorByteCount;                   // bitmap bytes that follow; 0: none
   uint8_t unused940[4];
   uint32_t bitmapWidth;
   uint32_t bitmapHeight;
   int32_t hotspotX;
   int32_t hotspotY;
   uint32_t cursorId;
   uint8_t unused964[8];
};

static_assert(sizeof(RemoteMessage) == 972, "RemoteMessage is 972 bytes");
static_assert(offsetof(RemoteMessage, type) == 0, "type");
static_assert(offsetof(RemoteMessage, connector) == 4, "connector");
static_assert(offsetof(RemoteMessage, errorText) == 552, "errorText");
static_assert(offsetof(RemoteMessage, loggedOut) == 808, "loggedOut");
static_assert(offsetof(RemoteMessage, errorCode) == 812, "errorCode");
static_assert(offsetof(RemoteMessage, status) == 816, "status");
static_assert(offsetof(RemoteMessage, pointerX) == 827, "pointerX");
static_assert(offsetof(RemoteMessage, pointerY) == 831, "pointerY");
static_assert(offsetof(RemoteMessage, buttonMask) == 835, "buttonMask");
static_assert(offsetof(RemoteMessage, wheelY) == 839, "wheelY");
static_assert(offsetof(RemoteMessage, wheelX) == 840, "wheelX");
static_assert(offsetof(RemoteMessage, scanCode) == 842, "scanCode");
static_assert(offsetof(RemoteMessage, keyPressed) == 844, "keyPressed");
static_assert(offsetof(RemoteMessage, frameConnector) == 848, "frameConnector");
static_assert(offsetof(RemoteMessage, frameWidth) == 880, "frameWidth");
static_assert(offsetof(RemoteMessage, frameHeight) == 884, "frameHeight");
static_assert(offsetof(RemoteMessage, frameByteCount) == 888, "frameByteCount");
static_assert(offsetof(RemoteMessage, cursorConnector) == 896, "cursorConnector");
static_assert(offsetof(RemoteMessage, cursorX) == 928, "cursorX");
static_assert(offsetof(RemoteMessage, cursorY) == 932, "cursorY");
static_assert(offsetof(RemoteMessage, cursorByteCount) == 936, "cursorByteCount");
static_assert(offsetof(RemoteMessage, bitmapWidth) == 944, "bitmapWidth");
static_assert(offsetof(RemoteMessage, bitmapHeight) == 948, "bitmapHeight");
static_assert(offsetof(RemoteMessage, hotspotX) == 952, "hotspotX");
static_assert(offsetof(RemoteMessage, hotspotY) == 956, "hotspotY");
static_assert(offsetof(RemoteMessage, cursorId) == 960, "cursorId");

#define REMOTE_AUDIO_RATE 48000u
#define REMOTE_AUDIO_BITS 16u
#define REMOTE_AUDIO_CHANNELS 2u

struct __attribute__((packed)) RemoteAudioHeader {
   uint32_t type;              // REMOTE_AUDIO_DATA
   uint32_t sampleRate;
   uint32_t bitsPerSample;
   uint32_t containerBits;
   uint32_t channels;
   uint8_t zero20[12];
   uint32_t byteCount;         // PCM bytes that follow the header
   uint32_t zero36;
};

static_assert(sizeof(RemoteAudioHeader) == 40, "RemoteAudioHeader is 40 bytes");
static_assert(offsetof(RemoteAudioHeader, sampleRate) == 4, "sampleRate");
static_assert(offsetof(RemoteAudioHeader, bitsPerSample) == 8, "bitsPerSample");
static_assert(offsetof(RemoteAudioHeader, containerBits) == 12, "containerBits");
static_assert(offsetof(RemoteAudioHeader, channels) == 16, "channels");
static_assert(offsetof(RemoteAudioHeader, byteCount) == 32, "byteCount");

/* A zero-filled record of the type. */
RemoteMessage RemoteMessage_Make(RemoteCommand type);

/* The REMOTE_ERROR record: the text cut at 255 characters, and the code. */
RemoteMessage RemoteMessage_MakeError(const char *text, int32_t code);

/* The received record echoed with its status set; nothing else changes. */
RemoteMessage RemoteMessage_MakeReply(const RemoteMessage &received, uint32_t status);

/* The header of one PCM chunk of byteCount bytes. */
RemoteAudioHeader RemoteAudioHeader_Make(uint32_t byteCount);

#endif
