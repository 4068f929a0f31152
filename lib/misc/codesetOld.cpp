/*
 * The iconv engine of the code-set layer and its own UTF-16 and ASCII
 * converters.
 *
 * Lenient conversions pivot through UTF-8: the source is decoded to UTF-8
 * with every malformed or cut sequence replaced (or dropped), then encoded to
 * the target with transliteration. Substituting in UTF-8 keeps the
 * replacement out of the source converter, which cannot express it, and away
 * from the shift state of a stateful target.
 */
#include "misc/codesetOld.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "misc/codeset.h"
#include "unicode/unicodeSimpleBase.h"
#include "unicode/unicodeSimpleOperations.h"
#include "unicode/unicodeSimpleTypes.h"

/* Room kept free before each iconv call, enough for any one character and a shift sequence. */
#define CODESET_MIN_ROOM 16

/* Registry values of ISO-10646-UCS-2 and ISO-10646-UCS-4. */
#define CODESET_UCS2_ENCODING 133
#define CODESET_UCS4_ENCODING 134

// U+FFFD in UTF-8. The array also holds a closing zero, so the code passes a length of 3 and not
// sizeof.
static const char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool
CodeSetFinishAlloc(DynBuf *buf, char **result, size_t *resultLength)
{
   // The zeros go through the normal append and so count in buf->size until the length is worked
   // out below.
   static const char zeros[CODESET_TERMINATOR_BYTES] = {0, 0, 0, 0};
   if (!DynBuf_AppendBytes(buf, zeros, sizeof zeros)) {
      DynBuf_FreeStorage(buf);
      return false;
   }
   DynBuf_ShrinkToFit(buf);  // keeping the larger block on failure is harmless
   // Read before the storage is handed over: with 5 converted bytes, size is 9 here and the
   // reported length is 5.
   if (resultLength != nullptr) {
      *resultLength = buf->size - CODESET_TERMINATOR_BYTES;
   }
   *result = (char *)DynBuf_ReleaseStorage(buf);
   // The storage now belongs to the caller, so buf is left empty and a later free of it cannot
   // touch the result.
   DynBuf_InitEmpty(buf);
   return true;
}

/* Runs a Buf-form fill into a new buffer and finishes it as an allocating result. */
template <typename Fill>
static bool
CodeSetAllocWith(Fill fill, char **result, size_t *resultLength)
{
   // A fill may fail after appending part of its output; that part is freed here and *result stays
   // untouched. A fill that succeeds without output still yields a heap buffer, four zero bytes
   // with length 0.
   DynBuf out = {nullptr, 0, 0};
   if (!fill(&out)) {
      DynBuf_FreeStorage(&out);
      return false;
   }
   return CodeSetFinishAlloc(&out, result, resultLength);
}

// Case is ignored, but just these two spellings count. Any other alias of UTF-8 is handed to iconv
// like an ordinary encoding, without the direct validate-and-copy path.
static bool
CodeSetIsUtf8Name(const char *name)
{
   return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

// Declared early because the wide decoder below needs it before its definition.
static size_t CodeSetEncodeUtf8(uint32_t codePoint, char *out);

/* How the UTF-16, UTF-32, UCS-2 and UCS-4 sources are read (iconv's byte orders). */
typedef struct CodeSetWideForm {
   // Bytes in one code unit, 2 or 4.
   size_t unitSize;
   // The order used when no byte-order mark is looked for or found.
   bool bigEndian;
   bool byteOrderMark;  // a leading mark decides the byte order
   bool pairs;          // surrogate pairs allowed
} CodeSetWideForm;

// Finds the form through the registry row, so all names of one row read alike. On false, form is
// left unwritten and must not be read.
static bool
CodeSetWideSource(const char *name, CodeSetWideForm *form)
{
   int32_t row = UnicodeIANALookup(name);
   if (row < 0) {
      return false;
   }
   switch (Unicode_RegistryRows(nullptr)[row].encoding) {
   // Values are in field order: unit size, big-endian, mark, pairs. Names with a fixed byte order
   // do not look for a mark, so a leading U+FEFF is kept as a character of the text.
   case STRING_ENCODING_UTF16_LE: *form = {2, false, false, true}; return true;
   case STRING_ENCODING_UTF16_BE: *form = {2, true, false, true}; return true;
   case STRING_ENCODING_UTF16: *form = {2, false, true, true}; return true;
   // iconv writes UCS-2 under its name "UNICODE", with a mark.
   case CODESET_UCS2_ENCODING: *form = {2, false, true, false}; return true;
   case STRING_ENCODING_UTF32_LE: *form = {4, false, false, false}; return true;
   case STRING_ENCODING_UTF32_BE: *form = {4, true, false, false}; return true;
   case STRING_ENCODING_UTF32: *form = {4, false, true, false}; return true;
   case CODESET_UCS4_ENCODING: *form = {4, true, false, false}; return true;
   default: return false;
   }
}

// Takes the byte order apart from the form because a mark may have overridden it. The caller must
// make sure that unitSize bytes are left.
static uint32_t
CodeSetReadUnit(const uint8_t *p, const CodeSetWideForm &form, bool bigEndian)
{
   uint32_t value = 0;
   for (size_t i = 0; i < form.unitSize; i++) {
      // Picks bytes from the most significant down: 3D D8 read as little-endian takes index 1,
      // then 0, and gives 0xD83D.
      size_t k = bigEndian ? i : form.unitSize - 1 - i;
      value = value << 8 | p[k];
   }
   return value;
}

/*
 * Decodes a wide source to UTF-8: a lone surrogate, a value above U+10FFFF or
 * a cut last unit fails (mode 0) or becomes one U+FFFD (mode 1) or nothing.
 * (iconv's UCS-4 reader takes values up to 2^31 and writes them as
 * ill-formed UTF-8.)
 */
static bool
CodeSetDecodeWide(const char *buf, size_t size, const CodeSetWideForm &form, int mode, DynBuf *out)
{
   const uint8_t *p = (const uint8_t *)buf;
   const uint8_t *end = p + size;
   bool bigEndian = form.bigEndian;
   if (form.byteOrderMark && (size_t)(end - p) >= form.unitSize) {
      // The mark is read as big-endian whatever the form says: FE FF gives 0xFEFF and selects
      // big-endian, FF FE gives 0xFFFE and selects little-endian. For four-byte units the swapped
      // mark FF FE 00 00 reads as 0xFFFE0000. A recognised mark is consumed and does not reach the
      // output.
      uint32_t mark = CodeSetReadUnit(p, form, true);
      uint32_t swapped = form.unitSize == 2 ? 0xFFFE : 0xFFFE0000;
      if (mark == 0xFEFF || mark == swapped) {
         bigEndian = mark == 0xFEFF;
         p += form.unitSize;
      }
   }
   while (p < end) {
      // Starts out of range, so a cut last unit, which leaves it unset, falls into the malformed
      // branch below without a test of its own.
      uint32_t codePoint = 0xFFFFFFFF;
      size_t used = form.unitSize;
      if ((size_t)(end - p) >= form.unitSize) {
         codePoint = CodeSetReadUnit(p, form, bigEndian);
         // A high surrogate without a low one after it keeps its surrogate value and uses up one
         // unit, so the next unit is still decoded by itself: D800 0041 in mode 1 gives one U+FFFD
         // and then "A".
         if (form.pairs && codePoint >= 0xD800 && codePoint <= 0xDBFF && (size_t)(end - p) >= 2 * form.unitSize) {
            uint32_t low = CodeSetReadUnit(p + form.unitSize, form, bigEndian);
            if (low >= 0xDC00 && low <= 0xDFFF) {
               // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
               codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
               used *= 2;
            }
         }
      } else {
         // Takes the 1 to 3 leftover bytes together, so a cut unit counts as one error and ends
         // the loop.
         used = (size_t)(end - p);
      }
      p += used;
      char encoded[4];
      // Surrogates left over here are unpaired, or come from a form that has no pairs; UTF-8
      // cannot carry them.
      if (codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF)) {
         if (!DynBuf_AppendBytes(out, encoded, CodeSetEncodeUtf8(codePoint, encoded))) {
            return false;
         }
      } else if (mode == CODESET_MODE_STRICT ||
                 (mode == CODESET_MODE_SUBSTITUTE && !DynBuf_AppendBytes(out, kReplacementUtf8, 3))) {
         return false;
      }
   }
   return true;
}

static iconv_t
CodeSetIconvTryOpen(const std::string &to, const std::string &from)
{
   return iconv_open(to.c_str(), from.c_str());
}

// Tries the name as a source, then as a target, and one working direction is enough. Opening the
// real pair can therefore still fail for an accepted name.
static bool
CodeSetIconvAccepts(const char *name)
{
   iconv_t cd = iconv_open("UTF-8", name);
   if (cd == (iconv_t)-1) {
      cd = iconv_open(name, "UTF-8");
   }
   if (cd == (iconv_t)-1) {
      return false;
   }
   iconv_close(cd);
   return true;
}

const char *
CodeSetIconvUsableName(const char *name)
{
   if (CodeSetIconvAccepts(name)) {
      return name;
   }
   // iconv refused the name itself, so the registry row supplies other spellings, in row order.
   int32_t row = UnicodeIANALookup(name);
   if (row < 0) {
      return nullptr;
   }
   const UnicodeEncodingRow *rows = Unicode_RegistryRows(nullptr);
   for (const char *const *alias = rows[row].names; *alias != nullptr; alias++) {
      // Skips the spelling that was already refused. The answer points to the registry's own
      // string and is not the caller's to free.
      if (strcmp(*alias, name) != 0 && CodeSetIconvAccepts(*alias)) {
         return *alias;
      }
   }
   return nullptr;
}

/*
 * Opens a descriptor for the pair, with "//TRANSLIT" on the target when asked
 * (falling back to the plain name); names iconv refuses are replaced by the
 * other names of their registry rows.
 */
static iconv_t
CodeSetIconvOpen(const char *to, const char *from, bool translit)
{
   // Starting from the failure value lets a plain open and a refused "//TRANSLIT" open share the
   // next attempt.
   iconv_t cd = (iconv_t)-1;
   if (translit) {
      cd = CodeSetIconvTryOpen(std::string(to) + "//TRANSLIT", from);
   }
   if (cd == (iconv_t)-1) {
      cd = CodeSetIconvTryOpen(to, from);
   }
   if (cd != (iconv_t)-1) {
      return cd;
   }
   // iconv_open does not tell which of the two names it refused, so both are looked up again. This
   // costs trial opens and is left until the direct pair has failed.
   const char *usableTo = CodeSetIconvUsableName(to);
   const char *usableFrom = CodeSetIconvUsableName(from);
   if (usableTo == nullptr || usableFrom == nullptr) {
      return (iconv_t)-1;
   }
   if (translit) {
      cd = CodeSetIconvTryOpen(std::string(usableTo) + "//TRANSLIT", usableFrom);
   }
   if (cd == (iconv_t)-1) {
      cd = CodeSetIconvTryOpen(usableTo, usableFrom);
   }
   return cd;
}

/* Feeds bytes (valid in the descriptor's source) through it; false on any error. */
static bool
CodeSetIconvFeed(iconv_t cd, const char *bytes, size_t length, DynBuf *out)
{
   // iconv takes a non-const pointer although it does not write to the input. There is no flush
   // here: the descriptor keeps its shift state, so the fed bytes fit into the output already
   // under way.
   char *in = (char *)bytes;
   size_t inLeft = length;
   while (inLeft > 0) {
      if (out->capacity - out->size < CODESET_MIN_ROOM && !DynBuf_Grow(out, out->size + CODESET_MIN_ROOM)) {
         return false;
      }
      char *outp = out->data + out->size;
      size_t outLeft = out->capacity - out->size;
      size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
      // Recorded before the error check, so output written ahead of a failure counts in size; the
      // caller that wants to retry has to reset it.
      out->size = (size_t)(outp - out->data);
      // E2BIG just means that the room ran out. The pointers have moved past what was converted,
      // and the next round goes on from there.
      if (r == (size_t)-1 && errno != E2BIG) {
         return false;
      }
   }
   return true;
}

/*
 * Runs one descriptor over the whole input and flushes it. In lenient modes a
 * sequence iconv rejects is replaced (toUtf8: by U+FFFD; from UTF-8: by U+FFFD
 * as the target renders it, else "?") or dropped, and conversion goes on.
 */
static bool
CodeSetIconvRun(iconv_t cd, const char *input, size_t length, int mode, bool fromUtf8, bool toUtf8,
                DynBuf *out)
{
   char *in = (char *)input;
   size_t inLeft = length;
   // Empty input has nothing to convert and goes straight to the flush.
   bool flushing = inLeft == 0;

   for (;;) {
      if (out->capacity - out->size < CODESET_MIN_ROOM && !DynBuf_Grow(out, out->size + CODESET_MIN_ROOM)) {
         return false;
      }
      // Worked out anew in each round, since growing may have moved the storage.
      char *outp = out->data + out->size;
      size_t outLeft = out->capacity - out->size;
      // A null input makes iconv write the closing shift sequence and return to its initial state.
      // It needs output room like any other call, so it runs through the same loop.
      size_t r = flushing ? iconv(cd, nullptr, nullptr, &outp, &outLeft) : iconv(cd, &in, &inLeft, &outp, &outLeft);
      // Saved at once, before another call can overwrite errno.
      int error = errno;
      out->size = (size_t)(outp - out->data);

      if (r != (size_t)-1) {
         if (flushing) {
            return true;
         }
         // All input taken: the next round flushes, and the function returns true after that round
         // succeeds.
         flushing = inLeft == 0;
         continue;
      }
      if (error == E2BIG) {
         // The check at the top has already found the minimum room, so asking for that again would
         // change nothing. Asking for more than the present capacity is what gets the loop
         // forward.
         if (!DynBuf_Grow(out, out->capacity + 1)) {
            return false;
         }
         continue;
      }
      // Lenient modes recover from malformed (EILSEQ) and cut (EINVAL) input only; any other
      // error, or one during the flush, ends the run.
      if (flushing || mode == CODESET_MODE_STRICT || (error != EILSEQ && error != EINVAL)) {
         return false;
      }

      // For a source other than UTF-8 the extent of a malformed sequence is unknown, so one byte
      // is passed over and iconv tries again at the next.
      size_t skip = 1;
      if (error == EINVAL) {
         // EINVAL means that the input ends inside a character, so the whole remainder is one
         // error and gets one replacement.
         skip = inLeft;
      } else if (fromUtf8) {
         // The input is valid UTF-8 here: the target lacks the whole character.
         uint32_t codePoint;
         // Steps over the whole character. For E2 82 AC that is 3 bytes; a step of one would leave
         // 82 AC, which iconv would reject again, giving extra replacements. The fallback of 1
         // keeps the loop moving.
         size_t n = (size_t)Utf8_DecodeChar(in, in + inLeft, &codePoint);
         skip = n > 0 ? n : 1;
      }
      if (mode == CODESET_MODE_SUBSTITUTE) {
         bool substituted;
         if (toUtf8) {
            substituted = DynBuf_AppendBytes(out, kReplacementUtf8, 3);
         } else {
            // The descriptor must read UTF-8 here, which holds because lenient conversions to
            // other targets come from the pivot. Feeding the replacement through the same
            // descriptor keeps a stateful target's shifts right. If the target refuses it, size
            // goes back to drop partial output and "?" is tried.
            size_t before = out->size;
            substituted = CodeSetIconvFeed(cd, kReplacementUtf8, 3, out);
            if (!substituted) {
               out->size = before;
               substituted = CodeSetIconvFeed(cd, "?", 1, out);
            }
         }
         if (!substituted) {
            return false;
         }
      }
      in += skip;
      inLeft -= skip;
      // The skipped bytes may have been the last ones, and then the flush is still due.
      flushing = inLeft == 0;
   }
}

/*
 * Copies UTF-8 with each maximal ill-formed subsequence replaced by U+FFFD
 * (mode 1) or dropped (mode 2): the same result as the Unicode converters of
 * the other engine.
 */
static bool
CodeSetRepairUtf8(const char *input, size_t length, int mode, DynBuf *out)
{
   const char *p = input;
   const char *end = input + length;
   while (p < end) {
      // Well-formed runs are copied and ill-formed ones handled in turn: 41 E2 82 42 gives "A",
      // one U+FFFD for the cut E2 82, then "B" in mode 1, and "AB" in mode 2.
      size_t good = UnicodeUtf8ValidPrefix(p, (size_t)(end - p));
      if (!DynBuf_AppendBytes(out, p, good)) {
         return false;
      }
      p += good;
      if (p == end) {
         break;
      }
      // p now stands at an ill-formed byte. The loop relies on a length of at least 1 here to move
      // on.
      size_t bad = UnicodeUtf8IllFormedLength(p, (size_t)(end - p));
      if (mode == CODESET_MODE_SUBSTITUTE && !DynBuf_AppendBytes(out, kReplacementUtf8, 3)) {
         return false;
      }
      p += bad;
   }
   return true;
}

static bool
CodeSetIconvConvertWith(const char *to, const char *from, const char *buf, size_t size, int mode, bool fromUtf8,
                        bool toUtf8, DynBuf *out)
{
   // Transliteration is asked for only in lenient modes and for targets other than UTF-8, which
   // can hold every character anyway.
   iconv_t cd = CodeSetIconvOpen(to, from, mode != CODESET_MODE_STRICT && !toUtf8);
   if (cd == (iconv_t)-1) {
      return false;
   }
   bool ok = CodeSetIconvRun(cd, buf, size, mode, fromUtf8, toUtf8, out);
   // The close comes first in the condition, so the descriptor is released even when the run
   // failed.
   return iconv_close(cd) == 0 && ok;
}

bool
CodeSetIconv_ConvertToBuf(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                          DynBuf *out)
{
   // Decided before the names are looked at: empty input succeeds even with an unknown encoding,
   // and out is left as it was.
   if (buf == nullptr || size == 0) {
      return true;
   }
   bool fromUtf8 = CodeSetIsUtf8Name(fromName);
   bool toUtf8 = CodeSetIsUtf8Name(toName);

   // Wide sources are decoded here: iconv does not say where inside a unit it stopped.
   CodeSetWideForm wide;
   // wide is filled in only when this is true, so each use below depends on fromWide.
   bool fromWide = !fromUtf8 && CodeSetWideSource(fromName, &wide);

   if (mode == CODESET_MODE_STRICT) {
      // Nothing to convert between equal encodings, but strict mode still has to refuse malformed
      // input, so the buffer is checked as a whole before it is copied.
      if (fromUtf8 && toUtf8) {
         return Utf8_IsValidBuffer(buf, size) && DynBuf_AppendBytes(out, buf, size);
      }
      if (fromWide && toUtf8) {
         // The decoder appends as it goes; on a late error the old size hides what it had already
         // written.
         size_t oldSize = out->size;
         if (!CodeSetDecodeWide(buf, size, wide, mode, out)) {
            out->size = oldSize;
            return false;
         }
         return true;
      }
      // Strict mode needs no pivot, even for a wide source: the first error ends it, so where
      // iconv stopped does not matter.
      return CodeSetIconvConvertWith(toName, fromName, buf, size, mode, fromUtf8, toUtf8, out);
   }

   if (fromWide && toUtf8) {
      // UTF-8 is already the final form, so the decoder can write into out without a pivot.
      return CodeSetDecodeWide(buf, size, wide, mode, out);
   }
   if (!fromUtf8 && !fromWide && toUtf8) {
      return CodeSetIconvConvertWith("UTF-8", fromName, buf, size, mode, false, true, out);
   }

   // Lenient with a pivot: first well-formed UTF-8, then the target.
   DynBuf pivot = {nullptr, 0, 0};
   const char *utf8 = buf;
   size_t utf8Size = size;
   bool ok = true;
   if (fromUtf8) {
      // Valid UTF-8 is used in place and the pivot stays empty; only malformed input pays for a
      // repaired copy.
      if (!Utf8_IsValidBuffer(buf, size)) {
         ok = CodeSetRepairUtf8(buf, size, mode, &pivot);
         utf8 = pivot.data;
         utf8Size = pivot.size;
      }
   } else {
      ok = fromWide ? CodeSetDecodeWide(buf, size, wide, mode, &pivot)
                    : CodeSetIconvConvertWith("UTF-8", fromName, buf, size, mode, false, true, &pivot);
      utf8 = pivot.data;
      utf8Size = pivot.size;
   }
   if (ok) {
      // Other sources with a UTF-8 target have returned above, so this is the UTF-8 to UTF-8 case,
      // where the repaired or already valid bytes are the result.
      if (toUtf8) {
         ok = DynBuf_AppendBytes(out, utf8, utf8Size);
      } else if (utf8Size > 0) {
         // Passing fromUtf8 as true promises well-formed input, which the pivot step has ensured;
         // the run relies on it to skip whole characters. When every byte was dropped, nothing is
         // left to convert and the call succeeds without output.
         ok = CodeSetIconvConvertWith(toName, "UTF-8", utf8, utf8Size, mode, true, false, out);
      }
   }
   // utf8 may point into the pivot, so it is freed after the last use, on success and on failure.
   DynBuf_FreeStorage(&pivot);
   return ok;
}

bool
CodeSetIconv_ConvertAlloc(const char *fromName, const char *buf, size_t size, const char *toName, int mode,
                          char **result, size_t *resultLength)
{
   auto fill = [&](DynBuf *out) { return CodeSetIconv_ConvertToBuf(fromName, buf, size, toName, mode, out); };
   return CodeSetAllocWith(fill, result, resultLength);
}

bool
CodeSetIconv_Utf8ToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   // Strict, so a character that the current code set lacks makes the call fail instead of being
   // replaced.
   return CodeSetIconv_ConvertAlloc("UTF-8", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                                    resultLength);
}

bool
CodeSetIconv_LocalToUtf8(const char *buf, size_t size, char **result, size_t *resultLength)
{
   return CodeSetIconv_ConvertAlloc(CodeSet_CurrentName(), buf, size, "UTF-8", CODESET_MODE_STRICT, result,
                                    resultLength);
}

bool
CodeSetIconv_LocalToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength)
{
   // The name with a fixed byte order makes iconv write the units without a byte-order mark.
   return CodeSetIconv_ConvertAlloc(CodeSet_CurrentName(), buf, size, "UTF-16LE", CODESET_MODE_STRICT, result,
                                    resultLength);
}

bool
CodeSetIconv_Utf16leToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   return CodeSetIconv_ConvertAlloc("UTF-16LE", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                                    resultLength);
}

bool
CodeSetIconv_Utf16beToLocal(const char *buf, size_t size, char **result, size_t *resultLength)
{
   return CodeSetIconv_ConvertAlloc("UTF-16BE", buf, size, CodeSet_CurrentName(), CODESET_MODE_STRICT, result,
                                    resultLength);
}

// Writes 1 to 4 bytes without a terminator and returns their count, so out needs room for 4. The
// value is not checked: callers must have ruled out surrogates and anything above U+10FFFF. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
static size_t
CodeSetEncodeUtf8(uint32_t codePoint, char *out)
{
   if (codePoint < 0x80) {
      out[0] = (char)codePoint;
      return 1;
   }
   if (codePoint < 0x800) {
      out[0] = (char)(0xC0 | (codePoint >> 6));
      out[1] = (char)(0x80 | (codePoint & 0x3F));
      return 2;
   }
   if (codePoint < 0x10000) {
      out[0] = (char)(0xE0 | (codePoint >> 12));
      out[1] = (char)(0x80 | ((codePoint >> 6) & 0x3F));
      out[2] = (char)(0x80 | (codePoint & 0x3F));
      return 3;
   }
   out[0] = (char)(0xF0 | (codePoint >> 18));
   out[1] = (char)(0x80 | ((codePoint >> 12) & 0x3F));
   out[2] = (char)(0x80 | ((codePoint >> 6) & 0x3F));
   out[3] = (char)(0x80 | (codePoint & 0x3F));
   return 4;
}

// Strict and all-or-nothing: each failure puts out->size back, so earlier content of out survives
// and no partial text shows. A leading byte-order mark is converted like any other character.
bool
CodeSetIconv_Utf16leToUtf8Buf(const char *buf, size_t size, DynBuf *out)
{
   if (size % 2 != 0) {
      return false;
   }
   const uint8_t *bytes = (const uint8_t *)buf;
   size_t units = size / 2;
   size_t oldSize = out->size;
   for (size_t i = 0; i < units; i++) {
      // Built from single bytes, so buf needs no alignment and the host's byte order plays no
      // part: 41 00 gives 0x0041.
      uint32_t unit = bytes[2 * i] | (uint32_t)bytes[2 * i + 1] << 8;
      uint32_t codePoint = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
         // A high surrogate as the last unit has no partner; the test also keeps the next read
         // inside the buffer.
         if (i + 1 == units) {
            out->size = oldSize;
            return false;
         }
         uint32_t low = bytes[2 * i + 2] | (uint32_t)bytes[2 * i + 3] << 8;
         if (low < 0xDC00 || low > 0xDFFF) {
            out->size = oldSize;
            return false;
         }
         // D834 DD1E gives 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E. The extra step of i passes
         // over the low half.
         codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
         i++;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
         // A low surrogate reached here did not follow a high one, since a proper pair is consumed
         // above.
         out->size = oldSize;
         return false;
      }
      char encoded[4];
      if (!DynBuf_AppendBytes(out, encoded, CodeSetEncodeUtf8(codePoint, encoded))) {
         out->size = oldSize;
         return false;
      }
   }
   return true;
}

bool
CodeSetIconv_Utf16leToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength)
{
   auto fill = [&](DynBuf *out) { return CodeSetIconv_Utf16leToUtf8Buf(buf, size, out); };
   return CodeSetAllocWith(fill, result, resultLength);
}

bool
CodeSetIconv_Utf16beToUtf8Buf(const char *buf, size_t size, DynBuf *out)
{
   if (size % 2 != 0) {
      return false;
   }
   // The input is const, so the byte pairs are swapped in a copy, and the little-endian converter
   // then does the decoding and its checks.
   std::string swapped(buf, size);
   for (size_t i = 0; i + 1 < size; i += 2) {
      std::swap(swapped[i], swapped[i + 1]);
   }
   return CodeSetIconv_Utf16leToUtf8Buf(swapped.data(), size, out);
}

bool
CodeSetIconv_Utf16beToUtf8Alloc(const char *buf, size_t size, char **result, size_t *resultLength)
{
   auto fill = [&](DynBuf *out) { return CodeSetIconv_Utf16beToUtf8Buf(buf, size, out); };
   return CodeSetAllocWith(fill, result, resultLength);
}

bool
CodeSetIconv_Utf8ToUtf16le(const char *buf, size_t size, char **result, size_t *resultLength)
{
   DynBuf out = {nullptr, 0, 0};
   const char *p = buf;
   const char *end = buf + size;
   while (p < end) {
      uint32_t codePoint;
      size_t n = (size_t)Utf8_DecodeChar(p, end, &codePoint);
      // A count of 0 is taken as malformed or cut input. Surrogates and values above U+10FFFF are
      // refused too, as UTF-16 cannot express them as characters.
      if (n == 0 || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
         DynBuf_FreeStorage(&out);
         return false;
      }
      p += n;
      uint8_t units[4];
      size_t count;
      if (codePoint < 0x10000) {
         units[0] = (uint8_t)codePoint;
         units[1] = (uint8_t)(codePoint >> 8);
         count = 2;
      } else {
         // U+1F600 leaves v = 0xF600; the top bits give 0xD83D, the low ten give 0xDE00, and the
         // bytes written are 3D D8 00 DE.
         uint32_t v = codePoint - 0x10000;
         uint32_t high = 0xD800 + (v >> 10);
         uint32_t low = 0xDC00 + (v & 0x3FF);
         units[0] = (uint8_t)high;
         units[1] = (uint8_t)(high >> 8);
         units[2] = (uint8_t)low;
         units[3] = (uint8_t)(low >> 8);
         count = 4;
      }
      if (!DynBuf_AppendBytes(&out, units, count)) {
         DynBuf_FreeStorage(&out);
         return false;
      }
   }
   return CodeSetFinishAlloc(&out, result, resultLength);
}

bool
CodeSetIconv_AsciiToUtf8Buf(const char *buf, size_t size, uint32_t flags, DynBuf *out)
{
   size_t oldSize = out->size;
   for (size_t i = 0; i < size; i++) {
      // Stays true when no branch below applies, which is how other flag values drop a byte.
      bool ok = true;
      if ((uint8_t)buf[i] < 0x80) {
         ok = DynBuf_AppendBytes(out, &buf[i], 1);
      } else if (flags == CODESET_ASCII_FAIL) {
         ok = false;
      } else if (flags & CODESET_ASCII_SUBSTITUTE) {
         // Replaced byte by byte, as the input is not read as UTF-8: E2 82 AC becomes three
         // U+FFFD.
         ok = DynBuf_AppendBytes(out, kReplacementUtf8, 3);
      }
      if (!ok) {
         out->size = oldSize;
         return false;
      }
   }
   return true;
}

bool
CodeSetIconv_AsciiToUtf8Alloc(const char *buf, size_t size, uint32_t flags, char **result, size_t *resultLength)
{
   auto fill = [&](DynBuf *out) { return CodeSetIconv_AsciiToUtf8Buf(buf, size, flags, out); };
   return CodeSetAllocWith(fill, result, resultLength);
}

bool
CodeSetIconv_Utf8ToAsciiBuf(const char *buf, size_t size, uint32_t flags, DynBuf *out)
{
   size_t oldSize = out->size;
   const char *p = buf;
   const char *end = buf + size;
   while (p < end) {
      bool ok = true;
      if ((uint8_t)*p < 0x80) {
         ok = DynBuf_AppendBytes(out, p, 1);
         p++;
      } else {
         // Here a whole UTF-8 character counts as one, so E2 82 AC becomes a single 0x1A. Where no
         // character can be decoded, the step is one byte and each such byte is handled alone.
         size_t n = (size_t)Utf8_DecodeChar(p, end, nullptr);
         p += n > 0 ? n : 1;
         if (flags == CODESET_ASCII_FAIL) {
            ok = false;
         } else if (flags & CODESET_ASCII_SUBSTITUTE) {
            ok = DynBuf_AppendBytes(out, "\x1A", 1);
         }
      }
      if (!ok) {
         out->size = oldSize;
         return false;
      }
   }
   return true;
}

bool
CodeSetIconv_Utf8ToAsciiAlloc(const char *buf, size_t size, uint32_t flags, char **result, size_t *resultLength)
{
   auto fill = [&](DynBuf *out) { return CodeSetIconv_Utf8ToAsciiBuf(buf, size, flags, out); };
   return CodeSetAllocWith(fill, result, resultLength);
}

bool
CodeSetIconv_KnowsEncoding(const char *name)
{
   // Asks the registry without opening a descriptor, so iconv may still refuse a name that is
   // known here.
   return Unicode_EncodingFromName(name) != STRING_ENCODING_UNKNOWN;
}

bool
CodeSetIconv_CheckBuffer(const char *buf, size_t size, const char *name)
{
   DynBuf out = {nullptr, 0, 0};
   // The converted text is thrown away and just the outcome counts. An unknown name gives false,
   // unless the buffer is empty.
   bool ok = CodeSetIconv_ConvertToBuf(name, buf, size, "UTF-8", CODESET_MODE_STRICT, &out);
   DynBuf_FreeStorage(&out);
   return ok;
}

bool
CodeSetIconv_Setup(void)
{
   // Descriptors are opened for each conversion, so there is nothing to prepare.
   return true;
}
