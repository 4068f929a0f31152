/*
 * The iconv engine of the code-set layer, with its own converters for UTF-16
 * and ASCII. Callers normally go through misc/codeset.h, which picks the
 * engine; these entry points are for the places where the front has no form.
 *
 * Results of the allocating forms: a heap buffer of the converted bytes
 * followed by four zero bytes (a terminator for any unit width), and its length
 * without them. On failure nothing is handed out. Modes: 0 strict, 1 lenient
 * with substitution, 2 lenient with skipping (CODESET_MODE_*).
 */
#ifndef QV_MISC_CODESETOLD_H
#define QV_MISC_CODESETOLD_H

#include <stddef.h>
#include <stdint.h>

#include "public/dynbuf.h"

#define CODESET_MODE_STRICT 0
#define CODESET_MODE_SUBSTITUTE 1
#define CODESET_MODE_SKIP 2

/* Bytes of zero after every allocated result. */
#define CODESET_TERMINATOR_BYTES 4

/* ASCII converter flags: bit 0 substitutes (U+FFFD, or 0x1A towards ASCII); 0 fails; others drop. */
#define CODESET_ASCII_FAIL 0
#define CODESET_ASCII_SUBSTITUTE 1

/*
 * The allocating forms' ending: appends the terminator, shrinks the storage
 * to fit and hands it over with its length less the terminator; on failure
 * the buffer is freed and false returned.
 */
bool CodeSetFinishAlloc(DynBuf *buf, char **result, size_t *resultLength);

/*
 * The general conversion. Lenient modes never fail for bad input: malformed
 * or cut input becomes U+FFFD (mode 1) or is dropped (mode 2), characters the
 * target lacks are transliterated or replaced, and conversion goes on. The
 * converter state is flushed at the end (stateful targets get their closing
 * shift). A name that iconv refuses is retried under the other names of its
 * registry row.
 */
bool CodeSetIconv_ConvertToBuf(const char *fromName, const char *buf, size_t size, const char *toName,
                               int mode, DynBuf *out);
bool CodeSetIconv_ConvertAlloc(const char *fromName, const char *buf, size_t size, const char *toName,
                               int mode, char **result, size_t *resultLength);

bool CodeSetIconv_Utf8ToLocal(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_LocalToUtf8(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_LocalToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_Utf16leToLocal(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_Utf16beToLocal(const char *buf, size_t size, char **result, size_t *resultLength);

bool CodeSetIconv_Utf16leToUtf8Buf(const char *buf, size_t size, DynBuf *out);
bool CodeSetIconv_Utf16leToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_Utf16beToUtf8Buf(const char *buf, size_t size, DynBuf *out);
bool CodeSetIconv_Utf16beToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSetIconv_Utf8ToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength);

bool CodeSetIconv_AsciiToUtf8Buf(const char *buf, size_t size, uint32_t flags, DynBuf *out);
bool CodeSetIconv_AsciiToUtf8Alloc(const char *buf, size_t size, uint32_t flags, char **result,
                                   size_t *resultLength);
bool CodeSetIconv_Utf8ToAsciiBuf(const char *buf, size_t size, uint32_t flags, DynBuf *out);
bool CodeSetIconv_Utf8ToAsciiAlloc(const char *buf, size_t size, uint32_t flags, char **result,
                                   size_t *resultLength);

/* From the registry: the name is a supported encoding. */
bool CodeSetIconv_KnowsEncoding(const char *name);
/* A strict trial conversion to UTF-8; an empty buffer is valid. */
bool CodeSetIconv_CheckBuffer(const char *buf, size_t size, const char *name);
bool CodeSetIconv_Setup(void);

/*
 * The name under which iconv accepts an encoding: the name itself, else the
 * first other name of its registry row that iconv_open takes. Null when none.
 */
const char *CodeSetIconvUsableName(const char *name);

#endif
