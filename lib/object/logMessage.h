/*
 * Log messages and the message cache of the object logger.
 *
 * Every object-log line travels as one LogMessage: a reference-counted text
 * buffer that the logger fills once (prefix and text) and hands to all of its
 * writers, which queue it, write it and drop their references. Messages come
 * from LogMessageCache in blocks of LOG_MESSAGE_BLOCK_SIZE and go back to
 * their block when the last reference goes, so a busy log reuses the same
 * memory: no heap allocation per line while a free message exists and the
 * text stays below LOG_MESSAGE_INLINE_SIZE bytes.
 *
 * Locks: the cache has its own lock, taken after the log mutex (GetLogMutex)
 * and never held while the log mutex is taken. A message in use is written by
 * one thread (the logger, under the log mutex) and only read afterwards.
 *
 * There is one cache per process, made on first use and alive until the
 * process ends; LogMessageManager is the handle the loggers share.
 */
#ifndef QV_OBJECT_LOGMESSAGE_H
#define QV_OBJECT_LOGMESSAGE_H

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "object/objectLog.h"
#include "object/rcObject.h"
#include "object/rtMutex.h"
#include "object/rtPollThread.h"
#include "object/rtSpinLock.h"
#include "object/rtTimer.h"

#define LOG_MESSAGE_INLINE_SIZE 256
#define LOG_MESSAGE_BLOCK_SIZE 100
/* The pending line holds at most this many characters (and its NUL). */
#define LOG_MESSAGE_PENDING_SIZE 1024
#define LOG_MESSAGE_RELEASE_PERIOD_MS 60000
/* A wholly free block is given back after more than this much idle time. */
#define LOG_MESSAGE_BLOCK_IDLE_MS 599999

class LogMessageBlock;
class LogMessageCache;

class LogMessage : public RCObject {
public:
   /* The text: NUL-terminated, GetLength() characters. */
   const char *GetText() const { return heap_ != nullptr ? heap_ : inline_; }
   int GetLength() const { return length_; }
   int GetCapacity() const { return heap_ != nullptr ? heapCapacity_ : LOG_MESSAGE_INLINE_SIZE; }
   LoggerLevel GetLevel() const { return level_; }

   /*
    * Append mode: the first free byte and the free size (capacity - length);
    * otherwise the start and the capacity. The size is stored at size when
    * it is not null.
    */
   char *GetBuffer(int *size, bool append);
   /* Length = position (+ length in append mode); false when outside [0, capacity). */
   bool SetLength(int position, bool append);
   /* Capacity at least size (+ length in append mode); false when memory runs out. */
   bool Reserve(int size, bool append);
   /*
    * Appends formatted text. In newline mode a text that does not end in a
    * newline gets one, and one byte stays reserved for it. Text that cannot
    * be given room is cut, never refused; false only for a format error.
    */
   bool AppendV(const char *format, va_list args, bool newline);
   bool AppendF(const char *format, ...) __attribute__((format(printf, 2, 3)));
   bool AppendLine(const char *format, ...) __attribute__((format(printf, 2, 3)));
   /* A negative length means up to the NUL. */
   bool AppendText(const char *text, int length, bool newline);
   /* Empties the text and frees the heap buffer. */
   void Clear();
   /*
    * Masks the words "tessary", "tsyare" and "tsy" (any case): the first letter stays,
    * the others become '*'. The length does not change.
    */
   void MaskTagWords();

   /* Takes a pending cache line, sets the level and appends text (newline mode) when not null. */
   void Init(LoggerLevel level, const char *text, int length);

protected:
   /* Gives the message back to its block and keeps the object alive. */
   bool OnLastRelease() override;

private:
   friend class LogMessageBlock;
   friend class LogMessageCache;
   friend class LogMessageManager;
   LogMessage();
   ~LogMessage() override;

   char *Buffer() { return heap_ != nullptr ? heap_ : inline_; }
   void Empty();

   char inline_[LOG_MESSAGE_INLINE_SIZE];
   int length_;
   LoggerLevel level_;
   char *heap_;
   int heapCapacity_;
   /*
    * The block while the message is in use, null while it is free. Not a
    * counted reference: a block is dropped only when all its messages are
    * free and their last releases have finished (under the cache lock).
    */
   LogMessageBlock *block_;
   LogMessage *nextFree_;
};

class LogMessageBlock : public RCObject {
public:
   uint32_t FreeCount() const { return freeCount_; }

private:
   friend class LogMessage;
   friend class LogMessageCache;
   explicit LogMessageBlock(LogMessageCache *cache);
   ~LogMessageBlock() override;

   LogMessage messages_[LOG_MESSAGE_BLOCK_SIZE];
   /* The free list, most recently returned first. */
   LogMessage *freeHead_;
   uint32_t freeCount_;
   RtElapsedTimer idleTimer_;
   LogMessageCache *cache_;
   /* The cache's block list; a listed block holds one reference for the list. */
   LogMessageBlock *previous_;
   LogMessageBlock *next_;
   bool listed_;
};

class BlockReleaseTimer : public RtPollItem {
public:
   explicit BlockReleaseTimer(LogMessageCache *cache);
   bool Run(bool timedOut) override;

private:
   LogMessageCache *cache_;
};

class LogMessageCache : public RCObject {
public:
   /* The process-wide cache, made on first use; never destroyed. */
   static LogMessageCache *Instance();

   /* A free message marked in use; the caller adds the first reference. */
   LogMessage *NewMessage();
   /* Puts a message whose last reference went back on its block's free list. */
   void ReturnMessage(LogMessage *message);
   /*
    * Frees at most one wholly free block idle for more than
    * LOG_MESSAGE_BLOCK_IDLE_MS, never the last block. now is a tick count of
    * the monotonic timer clock, 0 to read the clock.
    */
   void OnBlockReleaseTimer(int64_t now = 0);
   /*
    * Registers the release timer on the "Logger" poll thread once a second
    * block exists and a running default logger is there to use it. Called
    * with the cache lock not held (it takes the log mutex).
    */
   void RegisterReleaseTimer();

   /* Blocks and cached messages, for tests and reports. */
   int BlockCount();
   /* The number of free messages of the block at index in the block list. */
   int FreeCountAt(int index);
   /* Whether the release timer exists. */
   bool HasReleaseTimer();

   /* Moves a pending report line into message (newline mode). */
   void TakePendingLine(LogMessage *message);

private:
   LogMessageCache();
   ~LogMessageCache() override;

   bool HasTakeableMessage(LogMessageBlock *block);
   /* Every message of the block is free and out of its last release. */
   bool IsWhollyIdle(LogMessageBlock *block);
   void PushFront(LogMessageBlock *block);
   void MoveToBack(LogMessageBlock *block);
   /* Takes the block off the list; the caller owns the list's reference. */
   void Unlink(LogMessageBlock *block);
   void ReportSize(const char *function, bool direct);
   void AddPendingLine(const char *function, LoggerLevel level, const char *format, ...)
      __attribute__((format(printf, 4, 5)));

   /*
    * Held for a few list and count updates twice a line, never while
    * anything blocks, nests or logs: a spin lock, not a mutex.
    */
   RtSpinLock lock_;
   LogMessageBlock *front_;
   LogMessageBlock *back_;
   int blockCount_;
   RCPtr<BlockReleaseTimer> releaseTimer_;
   bool releaseTimerAdded_;
   char pendingLine_[LOG_MESSAGE_PENDING_SIZE];
   int pendingLength_;
   /* Lets Init skip the cache lock when no line is pending. */
   std::atomic<bool> pendingNonEmpty_;
   int reportCount_;
};

/* The handle through which loggers get messages. */
class LogMessageManager : public RCObject {
public:
   LogMessageManager();
   /* A message prepared by LogMessage::Init, holding its first reference. */
   RCPtr<LogMessage> NewMessage(LoggerLevel level, const char *text, int length);
   LogMessageCache *Cache() const { return cache_; }

private:
   LogMessageCache *cache_;
};

/* The letter of a level in "AEWIDTVN"; '?' outside 0 to 7. */
char LoggerLevelLetter(LoggerLevel level);

/*
 * The object-log prefix without the separator line:
 * "<time stamp> <%08lX> [%04X] %c %s: " with the thread, the process, the
 * level's letter and function as given (not shortened). The time stamp is
 * local ("2025-01-02 03:04:05.678") or UTC ("2025-01-02T03:04:05.678Z").
 * Cut to size; answers the length written.
 */
int LogLinePrefix(char *buffer, int size, bool utc, LoggerLevel level, const char *function, uint64_t threadId,
                  int processId);

#endif
