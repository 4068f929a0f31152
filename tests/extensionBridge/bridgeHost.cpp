/*
 * Runs the bridge program with two pipes as its standard streams and exchanges length-prefixed
 * frames with it. Start keeps the test's pipe ends non-blocking, so Send and FillTo try first and
 * poll against a deadline when the pipe is full or empty. What is read collects in pending_, from
 * which ReadMessage cuts whole frames, so a read that times out loses no bytes. The free functions
 * build the surroundings of a run: a display value, the port file path derived from it, the file's
 * text and a listening socket whose port can go into it.
 */
#include "bridgeHost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/scratchDir.h"

namespace {

const char kPortFolder[] = "/var/quorvane/mrd_desktop";

// Never negative, because poll takes a negative timeout as no limit. Part of a millisecond counts
// as none: 0.9 ms left gives 0, which callers treat as expired.
int
RemainingMs(std::chrono::steady_clock::time_point deadline)
{
   auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
   return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The -1 left behind makes a second close do nothing and ends the loops of Send and FillTo, which
// test for a descriptor of 0 or above.
void
CloseFd(int *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

}  // namespace

BridgeOptions
OwnDisplayOptions(const std::string &scratch)
{
   BridgeOptions options;
   options.display = UniqueDisplay();
   options.scratch = scratch;
   return options;
}

BridgeHost::~BridgeHost()
{
   // The pipes close before the child is stopped with signal 9, so a host still running at the end
   // of a test is not waited for to finish by itself.
   CloseFd(&input_);
   CloseFd(&output_);
   child_.Stop(9, 0);
}

bool
BridgeHost::Start(const BridgeOptions &options)
{
   int in[2];
   int out[2];
   // Close-on-exec keeps other children of the test from inheriting these ends. A stray copy of
   // the write end would keep the host's input open after CloseInput.
   if (pipe2(in, O_CLOEXEC) != 0) {
      return false;
   }
   if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
   }
   // The result is ignored since the folder may be there already, made by a test that hands it to
   // another user.
   mkdir((options.scratch + "/home").c_str(), 0700);
   // LogText reads this folder. It lies under the TMPDIR given below, and its name ends in the
   // USER value given below.
   logFolder_ = options.scratch + "/quorvane-bridgetest";
   ChildSpawn spawn;
   spawn.stdinFd = in[0];
   spawn.stdoutFd = out[1];
   spawn.env = {"HOME=" + options.scratch + "/home", "TMPDIR=" + options.scratch, "USER=bridgetest"};
   if (!options.setDisplay) {
      spawn.unsetEnv = {"DISPLAY"};
   } else {
      spawn.env.push_back("DISPLAY=" + options.display);
   }
   if (options.runtimeDir.empty()) {
      spawn.unsetEnv.push_back("XDG_RUNTIME_DIR");
   } else {
      spawn.env.push_back("XDG_RUNTIME_DIR=" + options.runtimeDir);
   }
   std::vector<std::string> argv = options.wrapper;
   if (options.user != 0) {
      // The host reopens its standard streams, which a pipe of root's refuses to another user.
      const std::string id = std::to_string(options.user);
      if (fchown(in[0], options.user, options.user) != 0 || fchown(out[1], options.user, options.user) != 0) {
         // None of the four ends is stored in a member yet, so the destructor would not close
         // them.
         for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
         }
         return false;
      }
      for (const std::string &arg : {std::string("setpriv"), "--reuid=" + id, "--regid=" + id, std::string("--clear-groups")}) {
         argv.push_back(arg);
      }
   }
   // The program comes last: the wrapper runs first with the test's own rights, then setpriv drops
   // to the user, then the host starts.
   argv.push_back(options.shortLinger ? QV_EXTENSION_BRIDGE_SHORT_LINGER : QV_EXTENSION_BRIDGE);
   bool started = child_.Start(argv, spawn);
   // The host's ends must be closed here. While this process held out[1], reading the output would
   // never report its end after the host exits.
   close(in[0]);
   close(out[1]);
   input_ = in[1];
   output_ = out[0];
   // Each end of a pipe has its own status flags, so the host's ends stay blocking.
   fcntl(input_, F_SETFL, O_NONBLOCK);
   fcntl(output_, F_SETFL, O_NONBLOCK);
   return started;
}

bool
BridgeHost::Send(const std::string &bytes, bool byteByByte)
{
   // A guard against a hang only: a sanitizer build on a busy machine takes minutes to read 65 MiB.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
   size_t done = 0;
   while (done < bytes.size() && input_ >= 0) {
      // Otherwise all that is left is offered at once, and write takes as much as the pipe has
      // room for.
      size_t want = byteByByte ? 1 : bytes.size() - done;
      ssize_t n = write(input_, bytes.data() + done, want);
      if (n > 0) {
         done += static_cast<size_t>(n);
         if (byteByByte) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
         continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
         return false;
      }
      // The pipe is full or the call was interrupted: wait until the host has read something, for
      // no longer than the deadline leaves.
      struct pollfd wait = {input_, POLLOUT, 0};
      if (RemainingMs(deadline) == 0 || poll(&wait, 1, RemainingMs(deadline)) < 0) {
         return false;
      }
   }
   return done == bytes.size();
}

bool
BridgeHost::SendMessage(const std::string &message, bool byteByByte)
{
   return Send(FrameOf(message), byteByByte);
}

void
BridgeHost::CloseInput()
{
   CloseFd(&input_);
}

void
BridgeHost::CloseOutput()
{
   CloseFd(&output_);
}

// Reads until pending_ holds at least size bytes; it may end up with more, such as the start of
// the next frame. The size is tested first, so frames already buffered can still be taken after
// the output ended or was closed. Reading comes before the deadline check, so a timeout of 0 still
// collects what is waiting in the pipe.
bool
BridgeHost::FillTo(size_t size, int timeoutMs)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (pending_.size() < size && output_ >= 0) {
      char buffer[65536];
      ssize_t n = read(output_, buffer, sizeof buffer);
      if (n > 0) {
         pending_.append(buffer, static_cast<size_t>(n));
         continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
         return false;
      }
      int left = RemainingMs(deadline);
      if (left == 0) {
         return false;
      }
      struct pollfd wait = {output_, POLLIN, 0};
      poll(&wait, 1, left);
   }
   return pending_.size() >= size;
}

// One deadline covers both the length and the message. For the message "hi" the length is 2:
// FillTo(4), then FillTo(6), then the two bytes from offset 4 are returned and 6 bytes leave
// pending_. A length of 0 gives an empty message and true. On failure pending_ is kept, so a later
// call goes on with the same frame.
bool
BridgeHost::ReadMessage(std::string *message, int timeoutMs)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   if (!FillTo(4, timeoutMs)) {
      return false;
   }
   uint32_t length;
   memcpy(&length, pending_.data(), 4);
   // Widened before adding, so that a length near the 32-bit limit does not wrap where size_t has
   // 64 bits.
   if (!FillTo(4 + static_cast<size_t>(length), RemainingMs(deadline))) {
      return false;
   }
   *message = pending_.substr(4, length);
   pending_.erase(0, 4 + static_cast<size_t>(length));
   return true;
}

std::vector<std::string>
BridgeHost::ReadUntilEnd(int timeoutMs)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   std::vector<std::string> messages;
   std::string message;
   // The end of the output and an expired deadline both stop the loop, and the result does not
   // tell them apart.
   while (ReadMessage(&message, RemainingMs(deadline))) {
      messages.push_back(message);
   }
   return messages;
}

std::string
BridgeHost::LogText() const
{
   std::string text;
   for (const std::string &name : DirectoryEntries(logFolder_)) {
      std::ifstream file(logFolder_ + "/" + name);
      std::stringstream content;
      content << file.rdbuf();
      text += content.str();
   }
   return text;
}

bool
BridgeHost::Usage(long *peakKiB, double *cpuSeconds) const
{
   const std::string proc = "/proc/" + std::to_string(child_.Pid());
   std::ifstream status(proc + "/status");
   std::string line;
   *peakKiB = -1;
   while (std::getline(status, line)) {
      // The line reads like "VmHWM:  5120 kB"; stol skips the blanks and stops at the unit. A
      // process that has ended but was not yet waited for has no such line, which leaves -1 and
      // makes the call fail.
      if (line.compare(0, 6, "VmHWM:") == 0) {
         *peakKiB = std::stol(line.substr(6));
      }
   }
   std::ifstream statFile(proc + "/stat");
   std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
   // The fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15.
   size_t nameEnd = stat.rfind(')');
   if (*peakKiB < 0 || nameEnd == std::string::npos) {
      return false;
   }
   // The name may itself hold blanks or parentheses, hence the count from its end: in "12 (a b) S
   // 1" the first field read is S, number 3. With 150 and 50 ticks at 100 per second the result is
   // 2.0 seconds.
   std::istringstream fields(stat.substr(nameEnd + 1));
   std::string field;
   unsigned long long utime = 0;
   unsigned long long stime = 0;
   for (int number = 3; fields >> field && number <= 15; number++) {
      if (number == 14) {
         utime = std::stoull(field);
      } else if (number == 15) {
         stime = std::stoull(field);
      }
   }
   *cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
   return true;
}

std::vector<std::string>
DenySockDiagWrapper(bool hideProcNet)
{
   std::vector<std::string> wrapper = {QV_DENY_SOCK_DIAG};
   if (hideProcNet) {
      wrapper.push_back("--hide-proc-net");
   }
   return wrapper;
}

// On a little-endian machine "hi" becomes the bytes 02 00 00 00 68 69. ReadMessage undoes this.
std::string
FrameOf(const std::string &message)
{
   uint32_t length = static_cast<uint32_t>(message.size());
   return std::string(reinterpret_cast<const char *>(&length), 4) + message;
}

// In process 1234 the first call gives ":912340" and the next ":912341".
std::string
UniqueDisplay()
{
   static std::atomic<int> next{0};
   return ":9" + std::to_string(getpid()) + std::to_string(next++);
}

// Everything after the first colon is kept: ":5" ends the name in "5" and "host:10.0" in "10.0".
// Without a colon find gives npos, which plus 1 is 0, so the whole value is used.
std::string
PortFilePath(const std::string &display)
{
   return std::string(kPortFolder) + "/mrd_mmr." + display.substr(display.find(':') + 1);
}

std::string
PrivatePortFilePath(const std::string &runtimeDir, const std::string &display)
{
   return runtimeDir + "/quorvane-mrd_mmr." + display.substr(display.find(':') + 1);
}

std::string
MakeRuntimeDir(const std::string &folder)
{
   mkdir(folder.c_str(), 0700);
   // mkdir applies the umask and leaves an existing folder's mode alone; chmod settles the mode in
   // both cases.
   chmod(folder.c_str(), 0700);
   return folder;
}

std::string
WhyNoPortFolder()
{
   std::string path;
   // The parent comes first, since mkdir makes one level only. A folder that exists already is
   // fine.
   for (const char *part : {"/var/quorvane", kPortFolder}) {
      if (mkdir(part, 0755) != 0 && errno != EEXIST) {
         return std::string("cannot make ") + part + ": " + strerror(errno);
      }
   }
   if (access(kPortFolder, W_OK) != 0) {
      return std::string(kPortFolder) + " is not writable: the port file tests need root";
   }
   return std::string();
}

std::string
PortFileText(int securePort, int httpsPort)
{
   return "secureWebPort=" + std::to_string(securePort) + "\nHttpsPort=" + std::to_string(httpsPort) + "\n";
}

bool
PublishPortFile(const std::string &path, const std::string &text)
{
   struct stat info;
   // lstat does not follow a symbolic link, so only a regular file of this user is removed.
   // Anything else stays at the name, and the exclusive open below then fails.
   if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid()) {
      unlink(path.c_str());
   }
   // Mode 0444 binds later opens only; this descriptor can still write.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
   if (fd < 0) {
      return false;
   }
   bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   close(fd);
   return written;
}

// Port 0 lets the system choose, and getsockname then tells which port it was. If a step fails the
// socket is closed and port_ stays 0. Nothing accepts connections: listening is enough to hold the
// port.
HeldPort::HeldPort(int port)
{
   fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
       listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
      Release();
      return;
   }
   port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort()
{
   Release();
}

void
HeldPort::Release()
{
   if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
   }
}

// The port goes between the quotes unescaped, so it should be digits or empty.
std::string
Html5MMRMessage(const std::string &port)
{
   return "{\"type\":1, \"enableDebugLog\":0, \"version\":2, \"portNumber\":\"" + port + "\" }";
}

// Tests compare this with the host's message as plain text, so field order and spacing count.
std::string
BrowserRedirMessage(const std::string &port)
{
   return "{\"type\":1,\"enableDebugLog\":0,\"autoFBOnWhitelistError\":0,\"autoFBOnRedirError\":0,"
          "\"showErrorPage\":0,\"version\":2,\"portNumber\":\"" +
          port + "\",\"uiApproach\":\"\",\"whitelist\":[]}";
}
