/*
 * The colour keys of tracked video areas: a 24-bit 0xRRGGBB that the web
 * front gives each new video instance and that the browser paints where the
 * client's video goes. NextColorKey and ColorKeyToString are declared in
 * serverChannel.h for the service core; this is the channel's own reading of
 * a key that comes back in a web command.
 */
#ifndef QV_HTML5MMR_COMMON_COLORKEY_H
#define QV_HTML5MMR_COMMON_COLORKEY_H

#include <cstdint>
#include <string>

/*
 * The key of the first six hexadecimal digits of text: characters before the
 * first hexadecimal digit ("#" among them) are skipped, the six from there
 * must all be hexadecimal digits, anything after them is ignored. False when
 * there are not six.
 */
bool ParseColorKey(const std::string &text, uint32_t &key);

/* Where the generator stands, for tests: the next key uses level and step (1 to 7). */
void ColorKey_SetStateForTest(uint8_t level, uint32_t step);

#endif
