// The pre-scan of outside texts against the reader it guards, OutsideJson_Parse:
// a text the reader accepts never holds more values and member names than the
// pre-scan counted, plus one. A text that hides structure from the pre-scan
// (through a quote in a comment, an escape, a stray slash) breaks it.
//
// And the reader's cost, in either of its forms: its thread's CPU time on a
// text stays within a linear bound in the text's length. The constants leave
// room for a sanitizer build and a loaded machine (CPU time, not wall time);
// a cost that grows with the square of the length, as a reader that collects
// comments has on a line of them, passes it within some hundred KiB.
//
// One parse now and then takes many times its cost (a page fault, the
// allocator growing its heap, an interrupt charged to the thread), so a parse
// over the bound is timed again, and the check fails only when each of
// kCostTries parses of the text is over it: noise does not repeat on every
// try, while a reader of quadratic cost is over the bound on each.
#include <stdint.h>
#include <time.h>

#include <string>

#include "fuzzCheck.h"
#include "jsonText/jsonPrescan.h"
#include "jsonText/outsideJson.h"
#include "support/jsonNodes.h"

namespace {

const double kFixedCostSeconds = 0.02;
const double kCostPerByteSeconds = 2e-6;
const int kCostTries = 5;

/* The result of the text's first parse into root; *withinCost says whether one of kCostTries parses kept the bound. */
OutsideJsonResult
ParseTimed(OutsideJsonForms forms, const char *text, size_t size, Json::Value &root, bool *withinCost)
{
   const double bound = kFixedCostSeconds + kCostPerByteSeconds * (double)size;
   double start = FuzzThreadCpuSeconds();
   OutsideJsonResult result = OutsideJson_Parse(forms, text, size, root);
   *withinCost = FuzzThreadCpuSeconds() - start <= bound;
   for (int tries = 1; !*withinCost && tries < kCostTries; tries++) {
      Json::Value again;
      start = FuzzThreadCpuSeconds();
      OutsideJson_Parse(forms, text, size, again);
      *withinCost = FuzzThreadCpuSeconds() - start <= bound;
   }
   return result;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);
   size_t count = JsonPrescan_CountValues(text, size, SIZE_MAX - 1);
   // A limit below the count stops there; one at or above it changes nothing.
   FuzzCheck(count == 0 || JsonPrescan_CountValues(text, size, count - 1) == count);
   FuzzCheck(JsonPrescan_CountValues(text, size, count) == count);
   for (OutsideJsonForms forms : {OUTSIDE_JSON_CLASSIC_FORMS, OUTSIDE_JSON_HOST_FORMS}) {
      Json::Value root;
      bool withinCost = false;
      OutsideJsonResult result = ParseTimed(forms, text, size, root, &withinCost);
      FuzzCheck(withinCost);
      FuzzCheck(result != OUTSIDE_JSON_REFUSED || count > OUTSIDE_JSON_MAX_VALUES || size > OUTSIDE_JSON_MAX_BYTES);
      if (result == OUTSIDE_JSON_PARSED) {
         FuzzCheck(JsonNodes(root) <= count + 1);
      }
   }
   return 0;
}
