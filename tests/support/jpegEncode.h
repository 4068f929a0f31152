/*
 * A JPEG file image in memory from packed samples, through libjpeg-turbo's
 * own compressor at its default quality: the fixture maker of the thumbnail
 * tests and the reference encoder of the thumbnail benchmark.
 */
#ifndef QV_TESTS_SUPPORT_JPEGENCODE_H
#define QV_TESTS_SUPPORT_JPEGENCODE_H

#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <string>

/*
 * samples holds height rows of width x components bytes in the colour space
 * given; the file is written in storedSpace (JCS_UNKNOWN: the library's
 * default for the input).
 */
inline std::string
EncodeJpeg(const unsigned char *samples, int width, int height, int components, J_COLOR_SPACE inSpace,
           J_COLOR_SPACE storedSpace = JCS_UNKNOWN)
{
   jpeg_compress_struct info;
   jpeg_error_mgr error;
   info.err = jpeg_std_error(&error);
   jpeg_create_compress(&info);
   unsigned char *out = nullptr;
   unsigned long size = 0;
   jpeg_mem_dest(&info, &out, &size);
   info.image_width = (JDIMENSION)width;
   info.image_height = (JDIMENSION)height;
   info.input_components = components;
   info.in_color_space = inSpace;
   jpeg_set_defaults(&info);
   if (storedSpace != JCS_UNKNOWN) {
      jpeg_set_colorspace(&info, storedSpace);
   }
   jpeg_start_compress(&info, TRUE);
   while (info.next_scanline < info.image_height) {
      JSAMPROW row = const_cast<unsigned char *>(samples) + (size_t)info.next_scanline * width * components;
      jpeg_write_scanlines(&info, &row, 1);
   }
   jpeg_finish_compress(&info);
   jpeg_destroy_compress(&info);
   std::string jpeg(reinterpret_cast<char *>(out), size);
   free(out);
   return jpeg;
}

#endif
