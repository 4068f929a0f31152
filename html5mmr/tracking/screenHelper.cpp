/*
 * Reads window properties, geometry, screen layouts and pixels from the X server over one display
 * connection shared by the process. GetInstance opens that connection on first use and installs
 * the error handler, and the free functions at the end go through it. Query and capture methods
 * run under a recursive mutex, because they call one another. A capture comes from shared memory
 * when that is enabled and works, else from XGetImage, and ends up in a caller's buffer, in a row
 * callback or in a JPEG thumbnail. The DPI query asks GDK instead and leaves its scale factor
 * behind for the thumbnail code.
 */
#include "html5mmr/tracking/screenHelper.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xinerama.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <exception>

#include "html5mmr/tracking/trackRegions.h"
#include "html5mmr/tracking/trackingLog.h"
#include "misc/panicRoutine.h"
#include "raster/rasterConv.h"

/* The attached shared-memory segment of the capture path, grown as needed. */
struct ShmCapture {
   // XShmCreateImage keeps a pointer to this struct inside the image, so it must stay at one
   // address while such an image exists.
   XShmSegmentInfo info{};
   // Size in bytes of the attached segment; it has meaning only while attached is true.
   size_t capacity = 0;
   bool attached = false;
   // Set once a segment cannot be created or attached and not cleared again, so later captures go
   // straight to XGetImage instead of repeating the failing setup.
   bool broken = false;
};

namespace {

// Lets the error handler tell this connection's errors from those of other connections in the
// process, such as GDK's.
std::atomic<Display *> gHelperDisplay{nullptr};
XErrorHandler gPreviousHandler = nullptr;
/* Errors of the helper's display; read under the helper's mutex after an XSync. */
std::atomic<unsigned> gHelperErrors{0};

// Xlib has one error handler per process, so errors of other displays are passed to the handler
// that was there before. Errors of the helper's own display are counted and logged, and the
// process goes on, where Xlib's default handler would exit. This matters because a window can
// vanish between being listed and being queried; the failing call then just reports failure to its
// caller.
int
OnXError(Display *display, XErrorEvent *event)
{
   if (display != gHelperDisplay.load() && gPreviousHandler != nullptr) {
      return gPreviousHandler(display, event);
   }
   gHelperErrors++;
   TrackLog_Line("Xlib error: Request code %d, Error code %d\n", event->request_code, event->error_code);
   return 0;
}

/* One property read; the data is released when the object goes. */
struct Property {
   Atom type = 0;
   int format = 0;
   unsigned long items = 0;
   unsigned char *data = nullptr;
   ~Property()
   {
      if (data != nullptr) {
         XFree(data);
      }
   }
   // The length counts 32-bit units, so 1024 reads at most 4096 bytes. A property the window
   // doesn't have still gives true, with no items and type None, so callers must check items or
   // type before using data. Use an object for one read: a second would overwrite data and leak
   // the first block.
   bool Read(Display *display, Window window, Atom name, long length, Atom wanted)
   {
      unsigned long after = 0;
      return XGetWindowProperty(display, window, name, 0, length, False, wanted, &type, &format, &items, &after,
                                &data) == Success;
   }
};

}  // namespace

LinuxScreenHelper::LinuxScreenHelper() : display(nullptr), shm_(new ShmCapture) {}

// The server must let go of the segment before the local side unmaps it, hence the XSync between
// XShmDetach and shmdt. The connection itself is closed last, since the detach needs it.
LinuxScreenHelper::~LinuxScreenHelper()
{
   if (display == nullptr) {
      return;
   }
   if (shm_->attached) {
      XShmDetach(display, &shm_->info);
      XSync(display, False);
      shmdt(shm_->info.shmaddr);
   }
   gHelperDisplay = nullptr;
   XCloseDisplay(display);
}

// The static's initialiser runs once even when several threads make the first call, so there is
// one connection and one handler installation.
std::shared_ptr<LinuxScreenHelper>
LinuxScreenHelper::GetInstance()
{
   static std::shared_ptr<LinuxScreenHelper> instance = [] {
      std::shared_ptr<LinuxScreenHelper> helper(new LinuxScreenHelper);
      helper->display = XOpenDisplay(nullptr);
      if (helper->display == nullptr) {
         PanicExit("Failed to open display");
      }
      // Set before the handler is installed, so that the handler recognises this connection from
      // its first call.
      gHelperDisplay = helper->display;
      XErrorHandler previous = XSetErrorHandler(OnXError);
      // Storing OnXError as its own predecessor would make it call itself without end for errors
      // of other displays.
      if (previous != OnXError) {
         gPreviousHandler = previous;
      }
      return helper;
   }();
   return instance;
}

std::string
LinuxScreenHelper::getWindowName(Window window)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   Property property;
   Atom name = XInternAtom(display, "_NET_WM_NAME", False);
   if (!property.Read(display, window, name, 1024, AnyPropertyType)) {
      TrackLog_ObjectLine("getWindowName", this, "Failed to getting window name (id=0x%x).", (unsigned)window);
      return std::string();
   }
   if (property.data != nullptr && property.items > 0) {
      // The property's length comes from another client and its text may hold a zero byte, so
      // strnlen stops at whichever comes first: 5 items of format 8 give at most 5 bytes.
      size_t bytes = property.items * (size_t)(property.format / 8);
      const char *text = (const char *)property.data;
      return std::string(text, strnlen(text, bytes));
   }
   TrackLog_Line("%s: Window name (id=0x%x) is empty.\n", "getWindowName", (unsigned)window);
   return std::string();
}

// Returns the window manager's client list, at most 1024 windows, which the caller releases with
// XFree. The count is written only when the read succeeds, so test the pointer first.
Window *
LinuxScreenHelper::getTopLevelWindows(unsigned long *count)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   Property property;
   Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
   if (!property.Read(display, DefaultRootWindow(display), list, 1024, XA_WINDOW)) {
      TrackLog_ObjectLine("getTopLevelWindows", this, "Error retrieving top level windows");
      return nullptr;
   }
   *count = property.items;
   Window *windows = (Window *)property.data;
   // Hands ownership to the caller; without this the Property destructor would free the list being
   // returned.
   property.data = nullptr;
   return windows;
}

// Finds the first listed window whose name contains the title, case-sensitively: "Mail" matches
// "Inbox - Mail". An empty title is refused up front because it would match any named window.
// Gives 0 when nothing matches.
Window
LinuxScreenHelper::getWindowByName(const std::string &title)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (title.empty()) {
      TrackLog_ObjectLine("getWindowByName", this, "Window name is empty.\n");
      return 0;
   }
   unsigned long count = 0;
   Window *windows = getTopLevelWindows(&count);
   if (windows == nullptr) {
      return 0;
   }
   Window found = 0;
   for (unsigned long i = 0; i < count && found == 0; i++) {
      std::string name = getWindowName(windows[i]);
      if (!name.empty() && name.find(title) != std::string::npos) {
         found = windows[i];
         TrackLog_ObjectLine("getWindowByName", this, "Found windows id = %lu [expected title = %s]\n", found,
                             title.c_str());
      }
   }
   XFree(windows);
   return found;
}

bool
LinuxScreenHelper::isWindowVisible(Window window)
{
   if (window == 0) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XWindowAttributes attributes;
   if (XGetWindowAttributes(display, window, &attributes) == 0) {
      TrackLog_Line("%s: XGetWindowAttributes failed, xid: %x, errno: %d.\n", "isWindowVisible", (unsigned)window,
                    errno);
      return false;
   }
   // IsViewable needs the window and its ancestors to be mapped, so a mapped child of an unmapped
   // parent counts as not visible.
   if (attributes.map_state != IsViewable) {
      return false;
   }
   Property property;
   Atom state = XInternAtom(display, "_NET_WM_STATE", False);
   if (!property.Read(display, window, state, 0x7FFFFFFFFFFFFFFF, AnyPropertyType)) {
      TrackLog_Line("%s: XGetWindowProperty failed.\n", "isWindowVisible");
      return false;
   }
   // A window manager may keep a minimised window mapped and mark it with the hidden state, so the
   // map state alone is not enough. A window without the state property has type None here, skips
   // the scan and counts as visible.
   if (property.type == XA_ATOM && property.format == 32) {
      Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
      const Atom *atoms = (const Atom *)property.data;
      for (unsigned long i = 0; i < property.items; i++) {
         if (atoms[i] == hidden) {
            return false;
         }
      }
   }
   return true;
}

// Picks the largest rectangle of the window's opaque region, in the window's own coordinates. The
// property is a flat list of x, y, width, height groups. Returns false and leaves the output
// untouched when there is not one complete group.
bool
LinuxScreenHelper::getWindowOpaque(Window window, RtRect *out)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   Property property;
   Atom region = XInternAtom(display, "_NET_WM_OPAQUE_REGION", False);
   if (!property.Read(display, window, region, 0x7FFFFFFFFFFFFFFF, AnyPropertyType)) {
      TrackLog_Line("%s: Failed to XGetWindowProperty.\n", "getWindowOpaque");
      return false;
   }
   if (property.type != XA_CARDINAL || property.format != 32 || property.items < 4) {
      return false;
   }
   // Xlib hands 32-bit items over as longs.
   const long *values = (const long *)property.data;
   // Starting at -1 lets a rectangle of area 0 be taken too; on equal areas the earlier one stays.
   int64_t bestArea = -1;
   RtRect best;
   for (unsigned long i = 0; i + 4 <= property.items; i += 4) {
      int64_t x = (int32_t)values[i];
      int64_t y = (int32_t)values[i + 1];
      int64_t width = (int32_t)values[i + 2];
      int64_t height = (int32_t)values[i + 3];
      // With the groups (0, 0, 100, 50) and (0, 50, 200, 100) the areas are 5000 and 20000, so the
      // second wins and becomes the edges (0, 50, 200, 150). The 64-bit values keep the product
      // and the sums from overflowing before the clamp.
      if (width * height > bestArea) {
         bestArea = width * height;
         best = {ClampToInt32(x), ClampToInt32(y), ClampToInt32(x + width), ClampToInt32(y + height)};
      }
   }
   *out = best;
   return true;
}

// Translates the window's own (0, 0) into root coordinates, which also works for a window nested
// in a window manager's frame, where its attributes would give a position relative to that frame.
// Returns 0 on success and -1 on failure.
int
LinuxScreenHelper::getWindowOrigin(Window window, int *x, int *y)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   Window child = 0;
   if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, x, y, &child)) {
      return -1;
   }
   return 0;
}

int
LinuxScreenHelper::getWindowSize(Window window, int *width, int *height)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XWindowAttributes attributes;
   if (XGetWindowAttributes(display, window, &attributes) == 0) {
      return -1;
   }
   *width = attributes.width;
   *height = attributes.height;
   return 0;
}

// Joins origin and size into root-relative edges: origin (100, 50) and size 800x600 give (100, 50,
// 900, 650). The output is written only when both queries succeed.
int
LinuxScreenHelper::getWindowRect(Window window, RtRect *out)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   int x = 0, y = 0, width = 0, height = 0;
   if (getWindowOrigin(window, &x, &y) != 0 || getWindowSize(window, &width, &height) != 0) {
      return -1;
   }
   *out = {x, y, ClampToInt32((int64_t)x + width), ClampToInt32((int64_t)y + height)};
   return 0;
}

int
LinuxScreenHelper::getRootWindowRect(RtRect *out)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return getWindowRect(DefaultRootWindow(display), out);
}

// Asks the server for the window's attributes, so the answer holds for the moment of the call; the
// window's owner may destroy it right after.
bool
LinuxScreenHelper::isWindowValid(Window window)
{
   if (window == 0) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XWindowAttributes attributes;
   return XGetWindowAttributes(display, window, &attributes) != 0;
}

namespace {

/* The Xinerama screens (freed by the caller) and their count; false when Xinerama is not active. */
bool
QueryXineramaScreens(Display *display, XineramaScreenInfo **screens, int *count)
{
   // True means that Xinerama is active, not that there are screens: the list can still be null,
   // which callers check before reading or freeing it.
   int eventBase = 0, errorBase = 0;
   if (!XineramaQueryExtension(display, &eventBase, &errorBase) || !XineramaIsActive(display)) {
      return false;
   }
   *count = 0;
   *screens = XineramaQueryScreens(display, count);
   return true;
}

}  // namespace

// Gives -1 when Xinerama is not active, so callers must not use the result as a size without
// checking it.
int
LinuxScreenHelper::getScreenCount()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XineramaScreenInfo *screens = nullptr;
   int count = 0;
   if (!QueryXineramaScreens(display, &screens, &count)) {
      return -1;
   }
   if (screens != nullptr) {
      XFree(screens);
   }
   return count;
}

// Appends the screens to the output and returns their number, -1 when Xinerama is not active, or a
// count below 1 when it lists none; in the last two cases nothing is appended. The sort covers the
// whole vector, including entries it held before the call.
int
LinuxScreenHelper::getScreens(std::vector<LinuxScreenSource> *out)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XineramaScreenInfo *screens = nullptr;
   int count = 0;
   if (!QueryXineramaScreens(display, &screens, &count)) {
      return -1;
   }
   if (screens == nullptr || count < 1) {
      TrackLog_Line("Xinerama error: Failed to qurey screen info\n");
      if (screens != nullptr) {
         XFree(screens);
      }
      return count;
   }
   for (int i = 0; i < count; i++) {
      const XineramaScreenInfo &s = screens[i];
      // Ids are the Xinerama screen number plus one, so they start at 1, while the log line below
      // prints the number itself.
      out->push_back({s.x_org, s.y_org, s.width, s.height, s.screen_number + 1});
      TrackLog_Line("Client-ID=%d, WxH=%dx%d, (X,Y)=(%d,%d)\n", s.screen_number, s.width, s.height, s.x_org,
                    s.y_org);
   }
   XFree(screens);
   // Overlapping screens share an origin: a stable sort keeps the server's order for them.
   std::stable_sort(out->begin(), out->end(), [](const LinuxScreenSource &a, const LinuxScreenSource &b) {
      // Left to right, then top to bottom: origins (1920, 0), (0, 1080), (0, 0) come out as (0,
      // 0), (0, 1080), (1920, 0).
      return a.x != b.x ? a.x < b.x : a.y < b.y;
   });
   return count;
}

// Takes effect at the next capture. Switching off keeps an attached segment for later use, and
// switching on doesn't revive a path marked broken.
void
LinuxScreenHelper::SetSharedMemoryCapture(bool enabled)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   shmEnabled_ = enabled;
}

namespace {

/* Attaches a segment of at least bytes to the server; false (and the path stays off) when it refuses. */
bool
EnsureShmSegment(Display *display, ShmCapture *shm, size_t bytes)
{
   // A larger segment serves smaller captures: after a 1920x1080 grab at 4 bytes a pixel (8294400
   // bytes), an 800x600 grab (1920000 bytes) reuses it.
   if (shm->attached && shm->capacity >= bytes) {
      return true;
   }
   if (shm->attached) {
      XShmDetach(display, &shm->info);
      XSync(display, False);
      shmdt(shm->info.shmaddr);
      // Cleared before the new segment is tried, so that if this fails the destructor doesn't
      // detach the old one a second time.
      shm->attached = false;
   }
   int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
   if (id < 0) {
      shm->broken = true;
      return false;
   }
   void *address = shmat(id, nullptr, 0);
   if (address == (void *)-1) {
      shmctl(id, IPC_RMID, nullptr);
      shm->broken = true;
      return false;
   }
   shm->info.shmid = id;
   shm->info.shmaddr = (char *)address;
   shm->info.readOnly = False;
   // XShmAttach only queues its request, so a refusal, for instance by a server on another
   // machine, arrives later as an X error. The XSync forces that answer, and a changed counter
   // reveals it.
   unsigned before = gHelperErrors.load();
   Bool ok = XShmAttach(display, &shm->info);
   XSync(display, False);
   // Marked for removal now: it goes once both sides detach.
   shmctl(id, IPC_RMID, nullptr);
   if (!ok || gHelperErrors.load() != before) {
      shmdt(address);
      shm->broken = true;
      return false;
   }
   shm->attached = true;
   shm->capacity = bytes;
   return true;
}

/* The rectangle through a shared-memory image; null when that path cannot serve it. */
XImage *
ShmGetImage(Display *display, ShmCapture *shm, const RtRect &rect, int width, int height)
{
   if (shm->broken || !XShmQueryExtension(display)) {
      return nullptr;
   }
   int screen = DefaultScreen(display);
   // Created without data, because the server's row padding decides how many bytes are needed. The
   // info struct is filled in afterwards by EnsureShmSegment, and XShmGetImage reads it through
   // the image.
   XImage *image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                   nullptr, &shm->info, width, height);
   if (image == nullptr) {
      return nullptr;
   }
   size_t bytes = (size_t)image->bytes_per_line * (size_t)height;
   if (!EnsureShmSegment(display, shm, bytes)) {
      XDestroyImage(image);
      return nullptr;
   }
   image->data = shm->info.shmaddr;
   // A failure here, such as a rectangle reaching outside the root window, does not mark the path
   // broken; the next capture tries shared memory again.
   if (!XShmGetImage(display, DefaultRootWindow(display), image, rect.left, rect.top, AllPlanes)) {
      // For a shared-memory image this frees the image structure but leaves the segment attached
      // for reuse.
      XDestroyImage(image);
      return nullptr;
   }
   return image;
}

/* The depth a captured image is read as: 32, 24, 16 (5-6-5) or 15 (5-5-5); 0 for sizes that cannot be read. */
int
SourceDepth(const XImage *image)
{
   switch (image->bits_per_pixel) {
   case 32:
   case 24:
      return image->bits_per_pixel;
   case 16:
      // A 16-bit image may be 5-5-5 (depth 15) or 5-6-5: its depth tells.
      return image->depth == 15 ? 15 : 16;
   default:
      return 0;
   }
}

/* Copies or converts an image into 32-bit pixels; false for depths that cannot be read. */
bool
StoreImage(XImage *image, uint32_t *buffer, int stride, int width, int height)
{
   int depth = SourceDepth(image);
   if (depth == 32) {
      Raster_CopyRect(buffer, (uint32_t)stride, image->data, (uint32_t)image->bytes_per_line, 4, 0, 0, 0, 0,
                      (uint32_t)width, (uint32_t)height);
      return true;
   }
   if (depth == 0) {
      return false;
   }
   Raster_ConvertPixelsTo32(buffer, (uint32_t)stride, (const uint8_t *)image->data, (uint32_t)image->bytes_per_line,
                            depth, false, nullptr, 0, 0, 0, 0, (uint32_t)width, (uint32_t)height);
   Raster_FillRect32(buffer, (uint32_t)stride, 0, 0, 0, (uint32_t)width, (uint32_t)height);
   return true;
}

/*
 * Hands an image's rows to eachRow as 32-bit pixels: a 32-bit image row by
 * row where it lies, others converted into two rows used in turn, so the
 * row before stays readable. False for depths that cannot be read.
 */
bool
VisitRows(XImage *image, int width, int height, const std::function<bool(const uint32_t *)> &eachRow)
{
   int depth = SourceDepth(image);
   if (depth == 0) {
      return false;
   }
   std::vector<uint32_t> converted;
   if (depth != 32) {
      try {
         // Room for two rows. Running out of memory becomes a false result here, so that the
         // caller still reaches its XDestroyImage.
         converted.resize((size_t)width * 2);
      } catch (const std::exception &) {
         return false;
      }
   }
   for (int y = 0; y < height; y++) {
      const uint8_t *source = (const uint8_t *)image->data + (size_t)y * (size_t)image->bytes_per_line;
      const uint32_t *row = (const uint32_t *)source;
      if (depth != 32) {
         // Even rows go to the first half and odd rows to the second, so row 2 overwrites row 0
         // while row 1 stays intact. A callback may compare a row with the one before it but must
         // copy anything older.
         uint32_t *into = converted.data() + (size_t)(y % 2) * (size_t)width;
         Raster_ConvertPixelsTo32(into, (uint32_t)width * 4, source, (uint32_t)image->bytes_per_line, depth, false,
                                  nullptr, 0, 0, 0, 0, (uint32_t)width, 1);
         row = into;
      }
      // A callback that returns false ends the walk early, which still counts as success.
      if (!eachRow(row)) {
         break;
      }
   }
   return true;
}

}  // namespace

// The caller must hold the mutex and destroy the image. A shared-memory image points into the one
// segment that the next capture overwrites, so its pixels must be used before the lock is
// released. Null means an empty or inverted rectangle, or that both capture paths failed.
XImage *
LinuxScreenHelper::CaptureImage(const RtRect &rect)
{
   int width = RtRect_Width(rect);
   int height = RtRect_Height(rect);
   if (rect.left >= rect.right || rect.top >= rect.bottom) {
      TrackLog_Line("%s: Rect (%d, %d, %d, %d) is invalid.\n", "getLinuxScreenImage", rect.left, rect.top, width,
                    height);
      return nullptr;
   }
   XImage *image = shmEnabled_ ? ShmGetImage(display, shm_.get(), rect, width, height) : nullptr;
   if (image == nullptr) {
      image = XGetImage(display, DefaultRootWindow(display), rect.left, rect.top, (unsigned)width, (unsigned)height,
                        AllPlanes, ZPixmap);
   }
   if (image == nullptr) {
      TrackLog_Line("%s: XGetImage (%d, %d, %d, %d) failed\n", "getLinuxScreenImage", rect.left, rect.top, width,
                    height);
   }
   return image;
}

bool
LinuxScreenHelper::CaptureToBuffer(uint32_t *buffer, int stride, const RtRect &rect)
{
   XImage *image = CaptureImage(rect);
   if (image == nullptr) {
      return false;
   }
   bool stored = StoreImage(image, buffer, stride, RtRect_Width(rect), RtRect_Height(rect));
   XDestroyImage(image);
   return stored;
}

bool
LinuxScreenHelper::getLinuxScreenImage(uint32_t *buffer, int stride, const RtRect &rect)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return CaptureToBuffer(buffer, stride, rect);
}

// The callback runs with the mutex held, so a slow one holds up other threads' queries. Row
// pointers die with the image when this returns.
bool
LinuxScreenHelper::getLinuxScreenRows(const RtRect &rect, const std::function<bool(const uint32_t *row)> &eachRow)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   XImage *image = CaptureImage(rect);
   if (image == nullptr) {
      return false;
   }
   bool visited = VisitRows(image, RtRect_Width(rect), RtRect_Height(rect), eachRow);
   XDestroyImage(image);
   return visited;
}

// Prefers the factor that getLinuxScreenDpi stored. Until then it reads the environment, where an
// unset, non-numeric or negative value gives 1, so the result is at least 1 and can be divided by.
int
LinuxScreenHelper::ScaleFactor() const
{
   int cached = gdkScale_.load();
   if (cached > 0) {
      return cached;
   }
   // GDK's own rule on X11 when no screen was asked yet: GDK_SCALE, else 1.
   const char *text = getenv("GDK_SCALE");
   int scale = text != nullptr ? atoi(text) : 1;
   return scale > 0 ? scale : 1;
}

// Uses GDK's first monitor: scale 1 gives 96 and scale 2 gives 192. The scale is stored for
// ScaleFactor, except when GDK has no default screen, where 96 is returned and nothing is stored.
int
LinuxScreenHelper::getLinuxScreenDpi()
{
   GdkScreen *screen = gdk_screen_get_default();
   if (screen == nullptr) {
      TrackLog_Line("%s: gdk_screen_get_default failed\n", "getLinuxScreenDpi");
      return 96;
   }
   GdkMonitor *monitor = gdk_display_get_monitor(gdk_screen_get_display(screen), 0);
   int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
   gdkScale_ = scale;
   return (int)((float)scale * 96.0f);
}

// Captures one screen, scales it to exactly width by height without keeping its proportions, and
// encodes it as JPEG. On success the buffer is allocated by gdk-pixbuf and the caller releases it
// with g_free.
bool
LinuxScreenHelper::getScreenThumbnail(gsize *size, int width, int height, const LinuxScreenSource &screen,
                                      gchar **buffer)
{
   int scale = ScaleFactor();
   if (scale == 0) {
      TrackLog_Line("[scrnId=%d] Scale factor is 0", screen.id);
      return false;
   }
   // The screen in the root's logical coordinates, read back in device pixels.
   RtRect area;
   // Dividing and multiplying rounds down to whole logical pixels. At scale 2, x 1921 and width
   // 1367 become left 1920 and right 1920 + 1366 = 3286.
   area.left = screen.x / scale * scale;
   area.top = screen.y / scale * scale;
   area.right = ClampToInt32((int64_t)area.left + screen.width / scale * scale);
   area.bottom = ClampToInt32((int64_t)area.top + screen.height / scale * scale);
   int grabWidth = RtRect_Width(area);
   int grabHeight = RtRect_Height(area);

   // Declared outside the locked block so that the slow work, scaling and encoding, runs after the
   // mutex is released.
   std::vector<uint32_t> pixels;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (display == nullptr || DefaultRootWindow(display) == 0) {
         TrackLog_Line("[scrnId=%d] Could not get root window\n", screen.id);
         return false;
      }
      // Rounding can leave nothing: a screen 1 pixel wide at scale 2 has width 0. The vector then
      // stays empty and the test below reports failure.
      if (grabWidth > 0 && grabHeight > 0) {
         pixels.resize((size_t)grabWidth * (size_t)grabHeight);
      }
      if (pixels.empty() || !CaptureToBuffer(pixels.data(), grabWidth * 4, area)) {
         TrackLog_Line("[scrnId=%d] Could not get screenshot\n", screen.id);
         return false;
      }
   }

   std::vector<guint8> rgb((size_t)grabWidth * (size_t)grabHeight * 3);
   for (size_t i = 0; i < pixels.size(); i++) {
      // Drops the top byte and reorders to red, green, blue: 0x00112233 becomes 0x11, 0x22, 0x33.
      rgb[i * 3] = (guint8)(pixels[i] >> 16);
      rgb[i * 3 + 1] = (guint8)(pixels[i] >> 8);
      rgb[i * 3 + 2] = (guint8)pixels[i];
   }
   // The pixbuf uses the vector's memory without copying it, so rgb must outlive shot. Rows are
   // packed at width * 3 bytes, with no padding.
   GdkPixbuf *shot = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, grabWidth, grabHeight,
                                              grabWidth * 3, nullptr, nullptr);
   GdkPixbuf *scaled = nullptr;
   if (shot != nullptr && width > 0 && height > 0) {
      // The scaled pixbuf has its own memory and is independent of shot.
      scaled = gdk_pixbuf_scale_simple(shot, width, height, GDK_INTERP_BILINEAR);
   }
   bool saved = false;
   if (scaled == nullptr) {
      TrackLog_Line("[scrnId=%d] Could not scale screenshot\n", screen.id);
   } else {
      GError *error = nullptr;
      // The last null ends the list of encoder options, so JPEG defaults apply.
      if (gdk_pixbuf_save_to_buffer(scaled, buffer, size, "jpeg", &error, nullptr)) {
         TrackLog_Line("[scrnId=%d] Found and successfully saved screenshot\n", screen.id);
         saved = true;
      } else {
         TrackLog_Line("[scrnId=%d] Could not save pixbuf to buffer [%d: %s]\n", screen.id,
                       error != nullptr ? error->code : 0, error != nullptr ? error->message : "");
         g_clear_error(&error);
      }
      g_object_unref(scaled);
   }
   if (shot != nullptr) {
      g_object_unref(shot);
   }
   return saved;
}

// Calling this before asking for thumbnails makes them use GDK's real scale instead of the
// environment's.
int
GetLinuxScreenDpi()
{
   return LinuxScreenHelper::GetInstance()->getLinuxScreenDpi();
}

int
GetLinuxScreenSources(std::vector<LinuxScreenSource> *out)
{
   return LinuxScreenHelper::GetInstance()->getScreens(out);
}

bool
GetLinuxScreenThumbnail(gsize *size, int width, int height, const LinuxScreenSource &screen, gchar **buffer)
{
   return LinuxScreenHelper::GetInstance()->getScreenThumbnail(size, width, height, screen, buffer);
}

int
GetLinuxScreenCount()
{
   return LinuxScreenHelper::GetInstance()->getScreenCount();
}
