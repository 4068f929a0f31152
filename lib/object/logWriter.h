/*
 * LogWriter: one output of a Logger. The base owns what every writer shares:
 * the enabled and open states, the header and trailer lines, and buffered
 * mode, in which messages wait in a double-buffered queue that the flush item
 * ("LogWriter", every LOG_WRITER_FLUSH_INTERVAL_MS on the "Logger" poll
 * thread) writes out. A derived writer supplies the output itself
 * (OpenOutput, WriteOutput, CloseOutput), optionally its own line prefix,
 * named properties and a per-message filter (RejectMessage).
 *
 * Rejected messages (writer disabled, closing, or RejectMessage) are counted
 * on the active queue and reported by a "******* Dropped N messages
 * *******" line the next time that queue is written.
 *
 * Batch mode: when a buffered queue reaches the queue limit while the flush
 * item is idle, the banner is written and the logging threads write part of
 * the queue themselves (up to 200 on every 100th message) until the next
 * flush, which ends batch mode and writes the rest.
 *
 * Locking: a writer's state and its active queue are guarded by the log
 * mutex; loggers call Enqueue with it held. Everything that produces output
 * (BeginOutput, WriteOutput, EndOutput) runs under the writer's own output
 * lock, whichever thread writes, so output is never interleaved. The output
 * lock is taken after the log mutex and never held while taking it:
 * WriteOutput implementations must not log.
 */
#ifndef QV_OBJECT_LOGWRITER_H
#define QV_OBJECT_LOGWRITER_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "object/logMessage.h"
#include "object/logger.h"
#include "object/rcObject.h"
#include "object/rtPollThread.h"

const int LOG_WRITER_QUEUE_LIMIT = 15000;
const int LOG_WRITER_FLUSH_INTERVAL_MS = 1000;
/* In batch mode every LOG_WRITER_BATCH_STEP-th queued message writes up to LOG_WRITER_BATCH_WRITE. */
const int LOG_WRITER_BATCH_STEP = 100;
const int LOG_WRITER_BATCH_WRITE = 200;
/* Buffer for the header and trailer prefixes. */
const int LOG_WRITER_PREFIX_SIZE = 256;
/* 39 hyphens and a newline: written before a line whose thread differs from the previous line's. */
#define LOG_WRITER_THREAD_SEPARATOR "---------------------------------------\n"
#define LOG_WRITER_DEFAULT_TRAILER "*** LOG FILE COMPLETE ***"

class LogWriter : public RCObject {
public:
   class PollLogWriter : public RtPollItem {
   public:
      explicit PollLogWriter(LogWriter *writer);
      /* Swaps the queues under the log mutex and writes the former active one; true (stays). */
      bool Run(bool timedOut) override;

   private:
      friend class LogWriter;
      WkPtr<LogWriter> writer_;
   };

   explicit LogWriter(int type);
   /* Drops every message still queued. */
   ~LogWriter() override;

   int GetType() const { return type_; }
   RCPtr<Logger> GetLogger() const { return logger_; }
   /* Binds the writer to its logger (Logger::AddWriter does it). */
   void SetLogger(Logger *logger);

   /* False when the writer's logger runs or the text is empty. */
   bool SetHeader(const std::string &text);
   bool SetTrailer(const std::string &text);
   /* Opens the output, registers the flush item and writes the header once. Log mutex held. */
   bool Open();
   /* False when the message was dropped. Log mutex held. */
   bool Enqueue(const RCPtr<LogMessage> &message);
   /* Writes everything queued and the trailer, then closes; the CloseOutput result. No log mutex held. */
   bool Shutdown();
   /* Enabling and buffering may change at any time; queued messages are written first. */
   bool SetEnabled(bool enabled);
   bool SetBuffering(bool buffering);
   bool SetQueueLimit(int limit);
   bool SetFlushInterval(int milliseconds);
   /* Exchanges active and inactive queue; the old active index. */
   int SwapQueues();
   void Flush();
   void FlushAll();
   /* Writes up to maximum messages from the front of a queue, then its dropped line. */
   void WriteQueued(int queue, int maximum);

   bool IsOpen() const { return open_.load(std::memory_order_acquire); }
   /* These take the log mutex. */
   bool IsEnabled() const;
   bool IsBuffering() const;
   bool InBatchMode() const;
   int QueuedCount(int queue) const;
   int DroppedCount(int queue) const;
   int ActiveQueue() const;
   RtPollItem *GetFlushItem() const { return flushItem_.Get(); }

   /* Per-message filter of buffered mode: true drops (and counts) the message. */
   virtual bool RejectMessage(const RCPtr<LogMessage> &message);
   virtual bool SetProperty(const std::string &name, const std::string &value);
   virtual bool GetProperty(const std::string &name, std::string &value);
   virtual bool OpenOutput() = 0;
   virtual bool WriteOutput(const RCPtr<LogMessage> &message) = 0;
   virtual bool CloseOutput() = 0;
   /* Bracket every unbuffered write and every run of queued writes. */
   virtual void BeginOutput();
   virtual void EndOutput();
   /*
    * Writes the line prefix for (function, level) into buffer and answers
    * its length. The default is the object-log prefix, with the thread
    * separator line before the first line of another thread and a blank
    * prefix as wide as the previous one for an empty function text.
    */
   virtual int FormatPrefix(char *buffer, int size, const char *function, int level);

protected:
   /* A message of the writer's logger (or of the shared cache without one). */
   RCPtr<LogMessage> NewMessage(int level, const char *text);
   /* Writes one message at once, bracketed, under the output lock. */
   void WriteNow(const RCPtr<LogMessage> &message);
   /* Whether the writer's logger runs. */
   bool LoggerRuns() const;

   void TurnOnBuffering();

private:
   /* Taken from the front; emptied once drained, keeping its memory, so steady logging allocates nothing. */
   struct Queue {
      std::vector<RCPtr<LogMessage>> messages;
      size_t head = 0;
      std::atomic<int> dropped{0};

      size_t Size() const { return messages.size() - head; }
      bool Empty() const { return head == messages.size(); }
      RCPtr<LogMessage> PopFront()
      {
         RCPtr<LogMessage> message = std::move(messages[head++]);
         if (head == messages.size()) {
            messages.clear();
            head = 0;
         }
         return message;
      }
   };

   bool SetFlushCondition(bool LogWriter::*field, bool value);
   bool EnterBatchMode();
   void BatchStep();
   void ReportDropped(Queue &queue);
   /* A line of its own (function "Logger Header" or "Logger Shutdown") with text. */
   RCPtr<LogMessage> FramingLine(const char *function, const std::string &text);
   bool OwnFlushItemRuns();

   std::string header_;
   std::string trailer_;
   int type_;
   int queueLimit_;
   int flushIntervalMs_;
   int processId_;
   uint64_t lastThreadId_;
   bool headerPending_;
   bool buffering_;
   std::atomic<bool> open_;
   bool closing_;
   bool enabled_;
   int lastPrefixLength_;
   RCPtr<Logger> logger_;
   bool batchMode_;
   RCPtr<PollLogWriter> flushItem_;
   Queue queues_[2];
   int activeQueue_;
   std::mutex outputLock_;
};

#endif
