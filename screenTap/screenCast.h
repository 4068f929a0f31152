/*
 * The screen cast: the capture thread's record, the PipeWire client library
 * that it loads at run time, and the queues of frames and cursors that
 * captureEvent drains.
 *
 * The parent link loads the library once at set-up (LoadPipewireApi) and
 * unloads it at the end; the capture record lives inside RemoteContext.
 *
 * Threads: "capture" runs the D-Bus calls and the screen cast's GLib context;
 * PipeWire's threads run the stream events; one worker per screen cast cuts
 * frames and cursors out of the buffers (ProcessBuffer); captureEvent takes
 * them (TakeScreenFrame, TakeCursorUpdate) and gives a sent frame's buffer
 * back for the next frame (ReturnScreenFrame). Queue slots are handed over by
 * swapping their buffers under the queue's mutex, so a slot is only ever
 * filled by the worker and only read by the taker: nobody copies from a
 * buffer that another thread resizes.
 */
#ifndef QV_SCREENTAP_SCREENCAST_H
#define QV_SCREENTAP_SCREENCAST_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "screenTap/remoteMessage.h"

/* Configuration key that names the PipeWire client library, and its default. */
#define SCREENCAST_PIPEWIRE_LIBRARY_KEY "screenTap.libPipewire"
#define SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT "libpipewire-0.3.so.0"

/* The bitmap of a 384 by 384 cursor at 4 bytes per pixel. */
#define MAX_CURSOR_BITMAP_SIZE 0x90000u
/* The negotiated width and height lie in 1..SCREENCAST_MAX_DIMENSION. */
#define SCREENCAST_MAX_DIMENSION 4096u
#define SCREENCAST_QUEUE_SLOTS 4u
#define SCREENCAST_HANDOFF_SLOTS 8u

struct pw_buffer;
struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_properties;
struct pw_stream;
struct pw_stream_events;
struct pw_thread_loop;
struct spa_buffer;
struct spa_dict;
struct spa_hook;
struct spa_pod;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

/* The PipeWire client functions the screen cast calls, looked up by name in this order. */
struct PipewireApi {
   const char *(*pw_get_library_version)(void);
   void (*pw_init)(int *argc, char **argv[]);
   pw_thread_loop *(*pw_thread_loop_new)(const char *name, const spa_dict *props);
   pw_context *(*pw_context_new)(pw_loop *loop, pw_properties *props, size_t userDataSize);
   pw_core *(*pw_context_connect)(pw_context *context, pw_properties *props, size_t userDataSize);
   pw_properties *(*pw_properties_new)(const char *key, ...);
   int (*pw_properties_setf)(pw_properties *props, const char *key, const char *format, ...);
   void (*pw_thread_loop_lock)(pw_thread_loop *loop);
   pw_stream *(*pw_stream_new)(pw_core *core, const char *name, pw_properties *props);
   void (*pw_stream_add_listener)(pw_stream *stream, spa_hook *listener, const pw_stream_events *events,
                                  void *data);
   int (*pw_stream_connect)(pw_stream *stream, int direction, uint32_t target, int flags,
                            const spa_pod **params, uint32_t count);
   int (*pw_stream_update_params)(pw_stream *stream, const spa_pod **params, uint32_t count);
   void (*pw_thread_loop_unlock)(pw_thread_loop *loop);
   int (*pw_thread_loop_start)(pw_thread_loop *loop);
   void (*pw_thread_loop_stop)(pw_thread_loop *loop);
   void (*pw_thread_loop_destroy)(pw_thread_loop *loop);
   int (*pw_core_disconnect)(pw_core *core);
   void (*pw_stream_destroy)(pw_stream *stream);
   void (*pw_context_destroy)(pw_context *context);
   pw_buffer *(*pw_stream_dequeue_buffer)(pw_stream *stream);
   int (*pw_stream_queue_buffer)(pw_stream *stream, pw_buffer *buffer);
   int (*pw_stream_set_active)(pw_stream *stream, bool active);
   const char *(*pw_stream_state_as_string)(int state);
   pw_loop *(*pw_thread_loop_get_loop)(pw_thread_loop *loop);
};

struct ScreenFrameSlot {
   char connector[REMOTE_CONNECTOR_SIZE] = {};
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t byteCount = 0;          // packed pixels: width * height * 4, or 0
   std::vector<uint8_t> pixels;     // its size is the capacity
};

struct CursorSlot {
   char connector[REMOTE_CONNECTOR_SIZE] = {};
   int32_t x = 0;
   int32_t y = 0;
   uint32_t byteCount = 0;          // bitmap bytes, 0: no bitmap
   uint32_t bitmapWidth = 0;
   uint32_t bitmapHeight = 0;
   int32_t hotspotX = 0;
   int32_t hotspotY = 0;
   uint32_t id = 0;
   std::vector<uint8_t> bitmap;     // its size is the capacity
};

/*
 * A queue of SCREENCAST_QUEUE_SLOTS slots holding one entry fewer. The one
 * producer fills its spare record outside the lock and swaps it in; the one
 * consumer swaps the oldest entry out against its own record.
 */
template <typename Slot>
struct SlotQueue {
   std::mutex mutex;
   Slot slots[SCREENCAST_QUEUE_SLOTS];
   uint32_t writeIndex = 0;
   uint32_t readIndex = 0;
   Slot spare;                      // the producer's record being filled
};

struct CaptureContext {
   SlotQueue<ScreenFrameSlot> frames;
   int screenFds = -1;   // counts queued frames
   SlotQueue<CursorSlot> cursors;
   int cursorFds = -1;   // counts queued cursors
   char connector[REMOTE_CONNECTOR_SIZE] = {};

   GDBusConnection *connection = nullptr;
   char sessionPath[256] = {};
   std::mutex loopMutex;            // guards mainContext and cancellable against captureEvent's quit
   GMainContext *mainContext = nullptr;
   GCancellable *cancellable = nullptr;   // the compositor calls in flight, cut short by a quit
   std::atomic<bool> quitRequested{false};
   uint32_t nodeId = 0;

   PipewireApi api = {};
   pw_stream *stream = nullptr;
   pw_thread_loop *threadLoop = nullptr;
   pw_context *pwContext = nullptr;
   pw_core *core = nullptr;

   std::atomic<bool> stop{false};
   std::atomic<uint32_t> closed{0};
   /* The negotiated size: width in the low, height in the high 32 bits; 0 before a format. */
   std::atomic<uint64_t> geometry{0};

   /* Buffers handed from on_process to the worker, and the one the worker holds. */
   std::mutex handoffMutex;         // also serialises every pw_stream_queue_buffer
   std::condition_variable handoffIdle;
   pw_buffer *handoff[SCREENCAST_HANDOFF_SLOTS] = {};
   uint32_t handoffWrite = 0;
   uint32_t handoffRead = 0;
   pw_buffer *inWork = nullptr;
   bool inWorkRemoved = false;      // the stream took inWork away: it is not given back
   std::atomic<int> handoffFd{-1};
   bool handoffPaused = false;      // a format change is in progress: buffers go straight back
   std::atomic<bool> workerStop{false};
   uint32_t dropWarnings = 0;       // throttles the full-queue warnings

   /*
    * The compositor sends a cursor's bitmap once, when the shape changes: a
    * shape whose buffer went back unprocessed, or whose update found the
    * queue full, is held here for the next cursor update without a bitmap.
    */
   std::mutex heldShapeMutex;
   CursorSlot heldShape;            // byteCount 0: none held
};

/*
 * Opens the library named by SCREENCAST_PIPEWIRE_LIBRARY_KEY and fills the
 * table: 0, or -1 with the handle cleared and the failure logged.
 */
int LoadPipewireApi(void **library, PipewireApi *api);
/* Closes the handle when it is set; the library itself stays mapped to the end of the process. */
void UnloadPipewireApi(void *library);
/*
 * True for a library that LoadPipewireApi may open in a root process: a bare
 * name for the loader's search, or an absolute path that resolves into
 * /usr/lib, /lib, /usr/lib64 or /lib64 through folders and to a file that
 * only root can change.
 */
bool ScreenCast_IsHostLibrary(const char *name);

/*
 * A private connection to the session bus of DBUS_SESSION_BUS_ADDRESS whose
 * loss does not end the process; null when there is none, with GLib's reason
 * in *error when error is not null (the caller frees it).
 */
GDBusConnection *ScreenTap_ConnectSessionBus(GError **error);

/* Body of the thread "capture": screen casts back to back until the stop flag is set. */
void CaptureThread(void *data);
/* 1 when a stream was set up and has ended, 0 on any earlier failure. */
int RunScreenCast(CaptureContext *context);
/*
 * The PipeWire part of one screen cast, the node id known: the thread loop,
 * context, core and stream, run until the cast is stopped or closed. 1 when
 * the stream ran and ended, 0 (logged) when any of them could not be made;
 * what was made is gone again when it returns.
 */
int ScreenCast_RunStream(CaptureContext *context);
/*
 * Quits the screen cast's main loop, also one that is not running yet, and
 * cancels a compositor call that the capture thread waits for (captureEvent's stop).
 */
void CaptureContext_QuitLoop(CaptureContext *context);
/* Empties both queues and writes the connector name into every slot. */
void CaptureContext_ResetQueues(CaptureContext *context);
/* Sets the negotiated size; false (and nothing set) outside 1..SCREENCAST_MAX_DIMENSION. */
bool CaptureContext_SetGeometry(CaptureContext *context, uint32_t width, uint32_t height);

/* Cuts the cursor and the frame out of one buffer's first data block and queues them. */
void ProcessBuffer(CaptureContext *context, const spa_buffer *buffer);
/* Keeps the cursor shape of a buffer that goes back to the stream unprocessed (any thread). */
void ScreenCast_HoldCursorShape(CaptureContext *context, const spa_buffer *buffer);
/* 1 when a frame was taken into *frame (its buffer swapped with the slot's), else 0. */
int TakeScreenFrame(CaptureContext *context, ScreenFrameSlot *frame);
/*
 * Gives the buffer of a frame taken and sent back to the queue, where the
 * next frame is cut into it: frame gets the buffer of the queue's free slot
 * in exchange, and a byte count of 0.
 */
void ReturnScreenFrame(CaptureContext *context, ScreenFrameSlot *frame);
/* 1 when an entry was taken (into *cursor when given), else 0. */
int TakeCursorUpdate(SlotQueue<CursorSlot> *queue, CursorSlot *cursor);

#endif
