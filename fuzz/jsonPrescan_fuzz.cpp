// The pre-scan of the browser's texts against jsoncpp's reader, the parser it
// guards: a text the reader accepts never holds more values and member names
// than the pre-scan counted, plus one. A text that hides structure from the
// pre-scan (through a quote in a comment, an escape, a stray slash) breaks it.
#include <cstdint>
#include <string>

#include <json/reader.h>

#include "fuzzCheck.h"
#include "html5mmr/server/jsonPrescan.h"
#include "support/jsonNodes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);
   size_t count = JsonPrescan_CountValues(text, size, SIZE_MAX - 1);
   // A limit below the count stops there; one at or above it changes nothing.
   FuzzCheck(count == 0 || JsonPrescan_CountValues(text, size, count - 1) == count);
   FuzzCheck(JsonPrescan_CountValues(text, size, count) == count);
   Json::Value root;
   bool parsed = false;
   try {
      Json::Reader reader;
      parsed = reader.parse(std::string(text, size), root, true);
   } catch (const std::exception &) {
      return 0;
   }
   if (parsed) {
      FuzzCheck(JsonNodes(root) <= count + 1);
   }
   return 0;
}
#pragma GCC diagnostic pop
