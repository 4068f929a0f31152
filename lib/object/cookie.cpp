/*
 * Builds and splits cookies with shifts and masks; one atomic counter serves every base, so bases
 * take turns on its values.
 */
#include "object/cookie.h"

#include "object/platform.h"

static volatile int64_t gCookieCounter = 0;

uintptr_t
DefaultCookieBase(void)
{
   return 0xABCD0000u;
}

uintptr_t
MakeCookieBase(uint32_t highPart, uint32_t kind)
{
   return (uintptr_t)(uint32_t)(highPart << 16) | (uintptr_t)((kind & 0xF) << 12);
}

uintptr_t
NextCookie(uintptr_t base)
{
   return base | ((uintptr_t)AtomicIncrement(&gCookieCounter) & COOKIE_INDEX_MASK);
}

uint32_t
CookieIndex(uint32_t cookie)
{
   return cookie & COOKIE_INDEX_MASK;
}

uintptr_t
MakeCookie(uintptr_t base, uint32_t index)
{
   // Higher index bits are dropped: 0x1005 gives 5.
   return base | (index & COOKIE_INDEX_MASK);
}
