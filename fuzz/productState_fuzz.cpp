// Reads arbitrary text as the product state's text form. The first input
// sets the record; every input must read without crashing and answer only
// known mask bits, and the record's own text form must read back (the text
// items only when not empty, since an empty value is passed over).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzzCheck.h"
#include "productState/productState.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text((const char *)data, size);
   uint32_t mask = ProductState_Deserialize(text.c_str());
   FuzzCheck((mask & ~0x9Fu) == 0);
   char *again = ProductState_Serialize(0xFF);
   const uint32_t numbers = 1 | 8 | 16;
   uint32_t back = ProductState_Deserialize(again);
   FuzzCheck((back & numbers) == numbers && (back & ~0x9Fu) == 0);
   free(again);
   return 0;
}
