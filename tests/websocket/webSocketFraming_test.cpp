/*
 * The frame parser and delivery, fed straight into a connection without a
 * socket: every stream gives the same callbacks whole, split in two at every
 * byte and one byte at a time; and the builders' length forms.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "frameBytes.h"
#include "misc/random.h"
#include "server/websocket/webSocketFrame.h"
#include "server/websocket/webSocketImpl.h"
#include "support/logCapture.h"

namespace {

/* What the callbacks saw: "T:<text>", "B:<bytes>" (adjacent pieces joined), "B$" a binary end, "C<reason>". */
struct Recorder {
   // Compared whole with a case's expected list, so the order and number of entries count as much
   // as their content.
   std::vector<std::string> events;
   // Counted apart because joining the pieces in events hides how many calls brought them.
   int binaryPieces = 0;

   static void OnText(int, const char *data, int length, void *self)
   {
      // Null data is replaced by an empty literal, so a text of length 0 is recorded as "T:"
      // whichever pointer comes with it.
      static_cast<Recorder *>(self)->events.push_back("T:" + std::string(data != nullptr ? data : "", length));
   }
   static void OnBinary(int, bool isLast, const char *data, int length, void *self)
   {
      Recorder *r = static_cast<Recorder *>(self);
      // The end is a call of its own without payload. Its "B$" entry also keeps a following binary
      // message from being joined to this one.
      if (isLast) {
         EXPECT_EQ(nullptr, data);
         EXPECT_EQ(0, length);
         r->events.push_back("B$");
         return;
      }
      r->binaryPieces++;
      // Joining makes the record independent of where reads were cut: pieces "xy", "z" and "w"
      // become the one entry "B:xyzw".
      if (!r->events.empty() && r->events.back().rfind("B:", 0) == 0) {
         r->events.back().append(data, length);
      } else {
         r->events.push_back("B:" + std::string(data, length));
      }
   }
   static void OnClose(int, int reason, void *self)
   {
      static_cast<Recorder *>(self)->events.push_back("C" + std::to_string(reason));
   }
};

/* A connection without a socket or server, so an abort ends in the close callback and nothing is sent. */
struct Fed {
   Recorder recorder;
   // Declared after the recorder, so it is destroyed first and its callback pointer stays valid
   // until then. Moving a Fed would leave that pointer on the old recorder.
   std::unique_ptr<WebSocketConnImpl> conn{new WebSocketConnImpl(7, nullptr, nullptr)};
   Fed() { conn->SetCallbacks(&recorder, Recorder::OnText, Recorder::OnBinary, Recorder::OnClose, nullptr, nullptr); }

   /* Feeds the pieces in order (each in reads of at most the read buffer), stopping after an abort. */
   std::vector<std::string> Feed(const std::vector<std::string> &pieces)
   {
      for (const std::string &piece : pieces) {
         // A piece of 20000 bytes goes in as reads of 16384 and 3616; an empty piece causes no
         // call.
         for (size_t at = 0; at < piece.size(); at += 16384) {
            std::string read = piece.substr(at, 16384);
            // False means the connection has aborted. Later pieces are then withheld, but bytes
            // after the bad frame in the same read are the parser's own to drop.
            if (!conn->ReceiveBytes(read.data(), static_cast<uint32_t>(read.size()))) {
               return recorder.events;
            }
         }
      }
      // Returned as a copy, so the result outlives the temporary Fed the tests call this on.
      return recorder.events;
   }
};

struct StreamCase {
   const char *what;
   // Raw bytes on the wire, possibly several frames, or a header declaring more payload than
   // follows.
   std::string stream;
   std::vector<std::string> expected;
};

std::vector<StreamCase>
Streams()
{
   using frames::Make;
   using frames::Text;
   // Since 7 is odd, the first 256 bytes take every value once, zero and high-bit bytes included;
   // 300 bytes also need the 16-bit length form.
   std::string bin(300, '\0');
   for (size_t i = 0; i < bin.size(); i++) {
      bin[i] = static_cast<char>(i * 7);
   }
   // In the fragmented 16 MiB case one byte is already saved, so a continuation declaring exactly
   // the limit exceeds it by one.
   return {
      {"masked text", Text("hello"), {"T:hello"}},
      {"unmasked text is taken unchanged", Make({1, "plain", true, false}), {"T:plain"}},
      {"reserved bits are ignored", Make({1, "rsv", true, true, 7}), {"T:rsv"}},
      {"two frames in one read", Text("a") + Text("b"), {"T:a", "T:b"}},
      {"empty text completes at the end of a read", Text(""), {"T:"}},
      {"16-bit length", Text(std::string(200, 'q')), {"T:" + std::string(200, 'q')}},
      {"binary streamed, then its end", Make({2, bin}), {"B:" + bin, "B$"}},
      {"empty binary gives only its end", Make({2, ""}), {"B$"}},
      {"text in three fragments with a ping between",
       Text("ab", false) + Make({0, "cd", false}) + Make({9, "ping"}) + Make({0, "ef"}),
       {"T:abcdef"}},
      {"binary in fragments",
       Make({2, "xy", false}) + Make({0, "z", false}) + Make({0, "w"}),
       {"B:xyzw", "B$"}},
      {"pong and a continuation with nothing saved change nothing", Make({10, "p"}) + Make({0, "lost"}) + Text("ok"),
       {"T:ok"}},
      {"opcode 3 aborts", Make({3, "x"}) + Text("never"), {"C1"}},
      {"opcode 11 aborts", Make({11, ""}), {"C1"}},
      {"64-bit length with a high half aborts", Make({2, "", true, true, 0, 1ull << 32}), {"C1"}},
      {"text over 16 MiB aborts before anything is buffered",
       Make({1, "", true, true, 0, WEBSOCKET_MAX_BUFFERED_MESSAGE + 1}), {"C1"}},
      {"fragmented text over 16 MiB aborts",
       Make({1, "a", false}) + Make({0, "", false, true, 0, WEBSOCKET_MAX_BUFFERED_MESSAGE}), {"C1"}},
   };
}

TEST(WebSocketFraming, StreamsGiveTheSameCallbacksHoweverTheyAreSplit)
{
   LogCapture log;
   for (const StreamCase &c : Streams()) {
      SCOPED_TRACE(c.what);
      // Each run gets a fresh connection, so no parser state passes from one split to the next.
      EXPECT_EQ(c.expected, Fed().Feed({c.stream})) << "whole";
      // Both parts are non-empty. Text("a") is 7 bytes (2 header, 4 mask, 1 payload), so cuts 1 to
      // 6 fall within the header, within the mask and at their ends.
      for (size_t cut = 1; cut < c.stream.size(); cut++) {
         EXPECT_EQ(c.expected, Fed().Feed({c.stream.substr(0, cut), c.stream.substr(cut)})) << "cut at " << cut;
      }
      std::vector<std::string> bytes;
      for (char b : c.stream) {
         bytes.push_back(std::string(1, b));
      }
      EXPECT_EQ(c.expected, Fed().Feed(bytes)) << "byte by byte";
   }
}

TEST(WebSocketFraming, BinaryPayloadIsHandedOnAsEachReadBringsIt)
{
   LogCapture log;
   // A frame declaring 1 GiB is streamed: nothing is sized to its length.
   Fed fed;
   std::string header = frames::Make({2, "", true, false, 0, 1ull << 30});
   std::string piece(10000, 'k');
   fed.Feed({header + piece, piece, piece});
   // The header and first piece make 10010 bytes, still one read, so three reads give three calls.
   EXPECT_EQ(3, fed.recorder.binaryPieces);
   ASSERT_EQ(1u, fed.recorder.events.size());
   // The extra 2 is the "B:" prefix. There is one event because the declared length is never
   // reached and no end is reported.
   EXPECT_EQ(30000u + 2, fed.recorder.events[0].size());

   Fed three;
   std::string frame = frames::Make({2, std::string(30, 'm')});
   // With 2 header and 4 mask bytes in front, the three reads carry 6, 10 and 14 payload bytes.
   three.Feed({frame.substr(0, 12), frame.substr(12, 10), frame.substr(22)});
   EXPECT_EQ(3, three.recorder.binaryPieces);
   EXPECT_EQ("B$", three.recorder.events.back());
}

TEST(WebSocketFraming, LargeLengthFormsReadBack)
{
   LogCapture log;
   // The largest length that fits 16 bits, the first that needs 64, and one that spans many reads.
   for (size_t size : {65535u, 65536u, 1u << 20}) {
      SCOPED_TRACE(size);
      std::string text(size, 't');
      EXPECT_EQ(std::vector<std::string>{"T:" + text}, Fed().Feed({frames::Text(text)}));
      std::string stream = frames::Text(text);
      // Byte 5 lies inside the mask for 65535, and inside the 8-byte length for the two larger
      // sizes.
      EXPECT_EQ(std::vector<std::string>{"T:" + text}, Fed().Feed({stream.substr(0, 5), stream.substr(5)}));
   }
}

TEST(WebSocketFraming, BuildersChooseTheLengthFormAndMaskWithTheGenerator)
{
   struct Row {
      uint32_t length;
      std::string header;
   };
   // Headers containing zero bytes are given an explicit size, because a plain literal would end
   // at the first zero. Lengths are big-endian: 126 becomes 00 7e.
   const Row rows[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.length);
      std::string payload(row.length, 'p');
      char *frame = nullptr;
      int size = 0;
      // With no generator the frame is unmasked: the second byte's high bit stays clear and the
      // payload appears unchanged.
      ASSERT_TRUE(BuildWebSocketBinaryFrame(payload.data(), static_cast<int>(payload.size()), &frame, &size, nullptr));
      // Must hold before the header and payload are read out of the frame below.
      ASSERT_EQ(row.header.size() + row.length, static_cast<size_t>(size));
      EXPECT_EQ(row.header, std::string(frame, row.header.size()));
      EXPECT_EQ(payload, std::string(frame + row.header.size(), row.length));
      // The builder allocates the frame and the caller frees it.
      free(frame);
   }

   struct Kind {
      int kind;
      uint8_t first;
   };
   // Kind 0 starts a message (binary opcode, no final bit), 1 continues it (opcode 0), and 2 ends
   // it (opcode 0 with the final bit).
   for (Kind k : {Kind{0, 0x02}, Kind{1, 0x00}, Kind{2, 0x80}}) {
      char *frame = nullptr;
      int size = 0;
      BuildWebSocketBinaryFragment(k.kind, "ab", 2, &frame, &size, nullptr);
      EXPECT_EQ(k.first, static_cast<uint8_t>(frame[0])) << "kind " << k.kind;
      free(frame);
   }

   // A masked frame, as a client writes it, parses back to its text.
   Tt800State *generator = Random_Tt800New(42);
   char *frame = nullptr;
   int size = 0;
   BuildWebSocketTextFrame("masked words", &frame, &size, generator);
   // The high bit of the second byte is the mask flag.
   EXPECT_EQ(0x80, static_cast<uint8_t>(frame[1]) & 0x80);
   LogCapture log;
   EXPECT_EQ(std::vector<std::string>{"T:masked words"}, Fed().Feed({std::string(frame, size)}));
   free(frame);
   free(generator);
}

}  // namespace
