/*
 * Tests the text buffer of a log message, the block cache that messages come from and return to,
 * and the prefix of a log line. The helpers share one manager and the process-wide cache, so a
 * message still held by one test would show in the block counts of the next. ExhaustCache and
 * AllFree rest on this: the first needs a wholly free cache, the second tells whether everything
 * came back. Several tests check the code against a plain model, either snprintf or a slow masking
 * loop.
 */
#include "object/logMessage.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "object/logger.h"

namespace {

// Built on first use and shared by all tests here. The threaded test calls it from eight threads
// at once, which is fine for the construction, as a local static is initialised once even then.
RCPtr<LogMessageManager> &
Manager()
{
   static RCPtr<LogMessageManager> manager(new LogMessageManager());
   return manager;
}

// Without a text the message starts empty, as the append tests need. A given text gets a newline
// at its end, so "alone" reads back as "alone\n". The -1 leaves the length to be taken from the
// text.
RCPtr<LogMessage>
Message(const char *text = nullptr)
{
   return Manager()->NewMessage(LOGGER_INFO, text, -1);
}

/* Every message of every block is free again. */
bool
AllFree()
{
   // The blocks are counted and then asked one by one, so the answer holds only while no other
   // thread takes or returns messages.
   LogMessageCache *cache = LogMessageCache::Instance();
   int blocks = cache->BlockCount();
   for (int i = 0; i < blocks; i++) {
      if (cache->FreeCountAt(i) != LOG_MESSAGE_BLOCK_SIZE) {
         return false;
      }
   }
   return true;
}

/* Holds every free message of the cache, so the next one needs a new block. */
std::vector<RCPtr<LogMessage>>
ExhaustCache()
{
   std::vector<RCPtr<LogMessage>> held;
   LogMessageCache *cache = LogMessageCache::Instance();
   int blocks = cache->BlockCount();
   for (int i = 0; i < blocks * LOG_MESSAGE_BLOCK_SIZE; i++) {
      held.push_back(Message());
   }
   // Needs a wholly free cache at the start. With one message still out, the loop would ask for
   // one more than there is and a block would be added, which this count shows. The caller must
   // keep the returned handles, since dropping them frees the messages again.
   EXPECT_EQ(cache->BlockCount(), blocks) << "the cache was not wholly free";
   return held;
}

} // namespace

TEST(LogMessage, AppendAndReserveBoundaries)
{
   struct Case {
      const char *what;
      int start;  // characters already there
      int added;
      bool newline;
      int capacity;
      int length;
   };
   // Capacity counts the terminating null, length does not. In the last case 20 + 300 characters
   // and the newline give length 321, and the null makes the capacity 322.
   const Case cases[] = {
      {"255 characters stay inline", 0, 255, false, 256, 255},
      {"256 characters move to an exact heap buffer", 0, 256, false, 257, 256},
      {"newline mode keeps its byte: 254 + newline inline", 0, 254, true, 256, 255},
      {"newline mode: 255 + newline needs the heap", 0, 255, true, 257, 256},
      {"20 + 300 in newline mode", 20, 300, true, 322, 321},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      RCPtr<LogMessage> message = Message();
      message->AppendText(std::string(c.start, 's').c_str(), -1, false);
      std::string text(c.added, 'x');
      ASSERT_TRUE(c.newline ? message->AppendLine("%s", text.c_str()) : message->AppendF("%s", text.c_str()));
      EXPECT_EQ(message->GetCapacity(), c.capacity);
      EXPECT_EQ(message->GetLength(), c.length);
      EXPECT_EQ(strlen(message->GetText()), static_cast<size_t>(c.length));
      EXPECT_EQ(message->GetText()[c.length - 1], c.newline ? '\n' : 'x');

      // The same text through AppendText has to give the same result as the formatted way, newline
      // included.
      RCPtr<LogMessage> viaText = Message();
      viaText->AppendText(std::string(c.start, 's').c_str(), -1, false);
      viaText->AppendText(text.c_str(), -1, c.newline);
      EXPECT_EQ(std::string(viaText->GetText()), std::string(message->GetText()));
   }
}

TEST(LogMessage, FormatsCopiedOrPrintedGiveWhatSnprintfGives)
{
   // Plain formats (text, "%%", "%s") are copied, the others printed: both as snprintf, across the inline size.
   const char *const formats[] = {"%s", "%s%s", "a%%b%sc%s", "100%% %s and %s.", "", "%%%%", "%5s|%s", "%-3s%.2s"};
   // 250 characters and "second" make 256, one more than fits inline, so "%s%s" crosses to the
   // heap while "%s" alone stays inside.
   const std::string longText(250, 'x');
   const char *const firsts[] = {"short", longText.c_str(), nullptr};
   for (const char *format : formats) {
      for (const char *first : firsts) {
         for (bool newline : {false, true}) {
            char expected[1024];
            snprintf(expected, sizeof expected, format, first, "second");
            std::string want = expected;
            // An empty result gets no newline: the empty format must leave the message empty in
            // both modes.
            if (newline && !want.empty() && want.back() != '\n') {
               want += '\n';
            }
            RCPtr<LogMessage> message = Message();
            ASSERT_TRUE(newline ? message->AppendLine(format, first, "second") : message->AppendF(format, first, "second"));
            EXPECT_EQ(std::string(message->GetText()), want) << format << " newline " << newline;
            EXPECT_EQ(message->GetLength(), static_cast<int>(want.size())) << format;
         }
      }
   }
}

TEST(LogMessage, HeapBufferGrowsBySizePlus256AndLengthStaysInside)
{
   RCPtr<LogMessage> message = Message();
   // The inline buffer has 256 bytes and one is for the null, so 255 is the longest length it
   // takes.
   EXPECT_FALSE(message->SetLength(256, false));
   EXPECT_TRUE(message->SetLength(255, false));
   EXPECT_TRUE(message->SetLength(0, false));
   EXPECT_FALSE(message->SetLength(-1, false));
   ASSERT_TRUE(message->Reserve(300, false));
   EXPECT_EQ(message->GetCapacity(), 300);
   // The first Reserve leaves the inline buffer and gets just the 300 asked for. Growing a heap
   // buffer adds 256 to the request: 400 + 256 = 656.
   ASSERT_TRUE(message->Reserve(400, false));
   EXPECT_EQ(message->GetCapacity(), 656);
   message->AppendText("abc", -1, false);
   int free = 0;
   char *buffer = message->GetBuffer(&free, true);
   EXPECT_EQ(buffer, message->GetText() + 3);
   // The free space runs from the end of the text to the end of the buffer, with the null's byte
   // counted: 656 - 3 = 653.
   EXPECT_EQ(free, 653);
   memcpy(buffer, "de", 2);
   // With true the length counts from the present end, so 3 + 2 gives the five characters of
   // "abcde". Copying into the buffer does not by itself change the length.
   EXPECT_TRUE(message->SetLength(2, true));
   EXPECT_STREQ(message->GetText(), "abcde");
}

TEST(LogMessage, MaskTagWordsKeepsTheFirstLetter)
{
   // The cases pin down the scan. "ttsy" shows that a failed match moves on by one letter only,
   // "tsytessary" that the scan resumes right behind a masked word, and "TsyAre" that the longer
   // word wins over the shorter one it begins with.
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"Tessary agent", "T****** agent"},
      {"uses TSY and tsy", "uses T** and t**"},
      {"ttsy", "tt**"},
      {"tsytessary", "t**t******"},
      {"ends in ts", "ends in ts"},
      {"TsyAre host", "T***** host"},
   };
   for (const auto &c : cases) {
      RCPtr<LogMessage> message = Message(c.in);
      message->MaskTagWords();
      EXPECT_EQ(std::string(message->GetText()), std::string(c.out) + "\n") << c.in;
   }
}

/* The masking rule stated plainly: at each place the longest word that starts there, else one step on. */
std::string
MaskedPlainly(std::string text)
{
   // The first match wins, so "tsyare" has to stand before "tsy"; the other way round "TsyAre"
   // would become "T**Are".
   static const char *const kWords[] = {"tessary", "tsyare", "tsy"};
   size_t i = 0;
   while (i < text.size()) {
      size_t step = 1;
      for (const char *word : kWords) {
         size_t n = strlen(word);
         if (text.size() - i >= n && strncasecmp(text.c_str() + i, word, n) == 0) {
            // The length of the text stays the same, so i remains valid. For "tsytessary" the
            // match at 0 stars places 1 and 2 and steps to 3, where the seven-letter word stars
            // places 4 to 9.
            text.replace(i + 1, n - 1, n - 1, '*');
            step = n;
            break;
         }
      }
      i += step;
   }
   return text;
}

TEST(LogMessage, MaskTagWordsMatchesThePlainRuleOnMixedTexts)
{
   // Texts dense in the words' letters, both cases, overlaps and a cut word at the end.
   const char kLetters[] = "tTsSyYaArReE x";
   // The fixed seed gives the same texts on each run, so a failure can be repeated.
   std::mt19937 random(20261216);
   for (int round = 0; round < 3000; round++) {
      std::string text;
      size_t length = random() % 300;
      for (size_t i = 0; i < length; i++) {
         text += kLetters[random() % (sizeof kLetters - 1)];
      }
      RCPtr<LogMessage> message = Message();
      message->AppendText(text.c_str(), static_cast<int>(text.size()), false);
      message->MaskTagWords();
      ASSERT_EQ(std::string(message->GetText(), static_cast<size_t>(message->GetLength())), MaskedPlainly(text))
         << text;
   }
}

TEST(LogMessageCache, BlocksOfOneHundredReusedFrontToBack)
{
   LogMessageCache *cache = LogMessageCache::Instance();
   // Only the address is kept. The temporary handle gives the message back at the end of this
   // statement, so the pointer may be compared but not read through.
   LogMessage *last = Message().Get();
   ASSERT_TRUE(AllFree());
   EXPECT_EQ(Message().Get(), last) << "a steady log reuses the message it just gave back";
   std::vector<RCPtr<LogMessage>> held = ExhaustCache();
   int blocks = cache->BlockCount();
   held.push_back(Message());
   ASSERT_EQ(cache->BlockCount(), blocks + 1);
   EXPECT_EQ(cache->FreeCountAt(0), LOG_MESSAGE_BLOCK_SIZE - 1) << "a new block goes to the front";
   // Starts at 1, as one message of the new block is already out; the loop takes the other 99.
   for (int i = 1; i < LOG_MESSAGE_BLOCK_SIZE; i++) {
      held.push_back(Message());
   }
   EXPECT_EQ(cache->BlockCount(), blocks + 1);
   // There are blocks + 1 blocks now, so the index blocks is the last one.
   EXPECT_EQ(cache->FreeCountAt(blocks), 0) << "an exhausted block moves to the back";
   EXPECT_TRUE(cache->HasReleaseTimer());

   // One message back: the next one is that message again, from the same block.
   LogMessage *returned = held.back().Get();
   held.pop_back();
   EXPECT_EQ(cache->FreeCountAt(blocks), 1);
   held.push_back(Message());
   EXPECT_EQ(held.back().Get(), returned);
   EXPECT_EQ(cache->BlockCount(), blocks + 1);
   held.clear();
   EXPECT_TRUE(AllFree());
}

TEST(LogMessageCache, IdleBlocksGoBackOneATickNeverTheLast)
{
   LogMessageCache *cache = LogMessageCache::Instance();
   std::vector<RCPtr<LogMessage>> held = ExhaustCache();
   // With the old blocks used up, 201 messages fill two new blocks and take one message from a
   // third. That last message is the one busy keeps out.
   for (int i = 0; i < 2 * LOG_MESSAGE_BLOCK_SIZE + 1; i++) {
      held.push_back(Message());
   }
   RCPtr<LogMessage> busy = held.back();
   held.clear();
   int blocks = cache->BlockCount();
   ASSERT_GE(blocks, 3);
   // The timer is called by hand with times in nanoseconds, so no real waiting is needed: 540
   // seconds lie below the idle limit and 660 above it.
   int64_t now = RtElapsedTimer::GetTimerNow();
   int64_t nineMinutes = now + 540LL * 1000000000LL;
   int64_t elevenMinutes = now + 660LL * 1000000000LL;
   cache->OnBlockReleaseTimer(nineMinutes);
   EXPECT_EQ(cache->BlockCount(), blocks) << "a block idle for nine minutes went";
   cache->OnBlockReleaseTimer(elevenMinutes);
   EXPECT_EQ(cache->BlockCount(), blocks - 1);
   // Each tick gives back one block at most, so more ticks than blocks are run to show where the
   // shrinking stops.
   for (int i = 0; i < blocks + 2; i++) {
      cache->OnBlockReleaseTimer(elevenMinutes);
   }
   EXPECT_EQ(cache->BlockCount(), 1) << "only the block in use may stay";
   EXPECT_EQ(cache->FreeCountAt(0), LOG_MESSAGE_BLOCK_SIZE - 1) << "the block with a message out went";
   busy.Reset();
   cache->OnBlockReleaseTimer(elevenMinutes + 660LL * 1000000000LL);
   EXPECT_EQ(cache->BlockCount(), 1) << "the last block is never given back";
}

TEST(LogMessageCache, MessagesComeBackFromAnyThread)
{
   // Creating and releasing threads race on the free list; every message must
   // come back to its block, and each in-use message keeps its block.
   std::vector<std::thread> threads;
   // Holds the threads in a spin until all have been started, so that they work at the same time.
   std::atomic<bool> go{false};
   std::mutex handOver;
   std::vector<RCPtr<LogMessage>> passed;
   std::atomic<int> producers{8};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         while (!go) {
         }
         for (int i = 0; i < 3000; i++) {
            RCPtr<LogMessage> message = Manager()->NewMessage(LOGGER_INFO, "x", 1);
            EXPECT_STREQ(message->GetText(), "x\n");
            message->AppendF("%d-%d", t, i);
            // Every third message, 1000 per thread, is also handed to the releasing thread; the
            // others go back on the thread that made them.
            if (i % 3 == 0) {
               std::lock_guard<std::mutex> guard(handOver);
               passed.push_back(message);
            }
         }
         producers--;
      });
   }
   threads.emplace_back([&] {
      while (!go) {
      }
      while (producers > 0 || !passed.empty()) {
         // Declared outside the guarded block, so the messages are released after the lock is
         // dropped and the producers are not held up meanwhile.
         std::vector<RCPtr<LogMessage>> batch;
         {
            std::lock_guard<std::mutex> guard(handOver);
            batch.swap(passed);
         }
      }
   });
   go = true;
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Safe to ask only after the joins, when no thread holds or takes a message.
   EXPECT_TRUE(AllFree());
}

TEST(LogMessageCache, PendingReportRidesOnTheNextMessage)
{
   // The report of a new block is made under the cache lock, so it waits in
   // the pending line and comes out ahead of the text of the message that
   // made the block.
   GlobalLogLevel.store(LOGGER_VERBOSE);
   std::vector<RCPtr<LogMessage>> held = ExhaustCache();
   held.push_back(Manager()->NewMessage(LOGGER_INFO, "own text", -1));
   // Set back at once, so that the block made further down leaves no report.
   GlobalLogLevel.store(0);
   std::string text = held.back()->GetText();
   EXPECT_NE(text.find("LogMessage* LogMessageCache::NewMessage(): Log message cache size is "), std::string::npos)
      << text;
   EXPECT_EQ(text.substr(text.size() - 9), "own text\n");
   EXPECT_STREQ(Message("alone")->GetText(), "alone\n");

   // Above the global level nothing is kept.
   held.clear();
   // The handles had to be cleared before this call. The assignment alone would drop the old ones
   // only after ExhaustCache had run, and that needs every message free.
   held = ExhaustCache();
   held.push_back(Manager()->NewMessage(LOGGER_INFO, "quiet", -1));
   EXPECT_STREQ(held.back()->GetText(), "quiet\n");
}

TEST(LogLinePrefix, WritesWhatThePrintfFormatWritesAndCutsTheSameWay)
{
   // The prefix is "<stamp> <%08lX> [%04X] %c %s: "; the stamp is the clock's,
   // so only its length is known beforehand (local 23, UTC 24).
   const std::string longName(300, 'f');
   // The widths are minimums: 0x2A is filled up to 0000002A, while 0x123456789 keeps its nine
   // digits. A null function counts as an empty one, and a level outside the named ones must still
   // give a letter.
   const struct {
      uint64_t thread;
      int process;
      LoggerLevel level;
      const char *function;
   } cases[] = {
      {0x2A, 0x1F00, LOGGER_WARN, "Foo::Bar()"},
      {0, 0, LOGGER_ALWAYS, ""},
      {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFF, LOGGER_NEVER, "x"},
      {0x123456789ull, 0x12345, LOGGER_INFO, nullptr},
      {0xABCDEF, 7, static_cast<LoggerLevel>(9), longName.c_str()},
   };
   for (const auto &c : cases) {
      for (bool utc : {false, true}) {
         char rest[512];
         snprintf(rest, sizeof rest, " <%08lX> [%04X] %c %s: ", static_cast<unsigned long>(c.thread),
                  static_cast<unsigned>(c.process), LoggerLevelLetter(c.level), c.function ? c.function : "");
         size_t stampLength = utc ? 24 : 23;
         char full[512];
         int length = LogLinePrefix(full, sizeof full, utc, c.level, c.function, c.thread, c.process);
         ASSERT_EQ(static_cast<size_t>(length), stampLength + strlen(rest)) << rest;
         EXPECT_EQ(std::string(full + stampLength), rest);
         // Place 10 follows the ten characters of the date.
         EXPECT_EQ(full[10], utc ? 'T' : ' ');

         // Cut inside the fixed part and inside the function text, as snprintf cuts.
         for (size_t size : {stampLength + 3, stampLength + 20, stampLength + strlen(rest)}) {
            char cut[512];
            // With the buffer full of 'z', a missing terminator cannot pass for one that happened
            // to be there.
            memset(cut, 'z', sizeof cut);
            int written = LogLinePrefix(cut, static_cast<int>(size), utc, c.level, c.function, c.thread, c.process);
            // Unlike snprintf, the return value is the number of characters written, not the
            // length the uncut text would have had.
            ASSERT_EQ(static_cast<size_t>(written), std::min(size - 1, stampLength + strlen(rest)));
            EXPECT_EQ(cut[written], '\0');
            EXPECT_EQ(std::string(cut + stampLength), std::string(rest).substr(0, size - 1 - stampLength));
         }
      }
   }
   // One byte has room for the null alone, so nothing is written and the length is 0.
   char one[1] = {'x'};
   EXPECT_EQ(LogLinePrefix(one, 1, true, LOGGER_INFO, "f", 1, 1), 0);
   EXPECT_EQ(one[0], '\0');
}
