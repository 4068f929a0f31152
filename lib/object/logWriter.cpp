/*
 * Collects log messages in two queues and passes them to the output hooks, such as WriteOutput.
 * Enqueue appends to the active queue; the flush item on the poll thread swaps the queues under
 * the log mutex and writes the retired one after releasing it. Without buffering, or in batch mode
 * once the active queue has reached its limit, the logging thread does the writing itself. The log
 * mutex covers the queue swap, while outputLock_ is held around output and may be taken with the
 * log mutex already held. Shutdown stops the flush item, drains both queues, writes the trailer
 * and closes the output.
 */
#include "object/logWriter.h"

#include <string.h>

#include "object/objectLog.h"
#include "object/platform.h"
#include "object/stringUtils.h"

namespace {

const char kDroppedFormat[] = "\n%s Dropped %d messages %s\n\n";
const char kDroppedStars[] = "*******";
const char kBatchBanner[] = "\n***** BATCH MODE ENABLED *****\n\n";

} // namespace

/* ---- The flush item ------------------------------------------------------ */

LogWriter::PollLogWriter::PollLogWriter(LogWriter *writer) : RtPollItem("LogWriter"), writer_(writer)
{
   SetTimeoutMS(LOG_WRITER_FLUSH_INTERVAL_MS, true);
}

bool
LogWriter::PollLogWriter::Run(bool)
{
   // The writer is reached through a weak pointer: a writer that died meanwhile is never touched.
   RCPtr<LogWriter> writer = writer_.Lock();
   if (!writer) {
      return false;
   }
   RtMutex &logMutex = GetLogMutex();
   logMutex.Acquire(RT_INFINITE);
   if (!writer->enabled_ || !writer->buffering_) {
      logMutex.Release();
      return true;
   }
   // A flush ends batch mode: from here on the poll thread writes again.
   writer->batchMode_ = false;
   // The swap needs the log mutex, the writing does not: Enqueue fills the other queue while this
   // one goes out.
   int written = writer->SwapQueues();
   logMutex.Release();
   writer->WriteQueued(written, INT32_MAX);
   return true;
}

/* ---- LogWriter ----------------------------------------------------------- */

LogWriter::LogWriter(int type)
   : type_(type), queueLimit_(LOG_WRITER_QUEUE_LIMIT), flushIntervalMs_(LOG_WRITER_FLUSH_INTERVAL_MS),
     processId_(static_cast<int>(CurrentProcessId())), lastThreadId_(0), headerPending_(true), buffering_(false),
     open_(false), closing_(false), enabled_(true), lastPrefixLength_(0), batchMode_(false), activeQueue_(0)
{
   flushItem_ = new PollLogWriter(this);
   // The item runs only while the writer is both enabled and buffering; disabling counts.
   flushItem_->Disable(false);
}

LogWriter::~LogWriter()
{
   // The owner takes its item off the poll thread, waiting for a running flush, before it dies.
   if (flushItem_) {
      flushItem_->Remove(true);
   }
}

void
LogWriter::SetLogger(Logger *logger)
{
   RtMutexLock guard(GetLogMutex());
   logger_ = logger;
}

bool
LogWriter::LoggerRuns() const
{
   return logger_ && logger_->IsRunning();
}

// Ends the hold the constructor put on the flush item. The test keeps a second call from enabling
// twice, which would upset the count of holds. Unlike SetBuffering, this neither takes the log
// mutex nor flushes.
void
LogWriter::TurnOnBuffering()
{
   if (!buffering_) {
      buffering_ = true;
      flushItem_->Enable();
   }
}

bool
LogWriter::SetHeader(const std::string &text)
{
   RtMutexLock guard(GetLogMutex());
   if (LoggerRuns() || text.empty()) {
      return false;
   }
   header_ = text;
   return true;
}

bool
LogWriter::SetTrailer(const std::string &text)
{
   RtMutexLock guard(GetLogMutex());
   if (LoggerRuns() || text.empty()) {
      return false;
   }
   trailer_ = text;
   return true;
}

// A null text gives an empty message for the caller to fill; -1 means the text runs up to its NUL.
RCPtr<LogMessage>
LogWriter::NewMessage(int level, const char *text)
{
   if (logger_) {
      return logger_->NewMessage(level, text, -1);
   }
   return LoggerManager::GetMessageManager()->NewMessage(static_cast<LoggerLevel>(level), text, -1);
}

void
LogWriter::WriteNow(const RCPtr<LogMessage> &message)
{
   std::lock_guard<std::mutex> output(outputLock_);
   BeginOutput();
   WriteOutput(message);
   EndOutput();
}

RCPtr<LogMessage>
LogWriter::FramingLine(const char *function, const std::string &text)
{
   RCPtr<LogMessage> message = NewMessage(LOGGER_ALWAYS, nullptr);
   char prefix[LOG_WRITER_PREFIX_SIZE];
   int length = FormatPrefix(prefix, sizeof prefix, function, LOGGER_ALWAYS);
   message->AppendText(prefix, length, false);
   message->AppendText(text.c_str(), static_cast<int>(text.size()), true);
   return message;
}

bool
LogWriter::Open()
{
   if (open_) {
      return true;
   }
   {
      // The lock ends with this block because WriteNow below takes outputLock_ again, and a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard<std::mutex> output(outputLock_);
      if (!OpenOutput()) {
         return false;
      }
   }
   RCPtr<RtPollThread> pollThread = LoggerManager::GetPollThread();
   if (pollThread) {
      pollThread->AddItem(flushItem_.Get(), nullptr, flushIntervalMs_);
   }
   open_ = true;
   if (headerPending_) {
      // Cleared even when there is no header, so reopening this writer never writes one.
      headerPending_ = false;
      if (!header_.empty()) {
         WriteNow(FramingLine("Logger Header", header_));
      }
   }
   return true;
}

bool
LogWriter::OwnFlushItemRuns()
{
   RCPtr<RtPollThread> owner = flushItem_->GetPollThread();
   return owner && owner->IsRunning(flushItem_.Get());
}

bool
LogWriter::Enqueue(const RCPtr<LogMessage> &message)
{
   Queue &active = queues_[activeQueue_];
   if (!enabled_) {
      // The count stays with this queue and is reported the next time WriteQueued handles it.
      active.dropped++;
      return false;
   }
   if (!buffering_) {
      WriteNow(message);
      return true;
   }
   // Only buffered messages get this far, so neither closing_ nor RejectMessage holds back a
   // direct write.
   if (closing_ || RejectMessage(message)) {
      active.dropped++;
      return false;
   }
   active.messages.push_back(message);
   // The size already includes the new message: with a limit of 3, the third queued message starts
   // batch mode.
   if (batchMode_) {
      BatchStep();
   } else if (static_cast<int>(active.Size()) >= queueLimit_) {
      EnterBatchMode();
   }
   return true;
}

bool
LogWriter::EnterBatchMode()
{
   // Under the log mutex, which is the poll thread's lock: a flush that has started is seen here.
   if (OwnFlushItemRuns()) {
      // The message just added stays queued; a later Enqueue tries again if the active queue is
      // still at its limit.
      return false;
   }
   // Written directly, so the banner appears ahead of the messages still waiting in the queue.
   WriteNow(NewMessage(LOGGER_ALWAYS, kBatchBanner));
   batchMode_ = true;
   return true;
}

// Runs in the logging thread after each append in batch mode. At multiples of
// LOG_WRITER_BATCH_STEP it writes at most LOG_WRITER_BATCH_WRITE of the oldest messages and leaves
// the rest queued.
void
LogWriter::BatchStep()
{
   Queue &active = queues_[activeQueue_];
   if (active.Size() % LOG_WRITER_BATCH_STEP == 0) {
      WriteQueued(activeQueue_, LOG_WRITER_BATCH_WRITE);
   }
}

void
LogWriter::WriteQueued(int queueIndex, int maximum)
{
   Queue &queue = queues_[queueIndex];
   // An empty queue with a drop count still goes on, otherwise the loss would stay unreported.
   if ((queue.Empty() && queue.dropped == 0) || maximum <= 0) {
      return;
   }
   std::lock_guard<std::mutex> output(outputLock_);
   BeginOutput();
   int written = 0;
   while (written < maximum && !queue.Empty()) {
      RCPtr<LogMessage> message = queue.PopFront();
      // A null entry is removed without counting towards maximum.
      if (message) {
         WriteOutput(message);
         written++;
      }
   }
   ReportDropped(queue);
   EndOutput();
}

void
LogWriter::ReportDropped(Queue &queue)
{
   // Read and reset in one step, so a drop counted by another thread meanwhile falls into this
   // report or the next, never between them.
   int dropped = queue.dropped.exchange(0);
   if (dropped > 0) {
      RCPtr<LogMessage> message = NewMessage(LOGGER_INFO, nullptr);
      message->AppendF(kDroppedFormat, kDroppedStars, dropped, kDroppedStars);
      WriteOutput(message);
   }
}

int
LogWriter::SwapQueues()
{
   int old = activeQueue_;
   activeQueue_ = 1 - old;
   return old;
}

void
LogWriter::Flush()
{
   // Under the log mutex with the flush item held back: no other party writes a queue meanwhile.
   RtMutexLock guard(GetLogMutex());
   if (!enabled_ || !buffering_) {
      return;
   }
   flushItem_->Disable(true);
   // Disable(true) may let other threads in while it waits, so both flags are tested again.
   if (enabled_ && buffering_) {
      WriteQueued(SwapQueues(), INT32_MAX);
   }
   flushItem_->Enable();
}

// Writes the inactive queue first, since it holds the older messages. With queue 0 active, queue 1
// is written, the swap retires queue 0 for writing, and the last swap makes 0 active again.
// SetQueueLimit and SetFlushCondition call this with the log mutex held, so that mutex must allow
// nested acquires by its owner.
void
LogWriter::FlushAll()
{
   RtMutex &logMutex = GetLogMutex();
   logMutex.Acquire(RT_INFINITE);
   int inactive = 1 - activeQueue_;
   logMutex.Release();
   WriteQueued(inactive, INT32_MAX);
   logMutex.Acquire(RT_INFINITE);
   inactive = SwapQueues();
   logMutex.Release();
   WriteQueued(inactive, INT32_MAX);
   logMutex.Acquire(RT_INFINITE);
   SwapQueues();
   logMutex.Release();
}

bool
LogWriter::Shutdown()
{
   RtMutex &logMutex = GetLogMutex();
   logMutex.Acquire(RT_INFINITE);
   // Set before draining, so buffered messages arriving from now on are counted as dropped instead
   // of refilling the queues.
   closing_ = true;
   logMutex.Release();
   flushItem_->Remove(true);
   FlushAll();
   logMutex.Acquire(RT_INFINITE);
   // Built under the log mutex because FormatPrefix updates the remembered thread and prefix
   // width.
   RCPtr<LogMessage> trailer =
      FramingLine("Logger Shutdown", trailer_.empty() ? std::string(LOG_WRITER_DEFAULT_TRAILER) : trailer_);
   logMutex.Release();
   WriteNow(trailer);
   open_ = false;
   std::lock_guard<std::mutex> output(outputLock_);
   return CloseOutput();
}

/*
 * Enabling and buffering each hold the flush item back once while they are
 * off. The wait for a running flush lets other threads in, so the state is
 * read again after it.
 */
bool
LogWriter::SetFlushCondition(bool LogWriter::*field, bool value)
{
   RtMutexLock guard(GetLogMutex());
   if (value == this->*field) {
      return true;
   }
   if (this->*field) {
      flushItem_->Disable(true);
      if (!(this->*field)) {
         // Another thread switched the field off during the wait and has its own hold; this one is
         // given back so that one hold remains per switched-off field.
         flushItem_->Enable();
         return true;
      }
      // Drained while the field is still true: once buffering_ is false, Enqueue writes directly
      // and would overtake queued messages.
      FlushAll();
      this->*field = false;
   } else {
      this->*field = true;
      // Also reports the messages dropped while the writer was disabled.
      FlushAll();
      flushItem_->Enable();
   }
   return true;
}

bool
LogWriter::SetEnabled(bool enabled)
{
   return SetFlushCondition(&LogWriter::enabled_, enabled);
}

bool
LogWriter::SetBuffering(bool buffering)
{
   return SetFlushCondition(&LogWriter::buffering_, buffering);
}

bool
LogWriter::SetQueueLimit(int limit)
{
   RtMutexLock guard(GetLogMutex());
   if (limit != queueLimit_) {
      queueLimit_ = limit;
      flushItem_->Disable(true);
      // Both queues are emptied so that filling starts afresh against the new limit.
      FlushAll();
      flushItem_->Enable();
   }
   return true;
}

bool
LogWriter::SetFlushInterval(int milliseconds)
{
   RtMutexLock guard(GetLogMutex());
   flushIntervalMs_ = milliseconds;
   flushItem_->SetTimeoutMS(milliseconds, false);
   return true;
}

int
LogWriter::QueuedCount(int queue) const
{
   RtMutexLock guard(GetLogMutex());
   return static_cast<int>(queues_[queue].Size());
}

int
LogWriter::DroppedCount(int queue) const
{
   return queues_[queue].dropped;
}

bool
LogWriter::IsEnabled() const
{
   RtMutexLock guard(GetLogMutex());
   return enabled_;
}

bool
LogWriter::IsBuffering() const
{
   RtMutexLock guard(GetLogMutex());
   return buffering_;
}

bool
LogWriter::InBatchMode() const
{
   RtMutexLock guard(GetLogMutex());
   return batchMode_;
}

int
LogWriter::ActiveQueue() const
{
   RtMutexLock guard(GetLogMutex());
   return activeQueue_;
}

bool
LogWriter::RejectMessage(const RCPtr<LogMessage> &)
{
   return false;
}

bool
LogWriter::SetProperty(const std::string &, const std::string &)
{
   return false;
}

bool
LogWriter::GetProperty(const std::string &, std::string &)
{
   return false;
}

void
LogWriter::BeginOutput()
{
}

void
LogWriter::EndOutput()
{
}

int
LogWriter::FormatPrefix(char *buffer, int size, const char *function, int level)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   if (function == nullptr || function[0] == '\0') {
      // Continuation lines get blanks as wide as the last prefix. A local stamp of 23 characters,
      // 21 for an eight-digit thread, a four-digit process, the level and punctuation, then "Run:
      // " make 49 blanks.
      return StringUtils::Snprintf(buffer, size, "%*s", lastPrefixLength_, "");
   }
   const char *separator = "";
   uint64_t thread = CurrentThreadId();
   if (thread != lastThreadId_) {
      // Zero means no prefix has been made yet, so the first thread gets no separator.
      if (lastThreadId_ != 0) {
         separator = LOG_WRITER_THREAD_SEPARATOR;
      }
      lastThreadId_ = thread;
   }
   char shortName[StringUtils::kShortFunctionNameSize];
   const char *shown = StringUtils::ShortFunctionName(function, shortName, sizeof shortName);
   bool utc = logger_ && !logger_->UsesLocalTime();
   int separatorLength = StringUtils::Snprintf(buffer, size, "%s", separator);
   int prefixLength = LogLinePrefix(buffer + separatorLength, size - separatorLength, utc,
                                    static_cast<LoggerLevel>(level), shown, lastThreadId_, processId_);
   // Blank continuation prefixes are as wide as the prefix itself, not its separator line.
   lastPrefixLength_ = prefixLength;
   return separatorLength + prefixLength;
}
