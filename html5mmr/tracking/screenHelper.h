/*
 * The X11 desktop as mediaHub sees it: window titles, the top-level windows,
 * a window found by title, whether a window is shown, its rectangle and
 * opaque region, the pixels of a screen rectangle, the screens with JPEG
 * thumbnails and the screen DPI.
 *
 * One X connection serves the whole process, opened at the first query from
 * DISPLAY (a display that cannot be opened ends the process with status 255).
 * Queries come from the main loop and from the web front's poll thread; one
 * mutex covers each of them, and none but the DPI query touches GDK, so a
 * thumbnail can be made on any thread: it is an X capture scaled and encoded
 * with GdkPixbuf. Nothing is cached between queries but the capture buffer.
 */
#ifndef QV_HTML5MMR_TRACKING_SCREENHELPER_H
#define QV_HTML5MMR_TRACKING_SCREENHELPER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

#include "html5mmr/tracking/trackTypes.h"

/* The same types as Xlib's, declared here so includers need not see Xlib. */
typedef unsigned long Window;
typedef struct _XDisplay Display;
struct _XImage;

/* One screen of the desktop: its origin and size in root coordinates, and its Xinerama number + 1. */
struct LinuxScreenSource {
   int32_t x = 0;
   int32_t y = 0;
   int32_t width = 0;
   int32_t height = 0;
   int32_t id = 0;
};

struct ShmCapture;

class LinuxScreenHelper {
public:
   /* The process's helper, made (and its display opened) on the first call. */
   static std::shared_ptr<LinuxScreenHelper> GetInstance();

   virtual ~LinuxScreenHelper();
   LinuxScreenHelper(const LinuxScreenHelper &) = delete;
   LinuxScreenHelper &operator=(const LinuxScreenHelper &) = delete;

   /* _NET_WM_NAME up to its first NUL; empty when missing or unreadable. */
   std::string getWindowName(Window window);
   /* _NET_CLIENT_LIST of the root (at most 1024), freed by the caller with XFree; null on failure. */
   Window *getTopLevelWindows(unsigned long *count);
   /* The first top-level window whose name contains title (bytes compared); 0 when none. */
   Window getWindowByName(const std::string &title);
   /* Viewable and not _NET_WM_STATE_HIDDEN. */
   bool isWindowVisible(Window window);
   /* The largest rectangle of _NET_WM_OPAQUE_REGION in window coordinates. */
   bool getWindowOpaque(Window window, RtRect *out);
   /* The window's rectangle in root coordinates: 0, or -1 on failure. */
   int getWindowRect(Window window, RtRect *out);
   int getRootWindowRect(RtRect *out);
   /* Appends the Xinerama screens sorted by x, then y (stable); their count, -1 without Xinerama. */
   int getScreens(std::vector<LinuxScreenSource> *out);
   /* A JPEG of exactly width x height of the screen, allocated by GdkPixbuf and owned by the caller. */
   bool getScreenThumbnail(gsize *size, int width, int height, const LinuxScreenSource &screen, gchar **buffer);
   /* The rectangle's pixels as 32-bit 0x..RRGGBB words into buffer (stride in bytes). */
   bool getLinuxScreenImage(uint32_t *buffer, int stride, const RtRect &rect);
   /*
    * The rectangle's pixels handed to eachRow a row at a time, top to bottom,
    * as 32-bit 0x..RRGGBB words whose fourth byte is not defined: a 32-bit
    * capture is read where it lies (the shared segment or Xlib's buffer)
    * without a copy, others are converted a row at a time. A row stays
    * readable until eachRow returns for the row after it. eachRow runs under
    * the helper's lock (it must not query the helper) and answers false to
    * stop. Fails as getLinuxScreenImage does.
    */
   bool getLinuxScreenRows(const RtRect &rect, const std::function<bool(const uint32_t *row)> &eachRow);
   /* GDK's scale factor of monitor 0 times 96; 96 without a GDK screen. Main thread only. */
   int getLinuxScreenDpi();
   int getWindowSize(Window window, int *width, int *height);
   int getWindowOrigin(Window window, int *x, int *y);
   bool isWindowValid(Window window);
   int getScreenCount();

   /* Whether captures may use shared memory (on by default, where the server offers it). */
   void SetSharedMemoryCapture(bool enabled);

private:
   LinuxScreenHelper();
   /* The rectangle's image (destroyed by the caller), or null after the failure's log line. Caller holds mutex_. */
   _XImage *CaptureImage(const RtRect &rect);
   bool CaptureToBuffer(uint32_t *buffer, int stride, const RtRect &rect);
   int ScaleFactor() const;

   Display *display;
   std::recursive_mutex mutex_;
   std::unique_ptr<ShmCapture> shm_;
   bool shmEnabled_ = true;
   std::atomic<int> gdkScale_{0};
};

/* Each holds the helper for one query. */
int GetLinuxScreenDpi();
int GetLinuxScreenSources(std::vector<LinuxScreenSource> *out);
bool GetLinuxScreenThumbnail(gsize *size, int width, int height, const LinuxScreenSource &screen, gchar **buffer);
int GetLinuxScreenCount();

#endif
