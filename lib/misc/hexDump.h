/*
 * Upper-case hexadecimal dumps: two digits per byte, high nibble first, into a
 * caller's buffer that always ends up NUL-terminated (unless its size is 0).
 */
#ifndef QV_MISC_HEXDUMP_H
#define QV_MISC_HEXDUMP_H

#include <stddef.h>

/*
 * Two digits per byte, each followed by the separator when it is not 0; the
 * last separator becomes the NUL, or a NUL follows the digits. As many bytes
 * as fit are written: size / 3 with a separator, (size - 1) / 2 without.
 * True when every byte fitted; false and nothing written for size 0.
 */
bool Hex_Dump(char *destination, size_t size, const void *bytes, size_t count, char separator);
/* Hex_Dump with a blank between the bytes: 0x0A 0xFF give "0A FF". */
bool Hex_DumpSpaced(char *destination, size_t size, const void *bytes, size_t count);

#endif
