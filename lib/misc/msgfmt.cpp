/*
 * Collects the arguments of a printf-style call into an array of typed values, so that a message
 * can be stored, moved and formatted later. A parser hands the format's specifiers to a callback
 * that fixes the type of each position; the variable arguments are then read in position order and
 * their texts copied. For output, the string engine fetches values back from the array by
 * position. Memory is either separate heap blocks or one caller buffer, whose text pointers can be
 * turned into offsets and back. A line reader for text streams stands apart at the end.
 */
#include "misc/msgfmt.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "public/dynbuf.h"
#include "public/verify.h"
#include "misc/err.h"
#include "string/bsd_vsnprintf.h"
#include "string/str.h"


// Shared by the parser callback and MsgFmt_GetArgs. A null buf selects heap mode; otherwise buf to
// bufe is the caller's memory and bufp its first free byte.
struct MsgFmtParseState {
   MsgFmtArg *args;
   // Highest position seen, not the number of specifiers: "%3$d" alone makes it 3.
   int numArgs;
   int maxArgs;
   // A heap string in heap mode, otherwise a pointer into buf that must not be freed.
   char *error;
   // Buffer mode: everything is placed in the caller's buffer.
   char *buf;
   char *bufp;
   char *bufe;
};

namespace {

const char kMessageIdPrefix[] = "@&!*@*@(";
// There is no "*" here, so a width or precision taken from an argument makes MsgFmt_Parse return
// -2.
const char kSpecChars[] = " #'+-0123456789.ILZhjlqtz";
const char kConversionChars[] = "ACEFGSXacdefginopsux";

bool
IsOneOf(char c, const char *set)
{
   // strchr also finds the set's terminator, so without the first test the end of the format would
   // count as a member and the parser would run past it.
   return c != '\0' && strchr(set, c) != nullptr;
}

// Returns null when either kind of memory runs out. Buffer mode just advances bufp, so a single
// block cannot be given back.
void *
StateAlloc(MsgFmtParseState *state, size_t size)
{
   if (state->buf == nullptr) {
      return malloc(size);
   }
   size_t align = alignof(MsgFmtArg);
   // Rounds up to a multiple of the alignment: with 8, address 21 becomes (21 + 7) & ~7 = 24.
   char *p = (char *)(((uintptr_t)state->bufp + align - 1) & ~(uintptr_t)(align - 1));
   // Rounding can move p past bufe; testing that first keeps a negative difference from turning
   // into a huge size_t.
   if (p > state->bufe || (size_t)(state->bufe - p) < size) {
      return nullptr;
   }
   state->bufp = p + size;
   return p;
}

// Drops the collected arguments. Rewinding bufp gives the whole buffer to the error text that
// MsgFmt_SetError writes next.
void
ReleaseState(MsgFmtParseState *state)
{
   if (state->buf != nullptr) {
      state->bufp = state->buf;
   } else {
      MsgFmt_ReleaseArgs(state->args, state->numArgs);
   }
   state->args = nullptr;
   state->numArgs = 0;
   state->maxArgs = 0;
}

bool
IsWideKind(uint32_t type)
{
   return type == MSGFMT_ARG_STRING16 || type == MSGFMT_ARG_STRING32;
}

bool
IsTextKind(uint32_t type)
{
   return type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_ERRNO;
}

/* What a message prints of a text value: its localized text, or the text after a message identifier. */
const char *
PrintedText(const MsgFmtArg *arg)
{
   if (arg->localizedText != nullptr) {
      return arg->localizedText;
   }
   const char *text = arg->v.string8;
   if (text != nullptr && strncmp(text, kMessageIdPrefix, sizeof kMessageIdPrefix - 1) == 0) {
      // The identifier ends at the first ")", so "@&!*@*@(a.b)Disk full" prints "Disk full". With
      // no ")" the text prints whole.
      const char *close = strchr(text + sizeof kMessageIdPrefix - 1, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}

// base must stay the first member: ArrayFetch receives a pointer to it and casts back to the whole
// struct.
struct ArraySource {
   StrFmtArgSource base;
   const MsgFmtArg *args;
   int numArgs;
};

// Callback through which the string engine reads an argument, with positions counted from 1. The
// format may differ from the one the array was collected with, so the stored type is checked, and
// a mismatch gives false instead of a reinterpreted value.
bool
ArrayFetch(StrFmtArgSource *base, int position, StrFmtArgType type, StrFmtArgValue *value)
{
   const ArraySource *source = (const ArraySource *)base;
   if (position < 1 || position > source->numArgs) {
      return false;
   }
   const MsgFmtArg *arg = &source->args[position - 1];
   switch (type) {
   case STRFMT_ARG_INT:
   case STRFMT_ARG_UINT:
   case STRFMT_ARG_WINT:
      if (arg->type != MSGFMT_ARG_INT32) {
         return false;
      }
      value->i32 = arg->v.signed32;
      return true;
   case STRFMT_ARG_LONG:
   case STRFMT_ARG_PTRDIFF:
   case STRFMT_ARG_SSIZE:
   case STRFMT_ARG_ULONG:
   case STRFMT_ARG_UPTRDIFF:
   case STRFMT_ARG_SIZE:
      // A 32-bit value keeps its 32-bit meaning whatever the modifier: the
      // unsigned conversions print it without sign extension.
      if (arg->type == MSGFMT_ARG_INT32) {
         bool isUnsigned = type == STRFMT_ARG_ULONG || type == STRFMT_ARG_UPTRDIFF || type == STRFMT_ARG_SIZE;
         // With the bits of -1 stored, the unsigned types get 4294967295 and the signed ones -1.
         value->i64 = isUnsigned ? (int64_t)arg->v.unsigned32 : (int64_t)arg->v.signed32;
         return true;
      }
      if (arg->type != MSGFMT_ARG_INT64) {
         return false;
      }
      value->i64 = arg->v.signed64;
      return true;
   case STRFMT_ARG_LLONG:
   case STRFMT_ARG_ULLONG:
   case STRFMT_ARG_INTMAX:
   case STRFMT_ARG_UINTMAX:
      // Unlike the long cases above, a 32-bit value is not widened here.
      if (arg->type != MSGFMT_ARG_INT64) {
         return false;
      }
      value->i64 = arg->v.signed64;
      return true;
   case STRFMT_ARG_DOUBLE:
      if (arg->type != MSGFMT_ARG_FLOAT64) {
         return false;
      }
      value->d = arg->v.float64;
      return true;
   case STRFMT_ARG_PVOID:
      if (arg->type == MSGFMT_ARG_PTR32) {
         value->p = (void *)(uintptr_t)arg->v.unsigned32;
         return true;
      }
      if (arg->type != MSGFMT_ARG_PTR64) {
         return false;
      }
      value->p = arg->v.ptr;
      return true;
   case STRFMT_ARG_PCHAR:
      if (!IsTextKind(arg->type)) {
         return false;
      }
      value->p = (void *)PrintedText(arg);
      return true;
   case STRFMT_ARG_PWCHAR:
      if (!IsWideKind(arg->type)) {
         return false;
      }
      value->p = arg->v.string32;
      return true;
   default:
      // Long doubles and the targets of "%n".
      return false;
   }
}

/* Copies text (up to its NUL, at most precision bytes when that is not -1) into the state's memory. */
char *
CopyText(MsgFmtParseState *state, const char *text, int32_t precision)
{
   // strnlen stops at the precision, so a text used with "%.3s" may lack a NUL after its third
   // byte.
   size_t length = precision < 0 ? strlen(text) : strnlen(text, (size_t)precision);
   char *copy = (char *)StateAlloc(state, length + 1);
   if (copy != nullptr) {
      memcpy(copy, text, length);
      copy[length] = '\0';
   }
   return copy;
}

wchar_t *
CopyWide(MsgFmtParseState *state, const wchar_t *text, int32_t precision)
{
   // precision counts wchar_t units here, not bytes.
   size_t length = precision < 0 ? wcslen(text) : wcsnlen(text, (size_t)precision);
   wchar_t *copy = (wchar_t *)StateAlloc(state, (length + 1) * sizeof *copy);
   if (copy != nullptr) {
      memcpy(copy, text, length * sizeof *copy);
      copy[length] = L'\0';
   }
   return copy;
}

/* Reads decimal digits into *value; false when they overflow 32 bits. */
bool
ReadNumber(const char **p, const char *end, int *value)
{
   // The 64-bit sum is tested after each digit, so it cannot overflow itself: 2147483647 passes,
   // 2147483648 is refused. No digits give 0 and true, which makes a bare "." a precision of 0.
   int64_t n = 0;
   while (*p < end && **p >= '0' && **p <= '9') {
      n = n * 10 + (**p - '0');
      if (n > INT_MAX) {
         return false;
      }
      (*p)++;
   }
   *value = (int)n;
   return true;
}

}  // namespace

// Discards the collected arguments, then formats the message on the heap or at the start of the
// buffer. The values passed for fmt must therefore not point into those arguments or that buffer.
// In a buffer of size 0 the error stays null.
void
MsgFmt_SetError(MsgFmtParseState *state, const char *fmt, ...)
{
   ReleaseState(state);
   va_list va;
   va_start(va, fmt);
   if (state->buf != nullptr) {
      size_t room = (size_t)(state->bufe - state->bufp);
      state->error = state->bufp;
      if (room == 0) {
         state->error = nullptr;
      } else if (Str_VFormat(state->bufp, room, fmt, va) < 0) {
         // A negative result gives no length to rely on, so the rest of the buffer counts as used.
         state->bufp = state->bufe;
      } else {
         state->bufp += strlen(state->bufp) + 1;
      }
   } else {
      state->error = Str_VFormatAlloc(nullptr, fmt, va);
      VERIFY(state->error != nullptr);
   }
   va_end(va);
}

// Reports literal stretches and specifiers in order; litFunc may be null, and a literal may be
// empty. Returns 0, -2 for a malformed format, or at once a callback's negative result. "a%5d"
// reports the literal "a", position "1" with type "5d", and an empty literal.
int
MsgFmt_Parse(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *in)
{
   const char *literal = in;
   const char *p = in;
   int form = 0;  // 1 explicit positions, -1 sequential
   int sequence = 0;
   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      if (p[1] == '%') {
         if (litFunc != nullptr) {
            int r = litFunc(clientData, literal, (int)(p - literal));
            if (r < 0) {
               return r;
            }
         }
         // The second "%" opens the next literal, so "a%%b" is reported as "a" and "%b".
         literal = p + 1;
         p += 2;
         continue;
      }
      const char *q = p + 1;
      const char *pos = nullptr;
      unsigned int posLength = 0;
      int thisForm = -1;
      // Digits are a position only if "$" follows. Otherwise q stays where it is and they are
      // scanned again as part of the type.
      if (*q >= '1' && *q <= '9') {
         const char *d = q;
         while (*d >= '0' && *d <= '9') {
            d++;
         }
         if (*d == '$') {
            pos = q;
            posLength = (unsigned int)(d - q);
            thisForm = 1;
            q = d + 1;
         }
      }
      const char *type = q;
      while (IsOneOf(*q, kSpecChars)) {
         q++;
      }
      if (!IsOneOf(*q, kConversionChars)) {
         return -2;
      }
      // One format must keep to one form: "%2$s %d" is refused.
      if (form != 0 && form != thisForm) {
         return -2;
      }
      form = thisForm;
      char posBuf[16];
      if (thisForm < 0) {
         // posBuf lasts for this turn of the loop, so specFunc must not keep pos.
         posLength = (unsigned int)snprintf(posBuf, sizeof posBuf, "%d", ++sequence);
         pos = posBuf;
      }
      if (litFunc != nullptr) {
         int r = litFunc(clientData, literal, (int)(p - literal));
         if (r < 0) {
            return r;
         }
      }
      int r = specFunc(clientData, pos, posLength, type, (unsigned int)(q + 1 - type));
      if (r < 0) {
         return r;
      }
      p = literal = q + 1;
   }
   if (litFunc != nullptr) {
      int r = litFunc(clientData, literal, (int)(p - literal));
      if (r < 0) {
         return r;
      }
   }
   return 0;
}

// Splits a specifier into flags, width, precision, length and conversion, in that fixed order. The
// inputs are bounded by their lengths, not by a NUL. An absent width or precision becomes -1. Type
// "-08.3lld" gives the minus and zero flags, width 8, precision 3, lengthMod 'L' and conversion
// 'd'. On -2 some outputs may already have been written.
int
MsgFmt_ParseSpec(const char *pos, unsigned int posLength, const char *type, unsigned int typeLength,
                 int *position, int *flags, int *width, int *precision, char *lengthMod, char *conversion)
{
   const char *p = pos;
   const char *end = pos + posLength;
   if (posLength == 0 || !ReadNumber(&p, end, position) || p != end || *position < 1) {
      return -2;
   }
   p = type;
   end = type + typeLength;
   if (typeLength == 0) {
      return -2;
   }
   *flags = 0;
   for (; p < end; p++) {
      int f = *p == ' ' ? MSGFMT_FLAG_SPACE : *p == '#' ? MSGFMT_FLAG_ALT : *p == '\'' ? MSGFMT_FLAG_QUOTE
            : *p == '+' ? MSGFMT_FLAG_PLUS : *p == '-' ? MSGFMT_FLAG_MINUS : *p == '0' ? MSGFMT_FLAG_ZERO : 0;
      if (f == 0) {
         break;
      }
      *flags |= f;
   }
   *width = -1;
   if (p < end && *p >= '1' && *p <= '9' && !ReadNumber(&p, end, width)) {
      return -2;
   }
   *precision = -1;
   if (p < end && *p == '.') {
      p++;
      if (!ReadNumber(&p, end, precision)) {
         return -2;
      }
   }
   *lengthMod = '\0';
   if (p < end) {
      // Spellings of the same size fold into one letter: "hh" gives 'H'; "ll", "L", "q" and "I64"
      // give 'L'; "Z" and a bare "I" give 'z'. "I32" leaves lengthMod empty.
      switch (*p) {
      case 'h':
         p++;
         *lengthMod = 'h';
         if (p < end && *p == 'h') {
            p++;
            *lengthMod = 'H';
         }
         break;
      case 'l':
         p++;
         *lengthMod = 'l';
         if (p < end && *p == 'l') {
            p++;
            *lengthMod = 'L';
         }
         break;
      case 'L':
      case 'q':
         p++;
         *lengthMod = 'L';
         break;
      case 'j':
      case 't':
      case 'z':
         *lengthMod = *p++;
         break;
      case 'Z':
         p++;
         *lengthMod = 'z';
         break;
      case 'I':
         p++;
         if (end - p >= 2 && p[0] == '6' && p[1] == '4') {
            p += 2;
            *lengthMod = 'L';
         } else if (end - p >= 2 && p[0] == '3' && p[1] == '2') {
            p += 2;
         } else if (p == end - 1) {
            *lengthMod = 'z';
         } else {
            return -2;
         }
         break;
      default:
         break;
      }
   }
   // Just the conversion may be left. When p has already reached end, the first test refuses, so
   // *p is not read past the type.
   if (p != end - 1 || !IsOneOf(*p, kConversionChars)) {
      return -2;
   }
   *conversion = *p;
   return 0;
}

// MsgFmt_Parse callback that records the type of one specifier's argument. No value is read yet:
// va_arg must go in position order, and "%2$s %1$d" names the positions in another. Returns 0, -1
// for lack of memory or -2 for a bad format; the failures go through MsgFmt_SetError first.
int
MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posLength, const char *type, unsigned int typeLength)
{
   MsgFmtParseState *state = (MsgFmtParseState *)clientData;
   int position, flags, width, precision;
   char lengthMod, conversion;
   int status = MsgFmt_ParseSpec(pos, posLength, type, typeLength, &position, &flags, &width, &precision,
                                 &lengthMod, &conversion);
   if (status < 0) {
      MsgFmt_SetError(state, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
                      (int)posLength, pos, (int)typeLength, type);
      return -2;
   }
   // A position far out would make the array that large: refused as if memory had run out.
   if (position > MSGFMT_MAX_POSITION) {
      MsgFmt_SetError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
      return -1;
   }
   if (position > state->maxArgs) {
      // Adding the old size keeps reallocation rare: position 1 gives 4 rows, and position 5 then
      // gives 5 + 4 = 9.
      int maxArgs = position + state->maxArgs > 4 ? position + state->maxArgs : 4;
      if (maxArgs > MSGFMT_MAX_POSITION) {
         maxArgs = MSGFMT_MAX_POSITION;
      }
      MsgFmtArg *grown;
      if (state->buf == nullptr) {
         grown = (MsgFmtArg *)realloc(state->args, maxArgs * sizeof *grown);
      } else {
         // The array grows in place from the buffer's start. This works because texts are placed
         // after parsing has ended, so nothing lies behind the array yet.
         grown = (MsgFmtArg *)state->buf;
         grown = (size_t)(state->bufe - state->buf) >= maxArgs * sizeof *grown ? grown : nullptr;
         if (grown != nullptr) {
            state->bufp = state->buf + maxArgs * sizeof *grown;
         }
      }
      if (grown == nullptr) {
         MsgFmt_SetError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
         return -1;
      }
      // New rows must start as MSGFMT_ARG_INVALID, which the first-use test below and the gap
      // check in MsgFmt_GetArgs look for.
      memset(grown + state->maxArgs, 0, (maxArgs - state->maxArgs) * sizeof *grown);
      state->args = grown;
      state->maxArgs = maxArgs;
   }
   if (position > state->numArgs) {
      state->numArgs = position;
   }

   uint32_t kind;
   switch (conversion) {
   case 'd':
   case 'i':
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      // Types shorter than int are passed promoted to int, so the 'h' and 'H' lengths are read as
      // 32 bits too.
      kind = (lengthMod == '\0' || lengthMod == 'H' || lengthMod == 'h') ? MSGFMT_ARG_INT32 : MSGFMT_ARG_INT64;
      break;
   case 'c':
   case 'C':
      kind = MSGFMT_ARG_INT32;
      break;
   case 'p':
      kind = sizeof(void *) == 4 ? MSGFMT_ARG_PTR32 : MSGFMT_ARG_PTR64;
      break;
   case 's':
      kind = (lengthMod == 'l' || lengthMod == 'L' || lengthMod == 'j') ? MSGFMT_ARG_STRING32 : MSGFMT_ARG_STRING8;
      break;
   case 'S':
      kind = MSGFMT_ARG_STRING32;
      break;
   case 'n':
      MsgFmt_SetError(state, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"", (int)posLength, pos,
                      (int)typeLength, type);
      return -2;
   default:
      if (lengthMod == 'L' || lengthMod == 'j') {
         MsgFmt_SetError(state, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"", lengthMod,
                         conversion, (int)posLength, pos, (int)typeLength, type);
         return -2;
      }
      kind = MSGFMT_ARG_FLOAT64;
      break;
   }

   MsgFmtArg *arg = &state->args[position - 1];
   // A position is read from the va_list once, so its uses must agree on the type: "%1$d %1$s" is
   // refused.
   if (arg->type != MSGFMT_ARG_INVALID && arg->type != kind) {
      MsgFmt_SetError(state,
                      "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type %d, "
                      "pos \"%.*s\", type \"%.*s\"",
                      position, (int)arg->type, (int)kind, (int)posLength, pos, (int)typeLength, type);
      return -2;
   }
   bool firstUse = arg->type == MSGFMT_ARG_INVALID;
   arg->type = kind;
   if (kind == MSGFMT_ARG_STRING8 || kind == MSGFMT_ARG_STRING32) {
      // A text used several times keeps what its widest use needs.
      if (firstUse || (arg->precision >= 0 && (precision < 0 || precision > arg->precision))) {
         arg->precision = precision;
      }
   }
   return 0;
}

// Parses fmt for the types, then reads the values. With a buffer, which must be aligned for
// MsgFmtArg, the array and the texts lie inside it, *bufferSize receives the bytes used, and the
// array must not go to MsgFmt_ReleaseArgs. Without one, the caller owns the array. On failure
// *args, *numArgs and *bufferSize keep their old values.
bool
MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmtArg **args, int *numArgs, char **error, void *buffer,
               size_t *bufferSize)
{
   MsgFmtParseState state;
   memset(&state, 0, sizeof state);
   if (buffer != nullptr) {
      state.buf = state.bufp = (char *)buffer;
      state.bufe = state.buf + *bufferSize;
   }

   int status = MsgFmt_Parse(nullptr, MsgFmtGetArg1, &state, fmt);
   if (status < 0) {
      // A reason set by MsgFmtGetArg1 is more exact, and replacing it would leak it in heap mode.
      if (state.error == nullptr) {
         if (status == -2) {
            MsgFmt_SetError(&state, "MsgFmt_GetArgs: error in format string");
         } else if (status == -1) {
            MsgFmt_SetError(&state, "MsgFmt_GetArgs: out of memory");
         } else {
            MsgFmt_SetError(&state, "MsgFmt_GetArgs: error %d", status);
         }
      }
      goto fail;
   }

   va_list ap;
   // Reading from a copy leaves the caller's va where it was; each way out of the loop has to end
   // the copy.
   va_copy(ap, va);
   for (int i = 0; i < state.numArgs; i++) {
      MsgFmtArg *arg = &state.args[i];
      switch (arg->type) {
      case MSGFMT_ARG_INT32:
         arg->v.signed32 = va_arg(ap, int32_t);
         break;
      case MSGFMT_ARG_INT64:
         arg->v.signed64 = va_arg(ap, int64_t);
         break;
      case MSGFMT_ARG_PTR32:
         arg->v.unsigned32 = va_arg(ap, uint32_t);
         break;
      case MSGFMT_ARG_PTR64:
         arg->v.ptr = va_arg(ap, void *);
         break;
      case MSGFMT_ARG_FLOAT64:
         arg->v.float64 = va_arg(ap, double);
         break;
      case MSGFMT_ARG_STRING8: {
         const char *text = va_arg(ap, const char *);
         arg->v.string8 = nullptr;
         if (text == nullptr) {
            break;
         }
         arg->v.string8 = CopyText(&state, text, arg->precision);
         if (arg->v.string8 == nullptr) {
            state.numArgs = i;  // this entry and those after it hold nothing to free
            va_end(ap);
            MsgFmt_SetError(&state, "MsgFmt_GetArgs: out of memory");
            goto fail;
         }
         // The error-text module tells its own texts by pointer, not by content.
         int32_t err = Err_TextToErrno(text);
         if (err != -1) {
            // The copied text stays in v.string8 beside the number. IsTextKind covers the new
            // type, so the text is still printed and freed like a plain string.
            arg->type = MSGFMT_ARG_ERRNO;
            arg->errorKind = MSGFMT_ERROR_POSIX;
            arg->errorNumber = err;
         }
         break;
      }
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32: {
         const wchar_t *text = va_arg(ap, const wchar_t *);
         arg->v.string32 = nullptr;
         if (text == nullptr) {
            break;
         }
         arg->v.string32 = CopyWide(&state, text, arg->precision);
         if (arg->v.string32 == nullptr) {
            state.numArgs = i;
            va_end(ap);
            MsgFmt_SetError(&state, "MsgFmt_GetArgs: out of memory");
            goto fail;
         }
         break;
      }
      // A position without a specifier has no known type, so va_arg cannot step over it: "%1$d
      // %3$d" fails with gap 2.
      default: {
         int gap = i + 1;
         // Entries from here on were never filled: nothing to free in them.
         for (int k = i; k < state.numArgs; k++) {
            state.args[k].type = MSGFMT_ARG_INVALID;
         }
         va_end(ap);
         MsgFmt_SetError(&state, "MsgFmt_GetArgs: gap in arguments at position %d", gap);
         goto fail;
      }
      }
   }
   va_end(ap);

   for (int i = 0; i < state.numArgs; i++) {
      state.args[i].localizedText = nullptr;
      // The precision has done its work in bounding the copies; ArrayFetch does not pass it on.
      state.args[i].precision = -1;
   }
   if (args != nullptr) {
      *args = state.args;
   } else {
      // Without args the call just tests the format and the reading; in buffer mode the size
      // reported below is then 0.
      ReleaseState(&state);
   }
   if (numArgs != nullptr) {
      *numArgs = args != nullptr ? state.numArgs : 0;
   }
   if (buffer != nullptr) {
      *bufferSize = (size_t)(state.bufp - state.buf);
   }
   return true;

fail:
   if (error != nullptr) {
      *error = state.error;
   } else if (buffer == nullptr) {
      // Nobody takes the message, so the heap string is freed here. In buffer mode it is part of
      // the caller's memory.
      free(state.error);
   }
   return false;
}

bool
MsgFmt_GetArgsSimple(const char *fmt, va_list va, MsgFmtArg **args, int *numArgs, char **error)
{
   return MsgFmt_GetArgs(fmt, va, args, numArgs, error, nullptr, nullptr);
}

// Takes heap-mode arrays and those from MsgFmt_DupArgs. localizedText is not freed, so it stays
// with whoever set it.
void
MsgFmt_ReleaseArgs(MsgFmtArg *args, int numArgs)
{
   if (args == nullptr) {
      return;
   }
   for (int i = 0; i < numArgs; i++) {
      if (IsTextKind(args[i].type)) {
         free(args[i].v.string8);
      } else if (IsWideKind(args[i].type)) {
         free(args[i].v.string32);
      }
   }
   free(args);
}

// Makes a heap copy with its own texts, even of an array that lies in a buffer. localizedText is
// copied as a pointer, so that text must outlive both arrays.
MsgFmtArg *
MsgFmt_DupArgs(const MsgFmtArg *args, int numArgs)
{
   // At least 1 byte is requested, because malloc(0) may return null, which here means out of
   // memory.
   MsgFmtArg *copy = (MsgFmtArg *)malloc(numArgs > 0 ? numArgs * sizeof *copy : 1);
   if (copy == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < numArgs; i++) {
      copy[i] = args[i];
      bool ok = true;
      if (IsTextKind(args[i].type) && args[i].v.string8 != nullptr) {
         copy[i].v.string8 = strdup(args[i].v.string8);
         ok = copy[i].v.string8 != nullptr;
      } else if (IsWideKind(args[i].type) && args[i].v.string32 != nullptr) {
         size_t bytes = (wcslen(args[i].v.string32) + 1) * sizeof(wchar_t);
         copy[i].v.string32 = (wchar_t *)malloc(bytes);
         ok = copy[i].v.string32 != nullptr;
         if (ok) {
            memcpy(copy[i].v.string32, args[i].v.string32, bytes);
         }
      }
      if (!ok) {
         // Entry i holds null and the later ones are not filled, so just the first i entries are
         // released.
         MsgFmt_ReleaseArgs(copy, i);
         return nullptr;
      }
   }
   return copy;
}

// Connects the array to the string engine and passes the engine's result through. The source lives
// in this stack frame, so it serves for this one call.
int
MsgFmt_FormatEngine(char **outbuf, size_t size, const char *fmt, const MsgFmtArg *args, int numArgs)
{
   StrFmtOptions options = {nullptr, ',', '.', true, true, true};
   ArraySource source;
   source.base.UsePositions = nullptr;
   source.base.Fetch = ArrayFetch;
   source.args = args;
   source.numArgs = numArgs;
   return StrFmt_EngineWith(outbuf, size, fmt, &options, &source.base);
}

int
MsgFmt_FormatArgs(char *buffer, size_t size, const char *fmt, const MsgFmtArg *args, int numArgs)
{
   return MsgFmt_FormatEngine(&buffer, size, fmt, args, numArgs);
}

char *
MsgFmt_FormatArgsAlloc(size_t *length, const char *fmt, const MsgFmtArg *args, int numArgs)
{
   // A null buffer with size 0 makes the engine allocate the result, which then passes to the
   // caller.
   char *buffer = nullptr;
   int r = MsgFmt_FormatEngine(&buffer, 0, fmt, args, numArgs);
   if (r < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = (size_t)r;
   }
   return buffer;
}

// Counterpart of MsgFmt_Parse for formats in which "%1" is a string and "%1!d!" gives the type
// between the marks. "a%1!d!b" reports the literal "a", position "1" with type "d", and the
// literal "b". litFunc is required here; the return values follow the same scheme.
int
MsgFmt_ParseNumbered(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *in)
{
   const char *literal = in;
   const char *p = in;
   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      char c = p[1];
      if (c == '\0') {
         return -2;
      }
      // "%0" and "%n" end the process, so callers must keep them out of the format.
      VERIFY(c != '0' && c != 'n');
      int r = litFunc(clientData, literal, (int)(p - literal));
      if (r < 0) {
         return r;
      }
      if (c < '1' || c > '9') {
         // "%" and any other character: that character.
         literal = p + 1;
         p += 2;
         continue;
      }
      const char *pos = p + 1;
      const char *q = pos;
      while (*q >= '0' && *q <= '9') {
         q++;
      }
      unsigned int posLength = (unsigned int)(q - pos);
      const char *type = "s";
      unsigned int typeLength = 1;
      if (*q == '!') {
         const char *close = strchr(q + 1, '!');
         if (close == nullptr) {
            return -2;
         }
         // "%1!!" passes an empty type on with length 0, which MsgFmt_ParseSpec refuses.
         type = q + 1;
         typeLength = (unsigned int)(close - type);
         q = close + 1;
      }
      r = specFunc(clientData, pos, posLength, type, typeLength);
      if (r < 0) {
         return r;
      }
      p = literal = q;
   }
   int r = litFunc(clientData, literal, (int)(p - literal));
   return r < 0 ? r : 0;
}

// Makes the block independent of its address, so that it can be moved. The texts must lie behind
// args in the same block, as buffer mode places them. Offset 0 can stand for null because the
// array itself starts there.
void
MsgFmt_ArgsToOffsets(MsgFmtArg *args, int numArgs)
{
   for (int i = 0; i < numArgs; i++) {
      if (args[i].type == MSGFMT_ARG_STRING8 || IsWideKind(args[i].type)) {
         void *p = args[i].v.ptr;
         // The offset may be narrower than the union; clearing it first keeps old pointer bits
         // from staying behind.
         args[i].v.unsigned64 = 0;
         args[i].v.offset = p == nullptr ? 0 : (uint32_t)((char *)p - (char *)args);
      }
   }
}

// Resolves one offset without changing the array; index must be below numArgs. 0 with a null
// pointer stands for a null text. -1 means that the offset leads into the array or outside the
// buffer, or that the text does not end inside it.
int
MsgFmt_OffsetToArg(MsgFmtArg *args, int numArgs, int index, const char *bufferEnd, void **pointer)
{
   *pointer = nullptr;
   uint32_t offset = args[index].v.offset;
   if (offset == 0) {
      return 0;
   }
   const char *p = (const char *)args + offset;
   const char *arrayEnd = (const char *)(args + numArgs);
   if (p < arrayEnd || p >= bufferEnd || memchr(p, '\0', bufferEnd - p) == nullptr) {
      return -1;
   }
   // A wide text must also end with a whole zero unit inside the buffer.
   if (IsWideKind(args[index].type)) {
      // The zero byte found above is not enough for wide text: in little-endian order L"A" starts
      // with the bytes 41 00. memcpy is used because the offset may be unaligned.
      const char *unit = p;
      for (;;) {
         if ((size_t)(bufferEnd - unit) < sizeof(wchar_t)) {
            return -1;
         }
         wchar_t w;
         memcpy(&w, unit, sizeof w);
         if (w == 0) {
            break;
         }
         unit += sizeof w;
      }
   }
   *pointer = (void *)p;
   return 0;
}

// Reverses MsgFmt_ArgsToOffsets in place. A bad offset does not stop the loop, so even when the
// result is -1 the converted entries hold a checked pointer or null, not a raw offset. A second
// run would take pointers for offsets.
int
MsgFmt_OffsetsToArgs(MsgFmtArg *args, int numArgs, const char *bufferEnd)
{
   int result = 0;
   for (int i = 0; i < numArgs; i++) {
      if (args[i].type == MSGFMT_ARG_STRING8 || IsWideKind(args[i].type)) {
         void *p;
         if (MsgFmt_OffsetToArg(args, numArgs, i, bufferEnd, &p) < 0) {
            result = -1;
         }
         args[i].v.ptr = p;
      }
   }
   return result;
}

// Reads one line ended by "\n", "\r\n" or a lone "\r" and drops the ending. Returns 2 with a
// terminated string that passes to the caller, 1 at the end of the stream and 0 on failure; *line
// is set just for 2. A last line without an ending still gives 2. *length is needed when the line
// itself contains NUL bytes.
int
TextFile_ReadLine(FILE *stream, char **line, size_t maxSize, size_t *length)
{
   // maxSize counts the NUL, so 80 allows 79 characters; 0 lifts the limit.
   const uint64_t longest = maxSize == 0 ? UINT64_MAX : maxSize - 1;
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   bool atEnd = false;
   bool lineEnd = false;
   int result = 0;

   // One lock for the whole line: the byte reads then skip the stream's locking.
   flockfile(stream);
   for (;;) {
      if (!DynBuf_Grow(&buf, 2)) {
         errno = ENOMEM;
         goto out;
      }
      // getc_unlocked returns EOF for the end and for a read error alike; clearing errno lets the
      // test after the loop tell them apart.
      errno = 0;
      uint64_t n = 0;
      while (buf.size + n < buf.capacity) {
         int c = getc_unlocked(stream);
         if (c == EOF) {
            atEnd = true;
            break;
         }
         if (c == '\n') {
            lineEnd = true;
            break;
         }
         if (c == '\r') {
            // Looks one character ahead: "\n" belongs to this ending and is consumed, while
            // another character goes back to the stream for the next line.
            int next = getc_unlocked(stream);
            if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) {
               goto out;
            }
            clearerr_unlocked(stream);
            lineEnd = true;
            break;
         }
         buf.data[buf.size + n++] = (char)c;
      }
      if (atEnd && errno != 0) {
         goto out;
      }
      buf.size += n;
      // Tested once per filled stretch, so the buffer may pass the limit briefly, and what was
      // read of an overlong line is gone from the stream.
      if (buf.size > longest) {
         errno = E2BIG;
         goto out;
      }
      if (lineEnd || atEnd) {
         break;
      }
   }
   // An empty line also has size 0, but its ending leaves atEnd false, so it is returned as an
   // empty string.
   if (buf.size == 0 && atEnd) {
      result = 1;
      goto out;
   }
   if (!DynBuf_AppendBytes(&buf, "", 1)) {
      errno = ENOMEM;
      goto out;
   }
   if (length != nullptr) {
      *length = (size_t)(buf.size - 1);
   }
   *line = (char *)DynBuf_ReleaseStorage(&buf);
   result = 2;

out:
   funlockfile(stream);
   // After success the storage already belongs to the caller; on the other paths this frees the
   // partial line.
   DynBuf_FreeStorage(&buf);
   return result;
}
