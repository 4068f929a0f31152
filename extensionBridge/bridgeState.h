/*
 * The process-wide state of the native-messaging host, shared by the read
 * loop (main thread), the set-info messages and the port watcher thread.
 */
#ifndef QV_EXTENSIONBRIDGE_BRIDGESTATE_H
#define QV_EXTENSIONBRIDGE_BRIDGESTATE_H

#include <stdint.h>

#include <atomic>
#include <string>

/* The JSON member "type" of a native message. */
enum NativeMessageType : uint32_t {
   NATIVE_MESSAGE_SET_INFO = 1,  // host to extension
   NATIVE_MESSAGE_LOG = 2,       // extension to host: "message"
   NATIVE_MESSAGE_HELLO = 3,     // extension to host: "version", "feature", "browsertype"
};

/* The member "feature" of a hello. */
enum FeatureType : uint32_t {
   FEATURE_HTML5MMR = 1,
   FEATURE_GPS_REDIRECTION = 2,  // refused
   FEATURE_BROWSER_REDIRECTION = 5,
};

/* The only browser type that raises browserTypeSeen; 0 passes silently. */
const uint32_t BROWSER_TYPE_SUPPORTED = 1;

/* The port file's path: set once by main before any other thread runs, then only read. */
extern std::string webPortPath;

/*
 * The port file's path in the user's runtime folder, which mediaHub uses
 * when another user holds the shared name (GetPrivateWebPortPath); set by
 * main with webPortPath, empty when there is none.
 */
extern std::string webPortPrivatePath;

/* The "feature" of the latest hello, 0 until one arrives; read by the watcher thread. */
extern std::atomic<uint32_t> currentFeature;

/* Raised by a hello of browser type 1, never lowered. */
extern std::atomic<bool> browserTypeSeen;

/*
 * The port last taken from the port file, empty until the first read.
 * Written by the main thread before the watcher starts and by the watcher
 * afterwards; held under a lock so either may read it at any time.
 */
std::string GetWebPortNumber();
void SetWebPortNumber(const std::string &port);

#endif
