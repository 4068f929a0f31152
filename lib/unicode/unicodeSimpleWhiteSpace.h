/*
 * The white space that trimming removes: the White_Space code points of
 * Unicode 5.0 (26 of them, all in the BMP, U+0085 and U+180E included). The
 * table is generated (tools/genUnicodeSimpleTables.sh).
 */
#ifndef QV_UNICODE_UNICODESIMPLEWHITESPACE_H
#define QV_UNICODE_UNICODESIMPLEWHITESPACE_H

#include <stdint.h>

/* Indexed by the high byte of a unit; non-zero entries are white space. */
extern const uint8_t *const UnicodeSimpleWhiteSpacePages[256];

static inline bool
UnicodeSimpleIsWhiteSpaceUnit(uint16_t unit)
{
   const uint8_t *page = UnicodeSimpleWhiteSpacePages[unit >> 8];
   return page != nullptr && page[unit & 0xFF] != 0;
}

#endif
