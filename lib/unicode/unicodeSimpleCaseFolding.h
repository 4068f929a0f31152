/*
 * Simple case folding of UTF-16 code units: the common and simple mappings of
 * Unicode 5.0 for the BMP. The table is generated (tools/genUnicodeSimpleTables.sh).
 * A unit folds to one unit; full foldings that change the length (U+00DF to
 * "ss") are not applied, and surrogate units fold to themselves.
 */
#ifndef QV_UNICODE_UNICODESIMPLECASEFOLDING_H
#define QV_UNICODE_UNICODESIMPLECASEFOLDING_H

#include <stdint.h>

/* Indexed by the high byte of a unit; a null page folds every unit to itself. */
extern const uint16_t *const UnicodeSimpleCaseFoldingPages[256];

static inline uint16_t
UnicodeSimpleFoldUnit(uint16_t unit)
{
   const uint16_t *page = UnicodeSimpleCaseFoldingPages[unit >> 8];
   return page == nullptr ? unit : page[unit & 0xFF];
}

#endif
