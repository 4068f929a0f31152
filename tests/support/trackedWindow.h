/*
 * What the tests of a tracked video area share when they run the real
 * mediaHub: the GTK key window (tests/support/keyWindow.c) shown on a test X
 * server, the colour key mediaHub forwarded to the client with a tracked
 * instance request (web command 35), and the overlay updates (RPC 24) the
 * client peer received, read back into the recorded-overlay form.
 */
#ifndef QV_TESTS_SUPPORT_TRACKEDWINDOW_H
#define QV_TESTS_SUPPORT_TRACKEDWINDOW_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/recordingMainChannel.h"

class ClientPeer;

/* The web command of a request for a tracked browser content redirection instance. */
const uint32_t kWebCommandTrackedInstance = 35;

struct KeyWindowSpec {
   std::string title;
   int width = 400;
   int height = 300;
   /* 0xRRGGBB. */
   uint32_t keyRgb = 0;
   /* The key rectangle: left offset, size, aligned to the window's bottom. */
   int keyLeft = 0;
   int keyWidth = 0;
   int keyHeight = 0;
};

/*
 * Starts the key window on display (":N") and waits until it is drawn and
 * visible; its X window id in decimal, empty on failure. Its output goes to
 * outPath.
 */
std::string ShowKeyWindow(ChildProcess &process, const std::string &display, const std::string &outPath,
                          const KeyWindowSpec &spec);

/* The overlay updates (RPC 24) received so far, oldest first. */
std::vector<RecordedOverlay> OverlaysOf(const ClientPeer &peer);

/* The instance and colour key of the first tracked instance request the client received; false when none came. */
bool ForwardedColorKey(const ClientPeer &peer, uint32_t *instance, uint32_t *colorKey);

/*
 * An update that shows the key: visible with at least one region. A window
 * that is mapped (or restored) but has not painted yet is visible with none.
 */
inline bool ShowsKey(const RecordedOverlay &o)
{
   return o.visible && o.regionCount > 0;
}

/* Waits for an update after the first `seen` ones that satisfies predicate; a failure lists what came. */
::testing::AssertionResult WaitForOverlay(const ClientPeer &peer, size_t seen,
                                          const std::function<bool(const RecordedOverlay &)> &predicate,
                                          RecordedOverlay *found, int timeoutMs = 20000);

#endif
