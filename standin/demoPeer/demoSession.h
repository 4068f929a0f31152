/*
 * The demonstration session of ./scripts/run.sh: one browser content
 * redirection from start to end on this machine's own peers (Xvfb with
 * openbox, PulseAudio, mediaHub with this program's client peer,
 * extensionBridge, headless Chromium with the test extension and a GTK key
 * window), with every step, every frame between mediaHub and the client and
 * every report of the extension written as a readable line.
 */
#ifndef QV_STANDIN_DEMOPEER_DEMOSESSION_H
#define QV_STANDIN_DEMOPEER_DEMOSESSION_H

#include <atomic>
#include <string>

/* What RunDemoSession answers. */
enum DemoSessionResult {
   DEMO_SESSION_PASSED = 0,
   DEMO_SESSION_FAILED = 1,
   /* A Debian package the session needs is not installed; it is named on standard error. */
   DEMO_SESSION_MISSING_PACKAGE = 3,
};

/* The files of the session, in its output folder. */
#define DEMO_SESSION_TRANSCRIPT "transcript.txt"
#define DEMO_SESSION_THUMBNAIL "screen-thumbnail.jpg"

/*
 * Runs the session, writing the transcript to standard output and to
 * outDir/transcript.txt and the screen thumbnail that the extension received
 * to outDir/screen-thumbnail.jpg (outDir is made when missing). Every peer it
 * started is stopped by its process id before it returns, also after a
 * failed step or when stop is raised (a signal), which it looks at between
 * the steps and while it waits.
 */
DemoSessionResult RunDemoSession(const std::string &outDir, const std::atomic<bool> &stop);

#endif
