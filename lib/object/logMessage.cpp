#include "object/logMessage.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "object/logger.h"
#include "object/platform.h"
#include "object/valueFormat.h"

/* ---- LogMessage ------------------------------------------------------ */

LogMessage::LogMessage()
   : RCObject(RCObject::PooledRelease()), length_(0), level_(LOGGER_NEVER), heap_(nullptr), heapCapacity_(0),
     block_(nullptr), nextFree_(nullptr)
{
   inline_[0] = '\0';
}

LogMessage::~LogMessage()
{
   free(heap_);
}

void
LogMessage::Empty()
{
   free(heap_);
   heap_ = nullptr;
   heapCapacity_ = 0;
   length_ = 0;
   inline_[0] = '\0';
   level_ = LOGGER_NEVER;
}

char *
LogMessage::GetBuffer(int *size, bool append)
{
   int capacity = GetCapacity();
   char *buffer = Buffer();
   int free = capacity;
   if (append) {
      buffer += length_;
      free -= length_;
   }
   if (size != nullptr) {
      *size = free;
   }
   return buffer;
}

bool
LogMessage::SetLength(int position, bool append)
{
   long length = static_cast<long>(position) + (append ? length_ : 0);
   if (length < 0 || length >= GetCapacity()) {
      return false;
   }
   length_ = static_cast<int>(length);
   Buffer()[length_] = '\0';
   return true;
}

bool
LogMessage::Reserve(int size, bool append)
{
   if (append) {
      size += length_;
   }
   if (length_ + 1 >= size) {
      return true;
   }
   if (heap_ != nullptr) {
      if (heapCapacity_ >= size) {
         return true;
      }
      char *grown = static_cast<char *>(realloc(heap_, static_cast<size_t>(size) + LOG_MESSAGE_INLINE_SIZE));
      if (grown == nullptr) {
         return false;
      }
      heap_ = grown;
      heapCapacity_ = size + LOG_MESSAGE_INLINE_SIZE;
      return true;
   }
   if (size <= LOG_MESSAGE_INLINE_SIZE) {
      return true;
   }
   char *heap = static_cast<char *>(malloc(static_cast<size_t>(size)));
   if (heap == nullptr) {
      return false;
   }
   memcpy(heap, inline_, static_cast<size_t>(length_) + 1);
   heap_ = heap;
   heapCapacity_ = size;
   return true;
}

namespace {

/* Newline mode: a non-empty text that does not end in a newline gets one (room is kept for it). */
void
EndLine(char *buffer, int &length)
{
   if (length > 0 && buffer[length - 1] != '\n') {
      buffer[length++] = '\n';
   }
   buffer[length] = '\0';
}

/*
 * vsnprintf(out, room, format, args) for formats of literal text, "%%" and
 * plain "%s" only (most log lines), copied in one pass; the result is the
 * same. -1, with out's content undefined, for any other format or a null
 * string.
 */
int
PlainFormat(char *out, size_t room, const char *format, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   size_t total = 0;
   size_t left = room > 0 ? room - 1 : 0;
   bool plain = true;
   for (const char *p = format; *p != '\0'; p++) {
      const char *piece = p;
      size_t length = 1;
      if (*p == '%') {
         p++;
         if (*p == 's') {
            piece = va_arg(copy, const char *);
            if (piece == nullptr) {
               plain = false;
               break;
            }
            length = strlen(piece);
         } else if (*p != '%') {
            plain = false;
            break;
         }
      }
      size_t copied = std::min(length, left);
      if (copied > 0) {
         memcpy(out, piece, copied);
         out += copied;
         left -= copied;
      }
      total += length;
   }
   va_end(copy);
   if (!plain || total > static_cast<size_t>(INT_MAX)) {
      return -1;
   }
   if (room > 0) {
      *out = '\0';
   }
   return static_cast<int>(total);
}

/*
 * The moment a block becomes wholly free, in the idle timer's ticks, for a
 * stamp taken once a line: the coarse monotonic clock (no hardware read)
 * plus one of its steps, so the stamp is never before the moment and a block
 * is never released early. 0 (the timer reads its own clock) when a clock
 * cannot be read.
 */
int64_t
IdleStampNow()
{
   static const struct Steps {
      uint64_t coarseNs;
      uint64_t tickNs;
   } steps = [] {
      struct timespec coarse;
      struct timespec tick;
      Steps found = {0, 0};
      if (clock_getres(CLOCK_MONOTONIC_COARSE, &coarse) == 0 && clock_getres(CLOCK_MONOTONIC, &tick) == 0) {
         found.coarseNs = static_cast<uint64_t>(coarse.tv_sec) * 1000000000u + static_cast<uint64_t>(coarse.tv_nsec);
         found.tickNs = static_cast<uint64_t>(tick.tv_sec) * 1000000000u + static_cast<uint64_t>(tick.tv_nsec);
      }
      return found;
   }();
   struct timespec now;
   if (steps.tickNs == 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
      return 0;
   }
   uint64_t nanos = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
   return static_cast<int64_t>((nanos + steps.coarseNs) / steps.tickNs);
}

/* vsnprintf, with the plain formats copied. */
int
FormatInto(char *out, size_t room, const char *format, va_list args)
{
   int plain = PlainFormat(out, room, format, args);
   return plain >= 0 ? plain : vsnprintf(out, room, format, args);
}

} // namespace

bool
LogMessage::AppendV(const char *format, va_list args, bool newline)
{
   int reserved = newline ? 1 : 0;
   int room = GetCapacity() - length_ - reserved;
   va_list again;
   va_copy(again, args);
   int needed = room >= 1 ? FormatInto(Buffer() + length_, static_cast<size_t>(room), format, args)
                          : FormatInto(nullptr, 0, format, args);
   if (needed < 0) {
      va_end(again);
      Buffer()[length_] = '\0';
      return false;
   }
   if (needed < room) {
      length_ += needed;
   } else {
      Reserve(reserved + length_ + needed + 1, false);
      room = GetCapacity() - length_ - reserved;
      if (room >= 1) {
         FormatInto(Buffer() + length_, static_cast<size_t>(room), format, again);
         length_ = needed < room ? length_ + needed : GetCapacity() - reserved - 1;
      }
   }
   va_end(again);
   if (newline) {
      EndLine(Buffer(), length_);
   } else {
      Buffer()[length_] = '\0';
   }
   return true;
}

bool
LogMessage::AppendF(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = AppendV(format, args, false);
   va_end(args);
   return ok;
}

bool
LogMessage::AppendLine(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = AppendV(format, args, true);
   va_end(args);
   return ok;
}

bool
LogMessage::AppendText(const char *text, int length, bool newline)
{
   if (text == nullptr) {
      text = "";
      length = 0;
   }
   if (length < 0) {
      length = static_cast<int>(strlen(text));
   }
   int reserved = newline ? 1 : 0;
   int free = GetCapacity() - length_ - reserved - 1;
   if (free < length && Reserve(length_ + length + reserved + 1, false)) {
      free = GetCapacity() - length_ - reserved - 1;
   }
   int copied = length < free ? length : (free > 0 ? free : 0);
   memcpy(Buffer() + length_, text, static_cast<size_t>(copied));
   length_ += copied;
   if (newline) {
      EndLine(Buffer(), length_);
   } else {
      Buffer()[length_] = '\0';
   }
   return true;
}

void
LogMessage::Clear()
{
   LoggerLevel level = level_;
   Empty();
   level_ = level;
}

namespace {

/* Whether text (n bytes) begins with word, ASCII letters compared without regard to case. */
bool
StartsWithFolded(const char *text, size_t n, const char *word, size_t wordLength)
{
   if (n < wordLength) {
      return false;
   }
   for (size_t i = 0; i < wordLength; i++) {
      if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(word[i])) {
         return false;
      }
   }
   return true;
}

/* The first byte c in [from, end), or end. */
char *
Find(char *from, char *end, char c)
{
   char *found = static_cast<char *>(memchr(from, c, static_cast<size_t>(end - from)));
   return found != nullptr ? found : end;
}

/* The first 't' or 'T' in [from, end), or end; each search result is kept until the scan passes it. */
char *
NextT(char *from, char *end, char *&lower, char *&upper)
{
   if (lower < from) {
      lower = Find(from, end, 't');
   }
   if (upper < from) {
      upper = Find(from, end, 'T');
   }
   return std::min(lower, upper);
}

} // namespace

void
LogMessage::MaskTagWords()
{
   // Longest first: "tsyare" is masked whole, not as "tsy" and a readable rest.
   static const struct {
      const char *text;
      size_t length;
   } kWords[] = {{"tessary", 7}, {"tsyare", 6}, {"tsy", 3}};
   // Every word begins with a 't': only those places are compared (the letters have no other case pairs).
   char *at = Buffer();
   char *end = at + length_;
   char *lower = Find(at, end, 't');
   char *upper = Find(at, end, 'T');
   while ((at = NextT(at, end, lower, upper)) < end) {
      size_t masked = 1;
      for (const auto &word : kWords) {
         if (StartsWithFolded(at, static_cast<size_t>(end - at), word.text, word.length)) {
            memset(at + 1, '*', word.length - 1);
            masked = word.length;
            break;
         }
      }
      at += masked;
   }
}

void
LogMessage::Init(LoggerLevel level, const char *text, int length)
{
   if (block_ != nullptr) {
      block_->cache_->TakePendingLine(this);
   }
   level_ = level;
   if (text != nullptr) {
      AppendText(text, length, true);
   }
}

bool
LogMessage::OnLastRelease()
{
   Empty();
   if (block_ != nullptr) {
      block_->cache_->ReturnMessage(this);
   }
   return true;
}

/* ---- LogMessageBlock -------------------------------------------------- */

LogMessageBlock::LogMessageBlock(LogMessageCache *cache)
   : freeHead_(nullptr), freeCount_(0), idleTimer_(RtTimer::Mode::Start), cache_(cache), previous_(nullptr),
     next_(nullptr), listed_(false)
{
   // In index order: message 0 is handed out first.
   for (int i = LOG_MESSAGE_BLOCK_SIZE - 1; i >= 0; i--) {
      messages_[i].nextFree_ = freeHead_;
      freeHead_ = &messages_[i];
   }
   freeCount_ = LOG_MESSAGE_BLOCK_SIZE;
}

LogMessageBlock::~LogMessageBlock() {}

/* ---- BlockReleaseTimer ------------------------------------------------ */

BlockReleaseTimer::BlockReleaseTimer(LogMessageCache *cache)
   : RtPollItem("LogMessageCache:BlockReleaseTimer"), cache_(cache)
{
}

bool
BlockReleaseTimer::Run(bool)
{
   if (cache_ != nullptr) {
      cache_->OnBlockReleaseTimer();
   }
   return true;
}

/* ---- LogMessageCache -------------------------------------------------- */

LogMessageCache *
LogMessageCache::Instance()
{
   /* Never destroyed: messages may come back from any thread until the process ends. */
   static LogMessageCache *const cache = [] {
      LogMessageCache *made = new LogMessageCache();
      made->AddRef();
      return made;
   }();
   return cache;
}

LogMessageCache::LogMessageCache()
   : front_(nullptr), back_(nullptr), blockCount_(0), releaseTimerAdded_(false),
     pendingLength_(0), pendingNonEmpty_(false), reportCount_(0)
{
   pendingLine_[0] = '\0';
}

LogMessageCache::~LogMessageCache()
{
   while (front_ != nullptr) {
      LogMessageBlock *block = front_;
      Unlink(block);
      block->Release();
   }
}

void
LogMessageCache::PushFront(LogMessageBlock *block)
{
   block->AddRef();
   block->previous_ = nullptr;
   block->next_ = front_;
   if (front_ != nullptr) {
      front_->previous_ = block;
   } else {
      back_ = block;
   }
   front_ = block;
   block->listed_ = true;
   blockCount_++;
}

void
LogMessageCache::Unlink(LogMessageBlock *block)
{
   if (block->previous_ != nullptr) {
      block->previous_->next_ = block->next_;
   } else {
      front_ = block->next_;
   }
   if (block->next_ != nullptr) {
      block->next_->previous_ = block->previous_;
   } else {
      back_ = block->previous_;
   }
   block->previous_ = block->next_ = nullptr;
   block->listed_ = false;
   blockCount_--;
}

void
LogMessageCache::MoveToBack(LogMessageBlock *block)
{
   if (block == back_) {
      return;
   }
   Unlink(block);
   block->previous_ = back_;
   block->next_ = nullptr;
   back_->next_ = block;
   back_ = block;
   block->listed_ = true;
   blockCount_++;
}

/*
 * A message goes on the free list inside its own last Release. A pooled
 * message is back at count 0 by then; one that died the ordinary way (it had
 * a weak reference) still has to take its dying mark off the count, and until
 * then it must not be handed out again, or the next user's release would not
 * bring it back.
 */
bool
LogMessageCache::HasTakeableMessage(LogMessageBlock *block)
{
   return block->freeCount_ > 0 && block->freeHead_->GetRefCount() <= RCObject::kDyingLimit;
}

/*
 * Messages hold no reference to their block, so this is what keeps a block
 * alive: it is dropped only when no message is in use and no thread is still
 * finishing a release inside one of its messages.
 */
bool
LogMessageCache::IsWhollyIdle(LogMessageBlock *block)
{
   if (block->freeCount_ != LOG_MESSAGE_BLOCK_SIZE) {
      return false;
   }
   for (LogMessage &message : block->messages_) {
      if (message.GetRefCount() > RCObject::kDyingLimit) {
         return false;
      }
   }
   return true;
}

LogMessage *
LogMessageCache::NewMessage()
{
   lock_.Acquire();
   LogMessageBlock *block = front_;
   while (block != nullptr && !HasTakeableMessage(block)) {
      block = block->next_;
   }
   if (block == nullptr) {
      if (!releaseTimer_ && blockCount_ > 0) {
         releaseTimer_ = new BlockReleaseTimer(this);
      }
      block = new LogMessageBlock(this);
      PushFront(block);
      ReportSize("LogMessage* LogMessageCache::NewMessage()", false);
   }
   LogMessage *message = block->freeHead_;
   block->freeHead_ = message->nextFree_;
   message->nextFree_ = nullptr;
   block->freeCount_--;
   message->block_ = block;
   if (block->freeCount_ == 0) {
      MoveToBack(block);
   }
   bool registerTimer = releaseTimer_ && !releaseTimerAdded_;
   lock_.Release();
   /* Registering takes the log mutex, which is never taken under the cache lock. */
   if (registerTimer) {
      RegisterReleaseTimer();
   }
   return message;
}

void
LogMessageCache::RegisterReleaseTimer()
{
   RtMutex *logMutex = &GetLogMutex();
   logMutex->Acquire(RT_INFINITE);
   lock_.Acquire();
   RCPtr<BlockReleaseTimer> timer = releaseTimer_;
   bool wanted = timer && !releaseTimerAdded_ && LoggerManager::GetDefaultLogger() &&
                 !LoggerManager::IsShuttingDown();
   if (wanted) {
      releaseTimerAdded_ = true;
   }
   lock_.Release();
   if (wanted) {
      RCPtr<RtPollThread> pollThread = LoggerManager::GetPollThread();
      if (!pollThread || !pollThread->AddItem(timer.Get(), nullptr, LOG_MESSAGE_RELEASE_PERIOD_MS)) {
         lock_.Acquire();
         releaseTimerAdded_ = false;
         lock_.Release();
      }
   }
   logMutex->Release();
}

void
LogMessageCache::ReturnMessage(LogMessage *message)
{
   lock_.Acquire();
   /*
    * The block leaves the message before another thread can take it off the
    * free list. The message goes to the front, so a steady log reuses the
    * one message still in the processor's cache.
    */
   LogMessageBlock *owner = message->block_;
   message->block_ = nullptr;
   message->nextFree_ = owner->freeHead_;
   owner->freeHead_ = message;
   owner->freeCount_++;
   if (owner->freeCount_ == LOG_MESSAGE_BLOCK_SIZE) {
      owner->idleTimer_.GetTimerCount(RtTimer::Mode::Start, IdleStampNow());
   }
   lock_.Release();
}

void
LogMessageCache::OnBlockReleaseTimer(int64_t now)
{
   LogMessageBlock *dropped = nullptr;
   lock_.Acquire();
   if (blockCount_ > 1) {
      if (now == 0) {
         now = RtElapsedTimer::GetTimerNow();
      }
      for (LogMessageBlock *block = front_; block != nullptr; block = block->next_) {
         if (IsWhollyIdle(block) && block->idleTimer_.GetTimerMS(RtTimer::Mode::Read, now) > LOG_MESSAGE_BLOCK_IDLE_MS) {
            Unlink(block);
            dropped = block;
            ReportSize("void LogMessageCache::OnBlockReleaseTimer()", true);
            break;
         }
      }
   }
   lock_.Release();
   if (dropped != nullptr) {
      dropped->Release();
   }
}

void
LogMessageCache::ReportSize(const char *function, bool direct)
{
   int size = blockCount_ * LOG_MESSAGE_BLOCK_SIZE;
   LoggerLevel level = reportCount_ == 0 ? LOGGER_VERBOSE : LOGGER_TRACE;
   reportCount_++;
   if (!direct) {
      AddPendingLine(function, level, "Log message cache size is %d", size);
      return;
   }
   lock_.Release();
   if (level <= GlobalLogLevel.load(std::memory_order_relaxed)) {
      LogPrintf(function, level, "Log message cache size is %d", size);
   }
   lock_.Acquire();
}

void
LogMessageCache::AddPendingLine(const char *function, LoggerLevel level, const char *format, ...)
{
   if (level > GlobalLogLevel.load(std::memory_order_relaxed) || pendingLength_ + 1 > LOG_MESSAGE_PENDING_SIZE - 1) {
      return;
   }
   char *line = pendingLine_;
   int size = LOG_MESSAGE_PENDING_SIZE;
   int length = pendingLength_;
   length += LogLinePrefix(line + length, size - length, !LoggerManager::DefaultUsesLocalTime(), level, function,
                           CurrentThreadId(), CurrentProcessId());
   if (length < size - 1) {
      va_list args;
      va_start(args, format);
      int n = vsnprintf(line + length, static_cast<size_t>(size - length), format, args);
      va_end(args);
      if (n > 0) {
         length = n < size - length ? length + n : size - 1;
      }
   }
   if (length > 0 && line[length - 1] != '\n') {
      if (length + 1 <= LOG_MESSAGE_PENDING_SIZE - 1) {
         line[length++] = '\n';
      } else {
         line[length - 1] = '\n';
      }
   }
   line[length] = '\0';
   pendingLength_ = length;
   pendingNonEmpty_.store(length > 0, std::memory_order_release);
}

void
LogMessageCache::TakePendingLine(LogMessage *message)
{
   if (!pendingNonEmpty_.load(std::memory_order_acquire)) {
      return;
   }
   lock_.Acquire();
   if (pendingLength_ > 0) {
      message->AppendText(pendingLine_, pendingLength_, true);
      pendingLength_ = 0;
      pendingLine_[0] = '\0';
      pendingNonEmpty_.store(false, std::memory_order_release);
   }
   lock_.Release();
}

int
LogMessageCache::BlockCount()
{
   lock_.Acquire();
   int count = blockCount_;
   lock_.Release();
   return count;
}

int
LogMessageCache::FreeCountAt(int index)
{
   lock_.Acquire();
   LogMessageBlock *block = front_;
   while (block != nullptr && index-- > 0) {
      block = block->next_;
   }
   int count = block != nullptr ? static_cast<int>(block->freeCount_) : -1;
   lock_.Release();
   return count;
}

bool
LogMessageCache::HasReleaseTimer()
{
   lock_.Acquire();
   bool has = static_cast<bool>(releaseTimer_);
   lock_.Release();
   return has;
}

/* ---- LogMessageManager ------------------------------------------------ */

LogMessageManager::LogMessageManager() : cache_(LogMessageCache::Instance()) {}

RCPtr<LogMessage>
LogMessageManager::NewMessage(LoggerLevel level, const char *text, int length)
{
   LogMessage *message = cache_->NewMessage();
   // Off the free list and at count 0: no other thread can see it yet.
   message->SetFirstReference();
   RCPtr<LogMessage> held(message, RCAdopt());
   message->Init(level, text, length);
   return held;
}

/* ---- The line prefix -------------------------------------------------- */

namespace {

/* value in upper-case hex, at least digits digits; answers the end. */
char *
AppendHex(char *at, unsigned long value, int digits)
{
   char reversed[2 * sizeof value];
   int n = 0;
   do {
      reversed[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
   } while (value != 0);
   for (int pad = digits - n; pad > 0; pad--) {
      *at++ = '0';
   }
   while (n > 0) {
      *at++ = reversed[--n];
   }
   return at;
}

/* Appends pieces into size bytes as snprintf does: cut to size - 1, always ended by a NUL. */
class PrefixWriter {
public:
   PrefixWriter(char *buffer, int size) : buffer_(buffer), room_(static_cast<size_t>(size) - 1), length_(0) {}
   void Add(const char *text, size_t length)
   {
      size_t copied = std::min(length, room_ - length_);
      memcpy(buffer_ + length_, text, copied);
      length_ += copied;
   }
   int Finish()
   {
      buffer_[length_] = '\0';
      return static_cast<int>(length_);
   }

private:
   char *buffer_;
   size_t room_;
   size_t length_;
};

} // namespace

char
LoggerLevelLetter(LoggerLevel level)
{
   static const char kLetters[] = "AEWIDTVN";
   return level >= 0 && level <= LOGGER_NEVER ? kLetters[level] : '?';
}

int
LogLinePrefix(char *buffer, int size, bool utc, LoggerLevel level, const char *function, uint64_t threadId,
              int processId)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   // What snprintf "%s <%08lX> [%04X] %c %s: " writes, without its format
   // parsing: this runs for every line.
   char stamp[64];
   int stampLength = StringUtils::GetTimestamp(stamp, sizeof stamp, utc);
   char fixed[64 + 48];
   memcpy(fixed, stamp, static_cast<size_t>(stampLength));
   char *at = fixed + stampLength;
   *at++ = ' ';
   *at++ = '<';
   at = AppendHex(at, static_cast<unsigned long>(threadId), 8);
   *at++ = '>';
   *at++ = ' ';
   *at++ = '[';
   at = AppendHex(at, static_cast<unsigned>(processId), 4);
   *at++ = ']';
   *at++ = ' ';
   *at++ = LoggerLevelLetter(level);
   *at++ = ' ';
   PrefixWriter out(buffer, size);
   out.Add(fixed, static_cast<size_t>(at - fixed));
   if (function != nullptr) {
      out.Add(function, strlen(function));
   }
   out.Add(": ", 2);
   return out.Finish();
}
