/*
 * The front of the code-set layer, the ICU engine, and the current code set.
 */
#include "misc/codeset.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <unicode/ucnv.h>
#include <unicode/putil.h>

#include "misc/utilMem.h"
#include "public/verify.h"

// Converts text between code sets, sending each request either to the CodeSetIconv_ functions or
// to the ICU converters below. One process-wide flag, read again on every call, picks the engine;
// CodeSet_Setup clears it when it finds an ICU data file. On the ICU side the named conversions
// supply a pair of code-set names and strict mode, and all end in one loop that appends to a
// DynBuf. The local code set comes from the environment on first use and is then kept. Setup
// belongs before the first conversion and before other threads start, since the flag has no
// locking.
#define CODESET_PIVOT_UNITS 1024
#define CODESET_ICU_MIN_CAPACITY 128

// Starts true, so conversions go through iconv when CodeSet_Setup is not called.
static bool xUseIconv = true;
// Null until the first CodeSet_CurrentName, then set once and neither replaced nor freed, so
// callers may hold the pointer for the life of the process.
static char *xCurrentName;

bool
CodeSet_Setup(const char *dataDir)
{
   std::string path = std::string(dataDir != nullptr ? dataDir : CODESET_ICU_DEFAULT_DIR) + "/" +
                      CODESET_ICU_DATA_FILE;
   struct stat st;
   // A missing file, or a directory of that name, selects iconv. The result is true either way;
   // CodeSet_UsesIconv tells which engine was chosen.
   if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // ICU has to learn its data path before it loads any data, so this must precede the first
      // ucnv_open.
      u_setDataDirectory(path.c_str());
      xUseIconv = false;
   } else {
      xUseIconv = true;
   }
   return true;
}

void
CodeSet_ForceIconv(void)
{
   xUseIconv = true;
}

bool
CodeSet_UsesIconv(void)
{
   return xUseIconv;
}

// Asks the environment's LC_CTYPE through a private locale object, so the answer does not depend
// on setlocale and the process locale stays untouched. The caller owns the returned string.
static char *
CodeSetLocaleCodeSet(void)
{
   locale_t locale = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
   if (locale == (locale_t)0) {
      // The environment may name a locale that is not installed; "C" then stands in.
      locale = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
   }
   if (locale == (locale_t)0) {
      return Util_StrdupOrDie("ANSI_X3.4-1968");
   }
   // The name belongs to the locale object, so it is copied before freelocale.
   char *name = Util_StrdupOrDie(nl_langinfo_l(CODESET, locale));
   freelocale(locale);
   return name;
}

// Only the first entry of G_FILENAME_ENCODING counts: "ISO-8859-1,UTF-8" gives ISO-8859-1, and
// "@locale" gives the locale's code set. Without that variable, the mere presence of
// G_BROKEN_FILENAMES, whatever its value, also selects the locale; otherwise the name is UTF-8.
static char *
CodeSetComputeCurrentName(void)
{
   const char *value = getenv("G_FILENAME_ENCODING");
   if (value != nullptr && value[0] != '\0') {
      const char *comma = strchr(value, ',');
      std::string first = comma != nullptr ? std::string(value, comma - value) : std::string(value);
      if (first == "@locale") {
         return CodeSetLocaleCodeSet();
      }
      return Util_StrdupOrDie(first.c_str());
   }
   if (getenv("G_BROKEN_FILENAMES") != nullptr) {
      return CodeSetLocaleCodeSet();
   }
   return Util_StrdupOrDie("UTF-8");
}

const char *
CodeSet_CurrentName(void)
{
   char *name = __atomic_load_n(&xCurrentName, __ATOMIC_ACQUIRE);
   if (name != nullptr) {
      return name;
   }
   char *computed = CodeSetComputeCurrentName();
   char *expected = nullptr;
   // Threads may compute the name at the same time, but one pointer wins. A loser finds the
   // winner's pointer in expected, frees its own copy and returns the shared one.
   if (!__atomic_compare_exchange_n(&xCurrentName, &expected, computed, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      free(computed);
      return expected;
   }
   return computed;
}

// Conversion passes through UTF-16, so malformed input shows up in the source converter and
// unmappable characters in the target one. Both need the callback for the mode to treat the two
// cases alike.
static bool
CodeSetIcuSetCallbacks(UConverter *from, UConverter *to, int mode)
{
   UErrorCode status = U_ZERO_ERROR;
   UConverterToUCallback toU;
   UConverterFromUCallback fromU;
   switch (mode) {
   case CODESET_MODE_STRICT:
      toU = UCNV_TO_U_CALLBACK_STOP;
      fromU = UCNV_FROM_U_CALLBACK_STOP;
      break;
   case CODESET_MODE_SUBSTITUTE:
      toU = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      fromU = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
      break;
   case CODESET_MODE_SKIP:
      toU = UCNV_TO_U_CALLBACK_SKIP;
      fromU = UCNV_FROM_U_CALLBACK_SKIP;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   ucnv_setToUCallBack(from, toU, nullptr, nullptr, nullptr, &status);
   if (U_FAILURE(status)) {
      return false;
   }
   ucnv_setFromUCallBack(to, fromU, nullptr, nullptr, nullptr, &status);
   return U_SUCCESS(status);
}

static bool
CodeSetIcuConvertToBuf(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                       DynBuf *out)
{
   // Empty input succeeds before the names are looked up, so success here does not prove that
   // either encoding exists.
   if (buf == nullptr || size == 0) {
      return true;
   }
   UErrorCode status = U_ZERO_ERROR;
   UConverter *from = ucnv_open(fromName, &status);
   if (U_FAILURE(status)) {
      return false;
   }
   UConverter *to = ucnv_open(toName, &status);
   if (U_FAILURE(status)) {
      ucnv_close(from);
      return false;
   }

   bool ok = CodeSetIcuSetCallbacks(from, to, mode);
   // A first guess of one output byte per input byte plus the terminator. It also makes the
   // capacity nonzero, which the doubling below relies on.
   size_t wanted = out->size + size + CODESET_TERMINATOR_BYTES;
   if (ok && out->capacity < wanted) {
      ok = DynBuf_Grow(out, wanted < CODESET_ICU_MIN_CAPACITY ? CODESET_ICU_MIN_CAPACITY : wanted);
   }

   // The pivot and its two pointers live outside the loop: UTF-16 units already read but not yet
   // written must survive a round that runs out of space.
   UChar pivot[CODESET_PIVOT_UNITS];
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *source = buf;
   const char *sourceEnd = buf + size;
   bool reset = true;
   while (ok) {
      // Output goes after what the caller already had in the buffer.
      char *target = out->data + out->size;
      char *targetEnd = out->data + out->capacity;
      status = U_ZERO_ERROR;
      ucnv_convertEx(to, from, &target, targetEnd, &source, sourceEnd, pivot, &pivotSource, &pivotTarget,
                     pivot + CODESET_PIVOT_UNITS, reset, true, &status);
      // Only the first round resets the converters. A later reset would drop the state and pending
      // output they carry across a buffer growth.
      reset = false;
      // Recorded before the status is examined, so a full buffer keeps its bytes. With 128 of 128
      // bytes filled, the buffer grows to 256 and the next round writes from offset 128.
      out->size = (size_t)(target - out->data);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
         ok = DynBuf_Grow(out, out->capacity * 2);
         continue;
      }
      ok = U_SUCCESS(status);
      break;
   }
   ucnv_close(from);
   ucnv_close(to);
   return ok;
}

bool
CodeSet_ConvertToBuf(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                     DynBuf *out)
{
   if (xUseIconv) {
      return CodeSetIconv_ConvertToBuf(fromName, buf, size, toName, mode, out);
   }
   return CodeSetIcuConvertToBuf(fromName, buf, size, toName, mode, out);
}

bool
CodeSet_ConvertAlloc(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                     char **result, size_t *resultLength)
{
   DynBuf out = {nullptr, 0, 0};
   if (!CodeSet_ConvertToBuf(fromName, buf, size, toName, mode, &out)) {
      // A failed conversion may have left partial output; it is released here, and result and
      // resultLength are not written.
      DynBuf_FreeStorage(&out);
      return false;
   }
   return CodeSetFinishAlloc(&out, result, resultLength);
}

bool
CodeSet_Utf8ToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf8ToLocal(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc("UTF-8", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                               resultLength);
}

bool
CodeSet_LocalToUtf8(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_LocalToUtf8(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc(CodeSet_CurrentName(), buf, size, "UTF-8", CODESET_MODE_STRICT, result,
                               resultLength);
}

bool
CodeSet_Utf16leToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf16leToUtf8Alloc(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc("UTF-16LE", buf, size, "UTF-8", CODESET_MODE_STRICT, result, resultLength);
}

bool
CodeSet_Utf8ToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf8ToUtf16le(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc("UTF-8", buf, size, "UTF-16LE", CODESET_MODE_STRICT, result, resultLength);
}

// Appends to the caller's buffer instead of allocating a result. With ICU, a failure can leave
// part of the converted text in it.
bool
CodeSet_Utf16leToUtf8Buf(const char *buf, size_t size, DynBuf *out)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf16leToUtf8Buf(buf, size, out);
   }
   return CodeSet_ConvertToBuf("UTF-16LE", buf, size, "UTF-8", CODESET_MODE_STRICT, out);
}

bool
CodeSet_LocalToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_LocalToUtf16le(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc(CodeSet_CurrentName(), buf, size, "UTF-16LE", CODESET_MODE_STRICT, result,
                               resultLength);
}

bool
CodeSet_Utf16leToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf16leToLocal(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc("UTF-16LE", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                               resultLength);
}

bool
CodeSet_Utf16beToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   if (xUseIconv) {
      return CodeSetIconv_Utf16beToLocal(buf, size, result, resultLength);
   }
   return CodeSet_ConvertAlloc("UTF-16BE", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                               resultLength);
}

bool
CodeSet_CheckBuffer(const char *buf, size_t size, const char *name)
{
   VERIFY(size <= INT32_MAX);
   // Empty text is valid under any name. It must return early, because the test at the end expects
   // at least one unit of output.
   if (size == 0) {
      return true;
   }
   if (xUseIconv) {
      return CodeSetIconv_CheckBuffer(buf, size, name);
   }
   // The name may come from a file, so a converter that does not open is an answer, not a fault.
   UErrorCode status = U_ZERO_ERROR;
   UConverter *cnv = ucnv_open(name, &status);
   if (U_FAILURE(status)) {
      return false;
   }
   ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
   VERIFY(U_SUCCESS(status));
   // A measuring call with no destination: well-formed text that yields output ends in
   // U_BUFFER_OVERFLOW_ERROR, while the stop callback turns malformed bytes into a different
   // error. Overflow is therefore the success answer.
   ucnv_toUChars(cnv, nullptr, 0, buf, (int32_t)size, &status);
   ucnv_close(cnv);
   return status == U_BUFFER_OVERFLOW_ERROR;
}

// The answer holds for the engine in use now; the other one may know a different set of names.
bool
CodeSet_KnowsEncoding(const char *name)
{
   if (xUseIconv) {
      return CodeSetIconv_KnowsEncoding(name);
   }
   UErrorCode status = U_ZERO_ERROR;
   UConverter *cnv = ucnv_open(name, &status);
   if (U_FAILURE(status)) {
      return false;
   }
   ucnv_close(cnv);
   return true;
}

char *
CodeSet_Utf16ToNativePath(const uint16_t *)
{
   return nullptr;
}
