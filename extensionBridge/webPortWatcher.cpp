#include "extensionBridge/webPortWatcher.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/bridgeState.h"
#include "extensionBridge/setInfoMessage.h"
#include "extensionBridge/webPortFile.h"
#include "extensionBridge/webPortListener.h"
#include "object/rtThread.h"

namespace {

const char kThreadName[] = "WebPortWatcherThread";
const char kProcName[] = "WebPortWatcherThreadProc";

/*
 * The watcher thread object, main thread only. Made on first use and never
 * destroyed, so a process that exits without StopWebPortWatcher (a panic,
 * say) cannot pull the object from under its running thread.
 */
RCPtr<RtThread> &
WebPortWatcher()
{
   static RCPtr<RtThread> *slot = new RCPtr<RtThread>();
   return *slot;
}

std::atomic<bool> webPortWatcherRunning{false};

/* How a pass ended: go on with the next pass now, or after WEB_PORT_RETRY_MS. */
enum class PassEnd { NEXT_NOW, NEXT_LATER };

/* Closes a descriptor when the scope ends. */
class ScopedFd {
public:
   explicit ScopedFd(int fd) : fd_(fd) {}
   ~ScopedFd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   ScopedFd(const ScopedFd &) = delete;
   ScopedFd &operator=(const ScopedFd &) = delete;
   int Get() const { return fd_; }

private:
   int fd_;
};

/*
 * The port the file names and whether it may be handed out. It is checked
 * when the file is read, and again after waits without events: while it is
 * not held after every wait, since a listener can come without any change
 * to the file (a mediaHub that writes the file before it listens, a port
 * freed and taken again); while it is held every WEB_PORT_RETRY_MS, to
 * notice that it went. Watcher thread only.
 */
class PortOffer {
public:
   /* The file was read (empty: no usable port in it); its port is checked now. */
   void Named(const std::string &port)
   {
      if (port != named_) {
         named_ = port;
         refusalLogged_ = false;
      }
      Check();
   }
   /* A wait passed without events. */
   void Tick()
   {
      // A wait may end a little early; half a wait of slack keeps the checks on every wait.
      int dueMs = (held_ ? WEB_PORT_RETRY_MS : WEB_PORT_WATCH_WAIT_MS) - WEB_PORT_WATCH_WAIT_MS / 2;
      if (!named_.empty() && Clock::now() - lastCheck_ >= std::chrono::milliseconds(dueMs)) {
         Check();
      }
   }

private:
   using Clock = std::chrono::steady_clock;

   void Check()
   {
      lastCheck_ = Clock::now();
      WebPortHolder holder = named_.empty() ? WebPortHolder::NOT_OURS : WebPortListener_Holder(named_);
      held_ = holder == WebPortHolder::OURS;
      if (held_) {
         refusalLogged_ = false;
         if (named_ != GetWebPortNumber()) {
            SetWebPortNumber(named_);
            SendSetInfoMessage();
         }
         return;
      }
      if (named_.empty()) {
         return;
      }
      // A table that cannot be read is said by the listener check itself.
      if (!refusalLogged_ && holder == WebPortHolder::NOT_OURS) {
         BRIDGE_LOG(LOGGER_INFO, "%s: Port %s is not held by a listener of ours, not handed out.\n", kProcName,
                    named_.c_str());
         refusalLogged_ = true;
      }
      // Told before and gone now: once it is held again it is told again.
      if (named_ == GetWebPortNumber()) {
         SetWebPortNumber(std::string());
      }
   }

   std::string named_;
   bool held_ = false;
   bool refusalLogged_ = false;
   Clock::time_point lastCheck_;
};

/* Whether the path still names the trusted file that held is open on. */
bool
PathNamesHeldFile(int held, const std::string &path)
{
   struct stat heldInfo;
   struct stat pathInfo;
   if (fstat(held, &heldInfo) != 0 || heldInfo.st_nlink == 0) {
      return false;
   }
   if (lstat(path.c_str(), &pathInfo) != 0 || pathInfo.st_dev != heldInfo.st_dev ||
       pathInfo.st_ino != heldInfo.st_ino) {
      return false;
   }
   int probe = WebPortFile_OpenTrusted(path);
   if (probe < 0) {
      return false;
   }
   close(probe);
   return true;
}

enum class Drain { GOES_ON, FILE_GONE };

/* Takes every queued inotify record; the pending mark is raised by writes. */
Drain
DrainInotify(int inotifyFd, int held, const std::string &path, bool *pending)
{
   alignas(struct inotify_event) char buffer[WEB_PORT_INOTIFY_BUFFER_BYTES];
   for (;;) {
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         if (errno != EAGAIN) {
            BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to read from inotify.\n", kProcName);
         }
         return Drain::GOES_ON;
      }
      if (n == 0) {
         return Drain::GOES_ON;
      }
      for (char *at = buffer; at + sizeof(struct inotify_event) <= buffer + n;) {
         const struct inotify_event *record = reinterpret_cast<const struct inotify_event *>(at);
         at += sizeof(struct inotify_event) + record->len;
         if (record->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            *pending = true;
            BRIDGE_LOG(LOGGER_INFO, "%s: inotify write or modify event arrive.\n", kProcName);
         }
         if (record->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            BRIDGE_LOG(LOGGER_INFO, "%s: inotify delete or move event arrive.\n", kProcName);
            return Drain::FILE_GONE;
         }
         if (record->mask & IN_ATTRIB) {
            BRIDGE_LOG(LOGGER_INFO, "%s: inotify attrib event arrive.\n", kProcName);
            // The pass holds the file open, so its removal shows here as a
            // change of the link count rather than as a delete record.
            if (!PathNamesHeldFile(held, path)) {
               return Drain::FILE_GONE;
            }
         }
      }
   }
}

/*
 * Where the published file is now, when that is not path: a runtime folder's
 * file that has come (read first), or the shared file once that one went.
 * Empty while path is still the one to read.
 */
std::string
PublishedFileMoved(const std::string &path)
{
   std::string now;
   int fd = WebPortFile_OpenPublished(&now);
   if (fd < 0) {
      return std::string();
   }
   close(fd);
   return now != path ? now : std::string();
}

/*
 * Watches the opened file at path (webPortPath, or webPortPrivatePath while
 * WebPortFile_OpenPublished takes it first) until it goes away, the other
 * file is to be read instead (PublishedFileMoved), or the watcher stops.
 */
PassEnd
WatchHeldFile(int held, const std::string &path, PortOffer *offer)
{
   const bool privateFile = path != webPortPath;
   ScopedFd epollFd(epoll_create1(EPOLL_CLOEXEC));
   if (epollFd.Get() < 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: epoll_create failed.\n", kProcName);
      return PassEnd::NEXT_LATER;
   }
   ScopedFd inotifyFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
   if (inotifyFd.Get() < 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: inotify_init failed.\n", kProcName);
      return PassEnd::NEXT_LATER;
   }
   if (inotify_add_watch(inotifyFd.Get(), path.c_str(), WEB_PORT_WATCH_MASK) < 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: inotify_add_watch %s failed.\n", kProcName, path.c_str());
      return PassEnd::NEXT_LATER;
   }
   if (!PathNamesHeldFile(held, path)) {
      return PassEnd::NEXT_NOW;  // replaced between the open and the watch
   }
   struct epoll_event wanted = {};
   wanted.events = EPOLLIN | EPOLLET;
   wanted.data.fd = inotifyFd.Get();
   if (epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, inotifyFd.Get(), &wanted) != 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: epoll_ctl failed.\n", kProcName);
      return PassEnd::NEXT_LATER;
   }
   if (privateFile) {
      BRIDGE_LOG(LOGGER_INFO, "%s: %s is read before %s; watching it.\n", kProcName, path.c_str(),
                 webPortPath.c_str());
   }
   // Read only now that the watch is in place: a write that lands after this
   // read raises an event.
   offer->Named(WebPortFile_ReadPortAt(path));

   bool pending = false;
   while (webPortWatcherRunning.load()) {
      struct epoll_event events[WEB_PORT_EPOLL_MAX_EVENTS];
      int count = epoll_wait(epollFd.Get(), events, WEB_PORT_EPOLL_MAX_EVENTS, WEB_PORT_WATCH_WAIT_MS);
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         BRIDGE_LOG(LOGGER_ERROR, "%s: epoll_wait failed.\n", kProcName);
         return PassEnd::NEXT_LATER;
      }
      if (count == 0) {
         std::string moved = PublishedFileMoved(path);
         if (!moved.empty()) {
            if (moved == webPortPath) {
               BRIDGE_LOG(LOGGER_INFO, "%s: %s is no longer read; %s is.\n", kProcName, path.c_str(),
                          webPortPath.c_str());
            } else {
               BRIDGE_LOG(LOGGER_INFO, "%s: %s is read before %s now.\n", kProcName, moved.c_str(), path.c_str());
            }
            return PassEnd::NEXT_NOW;
         }
         if (pending) {
            offer->Named(WebPortFile_ReadPortAt(path));
         } else {
            offer->Tick();
         }
         pending = false;
         continue;
      }
      for (int i = 0; i < count; i++) {
         if (events[i].data.fd == inotifyFd.Get() &&
             DrainInotify(inotifyFd.Get(), held, path, &pending) == Drain::FILE_GONE) {
            BRIDGE_LOG(LOGGER_INFO, "%s: %s doesn't exist.\n", kProcName, path.c_str());
            return PassEnd::NEXT_NOW;
         }
      }
   }
   return PassEnd::NEXT_NOW;
}

}  // namespace

bool
StartWebPortWatcher()
{
   RCPtr<RtThread> &webPortWatcher = WebPortWatcher();
   if (webPortWatcher) {
      return true;
   }
   BRIDGE_LOG(LOGGER_INFO, "Start websocket port watcher.\n");
   SendSetInfoMessage();
   webPortWatcherRunning.store(true);
   webPortWatcher = new RtThread(kThreadName);
   if (webPortWatcher->Start(WebPortWatcherThreadProc, nullptr, -1, false)) {
      return true;
   }
   BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to start websocket port watcher thread.\n", __func__);
   webPortWatcher = nullptr;
   return false;
}

void
StopWebPortWatcher()
{
   RCPtr<RtThread> &webPortWatcher = WebPortWatcher();
   if (!webPortWatcher) {
      return;
   }
   BRIDGE_LOG(LOGGER_INFO, "Stop websocket port watcher.\n");
   webPortWatcherRunning.store(false);
   webPortWatcher->Stop(RT_INFINITE);
   webPortWatcher = nullptr;
}

bool
WebPortWatcherThreadProc(void *, RtThread *thread)
{
   PortOffer offer;
   while (webPortWatcherRunning.load()) {
      PassEnd end = PassEnd::NEXT_LATER;
      std::string path;
      int held = WebPortFile_OpenPublished(&path);
      if (held >= 0) {
         end = WatchHeldFile(held, path, &offer);
         close(held);
      }
      // The stop event ends the wait at once, so a stop never waits out the second.
      if (end == PassEnd::NEXT_LATER && thread->WaitForStopRequest(WEB_PORT_RETRY_MS)) {
         break;
      }
   }
   return false;
}
