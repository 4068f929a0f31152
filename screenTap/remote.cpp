/*
 * Links the capture process to its parent over a Unix stream socket and serves the records that
 * arrive until one of them, or a capture thread, ends the link. RunRemoteRoutine builds the shared
 * RemoteContext; Run then connects, creates the eventfds, loads PipeWire and enters one epoll loop
 * on the calling thread. Handlers return an Outcome that travels back through Finish, which sends
 * the final error record, to the loop, where it becomes the exit result. Capture runs on its own
 * thread and shares the context, so teardown must stop audio and join that thread before
 * descriptors close and the library is unloaded.
 */
#include "screenTap/remote.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "log/log.h"
#include "screenTap/captureEvent.h"
#include "screenTap/input.h"
#include "screenTap/remoteAudio.h"
#include "screenTap/remoteContext.h"
#include "screenTap/screenCast.h"
#include "screenTap/sessionEnvironment.h"
#include "screenTap/sessionFiles.h"
#include "screenTap/userSwitch.h"
#include "thread/uthreadPosix.h"

namespace {

/* The account of the greeter's session; its capture watches the bus address file. */
const char kGreeterAccount[] = "mrdgust";
// Both texts are sent to the parent in error records, not only logged: this one with the status of
// the failed capture start, the next with -1 when the link itself ends.
const char kCaptureStartError[] = "Failed to start capture event thread";
const char kUnrecoverableError[] = "An unrecoverable error occurred in remote routine";

// Sleeps for the whole time even when signals arrive: nanosleep stores the unslept rest back into
// pause, so a repeat continues rather than starts over. 1500 ms becomes 1 s plus 500000000 ns.
void
SleepMilliseconds(int milliseconds)
{
   struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
   while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
   }
}

// Resets the variable to -1, so a second call on the same descriptor does nothing and cannot close
// a number that the kernel has since given to something else.
void
CloseDescriptor(int *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

/* Takes the descriptor out of the socket under its send mutex, so no sender writes to it once closed. */
void
CloseSocket(RemoteSocket *socket)
{
   std::lock_guard<std::mutex> hold(socket->sendMutex);
   // The exchange makes closing repeatable: a second call gets -1 and skips close. Code that
   // compares or loads the descriptor sees -1 from here on.
   int fd = socket->fd.exchange(-1);
   if (fd >= 0) {
      close(fd);
   }
   // Leftover bytes belong to the connection that just ended. The audio slot can be filled again
   // by a later capture start, and the new stream must not begin in the middle of an old record.
   socket->unsentTail.clear();
   socket->unsentOffset = 0;
}

// Format strings that take one %s, the errno text. The callers pass their own so that the log
// tells the control, audio and deferred audio connections apart.
struct SocketMessages {
   const char *createFailed;
   const char *connectFailed;
};

/*
 * A stream socket connected to the parent, trying again while the parent has
 * not created or not yet opened its socket; -1 with the failure logged.
 */
int
ConnectToParent(const struct sockaddr_un &address, int attempts, const SocketMessages &messages)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      Log_Emit(LOG_ERROR, messages.createFailed, strerror(errno));
      return -1;
   }
   // Tries at most the given number of times on the same descriptor, with a pause between tries: 3
   // attempts mean 2 pauses, and 1 attempt never sleeps.
   for (int attempt = 1;; attempt++) {
      if (connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0) {
         return fd;
      }
      // ENOENT means that the socket path does not exist yet, ECONNREFUSED that nobody listens on
      // it yet. Other errors would not pass by waiting, so they end the loop at once.
      bool parentNotReady = errno == ENOENT || errno == EINTR || errno == ECONNREFUSED;
      if (!parentNotReady || attempt >= attempts) {
         // Logged before close, which may overwrite errno.
         Log_Emit(LOG_ERROR, messages.connectFailed, strerror(errno));
         close(fd);
         return -1;
      }
      SleepMilliseconds(REMOTE_CONNECT_PAUSE_MS);
   }
}

// Registration is level-triggered: input left unread is reported again by the next epoll_wait.
// PauseOrAbort relies on this when it looks at descriptors without consuming anything. The
// descriptor stored in the event is what Serve uses to pick the handler.
bool
AddToEpoll(int epollFd, int fd)
{
   struct epoll_event event = {};
   event.events = EPOLLIN;
   event.data.fd = fd;
   return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

/* How a handled record or wake leaves the routine. */
enum Outcome {
   GO_ON,
   END_CLEAN,     // result 0
   END_QUIET,     // result -1, no error record (a worker's error was reported already)
   END_FAILURE,   // result -1 after the unrecoverable-error record
};

// Serves one link and is run once. It refers to the context without owning it, and its methods run
// on the thread that called Run, so its own fields need no lock; state shared with the capture
// threads lives in the context.
class RemoteRoutine {
public:
   RemoteRoutine(RemoteContext *context, bool greeter) : context_(*context), greeter_(greeter) {}
   int Run();

private:
   bool ConnectControl();
   void ConnectAudio(int attempts, bool deferred);
   void RegisterDeferredAudio();
   int CreateWakers();
   bool RegisterDescriptors();
   int Serve();
   Outcome OnControlReadable();
   Outcome OnAudioReadable();
   Outcome OnRemoteWaker();
   Outcome EndOnStopSignal();
   Outcome Finish(Outcome outcome);
   Outcome StartCapture(RemoteMessage *record);
   uint32_t PrepareCapture(const RemoteMessage &record);
   Outcome Stop();
   bool PauseOrAbort(int milliseconds);
   void CloseAudioAfterFailure();
   void CleanUp();

   RemoteContext &context_;
   bool greeter_;
   // Filled in by ConnectControl and used again for the audio connection, which goes to the same
   // socket path.
   struct sockaddr_un address_ = {};
   int epollFd_ = -1;
   // True while the audio descriptor is in the epoll set. It prevents a second registration and
   // tells CloseAudioAfterFailure whether there is one to remove.
   bool audioRegistered_ = false;
};

// Opens the control connection and announces the kind of session as its first record. On failure
// it leaves no descriptor open, because Run then returns without calling CleanUp.
bool
RemoteRoutine::ConnectControl()
{
   char path[256];
   snprintf(path, sizeof path, REMOTE_SOCKET_PATH_FORMAT, context_.cardId);
   size_t length = strlen(path);
   // The terminating NUL must fit too, hence >=: with the 108 bytes of Linux, a path of 107
   // characters passes and one of 108 is refused. A path cut off by the 256-byte buffer has 255
   // characters and is refused as well.
   if (length >= sizeof address_.sun_path) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Socket path too long for sun_path (%zu >= %zu): %s\n", length,
               sizeof address_.sun_path, path);
      return false;
   }
   address_.sun_family = AF_UNIX;
   memcpy(address_.sun_path, path, length + 1);

   int fd = ConnectToParent(address_, REMOTE_CONNECT_ATTEMPTS,
                            {"ScreenTapRemote: Failed to create socket: %s\n",
                             "ScreenTapRemote: Failed to connect to socket: %s\n"});
   if (fd < 0) {
      return false;
   }
   // Stored before the first send, because the send functions take the RemoteSocket and not a bare
   // descriptor.
   context_.captureSocket.fd.store(fd);
   RemoteMessage info = RemoteMessage_Make(greeter_ ? REMOTE_INFO_GREETER : REMOTE_INFO_USER);
   if (!RemoteSocket_SendMessage(&context_.captureSocket, info)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send screenTapInfo: %s\n", strerror(errno));
      CloseSocket(&context_.captureSocket);
      return false;
   }
   return true;
}

/*
 * Opens the audio connection; on failure the link goes on without audio. The
 * descriptor stays blocking: audio chunks are sent with MSG_DONTWAIT, so no
 * thread ever changes flags that the others rely on.
 */
void
RemoteRoutine::ConnectAudio(int attempts, bool deferred)
{
   SocketMessages messages = deferred ? SocketMessages{"ScreenTapRemote: Failed to create deferred audio socket: %s\n",
                                                       "ScreenTapRemote: Failed to connect deferred audio socket: %s\n"}
                                      : SocketMessages{"ScreenTapRemote: Failed to create audio socket: %s\n",
                                                       "ScreenTapRemote: Failed to connect audio socket: %s\n"};
   int fd = ConnectToParent(address_, attempts, messages);
   if (fd < 0) {
      return;
   }
   context_.audioSocket.fd.store(fd);
   // Audio and control connect to the same address; this connection opens with a handshake where
   // the control connection opens with an info record.
   if (!RemoteSocket_SendMessage(&context_.audioSocket, RemoteMessage_Make(REMOTE_AUDIO_HANDSHAKE))) {
      Log_Emit(LOG_ERROR,
               deferred ? "ScreenTapRemote: Failed to send deferred audio handshake: %s\n"
                        : "ScreenTapRemote: Failed to send audio handshake: %s\n",
               strerror(errno));
      CloseSocket(&context_.audioSocket);
      return;
   }
   Log_Info(deferred ? "ScreenTapRemote: Audio socket connected to parent (deferred)\n"
                     : "ScreenTapRemote: Audio socket connected to parent\n");
}

/*
 * A deferred audio socket is served from the moment it is open, also when the
 * capture start that opened it fails later on.
 */
void
RemoteRoutine::RegisterDeferredAudio()
{
   // Does nothing when the deferred connection failed, since the slot then still holds -1, or when
   // the descriptor is already registered; epoll would refuse a second add with EEXIST.
   int audioFd = context_.audioSocket.fd.load();
   if (audioFd < 0 || audioRegistered_) {
      return;
   }
   if (AddToEpoll(epollFd_, audioFd)) {
      audioRegistered_ = true;
   } else {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to add deferred audioFd to epoll, errno = %d\n", errno);
   }
}

/* 0, or -1 after the error record naming the descriptor that could not be made. */
int
RemoteRoutine::CreateWakers()
{
   // Created first and kept in the object rather than the context, as only this routine waits on
   // it.
   epollFd_ = epoll_create1(EPOLL_CLOEXEC);
   if (epollFd_ < 0) {
      // The error record's text is the one the parent has always received here.
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: epoll_create1 failed, errno = %d\n", errno);
      SendRemoteError(&context_.captureSocket, "Failed to create eventfd for remote routine", -1);
      return -1;
   }
   // A plain eventfd hands its whole count to one read: three writes of 1 give a single read of 3.
   // With EFD_SEMAPHORE the same writes give three reads of 1, so each screen or cursor event is
   // taken separately.
   struct Waker {
      int *fd;
      int flags;
      const char *what;
   } wakers[] = {
      {&context_.remoteWakerFd, 0, "remote routine"},
      {&context_.captureWakerFd, 0, "capture event thread"},
      {&context_.inputWakerFd, 0, "input event thread"},
      {&context_.disconnectFd, 0, "EIS disconnect notification"},
      {&context_.logoutFd, 0, "logout events"},
      {&context_.screenFds, EFD_SEMAPHORE, "screen capture events"},
      {&context_.cursorFds, EFD_SEMAPHORE, "cursor capture events"},
      {&context_.audioFailedFd, 0, "audio failure notification"},
   };
   for (const Waker &waker : wakers) {
      *waker.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | waker.flags);
      // The parent learns here which descriptor failed, so Run sends no second error record for
      // this case. Descriptors made before the failure stay in the context for CleanUp to close.
      if (*waker.fd < 0) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create eventfd for %s\n", waker.what);
         std::string text = std::string("Failed to create eventfd for ") + waker.what;
         SendRemoteError(&context_.captureSocket, text.c_str(), -1);
         return -1;
      }
   }
   return 0;
}

// Watches the control socket, the routine's waker, the audio failure notice and, if open, the
// audio socket. The other eventfds from CreateWakers are not part of this set.
bool
RemoteRoutine::RegisterDescriptors()
{
   if (!AddToEpoll(epollFd_, context_.captureSocket.fd.load())) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to add captureFd to epoll instance, errno = %d\n", errno);
      return false;
   }
   if (!AddToEpoll(epollFd_, context_.remoteWakerFd)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to add remoteWakerFd to epoll instance, errno = %d\n", errno);
      return false;
   }
   if (!AddToEpoll(epollFd_, context_.audioFailedFd)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to add audioFailedFd to epoll instance, errno = %d\n", errno);
      return false;
   }
   // A missing audio connection is no error here, as a greeter link has none yet. An open one that
   // cannot be registered does end the link.
   int audioFd = context_.audioSocket.fd.load();
   if (audioFd >= 0) {
      if (!AddToEpoll(epollFd_, audioFd)) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to add audioFd to epoll instance, errno = %d\n", errno);
         return false;
      }
      audioRegistered_ = true;
   }
   return true;
}

// Once the control connection stands, every path leaves through CleanUp, whatever failed. The
// steps build on each other: error records need the control socket, and registration needs the
// eventfds.
int
RemoteRoutine::Run()
{
   if (!ConnectControl()) {
      return -1;
   }
   // A greeter link gets its audio connection only when a capture starts; PrepareCapture opens it
   // then.
   if (!greeter_) {
      ConnectAudio(REMOTE_CONNECT_ATTEMPTS, false);
   }
   int result;
   if (CreateWakers() != 0) {
      result = -1;
   } else if (!RegisterDescriptors()) {
      result = -1;
      Finish(END_FAILURE);
   } else if (LoadPipewireApi(&context_.pipewireLibrary, &context_.capture.api) != 0) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to initialize PipeWire\n");
      result = -1;
      Finish(END_FAILURE);
   } else {
      result = Serve();
   }
   CleanUp();
   return result;
}

// Waits without a timeout and handles events in the order epoll returns them. An ending returns at
// once and leaves the rest of the batch unhandled; only END_CLEAN becomes 0.
int
RemoteRoutine::Serve()
{
   for (;;) {
      struct epoll_event events[REMOTE_EPOLL_EVENTS];
      int count = epoll_wait(epollFd_, events, REMOTE_EPOLL_EVENTS, -1);
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed in epoll_wait, errno = %d\n", errno);
         Finish(END_FAILURE);
         return -1;
      }
      for (int i = 0; i < count; i++) {
         int fd = events[i].data.fd;
         Outcome outcome = GO_ON;
         // Descriptors are compared with the current values, not with those at registration. If an
         // earlier event of this batch closed the audio socket, its slot holds -1 and the old
         // number no longer matches it.
         if (fd == context_.captureSocket.fd.load()) {
            outcome = OnControlReadable();
         } else if (fd == context_.audioSocket.fd.load() && fd >= 0) {
            outcome = OnAudioReadable();
         } else if (fd == context_.remoteWakerFd) {
            outcome = OnRemoteWaker();
         } else if (fd == context_.audioFailedFd) {
            // The outcome stays GO_ON, so a failure of audio leaves the link and the capture
            // running.
            RemoteAudio_HandleFailure(&context_);
         }
         outcome = Finish(outcome);
         if (outcome != GO_ON) {
            return outcome == END_CLEAN ? 0 : -1;
         }
      }
   }
}

/* Carries out an ending: the failure's error record goes out after audio has stopped. */
Outcome
RemoteRoutine::Finish(Outcome outcome)
{
   if (outcome == END_FAILURE) {
      RemoteAudio_Stop(&context_);
      SendRemoteError(&context_.captureSocket, kUnrecoverableError, -1);
   }
   return outcome;
}

/*
 * A stop that a thread of the capture asked for: clean only after it told the
 * parent of a logout and no error followed; any other cause is an error of
 * that thread.
 */
Outcome
RemoteRoutine::EndOnStopSignal()
{
   // Both flags count: a logout followed by a capture error has loggedOut and captureFailed set,
   // fails this test and ends with -1 instead of 0.
   if (context_.loggedOut.load(std::memory_order_acquire) &&
       !context_.captureFailed.load(std::memory_order_acquire)) {
      Log_Info("ScreenTapRemote: Remote routine received stop signal due to logout, exiting cleanly\n");
      return END_CLEAN;
   }
   Log_Info("ScreenTapRemote: Remote routine received stop signal due to error, exiting with error code\n");
   return END_QUIET;
}

// The read resets the eventfd to zero; left unread, it would wake the loop again immediately. The
// count itself is unused, since stopRequested decides whether the wake means an ending.
Outcome
RemoteRoutine::OnRemoteWaker()
{
   uint64_t count;
   if (read(context_.remoteWakerFd, &count, sizeof count) < 0 && errno != EAGAIN) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from remoteWakerFd, errno = %d\n", errno);
   }
   return stopRequested.load(std::memory_order_acquire) ? EndOnStopSignal() : GO_ON;
}

// Handles one record per call; further waiting records bring the loop back here. A failed receive
// and an unknown type both signal the capture thread and end the link with an error record.
Outcome
RemoteRoutine::OnControlReadable()
{
   RemoteMessage record;
   memset(&record, 0, sizeof record);
   if (RecvRemoteMessage(context_.captureSocket.fd.load(), &record) < 0) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to receive message from parent process (parent died?)\n");
      SignalStop(context_.captureWakerFd);
      return END_FAILURE;
   }
   Outcome outcome;
   switch (record.type) {
   case REMOTE_CAPTURE_START:
      outcome = StartCapture(&record);
      break;
   case REMOTE_STOP:
      // Returns directly, so that the stop test after the switch cannot turn this clean ending
      // into END_QUIET.
      return Stop();
   case REMOTE_MOUSE_EVENT:
      // The button mask lives in the context because it has to last from one record to the next.
      InjectMouseEvent(record, &context_.absolutePointer, &context_.lastButtonMask);
      outcome = GO_ON;
      break;
   case REMOTE_KEY_EVENT:
      InjectKeyEvent(&context_.keyboard, record.scanCode, record.keyPressed);
      outcome = GO_ON;
      break;
   default:
      Log_Warning("ScreenTapRemote: Received unknown command from parent process: %d\n", (int)record.type);
      SignalStop(context_.captureWakerFd);
      return END_FAILURE;
   }
   // Catches a stop that a capture thread requested while the record was handled, without waiting
   // for the waker's own event.
   if (outcome == GO_ON && stopRequested.load(std::memory_order_acquire)) {
      return EndOnStopSignal();
   }
   return outcome;
}

// Carries out the parent's stop in an order that matters: the capture thread is joined and audio
// stopped before the PipeWire library goes away, as code running in it must have finished. The
// handles are cleared because CleanUp runs afterwards and would otherwise join and unload a second
// time.
Outcome
RemoteRoutine::Stop()
{
   SignalStop(context_.captureWakerFd);
   if (context_.captureEventThread != 0) {
      UThread_JoinThread(context_.captureEventThread);
      context_.captureEventThread = 0;
   } else {
      SignalStop(context_.remoteWakerFd);
   }
   // Audio first: the sound library's thread must not run on into the unloading.
   RemoteAudio_Stop(&context_);
   UnloadPipewireApi(context_.pipewireLibrary);
   context_.pipewireLibrary = nullptr;
   Log_Info("ScreenTapRemote: REMOTE_STOP processed, exiting remote routine cleanly\n");
   return END_CLEAN;
}

/* Steps up to the thread's start: CAPTURE_START_OK, or the status of the failure. */
uint32_t
RemoteRoutine::PrepareCapture(const RemoteMessage &record)
{
   // The rows are used by position further down: 0 is the bus address, 1 the runtime directory, 2
   // the UID. Reordering them would also change which status is reported when several files are
   // missing, as the loop stops at the first failure.
   struct SessionValue {
      const char *nameFormat;
      const char *openFailed;
      const char *readFailed;
      const char *failed;
      uint32_t status;
      std::string value;
      std::string path;
   } values[] = {
      {SESSION_FILE_DBUS_ADDRESS, "ScreenTapRemote: Failed to open DBus address file: %s\n",
       "ScreenTapRemote: Failed to read DBus address from file: %s\n",
       "ScreenTapRemote: Failed to get DBus address for capture start\n", CAPTURE_START_NO_DBUS_ADDRESS, {}, {}},
      {SESSION_FILE_XDG_RUNTIME, "ScreenTapRemote: Failed to open XDG runtime dir file: %s\n",
       "ScreenTapRemote: Failed to read XDG runtime dir from file: %s\n",
       "ScreenTapRemote: Failed to get XDG runtime dir for capture start\n", CAPTURE_START_NO_XDG_RUNTIME_DIR, {}, {}},
      {SESSION_FILE_UID, "ScreenTapRemote: Failed to open UID file: %s\n",
       "ScreenTapRemote: Failed to read UID from file: %s\n",
       "ScreenTapRemote: Failed to get UID for capture start\n", CAPTURE_START_NO_UID, {}, {}},
   };
   for (SessionValue &value : values) {
      char name[64];
      snprintf(name, sizeof name, value.nameFormat, context_.cardId);
      value.path = std::string(SESSION_FILE_FOLDER) + "/" + name;
      SessionFileResult read = SessionFile_ReadLine(SESSION_FILE_FOLDER, name, &value.value);
      if (read != SESSION_FILE_OK) {
         Log_Warning(read == SESSION_FILE_CANNOT_OPEN ? value.openFailed : value.readFailed, value.path.c_str());
         Log_Emit(LOG_ERROR, "%s", value.failed);
         return value.status;
      }
   }
   const SessionValue &uidValue = values[2];
   uid_t uid = 0;
   // Unparsable and out-of-range values give the parent the same status as a missing UID file;
   // only the log tells them apart.
   switch (SessionFile_ParseUid(uidValue.value, &uid)) {
   case SESSION_UID_OK:
      break;
   case SESSION_UID_INVALID:
      Log_Warning("ScreenTapRemote: Invalid UID value in file: %s (contents: %s)\n", uidValue.path.c_str(),
                  uidValue.value.c_str());
      Log_Emit(LOG_ERROR, "%s", uidValue.failed);
      return CAPTURE_START_NO_UID;
   case SESSION_UID_OUT_OF_RANGE:
      Log_Warning("ScreenTapRemote: UID value out of range in file: %s\n", uidValue.path.c_str());
      Log_Emit(LOG_ERROR, "%s", uidValue.failed);
      return CAPTURE_START_NO_UID;
   }

   context_.sessionUid = uid;
   context_.sessionUidKnown = true;

   // Reached without audio on a greeter link, or when an earlier audio connection failed or was
   // closed. One attempt only, so that the main thread does not sleep through retries; the next
   // capture start tries again.
   if (context_.audioSocket.fd.load() < 0) {
      ConnectAudio(1, true);
      RegisterDeferredAudio();
   }

   // The comparison lets a repeated capture start pass after an earlier one already switched the
   // account and then failed on a later step.
   if (getuid() != uid && !UserSwitch_To(uid)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to set effective UID to %d\n", (int)uid);
      return CAPTURE_START_FAILED;
   }
   // Only after the switch: a failed one leaves the process root, which must not find the user's bus and
   // sound server through them. Before the first call into the session's libraries: none may read the
   // user's configuration.
   context_.sessionEnvironmentMissing = !SessionEnvironment_Enter(values[0].value, values[1].value);
   if (context_.sessionEnvironmentMissing) {
      return CAPTURE_START_FAILED;
   }

   // The precision bounds how much is read from the record, so the connector name needs no
   // terminating NUL there. If the destination had 32 bytes, at most 31 characters would be read
   // and the last byte would hold the NUL.
   snprintf(context_.capture.connector, sizeof context_.capture.connector, "%.*s",
            (int)(sizeof context_.capture.connector - 1), record.connector);
   std::string user;
   // A failed name lookup counts as an ordinary user session.
   context_.greeterSession.store(UserSwitch_RealUserName(&user) && user == kGreeterAccount);
   return CAPTURE_START_OK;
}

// A refused or failed start is answered with an error record and GO_ON, so the link survives and
// the parent may ask again. Only a reply that cannot be sent ends the link.
Outcome
RemoteRoutine::StartCapture(RemoteMessage *record)
{
   // One capture per link: the context holds one captureEvent thread and one capture record.
   if (context_.captureEventThread != 0) {
      Log_Warning("ScreenTapRemote: Capture already running; refusing another capture start\n");
      SendRemoteError(&context_.captureSocket, kCaptureStartError, CAPTURE_START_FAILED);
      return GO_ON;
   }
   uint32_t status = PrepareCapture(*record);
   if (status == CAPTURE_START_OK) {
      // The reply goes out before captureEvent can send anything: it waits on the send mutex held here.
      std::unique_lock<std::mutex> hold(context_.captureSocket.sendMutex);
      // The thread is created before the reply is sent, so that a failure to create it can still
      // be reported as the status of this start.
      if (!UThread_CreateThread(CaptureEventThread, &context_, "captureEvent", &context_.captureEventThread)) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create capture event thread\n");
         // The handle's content is unspecified after a failed creation, and any value but 0 would
         // make Stop and CleanUp join a thread that does not exist.
         context_.captureEventThread = 0;
         status = CAPTURE_START_FAILED;
      } else if (!RemoteSocket_SendMessageLocked(&context_.captureSocket, RemoteMessage_MakeReply(*record, status))) {
         // Released early because the capture thread may be waiting for this mutex and has to get
         // on to notice the stop. CleanUp joins it later.
         hold.unlock();
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send response to parent process\n");
         SignalStop(context_.captureWakerFd);
         return END_FAILURE;
      }
   }
   // The lock's scope has ended by now, so the error record can go through the same socket without
   // blocking on a mutex this thread holds.
   if (status != CAPTURE_START_OK) {
      SendRemoteError(&context_.captureSocket, kCaptureStartError, (int32_t)status);
      return GO_ON;
   }
   return GO_ON;
}

/*
 * The pause between audio start attempts. The main thread reads no record
 * while it waits, so it watches the control socket itself: a stop record
 * waiting there (or the parent gone) gives the start up, as a stop signalled
 * by a thread of the capture does.
 */
bool
RemoteRoutine::PauseOrAbort(int milliseconds)
{
   // Returns true to give up and false when the time is over. The deadline is fixed once on the
   // steady clock, so early wakes do not lengthen the pause: in a 500 ms pause, a wake after 200
   // ms leaves 300 ms for the next poll.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
   // Each source is dropped after its first report. Nothing is read here, so a ready descriptor
   // would stay ready and poll would return at once again and again until the deadline.
   bool watchWaker = true;
   bool watchControl = true;
   for (;;) {
      if (stopRequested.load(std::memory_order_acquire)) {
         return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
         return false;
      }
      // The array is packed anew on each turn, so the index of a source varies: once the waker is
      // dropped, the control socket moves from 1 to 0. With both dropped, poll gets no descriptors
      // and merely sleeps.
      struct pollfd watched[2];
      int count = 0;
      int wakerAt = -1;
      int controlAt = -1;
      if (watchWaker) {
         wakerAt = count;
         watched[count++] = {context_.remoteWakerFd, POLLIN, 0};
      }
      if (watchControl) {
         controlAt = count;
         watched[count++] = {context_.captureSocket.fd.load(), POLLIN, 0};
      }
      // Nothing is read here: the event loop takes the wake and the records once the start is over.
      if (poll(watched, (nfds_t)count, (int)left.count()) <= 0) {
         continue;
      }
      if (wakerAt >= 0 && watched[wakerAt].revents != 0) {
         watchWaker = false;   // the stop flag, read above, says what the wake meant
      }
      if (controlAt >= 0 && watched[controlAt].revents != 0) {
         uint32_t type = 0;
         // MSG_PEEK leaves the record in the socket for OnControlReadable. A result of 0 means the
         // parent closed its end; -1 converted to size_t is a huge number and so never equals the
         // 4 bytes of the type.
         ssize_t got = recv(context_.captureSocket.fd.load(), &type, sizeof type, MSG_PEEK | MSG_DONTWAIT);
         bool parentGone = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
         if (parentGone || ((size_t)got == sizeof type && type == REMOTE_STOP)) {
            return true;
         }
         watchControl = false;   // another record waits its turn
      }
   }
}

void
RemoteRoutine::CloseAudioAfterFailure()
{
   // The stream stops first, so the sound thread is done with the socket before it closes.
   RemoteAudio_Stop(&context_);
   // Taken out of the epoll set while the descriptor is still open and its number known, since
   // CloseSocket puts -1 into the slot. Clearing the flag lets a later deferred connection be
   // registered.
   int fd = context_.audioSocket.fd.load();
   if (audioRegistered_) {
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      audioRegistered_ = false;
   }
   CloseSocket(&context_.audioSocket);
}

// Every path returns GO_ON: trouble on the audio connection costs the session its sound but never
// ends the link. That is also why an unknown command is only logged here, while on the control
// socket it is fatal.
Outcome
RemoteRoutine::OnAudioReadable()
{
   RemoteMessage record;
   memset(&record, 0, sizeof record);
   if (RecvRemoteMessage(context_.audioSocket.fd.load(), &record) < 0) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to receive audio command from parent (parent died?)\n");
      CloseAudioAfterFailure();
      return GO_ON;
   }
   switch (record.type) {
   case REMOTE_AUDIO_START: {
      // The start may pause between attempts on this thread, which keeps the event loop from
      // running; the callback lets a stop cut such a pause short.
      uint32_t status = RemoteAudio_Start(&context_, [this](int milliseconds) { return PauseOrAbort(milliseconds); });
      if (!RemoteSocket_SendMessage(&context_.audioSocket, RemoteMessage_MakeReply(record, status))) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send REMOTE_AUDIO_START response on audioFd\n");
      }
      break;
   }
   case REMOTE_AUDIO_STOP:
      RemoteAudio_Stop(&context_);
      break;
   default:
      Log_Warning("ScreenTapRemote: Unexpected command %d on audioFd\n", (int)record.type);
      break;
   }
   return GO_ON;
}

// Runs after every kind of ending, also after Stop or a partly failed start, so it acts only on
// what is still set. The capture thread is joined before any descriptor closes, because it could
// otherwise use a closed number or one already reused.
void
RemoteRoutine::CleanUp()
{
   RemoteAudio_Stop(&context_);
   if (context_.captureEventThread != 0) {
      SignalStop(context_.captureWakerFd);
      UThread_JoinThread(context_.captureEventThread);
      context_.captureEventThread = 0;
   }
   int *wakers[] = {&context_.inputWakerFd, &context_.remoteWakerFd, &context_.captureWakerFd,
                    &context_.disconnectFd, &context_.logoutFd, &context_.audioFailedFd};
   for (int *fd : wakers) {
      CloseDescriptor(fd);
   }
   CloseSocket(&context_.captureSocket);
   CloseDescriptor(&context_.screenFds);
   CloseDescriptor(&context_.cursorFds);
   CloseSocket(&context_.audioSocket);
   CloseDescriptor(&epollFd_);
   // Comes last, when the audio stream is stopped and the capture thread has ended.
   UnloadPipewireApi(context_.pipewireLibrary);
   context_.pipewireLibrary = nullptr;
}

}  // namespace

// Returns 0 only for a clean ending and -1 otherwise. The context can be deleted here because Run
// has joined the capture thread by then, or returned before one was started.
int
RunRemoteRoutine(const char *cardId, bool greeter)
{
   RemoteContext *context = new RemoteContext();
   snprintf(context->cardId, sizeof context->cardId, "%s", cardId);
   int result = RemoteRoutine(context, greeter).Run();
   delete context;
   return result;
}
