/*
 * Cookies: small 32-bit identifiers (carried in pointer-sized integers) made
 * of a base in bits 12 to 31 and an index in bits 0 to 11. Objects that cross
 * threads are found again by cookie, never kept by pointer.
 */
#ifndef QV_OBJECT_COOKIE_H
#define QV_OBJECT_COOKIE_H

#include <stdint.h>

const uintptr_t COOKIE_INDEX_MASK = 0xFFF;

/* 0xABCD0000, the base of the poll-thread registry. */
uintptr_t DefaultCookieBase(void);
/* (highPart << 16, cut to 32 bits) | ((kind & 0xF) << 12). */
uintptr_t MakeCookieBase(uint32_t highPart, uint32_t kind);
/*
 * base | (next value of a process-wide counter & 0xFFF): the first cookie is
 * base | 1, the 4096th the base itself, then base | 1 again.
 */
uintptr_t NextCookie(uintptr_t base);
uint32_t CookieIndex(uint32_t cookie);
uintptr_t MakeCookie(uintptr_t base, uint32_t index);

#endif
