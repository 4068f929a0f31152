/*
 * RemoteContext, the one record that every thread of the capture agent works
 * on. The parent link (remote.h) creates it and owns it for as long as it
 * runs; captureEvent and its threads receive the whole record or one of its
 * sub-records.
 *
 * Threads signal each other only through stopRequested and eventfd writes.
 * The descriptors are created by the parent link before any other thread
 * starts and closed after the last one was joined; the flags that several
 * threads read are atomics.
 */
#ifndef QV_SCREENTAP_REMOTECONTEXT_H
#define QV_SCREENTAP_REMOTECONTEXT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "screenTap/captureEvent.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"
#include "thread/uthreadPosix.h"

struct ei_device;
struct SoundBackend;
struct SoundStream;

/* The card identifier: at most 6 characters. */
#define REMOTE_CARD_ID_SIZE 7

struct RemoteContext {
   char cardId[REMOTE_CARD_ID_SIZE] = {};

   RemoteSocket captureSocket;   // captureFd: the control socket
   RemoteSocket audioSocket;     // audioFd: -1 while there is none
   int logoutFd = -1;            // the session thread reports a logout
   int remoteWakerFd = -1;       // wakes the parent link
   int captureWakerFd = -1;      // wakes captureEvent
   int screenFds = -1;           // semaphore: one count per queued frame
   int cursorFds = -1;           // semaphore: one count per queued cursor
   int inputWakerFd = -1;        // wakes the input thread
   int disconnectFd = -1;        // the EIS connection went away
   int audioFailedFd = -1;       // the sound thread reports a failed audio stream

   /*
    * The session's user as the last capture start read it from the uid file,
    * also when the switch to it failed; unknown until a capture start got
    * that far. Main thread only.
    */
   bool sessionUidKnown = false;
   uid_t sessionUid = 0;
   /*
    * Set while the last capture start could not give the session's libraries
    * the session's environment (SessionEnvironment_Enter): none of them may
    * run then, audio included. Main thread only.
    */
   bool sessionEnvironmentMissing = false;

   /* Set by a capture start whose session user is the greeter's service account. */
   std::atomic<bool> greeterSession{false};

   UThreadID captureEventThread = 0;
   UThreadID sessionThread = 0;
   UThreadID inputEventThread = 0;
   UThreadID captureThread = 0;

   void *pipewireLibrary = nullptr;
   SessionWatch session;
   CaptureContext capture;

   ei_device *pointer = nullptr;
   ei_device *keyboard = nullptr;
   ei_device *absolutePointer = nullptr;
   ei_device *touch = nullptr;
   uint16_t lastButtonMask = 0;

   /* Set by captureEvent once it has told the parent of a logout. */
   std::atomic<bool> loggedOut{false};
   /* Set by captureEvent when an error ended it: its stop is then never a clean one. */
   std::atomic<bool> captureFailed{false};

   SoundBackend *audioBackend = nullptr;
   SoundStream *audioStream = nullptr;
   std::atomic<bool> audioRunning{false};
   /* Set by the sound thread when the running stream failed; the main thread stops it. */
   std::atomic<bool> audioFailed{false};
   /* Set by the sound thread at the stream's first chunk. */
   std::atomic<bool> audioFlowing{false};
   /* Signalled at the first chunk and at a failure, for a start that waits to know which came. */
   std::mutex audioSettleMutex;
   std::condition_variable audioSettled;
};

#endif
