/*
 * The capture agent end to end, as a program: a Wayland desktop of its own
 * (private bus, PipeWire, headless Mutter with colour bars), the agent under
 * the test parent capturing "Meta-0", one frame saved as a PNG file, then a
 * stop record. Needs root (the agent's socket and session files live under
 * /var/quorvane).
 *
 * Usage: demoParent [output.png]   (default "screenTap-frame.png")
 */
#include <png.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testParent.h"
#include "support/waylandRig.h"

namespace {

/* How long the first frame may take (a loaded machine), and how many payloads are kept until it comes. */
const int kFrameWaitMs = 20000;
const size_t kPayloadsKept = 16;

/* Writes BGRx pixels as an 8-bit RGB PNG; false when the file cannot be written. */
bool
WritePng(const std::string &path, const std::vector<uint8_t> &bgrx, uint32_t width, uint32_t height)
{
   FILE *file = fopen(path.c_str(), "wb");
   if (file == nullptr) {
      return false;
   }
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
   bool written = false;
   if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file);
      png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      // BGRx to RGB: swap the colour order and drop the filler byte.
      png_set_bgr(png);
      png_set_filler(png, 0, PNG_FILLER_AFTER);
      for (uint32_t row = 0; row < height; row++) {
         png_write_row(png, const_cast<png_bytep>(bgrx.data() + (size_t)row * width * 4));
      }
      png_write_end(png, nullptr);
      written = true;
   }
   png_destroy_write_struct(&png, &info);
   return fclose(file) == 0 && written;
}

}  // namespace

int
main(int argc, char **argv)
{
   const std::string output = argc > 1 ? argv[1] : "screenTap-frame.png";
   if (getuid() != 0) {
      fprintf(stderr, "demoParent: needs root (the agent's files live under /var/quorvane)\n");
      return 2;
   }
   WaylandRig rig;
   if (!rig.Start() || !rig.StartColourBars(100)) {
      fprintf(stderr, "demoParent: the Wayland desktop did not come up (logs in %s)\n", rig.Folder().c_str());
      return 1;
   }
   TestParent parent;
   // Cursors and audio carry payloads too, and may come before the first frame (Mutter 48 sends the cursor
   // first): enough are kept for a frame among them.
   parent.KeepPayloads(kPayloadsKept);
   if (!parent.StartCapture(rig.BusAddress(), rig.RuntimeDir(), "Meta-0")) {
      fprintf(stderr, "demoParent: the capture did not start\n%s", parent.LogText().c_str());
      return 1;
   }
   ParentRecord frame;
   auto isFrame = [](const ParentRecord &record) {
      return record.channel == PARENT_CONTROL && record.message.type == REMOTE_SCREEN_BUFFER &&
             record.payload != nullptr;
   };
   bool got = parent.WaitFor(
      [&](const std::vector<ParentRecord> &records) {
         for (const ParentRecord &record : records) {
            if (isFrame(record)) {
               frame = record;
               return true;
            }
         }
         return false;
      },
      kFrameWaitMs);
   if (got) {
      printf("demoParent: frame %ux%u, %u bytes from connector %s\n", frame.message.frameWidth,
             frame.message.frameHeight, frame.message.frameByteCount, frame.message.frameConnector);
      got = WritePng(output, *frame.payload, frame.message.frameWidth, frame.message.frameHeight);
      printf(got ? "demoParent: saved %s\n" : "demoParent: could not write %s\n", output.c_str());
   } else {
      fprintf(stderr, "demoParent: no frame arrived\n%s", parent.LogText().c_str());
   }
   parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP));
   int status = parent.WaitExit(15000);
   int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   printf("demoParent: screenTap ended with status %d\n", code);
   return got && code == 0 ? 0 : 1;
}
