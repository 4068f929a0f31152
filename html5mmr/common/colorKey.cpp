/*
 * Hands out 24-bit colour keys from a small generator and converts keys to and from text. The
 * step, 1 to 7, selects which of red, green and blue carry the current level, so one level serves
 * seven calls before it moves on. Level and step are shared by all callers and change only under
 * one mutex.
 */
#include "html5mmr/common/colorKey.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/serviceCore.h"

namespace {

std::mutex gColorKeyLock;
uint32_t gColorKeyStep = 1;
bool gColorKeyLevelSet = false;
uint8_t gColorKeyLevel = 0;

bool IsHexDigit(char c)
{
   // The cast is needed because isxdigit is undefined for a negative char other than EOF.
   return isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

uint32_t NextColorKey(void)
{
   std::lock_guard<std::mutex> hold(gColorKeyLock);
   if (!gColorKeyLevelSet) {
      gColorKeyLevel = ColorKeyStartLevel();
      gColorKeyLevelSet = true;
   }
   uint32_t step = gColorKeyStep;
   uint32_t level = gColorKeyLevel;
   // With level 0x20, step 5 (binary 101) sets red and blue and gives 0x200020.
   uint32_t key = ((step & 4) != 0 ? level << 16 : 0) | ((step & 2) != 0 ? level << 8 : 0) |
                  ((step & 1) != 0 ? level : 0);
   if (step + 1 > 7) {
      gColorKeyStep = 1;
      // Level 0 would make every key black, the commonest colour on a
      // screen, so that all of it would count as video: after 255 comes 1.
      gColorKeyLevel = level == 255 ? 1 : static_cast<uint8_t>(level + 1);
   } else {
      gColorKeyStep = step + 1;
   }
   return key;
}

void ColorKey_SetStateForTest(uint8_t level, uint32_t step)
{
   std::lock_guard<std::mutex> hold(gColorKeyLock);
   gColorKeyLevel = level;
   gColorKeyLevelSet = true;
   gColorKeyStep = step;
}

std::string ColorKeyToString(uint32_t colorKey)
{
   // Exactly enough for "#", six digits and the final NUL.
   char text[8];
   snprintf(text, sizeof text, "#%02x%02x%02x", (colorKey >> 16) & 0xFF, (colorKey >> 8) & 0xFF, colorKey & 0xFF);
   return text;
}

bool ParseColorKey(const std::string &text, uint32_t &key)
{
   std::string copy(text.c_str());  // up to the first NUL
   size_t start = 0;
   while (start < copy.size() && !IsHexDigit(copy[start])) {
      start++;
   }
   if (copy.size() - start < 6) {
      return false;
   }
   std::string digits = copy.substr(start, 6);
   for (char c : digits) {
      if (!IsHexDigit(c)) {
         return false;
      }
   }
   key = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
   return true;
}
