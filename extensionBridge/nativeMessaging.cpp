/*
 * Moves length-prefixed messages between file descriptors and the host's message handler. The read
 * loop takes one frame at a time into a single reused string and passes each whole message to
 * ProcessIncomingMessage, on the same thread, before it reads the next. Writers check the size
 * first, then send header and body together while holding one process-wide lock. Frames go through
 * read and writev on the descriptors, not through stdio, whose streams SetBinaryMode prepares
 * beforehand.
 */
#include "extensionBridge/nativeMessaging.h"

#include <errno.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/incomingMessage.h"

namespace {

/* Bytes read into buffer: fewer than count only at the end of input or on a read error. */
size_t
ReadFull(int fd, char *buffer, size_t count)
{
   size_t done = 0;
   while (done < count) {
      ssize_t n = read(fd, buffer + done, count - done);
      if (n > 0) {
         done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
         // An interrupted read took no bytes, so the same request is simply made again.
         continue;
      } else {
         // End of input (0) and a real error both stop here; callers see only a count that is too
         // small.
         break;
      }
   }
   return done;
}

/* Reads and drops count bytes; false when the input ended first. */
bool
SkipFull(int fd, uint64_t count)
{
   // One buffer serves the whole skip: a body of 150000 bytes goes in pieces of 65536, 65536 and
   // 18928.
   std::vector<char> chunk(NATIVE_MESSAGE_SKIP_CHUNK_BYTES);
   while (count > 0) {
      size_t want = count < chunk.size() ? static_cast<size_t>(count) : chunk.size();
      if (ReadFull(fd, chunk.data(), want) != want) {
         return false;
      }
      count -= want;
   }
   return true;
}

std::mutex &
WriteLock()
{
   // Built on the first call, which C++ makes thread-safe, so the first writer may be on any
   // thread.
   static std::mutex lock;
   return lock;
}

}  // namespace

int
SetBinaryMode()
{
   if (freopen(nullptr, "rb", stdin) == nullptr) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to set binary mode for stdin.\n", __func__);
      return -1;
   }
   // setvbuf has to follow the reopening and come before any other use of the stream.
   if (setvbuf(stdin, nullptr, _IONBF, 0) != 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to set zero buffer for stdin.\n", __func__);
      return -1;
   }
   if (freopen(nullptr, "wb", stdout) == nullptr) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to set binary mode for stdout.\n", __func__);
      return -1;
   }
   if (setvbuf(stdout, nullptr, _IONBF, 0) != 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to set zero buffer for stdout.\n", __func__);
      return -1;
   }
   return 0;
}

FrameRead
NativeMessaging_ReadFrame(int fd, std::string *message)
{
   uint32_t length = 0;
   if (ReadFull(fd, reinterpret_cast<char *>(&length), sizeof length) != sizeof length) {
      return FrameRead::END;
   }
   // message keeps its earlier content here, so a caller may use it only after MESSAGE.
   if (length == 0) {
      return FrameRead::SKIPPED;
   }
   // Checked before the resize, so a huge claimed length never becomes an allocation. 65536 still
   // passes, 65537 is skipped.
   if (length > NATIVE_MESSAGE_MAX_READ_BYTES) {
      BRIDGE_LOG(LOGGER_WARN, "%s: Skipping a message of %u bytes, above the limit of %u.\n", "WaitForMessages",
                 length, NATIVE_MESSAGE_MAX_READ_BYTES);
      // The body must be consumed, or its first four bytes would be taken for the next length.
      return SkipFull(fd, length) ? FrameRead::SKIPPED : FrameRead::END;
   }
   message->resize(length);
   if (ReadFull(fd, &(*message)[0], length) != length) {
      message->clear();
      return FrameRead::END;
   }
   return FrameRead::MESSAGE;
}

void
NativeMessaging_WaitForMessagesOn(int fd)
{
   BRIDGE_LOG(LOGGER_INFO, "Start waiting for requests from the Browser.\n");
   std::string message;
   for (;;) {
      FrameRead got = NativeMessaging_ReadFrame(fd, &message);
      if (got == FrameRead::END) {
         return;
      }
      if (got == FrameRead::MESSAGE) {
         BRIDGE_LOG(LOGGER_DEBUG, "Receive message %s\n", BridgeLog_Text(message).c_str());
         // The result is ignored on purpose of the loop: a refused message does not stop the
         // reading.
         ProcessIncomingMessage(message);
      }
   }
}

void
WaitForMessages()
{
   NativeMessaging_WaitForMessagesOn(STDIN_FILENO);
}

bool
NativeMessaging_WriteFrame(int fd, const char *data, uint32_t length)
{
   if (length == 0 || data == nullptr) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to write message since it is empty\n", "WriteMessage");
      return false;
   }
   if (length > NATIVE_MESSAGE_MAX_WRITE_BYTES) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to write message of %u bytes, above the browser's limit of %u\n",
                 "WriteMessage", length, NATIVE_MESSAGE_MAX_WRITE_BYTES);
      return false;
   }
   std::lock_guard<std::mutex> hold(WriteLock());
   // The header entry points at the parameter itself, which outlives the loop. writev only reads
   // the data, so the const_cast changes nothing.
   struct iovec parts[2] = {{&length, sizeof length}, {const_cast<char *>(data), length}};
   size_t left = sizeof length + length;
   int index = 0;
   while (left > 0) {
      ssize_t n = writev(fd, parts + index, 2 - index);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A result of 0 counts as failure too, since retrying without progress could loop forever.
      if (n <= 0) {
         BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to write message: error %d\n", "WriteMessage", errno);
         return false;
      }
      left -= static_cast<size_t>(n);
      size_t done = static_cast<size_t>(n);
      // Steps past the parts that are fully written, then trims the one cut in the middle. With a
      // body of 10 bytes and 6 of 14 written, the header uses up 4, index becomes 1, and the body
      // resumes at offset 2 with 8 bytes left.
      while (index < 2 && done >= parts[index].iov_len) {
         done -= parts[index].iov_len;
         index++;
      }
      if (index < 2) {
         parts[index].iov_base = static_cast<char *>(parts[index].iov_base) + done;
         parts[index].iov_len -= done;
      }
   }
   return true;
}

bool
WriteMessage(const char *data, uint32_t length)
{
   return NativeMessaging_WriteFrame(STDOUT_FILENO, data, length);
}
