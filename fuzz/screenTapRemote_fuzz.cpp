// What the capture agent takes from its parent: the records of the parent
// link and the session files of a capture start. The input is
//   byte 0     how the bytes are cut into writes for the record reader,
//   byte 1     the length n of the uid file's bytes, which follow,
//   the rest   records of 973 bytes: the socket (bit 0: audio), then the
//              record itself (zero-filled when short).
// The record reader must give back every whole record and end on the cut
// one; the uid parser must agree with the decimal value of the text; and the
// routine, run against a parent of this target's own (the agent's real
// socket folder, so it needs root), must answer every capture start whose
// session user is unusable with the no-uid error, end cleanly at a stop and
// with the unrecoverable error at an unknown record.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fuzzCheck.h"
#include "log/log.h"
#include "screenTap/remote.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/sessionFiles.h"
#include "support/socketIo.h"

namespace {

const size_t kRecordBytes = sizeof(RemoteMessage);
const size_t kMaxRecords = 64;
const int kAcceptWaitMs = 20000;   // a guard against a hang only

/* The bytes written in pieces and the writing end closed: the reader gets every whole record, then ECONNRESET. */
void
CheckRecordReader(const std::string &bytes, uint8_t seed)
{
   int pair[2];
   FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
   std::thread writer([&] {
      uint32_t state = seed;
      size_t at = 0;
      while (at < bytes.size()) {
         state = state * 1103515245u + 12345u;
         size_t piece = 1 + (state >> 16) % 1500;
         piece = piece < bytes.size() - at ? piece : bytes.size() - at;
         FuzzCheck(SendFully(pair[1], bytes.data() + at, piece));
         at += piece;
      }
      close(pair[1]);
   });
   size_t whole = bytes.size() / kRecordBytes;
   for (size_t i = 0;; i++) {
      RemoteMessage record;
      memset(&record, 0xA5, sizeof record);
      int got = RecvRemoteMessage(pair[0], &record);
      if (i == whole) {
         FuzzCheck(got == -1 && errno == ECONNRESET);
         break;
      }
      FuzzCheck(got == static_cast<int>(kRecordBytes));
      FuzzCheck(memcmp(&record, bytes.data() + i * kRecordBytes, kRecordBytes) == 0);
   }
   writer.join();
   close(pair[0]);
}

/* The decimal value of the text, when it is one: digits only, compared as a number however long. */
SessionUidResult
ExpectedUid(const std::string &text, uint64_t *value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return SESSION_UID_INVALID;
   }
   size_t first = text.find_first_not_of('0');
   std::string digits = first == std::string::npos ? "0" : text.substr(first);
   const std::string max = std::to_string(SESSION_UID_MAX);
   if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) {
      return SESSION_UID_OUT_OF_RANGE;
   }
   *value = std::stoull(digits);
   return SESSION_UID_OK;
}

void
CheckUidParser(const std::string &text)
{
   uint64_t expected = 0;
   uid_t uid = 12345;
   SessionUidResult result = SessionFile_ParseUid(text, &uid);
   FuzzCheck(result == ExpectedUid(text, &expected));
   FuzzCheck(result == SESSION_UID_OK ? uid == expected : uid == 12345);
}

/* A parent of the routine's: its socket and session files, named after a card identifier of this process. */
class Parent {
public:
   Parent()
   {
      for (const char *folder : {"/var/quorvane", "/var/quorvane/deskhost", SESSION_FILE_FOLDER}) {
         mkdir(folder, 0755);
      }
      // Six characters, the most a card identifier holds; one whose socket exists is another's.
      static uint64_t serial = static_cast<uint64_t>(getpid()) * 7919u;
      struct stat info;
      do {
         cardId_.clear();
         for (uint64_t n = serial++; cardId_.size() < 6; n /= 36) {
            cardId_ += "abcdefghijklmnopqrstuvwxyz0123456789"[n % 36];
         }
      } while (lstat(SocketPath().c_str(), &info) == 0);
   }
   ~Parent()
   {
      for (int fd : {control_, audio_, listen_}) {
         if (fd >= 0) {
            close(fd);
         }
      }
      unlink(SocketPath().c_str());
      for (const std::string &path : files_) {
         unlink(path.c_str());
      }
   }

   const std::string &CardId() const { return cardId_; }
   std::string SocketPath() const { return std::string(SESSION_FILE_FOLDER) + "/wayland-" + cardId_ + ".sock"; }

   void WriteSessionFile(const char *format, const std::string &content)
   {
      char name[64];
      snprintf(name, sizeof name, format, cardId_.c_str());
      std::string path = std::string(SESSION_FILE_FOLDER) + "/" + name;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      FuzzCheck(fd >= 0);
      FuzzCheck(content.empty() || write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
      close(fd);
      files_.push_back(path);
   }

   void Listen()
   {
      listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", SocketPath().c_str());
      FuzzCheck(listen_ >= 0 && bind(listen_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
                listen(listen_, 4) == 0);
   }

   /* The next connection, whose first record must be of the type. */
   int Accept(uint32_t firstType)
   {
      // libFuzzer's timer interrupts the wait now and then: the wait goes on (AcceptWithin).
      int fd = AcceptWithin(listen_, kAcceptWaitMs);
      RemoteMessage first;
      FuzzCheck(fd >= 0 && RecvFully(fd, &first, sizeof first) && first.type == firstType);
      return fd;
   }

   int control_ = -1;
   int audio_ = -1;
   int listen_ = -1;

private:
   std::string cardId_;
   std::vector<std::string> files_;
};

/* The capture-start answer, or end, that the routine owes for each control record, in order. */
struct Expected {
   std::vector<int32_t> errorCodes;
   int result = 0;
};

void
CheckRoutine(const std::string &uidBytes, const std::string &records)
{
   Parent parent;
   // The bus and runtime files are fine; the uid file is there only when its first line names no user,
   // so that no capture start gets as far as a user switch.
   std::string uidLine = uidBytes.substr(0, uidBytes.find_first_of(std::string("\n\r\0", 3)));
   uidLine = uidLine.substr(0, SESSION_FILE_LINE_MAX);
   uid_t unused;
   parent.WriteSessionFile(SESSION_FILE_DBUS_ADDRESS, "unix:path=/nonexistent/bus\n");
   parent.WriteSessionFile(SESSION_FILE_XDG_RUNTIME, "/nonexistent\n");
   if (SessionFile_ParseUid(uidLine, &unused) != SESSION_UID_OK) {
      parent.WriteSessionFile(SESSION_FILE_UID, uidBytes);
   }
   parent.Listen();
   int result = 1;
   std::thread routine([&] { result = RunRemoteRoutine(parent.CardId().c_str(), false); });
   parent.control_ = parent.Accept(REMOTE_INFO_USER);
   parent.audio_ = parent.Accept(REMOTE_AUDIO_HANDSHAKE);

   Expected expected;
   bool ended = false;
   // At most kMaxRecords: the answers wait unread until the routine ends, and must fit the socket's buffer.
   for (size_t at = 0, n = 0; at < records.size() && n < kMaxRecords; at += kRecordBytes + 1, n++) {
      bool audio = (records[at] & 1) != 0;
      RemoteMessage record;
      memset(&record, 0, sizeof record);
      memcpy(&record, records.data() + at + 1, std::min(kRecordBytes, records.size() - at - 1));
      if (audio && record.type == REMOTE_AUDIO_START) {
         record.type = REMOTE_AUDIO_STOP;   // no sound server answers here: a start would retry for seconds
      }
      if (!audio && !ended) {
         if (record.type == REMOTE_CAPTURE_START) {
            expected.errorCodes.push_back(CAPTURE_START_NO_UID);
         } else if (record.type == REMOTE_STOP) {
            ended = true;
         } else if (record.type != REMOTE_MOUSE_EVENT && record.type != REMOTE_KEY_EVENT) {
            expected.errorCodes.push_back(-1);
            expected.result = -1;
            ended = true;
         }
      }
      // A routine that has ended reads no more: what it left unread is dropped with the connection.
      SendFully(audio ? parent.audio_ : parent.control_, reinterpret_cast<const char *>(&record), sizeof record);
   }
   if (!ended) {
      RemoteMessage stop;
      memset(&stop, 0, sizeof stop);
      stop.type = REMOTE_STOP;
      SendFully(parent.control_, reinterpret_cast<const char *>(&stop), sizeof stop);
   }
   routine.join();
   stopRequested.store(false);   // the agent stops once per process; this one runs the routine again

   FuzzCheck(result == expected.result);
   std::vector<int32_t> codes;
   RemoteMessage answer;
   while (RecvFully(parent.control_, &answer, sizeof answer)) {
      FuzzCheck(answer.type == REMOTE_ERROR);
      codes.push_back(answer.errorCode);
   }
   FuzzCheck(codes == expected.errorCodes);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = (Log_DetachAll(), true);
   (void)quiet;
   if (size < 2 || size - 2 < data[1]) {
      return 0;
   }
   const char *text = reinterpret_cast<const char *>(data);
   std::string uidBytes(text + 2, data[1]);
   std::string records(text + 2 + data[1], size - 2 - data[1]);
   CheckUidParser(uidBytes);
   CheckRecordReader(records, data[0]);
   if (geteuid() == 0 && !records.empty()) {
      CheckRoutine(uidBytes, records);
   }
   return 0;
}
