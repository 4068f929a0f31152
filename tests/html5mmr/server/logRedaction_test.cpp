/*
 * Compares, character for character, what is left of message texts and bytes once they have been
 * prepared for the log. Redaction is chosen by the message id passed in and by the global
 * TraceLogFlags, which a scoped guard sets and restores around each check. Masking edits a string
 * in place and reports whether it replaced anything, while redaction and script shortening return
 * the text to log. One test runs redaction first and shortening on its result, and the hex dump is
 * checked through captured log lines.
 */
#include "html5mmr/server/logRedaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logCapture.h"

namespace {

/* TraceLogFlags for one test, put back afterwards. */
class ScopedTraceFlags {
public:
   // The old value is saved in the initialiser list, which runs before the body overwrites the
   // global.
   explicit ScopedTraceFlags(uint32_t flags) : saved_(TraceLogFlags) { TraceLogFlags = flags; }
   // Running in the destructor, this also restores the flags when a failed ASSERT leaves the test
   // early.
   ~ScopedTraceFlags() { TraceLogFlags = saved_; }

private:
   uint32_t saved_;
};

// Texts shaped as the extension and the client send them.
const std::string kCreatePeerConnection =
   R"({"commandId":43,"config":{"iceServers":[{"credential":"s3cr}et]x,y","urls":["turn:turn.example.net:3478"],)"
   R"("username":"alice,ops"}]},"feature":"webrtc","id":7})";
// The credential holds a brace, a bracket and a comma, and the username a comma, so the mask must
// cover whole strings and not stop at the first such character. The mask has no quotes, so a
// masked text is no longer valid JSON.
const std::string kCreatePeerConnectionMasked =
   R"({"commandId":43,"config":{"iceServers":[{"credential":********,"urls":["turn:turn.example.net:3478"],)"
   R"("username":********}]},"feature":"webrtc","id":7})";
// In a raw literal \r\n stays as backslash escapes, just as JSON carries it, so the text holds no
// real line breaks.
const std::string kCreateAnswer =
   R"({"commandId":44,"sdp":"v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\na=ice-ufrag:Zq9\r\na=ice-pwd:k3yPa55w0rd\r\n"})";
const std::string kGetStats = R"({"commandId":51,"peer":"pc-1","seqNum":12})";
const std::string kReceiverStats = R"({"commandId":68,"receiver":"r-1"})";
const std::string kReceivers = R"({"commandId":90,"receivers":[{"id":"r-1","kind":"audio"}]})";
const std::string kInjector = R"({"code":"KeyA","commandId":303,"type":"keydown","xPos":120,"yPos":45})";
// The positions are plain numbers. One ends at a comma and the last at the closing brace, and both
// delimiters have to survive the masking.
const std::string kInjectorMasked = R"({"code":********,"commandId":303,"type":"keydown","xPos":********,"yPos":********})";
const std::string kTurnCredentials = R"({"commandId":310,"credential":"p\"w,d}","username":"bob"})";
const std::string kTurnCredentialsMasked = R"({"commandId":310,"credential":********,"username":********})";
// Has members that are masked in other messages. It must come out whole under id 999, which shows
// that masking depends on the message id and not on the member names alone.
const std::string kOther = R"({"commandId":999,"username":"kept","code":"kept"})";

// The id is handed over separately from the text and needn't match the "commandId" in it: the last
// case passes 0xFFFFFFFF with a text that says 999.
struct RedactCase {
   uint32_t id;
   const std::string *text;
   // Expected result per flags 0, 0x400, 0x800, 0xC00.
   std::string expected[4];
};

// Bit 0x400 asks for the full text and bit 0x800 throttles. Throttling empties messages 51, 68 and
// 90 even when both bits are set, and changes nothing for the other ids here. Messages 43 and 310
// stay masked even with the full-text bit.
TEST(RedactMessageForLog, FollowsTheFullTextAndThrottleSwitchesPerMessageId)
{
   const std::string full43 = kCreatePeerConnectionMasked;
   const std::vector<RedactCase> cases = {
      {43, &kCreatePeerConnection,
       {R"({"cmd":"createPeerConnection", ...})", full43, R"({"cmd":"createPeerConnection", ...})", full43}},
      {44, &kCreateAnswer, {R"({"cmd":"createAnswer", ...})", kCreateAnswer, R"({"cmd":"createAnswer", ...})", kCreateAnswer}},
      {51, &kGetStats, {R"({"cmd":"getStats", ...})", kGetStats, "", ""}},
      {68, &kReceiverStats, {R"({"cmd":"getStats", ...})", kReceiverStats, "", ""}},
      {90, &kReceivers, {R"({"cmd":"onReceivers", ...})", kReceivers, "", ""}},
      {303, &kInjector, {kInjectorMasked, kInjector, kInjectorMasked, kInjector}},
      {310, &kTurnCredentials, {kTurnCredentialsMasked, kTurnCredentialsMasked, kTurnCredentialsMasked,
                                kTurnCredentialsMasked}},
      {999, &kOther, {kOther, kOther, kOther, kOther}},
      {0xFFFFFFFFu, &kOther, {R"({"cmd":"webrtc general notification", ...})", kOther,
                              R"({"cmd":"webrtc general notification", ...})", kOther}},
   };
   // The order must match the expected array of RedactCase, since both are read with the same
   // index.
   const uint32_t flags[4] = {0, 0x400, 0x800, 0xC00};
   for (const RedactCase &c : cases) {
      for (int f = 0; f < 4; f++) {
         // The guard lives for one pass, so the flags are restored before the next combination is
         // set.
         ScopedTraceFlags scoped(flags[f]);
         EXPECT_EQ(c.expected[f], RedactMessageForLog(c.id, *c.text)) << "id " << c.id << " flags 0x" << std::hex
                                                                       << flags[f];
      }
   }
}

TEST(RedactMessageForLog, TraceSetsEveryBitSoTextsAreThrottledOrFull)
{
   // With all bits set both switches are on, as with 0xC00: 51 is throttled to nothing, 44 is
   // logged in full and 43 is still masked.
   ScopedTraceFlags scoped(TRACE_ALL);
   EXPECT_EQ("", RedactMessageForLog(51, kGetStats));
   EXPECT_EQ(kCreateAnswer, RedactMessageForLog(44, kCreateAnswer));
   EXPECT_EQ(kCreatePeerConnectionMasked, RedactMessageForLog(43, kCreatePeerConnection));
}

// "replaced" is the expected return value and "expected" the text afterwards. Where nothing is
// replaced the two texts must be equal.
struct MaskCase {
   const char *name;
   std::string member;
   std::string text;
   bool replaced;
   std::string expected;
};

TEST(MaskJsonMemberForLog, ReplacesEveryValueOfTheMemberAndLeavesTheRest)
{
   // A string value ends at its first unescaped quote, or at the end of the text if it is never
   // closed. A plain value runs to the next comma, or to a closing bracket or brace when no comma
   // follows. A member without a colon or a value, or a plain value without an end, leaves the
   // text untouched and gives false.
   const std::vector<MaskCase> cases = {
      {"every occurrence", "username", R"([{"username":"a"},{"x":1,"username":"b"}])", true,
       R"([{"username":********},{"x":1,"username":********}])"},
      {"number before a comma", "xPos", R"({"xPos":120,"yPos":4})", true, R"({"xPos":********,"yPos":4})"},
      {"last value in an array", "v", R"({"a":[{"v":3]})", true, R"({"a":[{"v":********]})"},
      {"last value of a nested object takes its brace", "username", R"({"o":{"username":5},"n":2})", true,
       R"({"o":{"username":********,"n":2})"},
      {"comma, brace and bracket inside a string", "credential", R"({"credential":"a,b}c]d","n":2})", true,
       R"({"credential":********,"n":2})"},
      {"escaped quote inside a string", "credential", R"({"credential":"p\"w,d","n":2})", true,
       R"({"credential":********,"n":2})"},
      {"blank before a string", "username", R"({"username": "a,b"})", true, R"({"username":********})"},
      {"string never closed", "credential", R"({"credential":"abc,def)", true, R"({"credential":********)"},
      {"no colon after the member", "username", R"({"username"})", false, R"({"username"})"},
      {"member at the very end", "username", R"({"a":1,"username")", false, R"({"a":1,"username")"},
      {"colon at the very end", "username", R"({"username":)", false, R"({"username":)"},
      {"no end for a plain value", "username", R"("username":5)", false, R"("username":5)"},
      {"member absent", "username", R"({"user":"a"})", false, R"({"user":"a"})"},
      {"name without its quotes", "username", R"({"xusername":"a","username2":"b"})", false,
       R"({"xusername":"a","username2":"b"})"},
      {"empty text", "username", "", false, ""},
   };
   for (const MaskCase &c : cases) {
      // The function edits its argument, so it works on a copy of the constant case.
      std::string text = c.text;
      EXPECT_EQ(c.replaced, MaskJsonMemberForLog(c.member, "********", text)) << c.name;
      EXPECT_EQ(c.expected, text) << c.name;
   }
}

TEST(MaskJsonMemberForLog, AReplacementThatHoldsTheMemberIsNotMaskedAgain)
{
   // The replacement itself contains "username":"x". The search has to go on behind the inserted
   // text, or it would find the member there and replace it again without end.
   std::string text = R"({"username":"a","username":"b"})";
   EXPECT_TRUE(MaskJsonMemberForLog("username", R"("username":"x")", text));
   EXPECT_EQ(R"({"username":"username":"x","username":"username":"x"})", text);
}

TEST(ShortenClientScriptForLog, ReplacesTheScriptOfAnObjectAndWritesItCompactly)
{
   const std::string script(100 * 1024, 'x');
   const std::string text = R"({ "commandId": 2, "url": "https://meet.example.com/a", "clientScript":")" + script +
                            R"(", "feature": "browser" })";
   // The object is parsed and written anew, so the blanks go, the members are sorted and a newline
   // is added. The 100 KiB script shrinks to three dots.
   EXPECT_EQ("{\"clientScript\":\"...\",\"commandId\":2,\"feature\":\"browser\",\"url\":\"https://meet.example.com/a\"}\n",
             ShortenClientScriptForLog(text));
}

TEST(ShortenClientScriptForLog, LeavesEveryOtherTextAsItIs)
{
   // Opens with a script but nests 1200 arrays, deeper than jsoncpp's default limit of 1000, so
   // the text can't be parsed and must come back as it was.
   std::string deep = R"({"clientScript":"x","a":)";
   deep += std::string(1200, '[') + std::string(1200, ']') + "}";
   // The texts are left alone for different reasons: no script member, a blank between the colon
   // and the script, a text cut off after a comma, or a root that is an array or a string and not
   // an object.
   const std::vector<std::string> texts = {
      "",
      R"({"a":1})",
      R"({"clientScript": "spaced"})",
      R"({"clientScript":"x",)",
      R"([{"clientScript":"inside an array"}])",
      R"("lead" {"clientScript":"a"})",
      deep,
   };
   for (const std::string &text : texts) {
      EXPECT_EQ(text, ShortenClientScriptForLog(text)) << text.substr(0, 40);
   }
}

TEST(ShortenClientScriptForLog, ShortensARedactedClientText)
{
   // With no flags set, message 3 passes redaction unmasked. It is therefore still valid JSON when
   // the shortening parses it.
   ScopedTraceFlags scoped(0);
   const std::string text = R"({"clientScript":"var a = 1;","commandId":3,"allow":"true"})";
   EXPECT_EQ("{\"allow\":\"true\",\"clientScript\":\"...\",\"commandId\":3}\n",
             ShortenClientScriptForLog(RedactMessageForLog(3, text)));
}

TEST(LogHexBytes, LogsAtMostTwentyOneBytesAsHexPairs)
{
   LogCapture capture;
   uint8_t bytes[30];
   for (int i = 0; i < 30; i++) {
      // The cast wraps after 0xFF: index 16 gives 0x00, and index 20, the last byte logged, gives
      // 0x04.
      bytes[i] = (uint8_t)(0xF0 + i);
   }
   LogHexBytes(bytes, 30);
   LogHexBytes(bytes, 1);
   LogHexBytes(bytes, 0);
   std::vector<std::string> lines = capture.Lines();
   // Each call writes one line, even the one with no bytes.
   ASSERT_EQ(3u, lines.size());
   const std::string expected21 = "F0,F1,F2,F3,F4,F5,F6,F7,F8,F9,FA,FB,FC,FD,FE,FF,00,01,02,03,04\n";
   // Guards the subtraction below, which is unsigned and would wrap on a shorter line.
   ASSERT_GE(lines[0].size(), expected21.size());
   EXPECT_EQ(expected21, lines[0].substr(lines[0].size() - expected21.size()));
   EXPECT_EQ(0u, lines[0].find("[0x"));
   // "] = F0" with its newline is seven characters, so the tail is compared from the separator on
   // and a single byte must have no comma.
   EXPECT_EQ("] = F0\n", lines[1].substr(lines[1].size() - 7));
   EXPECT_EQ("] = \n", lines[2].substr(lines[2].size() - 5));
}

}  // namespace
