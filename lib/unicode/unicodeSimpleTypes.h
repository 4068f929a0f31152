/*
 * The encodings the system knows: the encoding registry (one row per character
 * set of the IANA registry plus converter-specific sets), name lookup, and the
 * process's current encoding.
 *
 * Lookups and the current encoding are safe from any thread. The registry is
 * constant; the names it hands out are constant strings, never freed.
 */
#ifndef QV_UNICODE_UNICODESIMPLETYPES_H
#define QV_UNICODE_UNICODESIMPLETYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t UnicodeEncoding;

/* The process's current encoding, resolved when used. */
#define STRING_ENCODING_DEFAULT ((UnicodeEncoding)-1)
/* No usable encoding: a name not in the registry, or one marked unsupported. */
#define STRING_ENCODING_UNKNOWN ((UnicodeEncoding)-2)

#define STRING_ENCODING_UTF8 ((UnicodeEncoding)0)
#define STRING_ENCODING_UTF16_LE ((UnicodeEncoding)1)
#define STRING_ENCODING_UTF16_BE ((UnicodeEncoding)2)
#define STRING_ENCODING_UTF16 ((UnicodeEncoding)3)
#define STRING_ENCODING_UTF32_LE ((UnicodeEncoding)4)
#define STRING_ENCODING_UTF32_BE ((UnicodeEncoding)5)
#define STRING_ENCODING_UTF32 ((UnicodeEncoding)6)
#define STRING_ENCODING_US_ASCII ((UnicodeEncoding)7)
#define STRING_ENCODING_ISO_8859_1 ((UnicodeEncoding)8)
#define STRING_ENCODING_WINDOWS_1252 ((UnicodeEncoding)35)

/* Encoding values are 0 to UNICODE_ENCODING_COUNT - 1. */
#define UNICODE_ENCODING_COUNT 324
#define UNICODE_REGISTRY_ROWS 325
#define UNICODE_REGISTRY_MAX_NAMES 21

typedef struct UnicodeEncodingRow {
   int32_t mibEnum;      // -1: none
   int32_t codePage;     // Windows code page; -1: none
   UnicodeEncoding encoding;
   bool supported;
   int32_t preferredIndex;
   /* The registry name first, then the IANA aliases, then converter aliases; null-terminated. */
   const char *names[UNICODE_REGISTRY_MAX_NAMES + 1];
} UnicodeEncodingRow;

/* The registry rows, in row order; *count gets UNICODE_REGISTRY_ROWS. */
const UnicodeEncodingRow *Unicode_RegistryRows(size_t *count);

/*
 * The row for a name: the name cache, then "windows-"/"Windows-" and a code
 * page number, then an exact name, then a loose match (letters and digits
 * only, lower-cased). -1 when nothing matches (logged, not cached).
 */
int32_t UnicodeIANALookup(const char *name);

/* The row's value when the row exists and is supported; STRING_ENCODING_UNKNOWN otherwise. */
UnicodeEncoding Unicode_EncodingFromName(const char *name);

/*
 * The preferred name of the first row with that value (-1 is resolved first).
 * A value without a row ends the process. When the current code set is not a
 * supported registry entry, -1 gives the current code set's own name, so that
 * conversions to and from the operating system still use the right bytes.
 */
const char *Unicode_EncodingEnumToName(UnicodeEncoding encoding);

/* Cached; STRING_ENCODING_UNKNOWN when the current code set is not a supported registry entry. */
UnicodeEncoding Unicode_CurrentEncoding(void);
/* The same, worked out afresh. */
UnicodeEncoding Unicode_DetectCurrentEncoding(void);
UnicodeEncoding Unicode_ResolveDefaultEncoding(UnicodeEncoding encoding);
bool Unicode_EncodingInRange(UnicodeEncoding encoding);

/* Destroys the name cache (a later lookup makes a new one); for Unicode_FreeArgs. */
void UnicodeFreeNameCache(void);

#endif
