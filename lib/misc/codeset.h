/*
 * Code-set conversion: byte buffers between named encodings, and the
 * process's current code set.
 *
 * Two engines sit behind these entry points: the ICU converters, used only
 * after CodeSet_Setup found the ICU data file, and otherwise iconv with the own
 * converters of misc/codesetOld.h. Conversions keep no shared state. Results
 * and modes are as described in misc/codesetOld.h; on failure nothing is
 * handed out.
 */
#ifndef QV_MISC_CODESET_H
#define QV_MISC_CODESET_H

#include <stddef.h>
#include <stdint.h>

#include "misc/codesetOld.h"

#define CODESET_ICU_DEFAULT_DIR "/etc/quorvane/icu"
#define CODESET_ICU_DATA_FILE "icudt44l.dat"

/*
 * Chooses the engine: ICU when dataDir (or CODESET_ICU_DEFAULT_DIR for null)
 * holds the ICU data file, iconv otherwise. Always true.
 */
bool CodeSet_Setup(const char *dataDir);
void CodeSet_ForceIconv(void);
/* True while conversions go through iconv. */
bool CodeSet_UsesIconv(void);

/*
 * "UTF-8", unless G_FILENAME_ENCODING names another (up to its first comma;
 * "@locale" is the locale's code set) or G_BROKEN_FILENAMES is set (the
 * locale's code set). Worked out once; not to be freed.
 */
const char *CodeSet_CurrentName(void);

/* Appends the converted bytes after out->size; true when the whole buffer converted. */
bool CodeSet_ConvertToBuf(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                          DynBuf *out);
bool CodeSet_ConvertAlloc(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                          char **result, size_t *resultLength);

/* Strict conversions of fixed pairs. */
bool CodeSet_Utf8ToLocal(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_LocalToUtf8(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_Utf16leToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_Utf8ToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_Utf16leToUtf8Buf(const char *buf, size_t size, DynBuf *out);
bool CodeSet_LocalToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_Utf16leToLocal(const char *buf, size_t size, char **result, size_t *resultLength);
bool CodeSet_Utf16beToLocal(const char *buf, size_t size, char **result, size_t *resultLength);

/*
 * True when the buffer converts from the encoding without error; an empty
 * buffer is valid. A name the engine does not know answers false. A size above
 * INT32_MAX ends the process.
 */
bool CodeSet_CheckBuffer(const char *buf, size_t size, const char *name);
bool CodeSet_KnowsEncoding(const char *name);
/* Always null on this platform. */
char *CodeSet_Utf16ToNativePath(const uint16_t *text);

#endif
