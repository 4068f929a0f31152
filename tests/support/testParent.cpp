/*
 * Plays the agent's parent over a Unix socket. An accept thread starts one reader thread per
 * connection; each reader cuts its byte stream into records, appends them to a shared list and
 * signals the condition variable on which the waiting methods sleep. One mutex guards connections,
 * records and pause flags, and is not held during blocking socket reads and writes. A connection's
 * channel is learned from its first record, so a send first waits for that. Both capture starts
 * write the session files before they send the request.
 */
#include "support/testParent.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <utility>

#include "support/socketIo.h"

namespace {

const char kFolder[] = "/var/quorvane/deskhost/waylandenv";
// Bounds Send's wait for a connection; the shorter StartCapture doubles it, to 10 s, for the
// agent's reply.
const int kConnectWaitMs = 5000;

// Draws six of 36 characters (the minus one leaves out the array's closing NUL) until no socket
// path carries the name. lstat does not follow links, so a dangling link also counts as taken.
std::string
FreshCardId()
{
   static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
   std::random_device seed;
   std::mt19937 random(seed() ^ (unsigned)getpid());
   for (;;) {
      std::string id;
      for (int i = 0; i < 6; i++) {
         id += letters[random() % (sizeof letters - 1)];
      }
      struct stat info;
      std::string socketPath = std::string(kFolder) + "/wayland-" + id + ".sock";
      if (lstat(socketPath.c_str(), &info) != 0) {
         return id;
      }
   }
}

// Makes each parent in turn, then the path itself: for /var/quorvane/deskhost/waylandenv the cuts
// are /, /var, /var/quorvane and /var/quorvane/deskhost. Results are ignored because folders that
// already exist make mkdir fail; a real failure shows later, when something is created inside.
void
MakeFolders(const std::string &path)
{
   for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir(path.substr(0, at).c_str(), 0755);
   }
   mkdir(path.c_str(), 0755);
}

}  // namespace

TestParent::TestParent() : TestParent(FreshCardId()) {}

TestParent::TestParent(std::string cardId) : cardId_(std::move(cardId))
{
   MakeFolders(kFolder);
   // Sticky: an agent run as another user still makes its log folder here, and the home below stays root's
   // alone, so the agent takes it as its own.
   chmod(scratch_.Path().c_str(), 01777);
   MakeFolders(scratch_.Join("home/.quorvane"));
   MakeFolders(scratch_.Join("run"));
   // A panic of the agent under test is expected in some tests; it leaves no core behind.
   scratch_.WriteFile("home/.quorvane/config", "coreDumpOnPanic = \"FALSE\"\n");
}

TestParent::~TestParent()
{
   child_.Stop(SIGKILL, 0);
   closing_ = true;
   // Joined before the acceptor, since this thread may itself be inside Listen, assigning
   // acceptor_.
   if (listenLater_.joinable()) {
      listenLater_.join();
   }
   // Once the acceptor has ended, no connection can be added, so the list can be walked below
   // without the lock.
   if (acceptor_.joinable()) {
      acceptor_.join();
   }
   {
      // Readers can be blocked in two places: shutdown ends a pending recv, and the notification
      // wakes those waiting on a paused channel, which then see closing_.
      std::lock_guard<std::mutex> hold(mutex_);
      for (auto &connection : connections_) {
         shutdown(connection->fd, SHUT_RDWR);
      }
      paused_.clear();
      changed_.notify_all();
   }
   for (auto &connection : connections_) {
      if (connection->reader.joinable()) {
         connection->reader.join();
      }
      // Closed only after its reader has ended; otherwise the descriptor number could be reused
      // while the reader still calls recv on it.
      close(connection->fd);
   }
   if (listenFd_ >= 0) {
      close(listenFd_);
   }
   unlink(SocketPath().c_str());
   for (const std::string &path : sessionPaths_) {
      unlink(path.c_str());
   }
}

std::string
TestParent::SocketPath() const
{
   return std::string(kFolder) + "/wayland-" + cardId_ + ".sock";
}

std::string
TestParent::SessionFilePath(SessionFileKind kind) const
{
   // Indexed by SessionFileKind, so the order must follow that enum: SESSION_UID is 2 and gives
   // "uid." plus the card identifier.
   static const char *const names[] = {"dbus_address.", "xdg_runtime.", "uid."};
   return std::string(kFolder) + "/" + names[kind] + cardId_;
}

bool
TestParent::Listen()
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   std::string path = SocketPath();
   snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
   // A socket file left at the path would make bind fail with EADDRINUSE, even with no process
   // behind it.
   unlink(path.c_str());
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   // Set before the thread starts, because AcceptLoop polls this descriptor at once.
   listenFd_ = fd;
   acceptor_ = std::thread([this] { AcceptLoop(); });
   return true;
}

void
TestParent::ListenAfter(int delayMs)
{
   // Sleeps in 10 ms steps rather than for the whole delay, so that the destructor's join does not
   // have to sit out a long one. Listen's result is dropped here; callers notice success through
   // Connected or a wait.
   listenLater_ = std::thread([this, delayMs] {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
      while (!closing_ && std::chrono::steady_clock::now() < until) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!closing_) {
         Listen();
      }
   });
}

void
TestParent::AcceptLoop()
{
   while (!closing_) {
      struct pollfd waiting = {listenFd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice closing_ when no connection arrives.
      if (poll(&waiting, 1, 50) <= 0) {
         continue;
      }
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      // Each connection is allocated separately, so the pointer given to its reader stays valid
      // when the vector grows.
      connections_.push_back(std::make_unique<Connection>());
      Connection *connection = connections_.back().get();
      connection->fd = fd;
      connection->reader = std::thread([this, connection] { ReadLoop(connection); });
   }
}

// Reads one record: the type word first, since it decides which layout follows, then the rest of
// that structure, then the payload whose size the structure gives. The lock is taken only once
// everything has arrived. False means the stream ended or failed, and a partly read record is
// dropped.
bool
TestParent::ReadRecord(Connection *connection)
{
   ParentRecord record = {};
   uint32_t type;
   if (!RecvFully(connection->fd, &type, sizeof type)) {
      return false;
   }
   // The audio header layout applies only after the handshake has marked the connection as audio;
   // a connection's first record is read as a RemoteMessage whatever its type.
   if (connection->known && connection->channel == PARENT_AUDIO && type == REMOTE_AUDIO_DATA) {
      record.audio.type = type;
      if (!RecvFully(connection->fd, reinterpret_cast<uint8_t *>(&record.audio) + sizeof type,
                     sizeof record.audio - sizeof type)) {
         return false;
      }
      record.payloadBytes = record.audio.byteCount;
   } else {
      record.message.type = type;
      if (!RecvFully(connection->fd, reinterpret_cast<uint8_t *>(&record.message) + sizeof type,
                     sizeof record.message - sizeof type)) {
         return false;
      }
      record.payloadBytes = type == REMOTE_SCREEN_BUFFER   ? record.message.frameByteCount
                            : type == REMOTE_CURSOR_BUFFER ? record.message.cursorByteCount
                                                           : 0;
   }
   // Set for audio chunks too, so that WaitForType can match any record through message.type.
   record.message.type = type;
   // The payload is read even when nobody asked to keep it, because the next record's type word
   // begins right after it.
   std::vector<uint8_t> payload(record.payloadBytes);
   if (!payload.empty() && !RecvFully(connection->fd, payload.data(), payload.size())) {
      return false;
   }
   record.at = std::chrono::steady_clock::now();
   std::lock_guard<std::mutex> hold(mutex_);
   // Only records with a payload use up the count. The bytes are shared, so the copies of records
   // that Records and WaitForType hand out do not duplicate them.
   if (!payload.empty() && payloadsToKeep_ > 0) {
      payloadsToKeep_--;
      record.payload = std::make_shared<const std::vector<uint8_t>>(std::move(payload));
   }
   if (!connection->known) {
      connection->known = true;
      connection->channel = type == REMOTE_AUDIO_HANDSHAKE ? PARENT_AUDIO : PARENT_CONTROL;
   }
   record.channel = connection->channel;
   if (record.channel == PARENT_AUDIO && type == REMOTE_AUDIO_DATA) {
      audioPcm_.insert(audioPcm_.end(), payload.begin(), payload.end());
   }
   records_.push_back(record);
   changed_.notify_all();
   return true;
}

// Replaces what is left of an earlier count rather than adding to it; 0 stops the keeping.
void
TestParent::KeepPayloads(size_t count)
{
   std::lock_guard<std::mutex> hold(mutex_);
   payloadsToKeep_ = count;
}

void
TestParent::ReadLoop(Connection *connection)
{
   for (;;) {
      {
         std::unique_lock<std::mutex> hold(mutex_);
         // A connection that is not yet known is read even while paused, since its channel, and so
         // which pause flag applies, comes from its first record.
         changed_.wait(hold, [&] {
            return closing_ || !connection->known || !paused_[connection->channel];
         });
         if (closing_) {
            break;
         }
      }
      if (!ReadRecord(connection)) {
         break;
      }
   }
   std::lock_guard<std::mutex> hold(mutex_);
   // Find skips closed connections, so a later Send waits for a new one instead of writing to this
   // one.
   connection->closed = true;
   changed_.notify_all();
}

// Call with mutex_ held. Searches from the newest connection back, so after a reconnect the latest
// open one stands for the channel; null when none is open and identified.
TestParent::Connection *
TestParent::Find(ParentChannel channel)
{
   for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
      if ((*it)->known && (*it)->channel == channel && !(*it)->closed) {
         return it->get();
      }
   }
   return nullptr;
}

bool
TestParent::Connected(ParentChannel channel)
{
   std::lock_guard<std::mutex> hold(mutex_);
   return Find(channel) != nullptr;
}

bool
TestParent::Send(ParentChannel channel, const RemoteMessage &message)
{
   int fd = -1;
   {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait_for(hold, std::chrono::milliseconds(kConnectWaitMs), [&] { return Find(channel) != nullptr; });
      Connection *connection = Find(channel);
      if (connection == nullptr) {
         return false;
      }
      // The descriptor is used after the lock is released, so a send that blocks on a full socket
      // does not stop the readers from storing records. It stays open until the destructor, which
      // must not run during a Send.
      fd = connection->fd;
   }
   return SendFully(fd, &message, sizeof message);
}

void
TestParent::PauseReading(ParentChannel channel, bool paused)
{
   std::lock_guard<std::mutex> hold(mutex_);
   paused_[channel] = paused;
   changed_.notify_all();
}

void
TestParent::Disconnect(ParentChannel channel)
{
   std::lock_guard<std::mutex> hold(mutex_);
   Connection *connection = Find(channel);
   if (connection != nullptr) {
      // Only the sending half is shut: the agent reads end of file, while the reader goes on until
      // the agent closes its side.
      shutdown(connection->fd, SHUT_WR);
   }
}

std::vector<ParentRecord>
TestParent::Records()
{
   std::lock_guard<std::mutex> hold(mutex_);
   return records_;
}

std::vector<uint8_t>
TestParent::AudioPcm()
{
   std::lock_guard<std::mutex> hold(mutex_);
   return audioPcm_;
}

// The predicate runs with mutex_ held, first on the records already there and again after each
// change. It must not call Records, Connected or other methods that lock, which would deadlock.
bool
TestParent::WaitFor(const std::function<bool(const std::vector<ParentRecord> &)> &predicate, int timeoutMs)
{
   std::unique_lock<std::mutex> hold(mutex_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return predicate(records_); });
}

bool
TestParent::WaitForType(ParentChannel channel, uint32_t type, int timeoutMs, ParentRecord *found, size_t skip)
{
   return WaitFor(
      [&](const std::vector<ParentRecord> &records) {
         size_t seen = 0;
         for (const ParentRecord &record : records) {
            // The count rises only for matching records, as the last test is reached only then.
            // With skip 1, the first match compares 0 with 1 and passes by; the second compares 1
            // with 1 and is taken.
            if (record.channel == channel && record.message.type == type && seen++ == skip) {
               if (found != nullptr) {
                  *found = record;
               }
               return true;
            }
         }
         return false;
      },
      timeoutMs);
}

bool
TestParent::WriteSessionFile(SessionFileKind kind, const SessionFileSpec &spec)
{
   std::string path = SessionFilePath(kind);
   unlink(path.c_str());
   // Noted before the file is made, so the destructor also removes what a failed attempt left
   // behind.
   sessionPaths_.push_back(path);
   std::string written = spec.asLink ? scratch_.Join("linked-" + std::to_string(kind)) : path;
   unlink(written.c_str());
   // Created with 0600 and given its owner and mode through the descriptor afterwards, so the
   // umask does not alter the mode asked for. O_EXCL makes sure that the file is a new one.
   int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = write(fd, spec.content.data(), spec.content.size()) == (ssize_t)spec.content.size() &&
             fchown(fd, spec.owner, 0) == 0 && fchmod(fd, spec.mode) == 0;
   close(fd);
   // The link is made last, so the session path never leads to a half-written file.
   if (ok && spec.asLink) {
      ok = symlink(written.c_str(), path.c_str()) == 0;
   }
   return ok;
}

void
TestParent::RemoveSessionFile(SessionFileKind kind)
{
   unlink(SessionFilePath(kind).c_str());
}

bool
TestParent::WriteSessionFiles(const std::string &uid)
{
   const std::string runtimeDir = namedRuntimeDir_.empty() ? RuntimeDir() : namedRuntimeDir_;
   return WriteSessionFile(SESSION_DBUS_ADDRESS, {"unix:path=" + scratch_.Join("run/bus") + "\n"}) &&
          WriteSessionFile(SESSION_XDG_RUNTIME, {runtimeDir + "\n"}) &&
          WriteSessionFile(SESSION_UID, {uid + "\n"});
}

bool
TestParent::StartCapture(const std::string &uid, const std::string &connector)
{
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "%s", connector.c_str());
   ParentRecord reply;
   // Files first, then the request, then its reply; a failed step skips the rest. The reply has
   // the same type as the request, and the wait looks at all records, so an earlier reply on this
   // object would also match.
   return WriteSessionFiles(uid) && Send(PARENT_CONTROL, start) &&
          WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kConnectWaitMs * 2, &reply) &&
          reply.message.status == CAPTURE_START_OK;
}

bool
TestParent::StartSessionBus()
{
   mkdir(scratch_.Join("run").c_str(), 0700);
   std::string busPath = scratch_.Join("run/bus");
   ChildSpawn spawn;
   spawn.stdoutPath = scratch_.Join("bus.log");
   spawn.stderrPath = scratch_.Join("bus.log");
   // A started process is not yet a usable bus: the socket file shows that the daemon has bound
   // its address.
   return sessionBus_.Start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + busPath}, spawn) &&
          WaitUntil(5000, [&] { return access(busPath.c_str(), F_OK) == 0; });
}

bool
TestParent::Start(const std::vector<std::string> &env, const std::vector<std::string> &unset,
                  const std::vector<std::string> &arguments)
{
   ChildSpawn spawn;
   // A map holds each name once, so an entry of env replaces a default instead of standing beside
   // it.
   std::map<std::string, std::string> chosen = {
      {"GUSTWORKER_CARD", cardId_},
      {"TMPDIR", scratch_.Path()},
      {"HOME", scratch_.Join("home")},
      {"XDG_RUNTIME_DIR", scratch_.Join("run")},
   };
   // GLib and GIO are not built with the thread sanitizer: their own threads' races are not the agent's.
   // The sanitizer's own second of sleep before the exit is not the agent's either, and tests time its exit.
   const char *tsanOptions = getenv("TSAN_OPTIONS");
   chosen["TSAN_OPTIONS"] = std::string(tsanOptions != nullptr ? tsanOptions : "") + " suppressions=" +
                            QV_TSAN_SUPPRESSIONS + " atexit_sleep_ms=0";
   for (const std::string &entry : env) {
      // Split at the first equals sign, so "A=b=c" sets A to "b=c". Entries need one.
      size_t equals = entry.find('=');
      chosen[entry.substr(0, equals)] = entry.substr(equals + 1);
   }
   spawn.unsetEnv = {"REMOTE_SESSION_WORKFLOW", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS"};
   // Handled after env, so a name given in both ends up removed.
   for (const std::string &name : unset) {
      spawn.unsetEnv.push_back(name);
      chosen.erase(name);
   }
   for (const auto &entry : chosen) {
      spawn.env.push_back(entry.first + "=" + entry.second);
   }
   spawn.stderrPath = scratch_.Join("stderr");
   spawn.cwd = scratch_.Path();
   // The launcher's words come first and the agent's path follows as their argument; with no
   // launcher the path is argv[0].
   std::vector<std::string> argv = launcher_;
   argv.push_back(Program());
   argv.insert(argv.end(), arguments.begin(), arguments.end());
   bool started = child_.Start(argv, spawn);
   // LogText builds the log's file name from this id, so a launcher has to replace itself with the
   // agent, as setpriv does, not start it as a child of its own.
   childPid_ = child_.Pid();
   return started;
}

std::string
TestParent::Program()
{
   return QV_SCREENTAP_BINARY;
}

// Listening comes before the agent starts, so the socket is there for its first connection
// attempt. timeoutMs applies separately to the announcement and to the reply, so the whole call
// can take about twice as long.
bool
TestParent::StartCapture(const std::string &busAddress, const std::string &runtimeDir, const std::string &connector,
                         int timeoutMs, const std::vector<std::string> &env)
{
   // The agent finds the session's PipeWire and compositor through the session files alone.
   if (!Listen() || !Start(env, {"PIPEWIRE_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY"}) ||
       !WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, timeoutMs) ||
       !WriteSessionFile(SESSION_DBUS_ADDRESS, {busAddress + "\n"}) ||
       !WriteSessionFile(SESSION_XDG_RUNTIME, {runtimeDir + "\n"}) || !WriteSessionFile(SESSION_UID, {"0\n"})) {
      return false;
   }
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "%s", connector.c_str());
   ParentRecord reply;
   return Send(PARENT_CONTROL, start) && WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, timeoutMs, &reply) &&
          reply.message.status == CAPTURE_START_OK;
}

std::string
TestParent::LogFolder() const
{
   // The per-user folder is named after the agent's real user: root's, unless it runs through a launcher.
   for (const std::string &entry : DirectoryEntries(scratch_.Path())) {
      // True only when the name begins with the prefix, as rfind from position 0 can match nowhere
      // else.
      if (entry.rfind("quorvane-", 0) == 0) {
         return scratch_.Join(entry);
      }
   }
   // With no such folder yet, this gives the name expected for root, and LogText then finds no
   // file and returns empty text.
   return scratch_.Join("quorvane-root");
}

std::string
TestParent::LogText() const
{
   std::string name = "meridia-screenTap-" + std::to_string(childPid_) + ".log";
   std::string path = LogFolder() + "/" + name;
   FILE *file = fopen(path.c_str(), "r");
   if (file == nullptr) {
      return "";
   }
   std::string text;
   char buffer[4096];
   size_t got;
   while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, got);
   }
   fclose(file);
   return text;
}
