/*
 * Small self-contained helpers of the service: the overlay layout of a CSS
 * object-fit word, dotted version comparison, the session type, directory
 * removal, the user's home directory and the host's OS name. All are free
 * functions without shared state; any thread may call them.
 */
#ifndef QV_HTML5MMR_SERVER_SERVICEUTILS_H
#define QV_HTML5MMR_SERVER_SERVICEUTILS_H

#include <stdint.h>

#include <string>

#include "html5mmr/server/serviceCore.h"

/* The protocol service's overlay layout modes. */
enum NQSOverlay_LayoutMode : int32_t {
   NQS_OVERLAY_LAYOUT_CENTER = 0,
   NQS_OVERLAY_LAYOUT_SCALE = 1,
   NQS_OVERLAY_LAYOUT_CROP = 3,
   NQS_OVERLAY_LAYOUT_LETTERBOX = 5,
};

/*
 * The mode of an object-fit word ("none", "fill", "cover", "contain",
 * "scale-down"; bytes compared exactly). An unknown word leaves mode as it
 * was, logs a warning and answers false. Both ways log the word and the mode.
 */
bool GetLayoutFromObjectFit(const std::string &objectFit, NQSOverlay_LayoutMode &mode);

/* "NQS_OVERLAY_LAYOUT_CENTER" and the like; "UNKNOWN" for any other value. */
std::string GetLayoutModeName(NQSOverlay_LayoutMode mode);

/*
 * -1, 0 or 1 as a is below, equal to or above b: parts split at "." compared
 * from the left (a missing part is empty), leading zeros skipped, the longer
 * rest greater, equal lengths compared byte by byte. So 1.10 > 1.9 and
 * 1.0 == 1.
 */
int CompareVersionStrings(const std::string &a, const std::string &b);

/* False when XDG_SESSION_TYPE is exactly "wayland"; otherwise whether WAYLAND_DISPLAY is unset. */
bool IsNonWaylandSession(void);

/*
 * Removes the path and everything below it. A symbolic link is removed as a
 * link: the tree it points to is left alone. True when it is gone (or never
 * was); false, logged, when the removal failed.
 */
bool DeleteDirectory(const std::string &path);

/* HOME when set; else the password entry's home; an empty result becomes "/home/" and the user name. */
std::string GetUserHomeDirectory(void);

/* GetAgentOsVersion, which the channel calls too, is declared in serviceCore.h. */

/* Only logs its flags; changes nothing. Always true. */
bool EnableProxy(bool enable, bool notify);

int AlwaysTrue(void);
int AlwaysFalse(void);

#endif
