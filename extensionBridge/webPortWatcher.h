/*
 * The port watcher: the thread "WebPortWatcherThread" that watches the port
 * file with inotify and epoll and sends a set-info message whenever it finds
 * a new non-empty port in it.
 *
 * Each pass of the watcher holds the file open, adds its watch and only then
 * reads the port, so no write can fall between the read and the watch. Write
 * events are gathered: the file is read again once WEB_PORT_WATCH_WAIT_MS
 * pass without events. The pass ends when the file goes away (judged on the
 * held descriptor: its last link removed, or the path now naming another
 * file), is moved, or can no longer be trusted; the next pass starts at once
 * and then tries once per WEB_PORT_RETRY_MS until the file can be opened.
 * A pass that cannot watch (inotify, watch or epoll failing) is retried the
 * same way.
 *
 * A pass watches the file that mediaHub published (WebPortFile_OpenPublished):
 * the one in the user's runtime folder while it is there, else the shared
 * one; a pass also ends once WebPortFile_OpenPublished takes the other file
 * (checked after every wait without events), so a runtime folder's file
 * that comes is watched within a wait, and the shared one once it goes.
 *
 * A port is sent only while a listener of ours holds it
 * (extensionBridge/webPortListener.h). One that is not held yet is checked
 * again after every wait without events, so it is sent within
 * WEB_PORT_WATCH_WAIT_MS of its listener coming, file changed or not; one
 * that is held is checked every WEB_PORT_RETRY_MS, and one that went is sent
 * again once it is held again.
 *
 * Start and Stop are called from the main thread only.
 */
#ifndef QV_EXTENSIONBRIDGE_WEBPORTWATCHER_H
#define QV_EXTENSIONBRIDGE_WEBPORTWATCHER_H

#include <stdint.h>

class RtThread;

/* IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED */
const uint32_t WEB_PORT_WATCH_MASK = 0x8C0E;
const int WEB_PORT_EPOLL_MAX_EVENTS = 20;
const int WEB_PORT_WATCH_WAIT_MS = 200;
const int WEB_PORT_RETRY_MS = 1000;
const int WEB_PORT_INOTIFY_BUFFER_BYTES = 32768;

/*
 * On the first call: sends the set-info message of currentFeature on the
 * calling thread and starts the watcher; later calls do nothing while a
 * watcher exists. True when a watcher runs.
 */
bool StartWebPortWatcher();

/* Stops the watcher, waits for its thread to end and destroys it; nothing when there is none. */
void StopWebPortWatcher();

/* The watcher thread's procedure: passes until the watcher is stopped; always false. */
bool WebPortWatcherThreadProc(void *argument, RtThread *thread);

#endif
