/*
 * The browser's native-messaging frames on the standard streams: a 4-byte
 * length in native byte order, then that many bytes of UTF-8 JSON.
 *
 * Reading runs on the main thread only. Writing may come from any thread:
 * each frame goes out whole under one lock, so frames never interleave.
 */
#ifndef QV_EXTENSIONBRIDGE_NATIVEMESSAGING_H
#define QV_EXTENSIONBRIDGE_NATIVEMESSAGING_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/*
 * Longest message read from the browser. The extension's hello and log
 * messages are a few hundred bytes; the bound leaves them a wide margin and
 * keeps what one message can cost (its buffer, its parse, its log line)
 * small. The browser itself lets a message to the host reach 64 MiB, so a
 * longer frame is still read, piece by piece, and dropped, keeping the
 * frames in step.
 */
const uint32_t NATIVE_MESSAGE_MAX_READ_BYTES = 64u * 1024;
/* Longest message the browser accepts from a host; longer ones are not written. */
const uint32_t NATIVE_MESSAGE_MAX_WRITE_BYTES = 1024u * 1024;
/* Piece in which the body of an over-long frame is read and dropped. */
const size_t NATIVE_MESSAGE_SKIP_CHUNK_BYTES = 64 * 1024;

/* Switches stdin and stdout to binary, unbuffered streams: 0, or -1 at the first failure (logged). */
int SetBinaryMode();

enum class FrameRead {
   MESSAGE,  // *message holds one whole message
   SKIPPED,  // a frame of length 0, or one above NATIVE_MESSAGE_MAX_READ_BYTES (WARN line), was passed over
   END,      // end of input, a read error, or a frame cut short by either
};

/*
 * Reads the next frame from fd, retrying interrupted and short reads until
 * every byte asked for came, the input ended or a read failed.
 */
FrameRead NativeMessaging_ReadFrame(int fd, std::string *message);

/* Reads and handles frames from fd until its input ends. */
void NativeMessaging_WaitForMessagesOn(int fd);

/* Reads and handles the browser's frames on standard input until it ends. */
void WaitForMessages();

/*
 * Writes one frame to fd (standard output for WriteMessage). False, with an
 * ERROR line, for an empty message, one above NATIVE_MESSAGE_MAX_WRITE_BYTES
 * or a failed write (a closed pipe included: SIGPIPE is to be ignored).
 */
bool NativeMessaging_WriteFrame(int fd, const char *data, uint32_t length);
bool WriteMessage(const char *data, uint32_t length);

#endif
