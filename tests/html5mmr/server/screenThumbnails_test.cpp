/*
 * Screen-picker thumbnails: the two reply forms byte for byte, the decoding
 * of client pictures against libjpeg-turbo's own cjpeg and djpeg, and the
 * local screens of Xvfb servers of three shapes asked through command 71.
 */
#include "html5mmr/server/screenThumbnails.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "misc/base64.h"
#include "replyRecorder.h"
#include "support/childProcess.h"
#include "support/fourColours.h"
#include "support/jpegEncode.h"
#include "support/recordingMainChannel.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

// A path that cannot be opened yields an empty string and no failure of its own; the parse and
// size assertions on the results below catch that case.
std::string
ReadAll(const std::string &path)
{
   std::ifstream file(path, std::ios::binary);
   std::stringstream data;
   data << file.rdbuf();
   return data.str();
}

void
WriteAll(const std::string &path, const std::string &data)
{
   std::ofstream(path, std::ios::binary) << data;
}

/* cjpeg's encoding of a picture whose pixel (x, y) is colour(x, y); extra options as given. */
std::string
Cjpeg(const ScratchDir &dir, int width, int height, uint32_t (*colour)(int, int),
      const std::vector<std::string> &options = {})
{
   // A binary PPM: the text header ends in a single newline, and three raw bytes per pixel follow
   // it directly, row by row from the top.
   std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
   for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
         uint32_t rgb = colour(x, y);
         // The casts keep the low eight bits, so a colour function may run over the top of the red
         // byte: for Pattern at (10, 0), 10 * 37 = 370 = 0x172, and the red written is 0x72.
         ppm += (char)(rgb >> 16);
         ppm += (char)(rgb >> 8);
         ppm += (char)rgb;
      }
   }
   WriteAll(dir.Join("in.ppm"), ppm);
   std::vector<std::string> argv = {"cjpeg"};
   argv.insert(argv.end(), options.begin(), options.end());
   argv.push_back(dir.Join("in.ppm"));
   std::string jpeg;
   EXPECT_EQ(0, RunCommand(argv, &jpeg));
   return jpeg;
}

/* A busy pattern, so that the scan data outweighs the headers. */
uint32_t
Pattern(int x, int y)
{
   // Green stays inside its byte while y is below 64 (31 * 4 = 124 in the tallest picture here),
   // and blue is masked. Red is not masked, as Cjpeg cuts it to a byte; it sits at the top, where
   // its extra bits disturb no other colour.
   return (uint32_t)((x * 37) ^ (y * 91)) << 16 | (uint32_t)(y * 4) << 8 | (uint32_t)((x * y * 13) & 0xFF);
}

/* A four-component JPEG (CMYK or YCCK) of flat ink. */
std::string
FourComponentJpeg(J_COLOR_SPACE space, int width, int height)
{
   // Four bytes per pixel, one for each ink. The samples handed over are CMYK in both cases; the
   // space argument sets what the JPEG itself holds.
   std::vector<uint8_t> ink((size_t)width * height * 4, 0x40);
   return EncodeJpeg(ink.data(), width, height, 4, JCS_CMYK, space);
}

/* The JPEG with the size of its baseline frame header changed (a decompression bomb's header). */
std::string
WithFrameSize(std::string jpeg, uint16_t width, uint16_t height)
{
   // FF C0 marks a baseline frame header, so a progressive JPEG would not be found. Two marker
   // bytes, two length bytes and one precision byte come first, which puts the height at offset 5
   // and the width at offset 7, both big-endian: 60000 = 0xEA60 is written as EA 60. The scan data
   // stays as it was.
   size_t sof = jpeg.find("\xFF\xC0");
   EXPECT_NE(std::string::npos, sof);
   jpeg[sof + 5] = (char)(height >> 8);
   jpeg[sof + 6] = (char)height;
   jpeg[sof + 7] = (char)(width >> 8);
   jpeg[sof + 8] = (char)width;
   return jpeg;
}

// The two origins are fixed and differ, so a conversion that swapped X and Y would show up in the
// checks for 6 and 5. Empty data becomes a null pointer with size 0.
HTML5MMRScreenItem
Item(uint32_t id, uint32_t format, uint32_t width, uint32_t height, const std::string &data)
{
   HTML5MMRScreenItem item = {};
   item.displayId = id;
   item.format = format;
   item.originY = 5;
   item.originX = 6;
   item.width = width;
   item.height = height;
   item.imageSize = (uint32_t)data.size();
   item.imageData = data.empty() ? nullptr : (uint8_t *)data.data();
   return item;
}

/* The decoded record's pixels as RGB (checking that every alpha byte is 0xFF). */
std::vector<uint8_t>
RgbOf(const ScreenThumbnail &thumbnail)
{
   // Three of each four bytes are kept, giving the layout of the picture Djpeg returns, so that
   // the two vectors compare directly: 64 x 32 pixels are 8192 bytes in the record and 6144 here.
   std::vector<uint8_t> rgb;
   for (uint32_t i = 0; i < thumbnail.item.imageSize; i += 4) {
      rgb.insert(rgb.end(), thumbnail.item.imageData + i, thumbnail.item.imageData + i + 3);
      EXPECT_EQ(0xFF, thumbnail.item.imageData[i + 3]);
   }
   return rgb;
}

TEST(ScreenThumbnailForms, PackedAndJsonFormsOfTwoEntriesAndOfNone)
{
   uint8_t first[] = {0xAA, 0xBB, 0xCC};
   uint8_t second[] = {'h', 'i'};
   // The records point at the stack arrays above, and this list is not passed to
   // FreeThumbnailItems. The second id has four different bytes so that a wrong byte order cannot
   // go unnoticed.
   ScreenThumbnailList list(2);
   list[0].item = {1, 2, 0, 0, 284, 160, 3, first};
   list[1].item = {0x01020304, 1, 0, 1920, 320, 90, 2, second};
   // The bounds members are separate from the record's own origin and size. They reach the JSON
   // form and have no place in the packed one; -1 checks that they are written as signed numbers.
   list[1].boundsX = 10;
   list[1].boundsY = 20;
   list[1].boundsWidth = 1920;
   list[1].boundsHeight = -1;
   std::vector<uint8_t> expected = {'S', 'C', 'R', 'N'};
   expected.insert(expected.end(), 32, 0);
   // After the tag and 32 zero bytes comes the request id, then for each entry its id, width and
   // height as big-endian 32-bit numbers and the picture bytes, with no byte count before them:
   // 284 = 1 * 256 + 28 and 320 = 1 * 256 + 64.
   expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFE,  // request id -2
                                    0, 0, 0, 1, 0, 0, 1, 28, 0, 0, 0, 160, 0xAA, 0xBB, 0xCC,
                                    1, 2, 3, 4, 0, 0, 1, 64, 0, 0, 0, 90, 'h', 'i'});
   EXPECT_EQ(expected, PackScreenThumbnails(-2, list));
   // The text is compared whole, so the alphabetical member order and the final newline count too.
   // The picture bytes go in as base64 (AA BB CC is "qrvM"), and the id 0x01020304 as the decimal
   // 16909060.
   EXPECT_EQ("{\"evt\":\"getScreens\",\"id\":7,\"screens\":["
             "{\"bounds\":{\"height\":0,\"width\":0,\"x\":0,\"y\":0},\"h\":160,\"id\":1,\"imageData\":\"qrvM\",\"w\":284},"
             "{\"bounds\":{\"height\":-1,\"width\":1920,\"x\":10,\"y\":20},\"h\":90,\"id\":16909060,"
             "\"imageData\":\"aGk=\",\"w\":320}]}\n",
             WriteScreensJson(7, list));

   // With no entries the packed form is just its 40-byte header, while the JSON form drops the
   // "screens" member instead of writing an empty array.
   std::vector<uint8_t> empty = {'S', 'C', 'R', 'N'};
   empty.insert(empty.end(), 32, 0);
   empty.insert(empty.end(), {0, 0, 0, 9});
   EXPECT_EQ(empty, PackScreenThumbnails(9, ScreenThumbnailList()));
   EXPECT_EQ("{\"evt\":\"getScreens\",\"id\":9}\n", WriteScreensJson(9, ScreenThumbnailList()));
}

TEST(ScreenThumbnailDecoding, ClientPicturesDecodeAsDjpegDoesOrBecomePlaceholdersOrAreLeftOut)
{
   ScratchDir dir;
   std::string rgb = Cjpeg(dir, 64, 32, Pattern);
   std::string grey = Cjpeg(dir, 9, 5, Pattern, {"-grayscale"});
   // The size floor makes sure that taking 200 bytes off the end shortens the scan data and leaves
   // the headers whole, as the truncated-scan case needs.
   ASSERT_GT(rgb.size(), 1200u);
   std::string truncatedScan = rgb.substr(0, rgb.size() - 200);
   WriteAll(dir.Join("rgb.jpg"), rgb);
   WriteAll(dir.Join("grey.jpg"), grey);
   WriteAll(dir.Join("cut.jpg"), truncatedScan);
   // Eight bytes for two pixels of four bytes. None of them is zero, since a string built from a
   // literal would end there.
   std::string raw = "\x01\x02\x03\x04\x05\x06\x07\x08";
   std::string notJpeg = "not a jpeg";
   std::vector<HTML5MMRScreenItem> items = {
      Item(1, 2, 4, 4, rgb),                                   // decoded size wins over the declared one
      Item(2, 2, 1, 1, grey),                                  // greyscale expanded
      Item(3, 1, 2, 1, raw),                                   // raw copied
      Item(4, 1, 2, 1, ""),                                    // raw without data: left out
      Item(5, 2, 3, 2, FourComponentJpeg(JCS_CMYK, 8, 8)),     // placeholder
      Item(6, 2, 2, 2, FourComponentJpeg(JCS_YCCK, 8, 8)),     // placeholder
      Item(7, 2, 2, 1, rgb.substr(0, 100)),                    // header cut: placeholder
      Item(8, 2, 64, 32, truncatedScan),                        // scan cut: what djpeg makes of it
      Item(9, 2, 4, 2, WithFrameSize(rgb, 60000, 60000)),      // too large to decode: placeholder
      Item(10, 2, 70000, 70000, notJpeg),                      // too large a placeholder: left out
      Item(11, 2, 0, 0, notJpeg),                              // an empty placeholder
      Item(12, 3, 1, 1, raw),                                  // unknown format: left out
   };
   ScreenThumbnailList list = ConvertClientThumbnails((uint32_t)items.size(), items.data());
   std::vector<uint32_t> ids;
   for (const ScreenThumbnail &t : list) ids.push_back(t.item.displayId);
   // Fatal on a mismatch, because the checks below address records by position and rely on exactly
   // this sequence.
   ASSERT_EQ((std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9, 11}), ids);
   for (const ScreenThumbnail &t : list) {
      // Records come out in format 1, four bytes per pixel, whatever format the client sent, and
      // keep the client's origin.
      EXPECT_EQ(1u, t.item.format) << t.item.displayId;
      EXPECT_EQ(6u, t.item.originX);
      EXPECT_EQ(5u, t.item.originY);
      // Widened before multiplying, so that a size wrapped to 32 bits cannot match: 70000 x 70000
      // x 4 is 19,600,000,000, far beyond what imageSize can hold.
      EXPECT_EQ((uint64_t)t.item.width * t.item.height * 4, t.item.imageSize) << t.item.displayId;
   }

   // The numbers are positions in the list, not ids: position 6 holds id 8, because id 4 was left
   // out before it.
   const std::pair<size_t, std::string> decoded[] = {{0, "rgb.jpg"}, {1, "grey.jpg"}, {6, "cut.jpg"}};
   for (const auto &d : decoded) {
      Picture oracle = Djpeg(dir.Join(d.second));
      // Without a picture from djpeg there is nothing to compare with, and two empty results must
      // not pass as equal.
      ASSERT_NE(0, oracle.width) << d.second;
      EXPECT_EQ((uint32_t)oracle.width, list[d.first].item.width) << d.second;
      EXPECT_EQ((uint32_t)oracle.height, list[d.first].item.height) << d.second;
      EXPECT_EQ(oracle.rgb, RgbOf(list[d.first])) << d.second;
   }
   EXPECT_EQ(raw, std::string((char *)list[2].item.imageData, list[2].item.imageSize));
   // Equal bytes at a different address: the record has a copy of its own, so releasing the list
   // leaves the client's buffer alone.
   EXPECT_NE(items[2].imageData, list[2].item.imageData);
   // Position in the list and expected pixel count: position 3 is id 5, declared 3 x 2, hence 6. A
   // placeholder takes the declared size, as no decoded one exists. The last has no pixels, so its
   // fill loop does not run.
   const std::pair<size_t, uint32_t> placeholders[] = {{3, 6}, {4, 4}, {5, 2}, {7, 8}, {8, 0}};
   for (const auto &p : placeholders) {
      const ScreenThumbnail &t = list[p.first];
      EXPECT_EQ(p.second, t.item.width * t.item.height) << t.item.displayId;
      for (uint32_t i = 0; i < t.item.imageSize; i += 4) {
         ASSERT_EQ(0, memcmp(t.item.imageData + i, "\x51\x90\xC9\xFF", 4)) << t.item.displayId;
      }
   }
   FreeThumbnailItems(list);
   EXPECT_EQ(nullptr, list[0].item.imageData);
   // A count of zero with a valid array and a null array with a nonzero count both give an empty
   // list.
   EXPECT_TRUE(ConvertClientThumbnails(0, items.data()).empty());
   EXPECT_TRUE(ConvertClientThumbnails(3, nullptr).empty());
   ScreenThumbnail out;
   EXPECT_FALSE(DecompressThumnailJPEG(nullptr, &out));
}

// Reading through uint8_t matters where char is signed: a height byte of 0xA0 (160) would
// otherwise be sign-extended to 0xFFFFFFA0. Nothing here checks the length, so the caller must
// first make sure that offset + 4 bytes exist.
uint32_t
BigEndian32(const std::string &data, size_t offset)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data()) + offset;
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST(ScreenThumbnailScreens, CommandGetScreensAnswersEachScreenShapeInBothForms)
{
   struct Case {
      const char *screen;
      int width, height;
      uint32_t thumbWidth, thumbHeight;
   } cases[] = {
      {"1920x1080x24", 1920, 1080, 284, 160},
      {"3840x1080x24", 3840, 1080, 320, 90},
      {"1080x1920x24", 1080, 1920, 90, 160},
   };
   for (const Case &c : cases) {
      XvfbServer server(c.screen, {"+xinerama"});
      ASSERT_TRUE(server.Ok()) << c.screen;
      ASSERT_TRUE(server.StartWindowManager()) << c.screen;
      ScratchDir dir;
      // The screen helper keeps its first display, so each server is asked from a child of its own.
      ChildResult result = RunInChild([&] {
         // Set before anything in the child opens a display, and in the child alone, so the
         // parent's environment stays unchanged from case to case.
         setenv("DISPLAY", server.Display().c_str(), 1);
         // The display stays open for the child's life, so the windows stay.
         if (ShowFourColours(nullptr, c.width, c.height) == nullptr) _exit(4);
         RecordingMainChannel channel;
         SetMainChannelForTest(&channel);
         RecordedConnection connection;
         // The request with "bounds" is answered by a JSON text and the one without it by a packed
         // binary message; the ids 9 and 10 tell the replies apart.
         connection.Send(R"({"commandId":71,"id":9,"bounds":1})");
         connection.Send(R"({"commandId":71,"id":10})");
         // The channel is a local of this lambda, so it is taken out of use again before the
         // replies are looked at.
         SetMainChannelForTest(nullptr);
         if (connection.hub.replies.size() != 2) _exit(3);
         // Results return to the parent through files, since the child's memory is lost with it. A
         // reply of the wrong form leaves its file empty, which then fails the parent's parse or
         // size assertion.
         WriteAll(dir.Join("json.txt"), connection.hub.replies[0].binary ? "" : connection.hub.replies[0].data);
         WriteAll(dir.Join("packed.bin"), connection.hub.replies[1].binary ? connection.hub.replies[1].data : "");
         // Leaves without running destructors or exit handlers inherited from the test program.
         // Status 4 means the windows could not be shown, 3 a wrong number of replies.
         _exit(0);
      });
      ASSERT_TRUE(result.exited && result.exitStatus == 0) << c.screen << result.err;

      Json::Value reply;
      std::istringstream text(ReadAll(dir.Join("json.txt")));
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &reply, nullptr)) << c.screen;
      EXPECT_EQ("getScreens", reply["evt"].asString());
      EXPECT_EQ(9u, reply["id"].asUInt());
      ASSERT_EQ(1u, reply["screens"].size()) << c.screen;
      const Json::Value &screen = reply["screens"][0];
      EXPECT_EQ(1u, screen["id"].asUInt());
      EXPECT_EQ(c.thumbWidth, screen["w"].asUInt()) << c.screen;
      EXPECT_EQ(c.thumbHeight, screen["h"].asUInt()) << c.screen;
      for (const char *key : {"x", "y", "width", "height"}) {
         // An absent member would read as a JSON null, which is not equal to the integer 0, so
         // this also proves that the four members are there.
         EXPECT_EQ(Json::Value(0), screen["bounds"][key]) << key;
      }
      std::string imageData = screen["imageData"].asString();
      // Base64 text is longer than what it encodes, so its own length is room enough; length
      // receives the real byte count.
      std::vector<char> jpeg(imageData.size());
      size_t length = 0;
      ASSERT_TRUE(Base64_DecodeTo(imageData.c_str(), (uint8_t *)jpeg.data(), jpeg.size(), &length));
      WriteAll(dir.Join("json.jpg"), std::string(jpeg.data(), length));
      Picture fromJson = Djpeg(dir.Join("json.jpg"));
      EXPECT_EQ(c.thumbWidth, (uint32_t)fromJson.width) << c.screen;
      EXPECT_EQ(c.thumbHeight, (uint32_t)fromJson.height) << c.screen;
      ExpectFourColours(fromJson, std::string(c.screen) + " json");

      std::string packed = ReadAll(dir.Join("packed.bin"));
      // 4 tag bytes, 32 zero bytes, the 4-byte request id and three 4-byte numbers for the entry
      // make 52; more than that means there is picture data.
      ASSERT_GT(packed.size(), 52u) << c.screen;
      EXPECT_EQ(std::string("SCRN") + std::string(32, '\0'), packed.substr(0, 36));
      EXPECT_EQ(10u, BigEndian32(packed, 36));
      EXPECT_EQ(1u, BigEndian32(packed, 40));
      EXPECT_EQ(c.thumbWidth, BigEndian32(packed, 44));
      EXPECT_EQ(c.thumbHeight, BigEndian32(packed, 48));
      // With a single screen the rest of the message, from byte 52 to the end, is one JPEG.
      WriteAll(dir.Join("packed.jpg"), packed.substr(52));
      ExpectFourColours(Djpeg(dir.Join("packed.jpg")), std::string(c.screen) + " packed");
   }
}

}  // namespace
