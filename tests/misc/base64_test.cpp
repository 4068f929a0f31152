/*
 * Checks Base64 encoding and decoding against fixed vectors, against OpenSSL over many lengths,
 * and against input that must be refused. The encoder's output is fed back through the decoders,
 * so the length sweep covers both directions. The remaining tests pin down the edges: exact buffer
 * sizes, padding, stray bytes, counted input and computed sizes. Counts and pointers are often
 * preset to a value such as 99 or a non-null address, so that a call which forgets to store its
 * result is noticed.
 */
#include "misc/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "misc/randomInput.h"

#include "support/runInChild.h"
#include "support/testLocale.h"

// The buffer is exactly Base64_EncodedSize long, so each use also tests the tightest size the
// encoder must accept. That size includes the NUL, while the reported length does not. EXPECT is
// used because ASSERT cannot return from a function with a result.
static std::string
Encode(const std::string &bytes)
{
   std::vector<char> text(Base64_EncodedSize(bytes.size()));
   size_t length = 99;
   EXPECT_TRUE(Base64_EncodeTo(bytes.data(), bytes.size(), text.data(), text.size(), &length));
   EXPECT_EQ(length, strlen(text.data()));
   return std::string(text.data(), length);
}

static std::string
OpenSslEncode(const std::string &bytes)
{
   // EVP_EncodeBlock writes a NUL after the text but leaves it out of its result. The spare 8
   // bytes cover a last partial group and that NUL: 4 input bytes get 12 bytes of room and need 9.
   std::vector<unsigned char> text(bytes.size() / 3 * 4 + 8);
   int n = EVP_EncodeBlock(text.data(), (const unsigned char *)bytes.data(), (int)bytes.size());
   return std::string((const char *)text.data(), (size_t)n);
}

TEST(Base64, Rfc4648VectorsEncodeAndDecode)
{
   static const struct {
      const char *plain;
      const char *text;
   } kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
   };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.plain);
      EXPECT_EQ(c.text, Encode(c.plain));
      uint8_t out[16];
      size_t count = 99;
      ASSERT_TRUE(Base64_DecodeTo(c.text, out, sizeof out, &count));
      EXPECT_EQ(c.plain, std::string((char *)out, count));
      EXPECT_EQ(strlen(c.plain), Base64_DecodedSize(c.text, strlen(c.text)));
   }
   EXPECT_EQ(1u, Base64_EncodedSize(0));
   EXPECT_EQ(5u, Base64_EncodedSize(3));
   // Twenty bytes make seven groups, the last one padded, so 7 * 4 characters plus the NUL give
   // 29.
   EXPECT_EQ(29u, Base64_EncodedSize(nullptr, 20));
}

TEST(Base64, MatchesOpenSslOnEveryLengthAndRoundTrips)
{
   std::mt19937 gen(7);
   std::vector<size_t> lengths;
   for (size_t n = 0; n <= 300; n++) {
      lengths.push_back(n);
   }
   // The first large length divides by three and needs no padding; the second leaves two bytes
   // over and ends in one pad.
   lengths.push_back(3 << 20);
   lengths.push_back((3 << 20) + 2);
   for (size_t n : lengths) {
      SCOPED_TRACE(n);
      std::string bytes = RandomInput(gen, n);
      std::string text = Encode(bytes);
      ASSERT_EQ(OpenSslEncode(bytes), text);

      char *fresh;
      ASSERT_TRUE(Base64_EncodeNew(bytes.data(), n, &fresh));
      EXPECT_EQ(text, fresh);
      free(fresh);

      // The extra byte keeps the vector from being empty when n is 0. The decoders are told only
      // n, so they must manage with the exact size.
      std::vector<uint8_t> out(n + 1);
      size_t count = 0;
      ASSERT_TRUE(Base64_DecodeTo(text.c_str(), out.data(), n, &count));
      ASSERT_EQ(bytes, std::string((char *)out.data(), count));
      ASSERT_TRUE(Base64_DecodeBufferTo(text.data(), text.size(), out.data(), n, &count));
      ASSERT_EQ(n, count);
      uint8_t *decoded;
      ASSERT_TRUE(Base64_DecodeNew(text.c_str(), &decoded, &count));
      ASSERT_EQ(bytes, std::string((char *)decoded, count));
      free(decoded);
      // At n = 0 the shortened size n - 1 would wrap around to SIZE_MAX.
      if (n > 0) {
         // One byte short of the output fails the decode.
         EXPECT_FALSE(Base64_DecodeTo(text.c_str(), out.data(), n - 1, &count));
         EXPECT_EQ(0u, count);
      }
   }
}

// For three bytes the size is 5: four characters and the NUL. A buffer of 5 succeeds with length
// 4, while 4 is refused although the characters alone would fit. A refusal must come before the
// first write, which the '#' filling shows.
TEST(Base64, EncodeNeedsRoomForTheWholeTextAndItsNul)
{
   for (size_t n = 0; n <= 7; n++) {
      SCOPED_TRACE(n);
      std::string bytes(n, 'x');
      size_t size = Base64_EncodedSize(n);
      std::vector<char> out(size + 1, '#');
      size_t length = 99;
      EXPECT_TRUE(Base64_EncodeTo(bytes.data(), n, out.data(), size, &length));
      EXPECT_EQ(size - 1, length);
      std::fill(out.begin(), out.end(), '#');
      length = 99;
      EXPECT_FALSE(Base64_EncodeTo(bytes.data(), n, out.data(), size - 1, &length));
      EXPECT_EQ(0u, length);
      EXPECT_EQ(std::string(size + 1, '#'), std::string(out.data(), out.size())) << "nothing written";
   }
   char one;
   EXPECT_FALSE(Base64_EncodeTo("", 0, &one, 0, nullptr));
   // Lengths where (n + 2) / 3 * 4 + 1 would wrap around are refused, not miscounted.
   char big[64];
   // SIZE_MAX + 2 wraps to 1, which would give a size of 1 and seem to fit. The input holds a
   // single byte, so the refusal has to come before any reading.
   EXPECT_FALSE(Base64_EncodeTo("", SIZE_MAX, big, sizeof big, nullptr));
   EXPECT_FALSE(Base64_EncodeTo("", SIZE_MAX - 2, big, sizeof big, nullptr));
   // Starts out non-null, so the null seen afterwards must have been stored by the failing call.
   char *text = (char *)&one;
   EXPECT_FALSE(Base64_EncodeNew("", SIZE_MAX / 3 * 2, &text));
   EXPECT_EQ(nullptr, text);
}

TEST(Base64, DecoderSkipsWhiteSpaceStopsAtPadAndRefusesOtherBytes)
{
   // Each character carries six bits. "Z" alone cannot fill a byte and yields nothing; "Zg" has
   // twelve bits, giving one byte and dropping four bits. Refused rows expect empty output even
   // where "foo" precedes the bad byte, because a failure sets the count back to 0.
   static const struct {
      const char *text;
      bool ok;
      const char *plain;
   } kCases[] = {
      {"Zm9v\nYmFy", true, "foobar"},
      {"\tZm 9v\r\n\v\fYmFy ", true, "foobar"},
      {"Zm9v=Zm9v", true, "foo"},          // the first pad ends the data
      {"Zm9v=!!!", true, "foo"},           // nothing after it is looked at
      {"Zg", true, "f"},                   // padding is not required
      {"Zm9", true, "fo"},
      {"Z", true, ""},                     // left-over bits are dropped
      {"Zg=x=", true, "f"},
      {"", true, ""},
      {"=", true, ""},
      {"Zm9v!", false, ""},
      {"Zm-v", false, ""},                 // the URL-safe alphabet is another variant
      {"Zm_v", false, ""},
      {"Zm9v\x80", false, ""},
      {"Zm9v.", false, ""},
   };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.text);
      uint8_t out[32];
      size_t count = 99;
      EXPECT_EQ(c.ok, Base64_DecodeTo(c.text, out, sizeof out, &count));
      EXPECT_EQ(c.plain, std::string((char *)out, count));
      count = 99;
      EXPECT_EQ(c.ok, Base64_DecodeBufferTo(c.text, strlen(c.text), out, sizeof out, &count));
      EXPECT_EQ(c.plain, std::string((char *)out, count));
   }
}

TEST(Base64, CountedDecoderEndsAtItsLengthOrAtNul)
{
   uint8_t out[16];
   size_t count;
   ASSERT_TRUE(Base64_DecodeBufferTo("Zm9vYmFy", 4, out, sizeof out, &count));
   EXPECT_EQ("foo", std::string((char *)out, count));
   ASSERT_TRUE(Base64_DecodeBufferTo("Zm9v!", 4, out, sizeof out, &count));
   EXPECT_EQ(3u, count);
   // The length covers all nine bytes, yet decoding ends at the NUL after "foo".
   ASSERT_TRUE(Base64_DecodeBufferTo("Zm9v\0YmFy", 9, out, sizeof out, &count));
   EXPECT_EQ(3u, count);
   EXPECT_TRUE(Base64_DecodeBufferTo("Zm9v", 0, out, sizeof out, &count));
   EXPECT_EQ(0u, count);
}

TEST(Base64, DecodeNewIsBoundByTheComputedSize)
{
   uint8_t *bytes = (uint8_t *)&bytes;
   size_t count = 99;
   EXPECT_FALSE(Base64_DecodeNew("Zg", &bytes, &count));  // computed size 0, one byte of output
   EXPECT_EQ(nullptr, bytes);
   EXPECT_EQ(0u, count);
   EXPECT_FALSE(Base64_DecodeNew("Zm9v!", &bytes, &count));
   EXPECT_EQ(nullptr, bytes);

   ASSERT_TRUE(Base64_DecodeNew("", &bytes, &count));
   EXPECT_EQ(0u, count);
   free(bytes);
   ASSERT_TRUE(Base64_DecodeNew("Zm8=", &bytes, &count));
   EXPECT_EQ("fo", std::string((char *)bytes, count));
   free(bytes);

   // The copy succeeds here only when the text yields exactly the requested number of bytes: four
   // bytes for a request of three fail, and so does one.
   uint8_t out[3] = {0, 0, 0};
   EXPECT_TRUE(Base64_DecodeCopy("Zm9v", out, 3));
   EXPECT_EQ(0, memcmp(out, "foo", 3));
   EXPECT_FALSE(Base64_DecodeCopy("Zm9vYg==", out, 3));
   EXPECT_FALSE(Base64_DecodeCopy("Zg", out, 3));
   EXPECT_TRUE(Base64_DecodeCopy("", out, 0));

   // These values fit three bytes per whole group of four, less the pads among the last two
   // characters, and not below 0. With length 7 there is one whole group and one pad in view,
   // hence 2.
   EXPECT_EQ(0u, Base64_DecodedSize("Zg", 2));
   EXPECT_EQ(0u, Base64_DecodedSize("Zg=", 3));
   EXPECT_EQ(1u, Base64_DecodedSize("====", 4));
   EXPECT_EQ(4u, Base64_DecodedSize("Zm9vYm==", 8));
   EXPECT_EQ(6u, Base64_DecodedSize("Zm9vY=Fy", 8));  // only the last two characters count
   EXPECT_EQ(2u, Base64_DecodedSize("Zm9vYm==", 7));
}

// Stricter than decoding on white space, which is refused here. Byte 0xE4 is a letter in
// ISO-8859-1, so the same text fails at first and passes once that locale is set.
TEST(Base64, IsValidFollowsTheLocalesLetters)
{
   EXPECT_TRUE(Base64_IsValid("", 0));
   EXPECT_TRUE(Base64_IsValid("Zm9v+/==", 8));
   EXPECT_TRUE(Base64_IsValid("==Zm", 4));  // pad positions are not checked
   EXPECT_FALSE(Base64_IsValid("Zm9v\n", 5));
   EXPECT_FALSE(Base64_IsValid("Zm-v", 4));
   EXPECT_TRUE(Base64_IsValid("Zm!v", 2));
   EXPECT_FALSE(Base64_IsValid("Zm\xE4v", 4));
   // In a child: glibc keeps memory from setlocale that the leak checker
   // would report at exit.
   ChildResult r = RunInChild([] {
      // Exit status 2 means the locale is unavailable and becomes a skip in the parent; 1 means
      // the check itself failed.
      if (!TestLocale_Ensure("de_DE.ISO-8859-1")) {
         _exit(2);
      }
      ScopedLocale latin1("de_DE.ISO-8859-1");
      _exit(latin1.ok() && Base64_IsValid("Zm\xE4v", 4) ? 0 : 1);
   });
   ASSERT_TRUE(r.exited);
   if (r.exitStatus == 2) {
      GTEST_SKIP() << "de_DE.ISO-8859-1 cannot be generated";
   }
   EXPECT_EQ(0, r.exitStatus);
}
