/*
 * The service's log switches and WebRTC settings: typed readers of string
 * settings, the start-up step that logs every WebRTC setting and turns the
 * WebRTC log switches into bits of TraceLogFlags (serviceCore.h), and a
 * few cached tests.
 *
 * Every reader takes the key's text (default empty) from the configuration,
 * so a key that is set to an empty text reads as unset.
 */
#ifndef QV_HTML5MMR_SERVER_WEBRTCSETTINGS_H
#define QV_HTML5MMR_SERVER_WEBRTCSETTINGS_H

#include <stdint.h>

#include "object/utfString.h"
#include "html5mmr/server/serviceCore.h"

/* The default for an empty text; otherwise the leading decimal number (0 without digits). */
int GetIntSetting(const char *key, int defaultValue);
/* False for an empty text and for exactly "0"; true for every other text, "false" included. */
bool GetBoolSetting(const char *key);

/*
 * Reads the WebRTC settings in their fixed order, writing one info line
 * "webrtc <key> = <value>" for each, and ORs the eight WebRTC switches into
 * *flags (bits 9 to 16); clears nothing. Start-up calls it once, on the main
 * thread, with &TraceLogFlags.
 */
void LoadWebRTCSettings(uint32_t *flags);

/* Cached on the first call: html5mmr.webrtc.enableAppshare is 1 (empty counts as 1). No caller. */
bool IsAppshareEnabled(void);
/* Whether the conferencing helper is installed and a sharing feature is on; always false here. No caller. */
bool IsTeamsHelperSupported(void);
/* The helper program's path: empty on this platform. */
utf::string GetTeamsHelperPath(void);

/* html5mmr.readback.screenshotEnabled: 1 when empty, else its leading decimal number. */
int GetScreenshotEnabledSetting(void);
/* html5mmr.webrtc.enableRKVSScaling: false only for exactly "0" (empty counts as "1"). */
bool IsRkvsScalingEnabled(void);

#endif
