/*
 * Formats printf-style text into a caller's fixed buffer or a malloc'ed one that grows. The entry
 * points choose options and an argument source, then run one engine template: it copies literal
 * runs, parses a conversion with ParseSpec, fetches width, precision and value, builds the field
 * as a Body and prints it through Engine. Arguments are read in order until a conversion uses
 * "n$"; from then on a va_list source answers from a table that StrFmt_FindArguments fills by
 * walking the whole format. That walk and the engine number the arguments by the same rules, so
 * they must change together.
 */
#include "string/bsd_vsnprintf.h"

#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "public/verify.h"
#include "string/floatDigits.h"
#include "unicode/utfConvert.h"

namespace {

const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";
const char kNullText[] = "(null)";

/* Integer work area: 20 octal-free decimal digits and their separators fit many times over. */
const int kIntBufSize = 100;
/* Integer part of f-style output: up to 309 digits and one separator per digit. */
const int kFloatIntBufSize = 2 * 310 + 2;

// Layout flags and length modifiers share one int, so a conversion may carry several modifiers at
// once; TypeForModifier decides which one wins.
enum {
   kAlt = 1 << 0,
   kLeftAdjust = 1 << 1,
   kLongDouble = 1 << 2,
   kLongInt = 1 << 3,
   kLongLongInt = 1 << 4,
   kShortInt = 1 << 5,
   kCharInt = 1 << 6,
   kZeroPad = 1 << 7,
   kGrouping = 1 << 8,
   kIntMax = 1 << 9,
   kPtrDiff = 1 << 10,
   kSizeT = 1 << 11,
   kPlus = 1 << 12,
   kSpace = 1 << 13,
};

/* One parsed conversion. Positions: 0 none, -1 the running one, n explicit. */
struct Spec {
   int flags;
   int width;
   int widthPos;
   // -1 when the format gives no precision. That differs from 0: for the value zero "%d" prints 0
   // and "%.0d" prints nothing.
   int prec;
   int precPos;
   int valuePos;
   char conv;
   // First character after the conversion letter; set only together with kParseOk.
   const char *end;
};

// kParseEnd means the format stopped inside a conversion, which both walks take as a normal end of
// the text. kParseBad is a number or position out of range and fails the call.
enum ParseResult { kParseEnd, kParseOk, kParseBad };

/* Reads decimal digits at *p into *value; false when they pass INT_MAX. */
bool
ReadNumber(const char **p, int *value)
{
   // 64 bits hold INT_MAX * 10 + 9, so the check after each digit comes before any overflow. No
   // digits at all give 0, which is how "%.f" gets precision 0.
   int64_t n = 0;
   const char *q = *p;
   while (*q >= '0' && *q <= '9') {
      n = n * 10 + (*q - '0');
      if (n > INT_MAX) {
         return false;
      }
      q++;
   }
   *p = q;
   *value = (int)n;
   return true;
}

/* "*" or "*n$" at p (after the star): the argument position, -1 for the running one. */
bool
ReadStar(const char **p, int *pos)
{
   const char *q = *p;
   int n;
   // Digits after the star may be a position ("*2$") or a separate number ("*2"); only the '$'
   // behind them tells, so they are read ahead and given back if it is missing.
   if (*q >= '1' && *q <= '9') {
      const char *digits = q;
      if (!ReadNumber(&q, &n)) {
         return false;
      }
      if (*q == '$') {
         if (n > STRFMT_MAX_POSITION) {
            return false;
         }
         *pos = n;
         *p = q + 1;
         return true;
      }
      q = digits;  // not a position: the digits are read again as a width
   }
   *pos = -1;
   *p = q;
   return true;
}

// Reads one conversion, p being the character after '%'. Flags, width, precision and length
// modifiers are accepted in any order and may repeat; the first character that is none of them is
// taken as the conversion letter, known or not.
ParseResult
ParseSpec(const char *p, Spec *spec)
{
   spec->flags = 0;
   spec->width = 0;
   spec->widthPos = 0;
   spec->prec = -1;
   spec->precPos = 0;
   spec->valuePos = 0;
   for (;;) {
      char ch = *p++;
      switch (ch) {
      case ' ':
         spec->flags |= kSpace;
         break;
      case '#':
         spec->flags |= kAlt;
         break;
      case '\'':
         spec->flags |= kGrouping;
         break;
      case '+':
         spec->flags |= kPlus;
         break;
      case '-':
         spec->flags |= kLeftAdjust;
         break;
      // A width starts with 1 to 9 and is read whole, so a 0 seen here is the flag: "%010d" gives
      // zero padding and then width 10.
      case '0':
         spec->flags |= kZeroPad;
         break;
      case '*':
         if (!ReadStar(&p, &spec->widthPos)) {
            return kParseBad;
         }
         break;
      case '.':
         if (*p == '*') {
            p++;
            if (!ReadStar(&p, &spec->precPos)) {
               return kParseBad;
            }
         } else {
            // A literal precision replaces an earlier star, which then takes no argument.
            spec->precPos = 0;
            if (!ReadNumber(&p, &spec->prec)) {
               return kParseBad;
            }
         }
         break;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
         int n;
         // Step back so that ReadNumber sees the first digit. What follows the number decides its
         // meaning: "%2$d" names argument 2, "%2d" is a width of 2.
         p--;
         if (!ReadNumber(&p, &n)) {
            return kParseBad;
         }
         if (*p == '$') {
            if (n > STRFMT_MAX_POSITION) {
               return kParseBad;
            }
            p++;
            spec->valuePos = n;
         } else {
            spec->width = n;
            // A literal width cancels an earlier star, so "%*5d" has width 5 and consumes one
            // argument, not two.
            spec->widthPos = 0;
         }
         break;
      }
      case 'h':
         // A second h turns short into char, so the two bits are not both set by "hh"; l and "ll"
         // work the same way below.
         if (spec->flags & kShortInt) {
            spec->flags = (spec->flags & ~kShortInt) | kCharInt;
         } else {
            spec->flags |= kShortInt;
         }
         break;
      case 'l':
         if (spec->flags & kLongInt) {
            spec->flags = (spec->flags & ~kLongInt) | kLongLongInt;
         } else {
            spec->flags |= kLongInt;
         }
         break;
      case 'L':
      case 'q':
         // The conversion letter is not known yet, so both bits are set: "%Ld" then reads a long
         // long and "%Lf" a long double.
         spec->flags |= kLongLongInt | kLongDouble;
         break;
      case 'j':
         spec->flags |= kIntMax;
         break;
      case 't':
         spec->flags |= kPtrDiff;
         break;
      case 'z':
      case 'Z':
         spec->flags |= kSizeT;
         break;
      case 'I':
         if (p[0] == '6' && p[1] == '4') {
            spec->flags |= kLongLongInt | kLongDouble;
            p += 2;
         } else if (p[0] == '3' && p[1] == '2') {
            p += 2;
         } else {
            spec->flags |= kSizeT;
         }
         break;
      case '\0':
         // p is already past the terminating NUL here, so the caller must stop scanning rather
         // than go on from it.
         return kParseEnd;
      default:
         spec->conv = ch;
         spec->end = p;
         return kParseOk;
      }
   }
}

/* The argument kind for each length modifier, in the order they take precedence. */
struct TypeByModifier {
   StrFmtArgType intMax, size, ptrDiff, longLong, longInt, shortInt, charInt, plain;
};

StrFmtArgType
TypeForModifier(int flags, const TypeByModifier &types)
{
   // The first match wins when modifiers are mixed: "%zld" is read as a size, not as a long.
   if (flags & kIntMax) {
      return types.intMax;
   }
   if (flags & kSizeT) {
      return types.size;
   }
   if (flags & kPtrDiff) {
      return types.ptrDiff;
   }
   if (flags & kLongLongInt) {
      return types.longLong;
   }
   if (flags & kLongInt) {
      return types.longInt;
   }
   if (flags & kShortInt) {
      return types.shortInt;
   }
   if (flags & kCharInt) {
      return types.charInt;
   }
   return types.plain;
}

/* Short and char values travel as int, so only the targets of n tell them apart. */
StrFmtArgType
SignedType(int flags)
{
   // The initializers follow the field order of TypeByModifier, not the order of the tests in
   // ParseSpec; a new modifier needs a place in all three tables.
   static const TypeByModifier types = {STRFMT_ARG_INTMAX, STRFMT_ARG_SSIZE, STRFMT_ARG_PTRDIFF, STRFMT_ARG_LLONG,
                                        STRFMT_ARG_LONG,   STRFMT_ARG_INT,  STRFMT_ARG_INT,     STRFMT_ARG_INT};
   return TypeForModifier(flags, types);
}

StrFmtArgType
UnsignedType(int flags)
{
   static const TypeByModifier types = {STRFMT_ARG_UINTMAX, STRFMT_ARG_SIZE, STRFMT_ARG_UPTRDIFF, STRFMT_ARG_ULLONG,
                                        STRFMT_ARG_ULONG,   STRFMT_ARG_UINT, STRFMT_ARG_UINT,    STRFMT_ARG_UINT};
   return TypeForModifier(flags, types);
}

// n stores through its argument, so each width needs a kind of its own here: a wrong one would
// write past the target or leave part of it unset.
StrFmtArgType
CountTargetType(int flags)
{
   static const TypeByModifier types = {STRFMT_ARG_PINTMAX, STRFMT_ARG_PSIZE,  STRFMT_ARG_PPTRDIFF,
                                        STRFMT_ARG_PLLONG,  STRFMT_ARG_PLONG,  STRFMT_ARG_PSHORT,
                                        STRFMT_ARG_PSCHAR,  STRFMT_ARG_PINT};
   return TypeForModifier(flags, types);
}

/*
 * The argument a conversion takes; UNUSED for one that takes none. The
 * positional walk counts a and A as doubles although they print no value.
 */
StrFmtArgType
ArgTypeOf(const Spec *spec, bool positionalWalk)
{
   switch (spec->conv) {
   case 'D':
      // The capital letters D, U and O are the long forms: "%D" reads the same argument as "%ld".
      return SignedType(spec->flags | kLongInt);
   case 'd':
   case 'i':
      return SignedType(spec->flags);
   case 'U':
   case 'O':
      return UnsignedType(spec->flags | kLongInt);
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return UnsignedType(spec->flags);
   case 'c':
      return (spec->flags & kLongInt) ? STRFMT_ARG_WINT : STRFMT_ARG_INT;
   case 'C':
      return STRFMT_ARG_WINT;
   case 's':
      return (spec->flags & (kLongInt | kLongLongInt | kIntMax)) ? STRFMT_ARG_PWCHAR : STRFMT_ARG_PCHAR;
   case 'S':
      return STRFMT_ARG_PWCHAR;
   case 'p':
      return STRFMT_ARG_PVOID;
   case 'n':
      return CountTargetType(spec->flags);
   case 'a':
   case 'A':
      if (!positionalWalk) {
         return STRFMT_ARG_UNUSED;
      }
      /* fall through */
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      // A single l leaves the type at double; L, q, I64 and ll select long double.
      return (spec->flags & (kLongDouble | kLongLongInt)) ? STRFMT_ARG_LONGDOUBLE : STRFMT_ARG_DOUBLE;
   default:
      return STRFMT_ARG_UNUSED;
   }
}

// The running star is stored as -1, so testing for more than 0 leaves it out: "%*d" is still read
// in order and needs no table.
bool
SpecUsesPositions(const Spec *spec)
{
   return spec->valuePos > 0 || spec->widthPos > 0 || spec->precPos > 0;
}

// Reads one argument with the type it was passed as, because va_arg moves on by that type.
// Integers land in i32 or i64 whatever their sign, and pointers of all kinds in p through the
// default case.
void
FetchFromVaList(va_list ap, StrFmtArgType type, StrFmtArgValue *value)
{
   switch (type) {
   // An unused position in the middle of a positional table is read as an int.
   case STRFMT_ARG_UNUSED:
   case STRFMT_ARG_INT:
   case STRFMT_ARG_UINT:
   case STRFMT_ARG_WINT:
      value->i32 = va_arg(ap, int);
      break;
   case STRFMT_ARG_LONG:
   case STRFMT_ARG_ULONG:
      value->i64 = va_arg(ap, long);
      break;
   case STRFMT_ARG_LLONG:
   case STRFMT_ARG_ULLONG:
      value->i64 = va_arg(ap, long long);
      break;
   case STRFMT_ARG_PTRDIFF:
   case STRFMT_ARG_UPTRDIFF:
      value->i64 = va_arg(ap, ptrdiff_t);
      break;
   case STRFMT_ARG_SSIZE:
   case STRFMT_ARG_SIZE:
      value->i64 = (int64_t)va_arg(ap, size_t);
      break;
   case STRFMT_ARG_INTMAX:
   case STRFMT_ARG_UINTMAX:
      value->i64 = va_arg(ap, intmax_t);
      break;
   case STRFMT_ARG_DOUBLE:
      value->d = va_arg(ap, double);
      break;
   case STRFMT_ARG_LONGDOUBLE:
      value->ld = va_arg(ap, long double);
      break;
   default:
      value->p = va_arg(ap, void *);
      break;
   }
}

// Builds the table once; later calls find it and return at once. It reads from original, which
// still stands at the first argument, while ap may have moved past those of earlier conversions.
bool
VaUsePositions(StrFmtArgSource *base, const char *fmt)
{
   StrFmtVaSource *source = (StrFmtVaSource *)base;
   if (source->table != nullptr) {
      return true;
   }
   return StrFmt_FindArguments(fmt, source->original, &source->table, &source->tableCount, source->inlineTable,
                               (int)(sizeof source->inlineTable / sizeof source->inlineTable[0]));
}

// Without a table the next argument is read from ap and position is ignored. With one, position
// picks the entry and type is ignored, since the walk has already read the value by its own type.
// A position outside the table fails the call.
bool
VaFetch(StrFmtArgSource *base, int position, StrFmtArgType type, StrFmtArgValue *value)
{
   StrFmtVaSource *source = (StrFmtVaSource *)base;
   if (source->table == nullptr) {
      FetchFromVaList(source->ap, type, value);
      return true;
   }
   if (position < 1 || position > source->tableCount) {
      return false;
   }
   *value = source->table[position];
   return true;
}

/* A field body: up to six parts, a null text standing for that many zeros. */
struct Body {
   // The parts point at text and do not copy it, so the buffers behind them must stay alive until
   // the field is printed.
   StrFmtPiece parts[6];
   int count;
   // Sum of the part lengths, runs of zeros included; the padding is computed from it.
   size_t size;
};

/* n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a first and a last word that may overlap. */
template <typename Word>
inline void
CopyTwoWords(char *dst, const char *src, size_t n)
{
   // Both words are loaded before either is stored. For n = 11 and 8-byte words the first covers
   // bytes 0 to 7 and the last bytes 3 to 10. Going through memcpy keeps unaligned addresses
   // valid.
   Word head, tail;
   memcpy(&head, src, sizeof head);
   memcpy(&tail, src + n - sizeof tail, sizeof tail);
   memcpy(dst, &head, sizeof head);
   memcpy(dst + n - sizeof tail, &tail, sizeof tail);
}

/*
 * Most pieces are a few bytes long: copied inline as two words that may
 * overlap, they skip a library call and a loop each. Nothing past n is written.
 */
inline void
CopyPiece(char *dst, const char *src, size_t n)
{
   if (n > 16) {
      memcpy(dst, src, n);
   } else if (n >= 8) {
      CopyTwoWords<uint64_t>(dst, src, n);
   } else if (n >= 4) {
      CopyTwoWords<uint32_t>(dst, src, n);
   } else if (n > 0) {
      // One to three bytes without a loop: the indexes are 0, 0, 0 for n = 1, then 0, 1, 1 for n =
      // 2 and 0, 1, 2 for n = 3.
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
   }
}

// Empty parts are dropped, so a field without text has a count of 0, which the engine's short path
// relies on. The array bound is not checked here; the longest layouts, those of floating-point
// values, add four parts.
void
BodyAdd(Body *body, const char *text, size_t length)
{
   if (length == 0) {
      return;
   }
   body->parts[body->count].text = text;
   body->parts[body->count].length = length;
   body->count++;
   body->size += length;
}

/*
 * Fills digits with value's digit text and returns its length (trailing zeros
 * dropped, all of them for zero), or -1 when the conversion fails.
 */
int
FloatDigitsInto(char *digits, int mode, int digitCount, int *decimalExponent, int *negative, double value)
{
   // In mode 3 digitCount is the number of places after the decimal point; in the other mode it is
   // the number of significant digits.
   int r = mode == 3
              ? FloatDigits_Fixed(value, digitCount, decimalExponent, negative, digits, STRFMT_FLOAT_DIGITS_SIZE)
              : FloatDigits_Significant(value, digitCount, decimalExponent, negative, digits,
                                        STRFMT_FLOAT_DIGITS_SIZE);
   if (r != 0) {
      return -1;
   }
   int length = (int)strlen(digits);
   // The layout code puts dropped zeros back from the decimal exponent and the precision: 1200 is
   // held as the digits 12 with decimal exponent 4.
   while (length > 0 && digits[length - 1] == '0') {
      length--;
   }
   digits[length] = '\0';
   return length;
}

/* Inserts the separator into the integer digits [text, text + length) per grouping; answers the new length. */
int
GroupDigits(char *text, int length, char thousandsSep, const char *grouping)
{
   // Groups are counted from the last digit, so the result is built backwards from the end of tmp
   // and then copied over text. With groups of three, 1234567 becomes 1,234,567. The caller's
   // buffer must have room for the longer text.
   char tmp[kFloatIntBufSize];
   char *cp = tmp + sizeof tmp;
   const char *grp = grouping;
   int ndig = 0;
   for (int i = length - 1; i >= 0; i--) {
      *--cp = text[i];
      ndig++;
      // The test on i keeps a separator from being put before the first digit: 123456 becomes
      // 123,456. STRFMT_GROUP_END leaves all remaining digits in one group.
      if (ndig == *grp && *grp != STRFMT_GROUP_END && i > 0) {
         *--cp = thousandsSep;
         ndig = 0;
         // The last size in the grouping is kept and repeats for the rest of the number.
         if (grp[1] != '\0') {
            grp++;
         }
      }
   }
   int newLength = (int)(tmp + sizeof tmp - cp);
   memcpy(text, cp, newLength);
   return newLength;
}

/*
 * The output of one call, written as it is produced. A fixed buffer takes
 * what fits before its NUL and drops the rest (only the count goes on); a
 * growing one becomes the smallest multiple of its capacity that holds what
 * is written and a NUL.
 */
struct Engine {
   StrFmtOutput out;
   const StrFmtOptions *options;

   /* What a fixed buffer can still take before its NUL (nothing at all when its size is 0). */
   size_t Room() const
   {
      return out.capacity > out.length ? out.capacity - 1 - out.length : 0;
   }

   bool Grow(size_t length)
   {
      size_t need = out.length + length + 1;
      if (out.capacity >= need) {
         return true;
      }
      // Rounds up to a multiple of the current capacity: with 64 bytes of which 60 are used,
      // adding 10 needs 71 and gives 128. The capacity must not be 0, which EngineRun ensures by
      // starting at 64 or more.
      size_t capacity = (need + out.capacity - 1) / out.capacity * out.capacity;
      char *grown = (char *)realloc(out.buffer, capacity);
      // A failed realloc leaves the old block valid and still in out.buffer, so EngineRun can free
      // it when it gives up.
      if (grown == nullptr) {
         out.error = true;
         return false;
      }
      out.buffer = grown;
      out.capacity = capacity;
      return true;
   }

   /* How many of length bytes go in now; false when growing failed. */
   bool Take(size_t *length)
   {
      // A growing buffer takes the whole length or fails. A fixed one shortens length to what fits
      // and still answers true, since dropped text is not an error.
      if (out.growing) {
         return Grow(*length);
      }
      size_t room = Room();
      if (*length > room) {
         *length = room;
      }
      return true;
   }

   bool Print(const char *text, size_t length)
   {
      if (!Take(&length)) {
         return false;
      }
      CopyPiece(out.buffer + out.length, text, length);
      out.length += length;
      return true;
   }

   bool Pad(int64_t count, char fill)
   {
      // Callers pass differences such as width minus field size without checking them; zero or
      // less means there is nothing to fill.
      if (count <= 0) {
         return true;
      }
      size_t length = (size_t)count;
      if (!Take(&length)) {
         return false;
      }
      memset(out.buffer + out.length, fill, length);
      out.length += length;
      return true;
   }
};

/* Arguments through the source's own functions: any source. */
struct CalledSource {
   StrFmtArgSource *source;

   // A source without a UsePositions function needs no preparation, so positions are then taken as
   // supported.
   bool UsePositions(const char *fmt) { return source->UsePositions == nullptr || source->UsePositions(source, fmt); }
   bool Fetch(int position, StrFmtArgType type, StrFmtArgValue *value)
   {
      return source->Fetch(source, position, type, value);
   }
};

/* The va_list source, its fetch compiled into the engine. */
struct InlineVaSource {
   StrFmtVaSource *source;

   bool UsePositions(const char *fmt) { return VaUsePositions(&source->base, fmt); }
   bool Fetch(int position, StrFmtArgType type, StrFmtArgValue *value)
   {
      return VaFetch(&source->base, position, type, value);
   }
};

}  // namespace

// Shortens length so that the text does not end inside a UTF-8 character. It steps back over
// continuation bytes to the last lead byte and compares the size that byte announces with the n
// bytes present: a final C3 alone is cut off, while C3 A9 stays.
size_t
StrFmt_Utf8CutLength(const char *text, size_t length)
{
   if (length == 0) {
      return 0;
   }
   size_t i = length - 1;
   while (i > 0 && ((uint8_t)text[i] & 0xC0) == 0x80) {
      i--;
   }
   uint8_t lead = (uint8_t)text[i];
   size_t n = length - i;
   if (lead < 0x80) {
      return length;
   }
   if (n <= 7) {
      // For n = 2 the mask is E0 and the wanted value C0, the pattern of a two-byte lead; for n =
      // 3 they are F0 and E0.
      uint8_t mask = (uint8_t)(0xFF << (7 - n));
      uint8_t want = (uint8_t)(0xFF << (8 - n));
      if ((lead & mask) == want) {
         return length;
      }
   }
   return i;
}

// Writes the digits backwards from end and returns the address of the first one. No NUL is
// written, so the length is end minus the result, and the caller must leave enough room in front
// of end for digits, separators and an octal zero. The digits table is used for base 16 only.
char *
StrFmt_UIntToText(uint64_t value, char *end, int base, bool octalZero, const char *digits, bool groupingWanted,
                  char thousandsSep, const char *grouping)
{
   char *cp = end;
   switch (base) {
   case 10: {
      if (!groupingWanted || grouping == nullptr || *grouping == '\0') {
         // The test comes last in these loops so that the value 0 still gives one digit.
         do {
            *--cp = (char)('0' + value % 10);
            value /= 10;
         } while (value != 0);
         break;
      }
      const char *grp = grouping;
      int ndig = 0;
      do {
         *--cp = (char)('0' + value % 10);
         ndig++;
         // A value above 9 means that more digits follow, so no separator is written in front of
         // the first digit.
         if (ndig == *grp && *grp != STRFMT_GROUP_END && value > 9) {
            *--cp = thousandsSep;
            ndig = 0;
            if (grp[1] != '\0') {
               grp++;
            }
         }
         value /= 10;
      } while (value != 0);
      break;
   }
   case 8:
      do {
         *--cp = (char)('0' + (value & 7));
         value >>= 3;
      } while (value != 0);
      // The value 0 already starts with a zero and gets no second one: 8 becomes 010, 0 stays 0.
      if (octalZero && *cp != '0') {
         *--cp = '0';
      }
      break;
   case 16:
      do {
         *--cp = digits[value & 15];
         value >>= 4;
      } while (value != 0);
      break;
   default:
      NOT_REACHED();
   }
   return cp;
}

char *
StrFmt_UIntMaxToText(uint64_t value, char *end, int base, bool octalZero, const char *digits, bool groupingWanted,
                     char thousandsSep, const char *grouping)
{
   return StrFmt_UIntToText(value, end, base, octalZero, digits, groupingWanted, thousandsSep, grouping);
}

// Writes the exponent part, such as e+05, and returns its length; no NUL is added.
int
StrFmt_Exponent(char *out, int exponent, char letter)
{
   char *p = out;
   *p++ = letter;
   if (exponent < 0) {
      exponent = -exponent;
      *p++ = '-';
   } else {
      *p++ = '+';
   }
   char tmp[12];
   char *t = tmp + sizeof tmp;
   do {
      *--t = (char)('0' + exponent % 10);
      exponent /= 10;
   } while (exponent != 0);
   // The exponent has at least two digits: 5 gives e+05, 100 gives e+100.
   if (tmp + sizeof tmp - t < 2) {
      *--t = '0';
   }
   while (t < tmp + sizeof tmp) {
      *p++ = *t++;
   }
   return (int)(p - out);
}

// Returns a malloc'ed UTF-8 copy that the caller frees, or null when no memory is left. A negative
// byteLimit means no limit; otherwise the text, without its terminator, stays within that many
// bytes.
char *
StrFmt_WideToUtf8(const wchar_t *wide, int byteLimit)
{
   size_t units = wcslen(wide);
   // A character takes at most four bytes in UTF-8, so this is enough for the whole text.
   size_t limit = 4 * units;
   if (byteLimit >= 0 && (size_t)byteLimit < limit) {
      limit = (size_t)byteLimit;
   }
   char *text = (char *)malloc(limit + 4);
   if (text == nullptr) {
      return nullptr;
   }
   const uint32_t *src = (const uint32_t *)wide;
   uint8_t *dst = (uint8_t *)text;
   UtfConvertResult r = UtfConvert_32To8(&src, src + units, &dst, (uint8_t *)text + limit, UTFCONVERT_LENIENT);
   /*
    * Out of room ends the text at the last whole character; SOURCE_ILLEGAL in
    * lenient mode means a value above U+10FFFF was replaced by U+FFFD.
    */
   if (r != UTFCONVERT_OK && r != UTFCONVERT_TARGET_EXHAUSTED && r != UTFCONVERT_SOURCE_ILLEGAL) {
      NOT_IMPLEMENTED();
   }
   // The four bytes allocated past limit are for this terminator, so it fits even when the
   // conversion used up all the room.
   memset(dst, 0, 4);
   return text;
}

// Gives the digits in a malloc'ed copy, to be released with StrFmt_FreeDigits. Null stands for a
// failed conversion as well as for lack of memory. If digitsEnd is given, it receives the address
// of the terminating NUL.
char *
StrFmt_FloatDigits(int mode, int digitCount, int *decimalExponent, int *negative, char **digitsEnd, double value)
{
   char digits[STRFMT_FLOAT_DIGITS_SIZE];
   int length = FloatDigitsInto(digits, mode, digitCount, decimalExponent, negative, value);
   if (length < 0) {
      return nullptr;
   }
   char *copy = (char *)malloc(length + 1);
   if (copy == nullptr) {
      return nullptr;
   }
   memcpy(copy, digits, length + 1);
   if (digitsEnd != nullptr) {
      *digitsEnd = copy + length;
   }
   return copy;
}

// The value is narrowed to double first, so digits beyond the precision of a double are lost.
char *
StrFmt_LongDoubleDigits(int mode, int digitCount, int *decimalExponent, int *negative, char **digitsEnd,
                        long double value)
{
   return StrFmt_FloatDigits(mode, digitCount, decimalExponent, negative, digitsEnd, (double)value);
}

void
StrFmt_FreeDigits(char *digits)
{
   free(digits);
}

// Writes the queued pieces by the same rules as Engine: a growing buffer is enlarged once for the
// whole total, a fixed one takes what fits. The result is 1 only when growing fails. The queue is
// left as it was and no NUL is written.
int
StrFmt_Flush(StrFmtOutput *output, StrFmtPending *pending)
{
   if (pending->total == 0) {
      return 0;
   }
   if (output->growing) {
      size_t need = output->length + pending->total + 1;
      if (output->capacity < need) {
         size_t capacity = (need + output->capacity - 1) / output->capacity * output->capacity;
         char *grown = (char *)realloc(output->buffer, capacity);
         if (grown == nullptr) {
            output->error = true;
            return 1;
         }
         output->buffer = grown;
         output->capacity = capacity;
      }
      char *dst = output->buffer + output->length;
      for (int i = 0; i < pending->count; i++) {
         CopyPiece(dst, pending->pieces[i].text, pending->pieces[i].length);
         dst += pending->pieces[i].length;
      }
      output->length += pending->total;
      return 0;
   }
   // With a capacity of 0 the subtraction below would wrap around to a huge room.
   if (output->capacity == 0) {
      return 0;
   }
   size_t room = output->capacity - 1 - output->length;
   for (int i = 0; i < pending->count && room > 0; i++) {
      size_t n = pending->pieces[i].length < room ? pending->pieces[i].length : room;
      CopyPiece(output->buffer + output->length, pending->pieces[i].text, n);
      output->length += n;
      room -= n;
   }
   return 0;
}

// The queue is emptied even when the flush failed, so its pieces are not written by a later call.
int
StrFmt_FlushAndReset(StrFmtOutput *output, StrFmtPending *pending)
{
   int r = StrFmt_Flush(output, pending);
   pending->count = 0;
   pending->total = 0;
   return r;
}

// Converts one byte by the current locale. -1 is passed through, and a byte that is not a complete
// character by itself also gives -1, so the caller cannot tell the two apart.
wint_t
StrFmt_ByteToWide(int byte)
{
   if (byte == -1) {
      return (wint_t)-1;
   }
   char c = (char)byte;
   wchar_t wc;
   mbstate_t state;
   // A zeroed state is the initial one, so nothing carries over from an earlier call.
   memset(&state, 0, sizeof state);
   size_t n = mbrtowc(&wc, &c, 1, &state);
   if (n == (size_t)-1 || n == (size_t)-2) {
      return (wint_t)-1;
   }
   return (wint_t)wc;
}

/*
 * Grows the positional type table to the larger of twice its size and
 * position + 1 entries. The table on the caller's stack is never freed. False
 * when no memory is left; the table is then unchanged.
 */
static bool
StrFmt_GrowTypeTable(StrFmtArgType **types, int *size, int position, const StrFmtArgType *inlineTypes)
{
   // Position is an index, so the table needs position + 1 entries: from 8 entries, position 8
   // leads to 16 and position 40 to 41.
   int newSize = 2 * *size > position + 1 ? 2 * *size : position + 1;
   StrFmtArgType *grown = (StrFmtArgType *)malloc(newSize * sizeof *grown);
   if (grown == nullptr) {
      return false;
   }
   memcpy(grown, *types, *size * sizeof **types);
   if (*types != inlineTypes) {
      free(*types);
   }
   *types = grown;
   *size = newSize;
   return true;
}

// Reads the arguments of the whole format into a table indexed from 1, so that they can be used in
// any order. A va_list can only be read in sequence and with the right types, so a first pass
// collects the type of each position and a second one fetches the values. On success *valueTable
// is inlineTable or a malloc'ed table that the caller frees; on failure the outputs are untouched.
bool
StrFmt_FindArguments(const char *fmt, va_list ap, StrFmtArgValue **valueTable, int *count,
                     StrFmtArgValue *inlineTable, int inlineCount)
{
   StrFmtArgType inlineTypes[8];
   StrFmtArgType *types = inlineTypes;
   // Index 0 is not used, so eight entries serve positions 1 to 7 without an allocation.
   int typeSize = 8;
   int highest = 0;
   int nextarg = 1;
   bool ok = true;

   auto record = [&](int pos, StrFmtArgType type) {
      if (pos > STRFMT_MAX_POSITION) {
         return false;
      }
      if (pos >= typeSize && !StrFmt_GrowTypeTable(&types, &typeSize, pos, inlineTypes)) {
         return false;
      }
      // Positions skipped so far are marked unused: after "%3$d" alone, 1 and 2 are unused and 3
      // is an int. Entries up to highest are thus set before the second pass reads them.
      for (int i = highest + 1; i <= pos; i++) {
         types[i] = STRFMT_ARG_UNUSED;
      }
      if (pos > highest) {
         highest = pos;
      }
      // If several conversions name the same position, the type of the last one counts.
      types[pos] = type;
      return true;
   };

   const char *p = fmt;
   while (ok) {
      p = strchrnul(p, '%');
      if (*p == '\0') {
         break;
      }
      Spec spec;
      ParseResult r = ParseSpec(p + 1, &spec);
      // An unfinished conversion at the end is not an error; the arguments found before it still
      // count.
      if (r == kParseEnd) {
         break;
      }
      if (r == kParseBad) {
         ok = false;
         break;
      }
      p = spec.end;
      // An explicit position also moves the running one, and it does so before the stars are
      // counted: in "%2$*d" the width is argument 2 and the value argument 3. The engine keeps the
      // same order.
      if (spec.valuePos > 0) {
         nextarg = spec.valuePos;
      }
      if (spec.widthPos != 0) {
         ok = ok && record(spec.widthPos > 0 ? spec.widthPos : nextarg++, STRFMT_ARG_INT);
      }
      if (spec.precPos != 0) {
         ok = ok && record(spec.precPos > 0 ? spec.precPos : nextarg++, STRFMT_ARG_INT);
      }
      StrFmtArgType type = ArgTypeOf(&spec, true);
      if (type != STRFMT_ARG_UNUSED) {
         ok = ok && record(nextarg++, type);
      }
   }

   if (ok) {
      StrFmtArgValue *table = inlineTable;
      // The highest position is itself an index, so it must be below inlineCount to fit the
      // caller's table.
      if (highest >= inlineCount) {
         table = (StrFmtArgValue *)malloc((highest + 1) * sizeof *table);
         ok = table != nullptr;
      }
      if (ok) {
         va_list copy;
         // Reading through a copy leaves ap where the caller had it.
         va_copy(copy, ap);
         for (int i = 1; i <= highest; i++) {
            FetchFromVaList(copy, types[i], &table[i]);
         }
         va_end(copy);
         *valueTable = table;
         *count = highest;
      }
   }
   if (types != inlineTypes) {
      free(types);
   }
   return ok;
}

// Takes two copies of ap: one moves on as arguments are read in order, the other stays at the
// first argument for VaUsePositions. StrFmt_VaSourceDestroy must follow to end both.
void
StrFmt_VaSourceInit(StrFmtVaSource *source, va_list ap)
{
   source->base.UsePositions = VaUsePositions;
   source->base.Fetch = VaFetch;
   va_copy(source->ap, ap);
   va_copy(source->original, ap);
   source->table = nullptr;
   source->tableCount = 0;
}

void
StrFmt_VaSourceDestroy(StrFmtVaSource *source)
{
   // The table may be the array inside the source itself, which must not be passed to free.
   if (source->table != nullptr && source->table != source->inlineTable) {
      free(source->table);
   }
   va_end(source->ap);
   va_end(source->original);
}

// Replaces the three locale fields of options. The grouping still points into the C library's
// locale data, so a later locale change can invalidate it. An empty grouping becomes null, which
// the engine takes as no grouping.
void
StrFmt_ReadLocale(StrFmtOptions *options)
{
   const struct lconv *lc = localeconv();
   options->grouping = (lc->grouping != nullptr && lc->grouping[0] != '\0') ? lc->grouping : nullptr;
   options->thousandsSep = lc->thousands_sep != nullptr ? lc->thousands_sep[0] : '\0';
   options->decimalPoint = (lc->decimal_point != nullptr && lc->decimal_point[0] != '\0') ? lc->decimal_point[0]
                                                                                        : '.';
}

namespace {

/* The engine over one kind of argument source (a template, so that the va_list one is fetched inline). */
template <typename Source>
int
EngineRun(char **outbuf, size_t size, const char *fmt, const StrFmtOptions *callerOptions, Source source)
{
   // Works on a copy because reading the locale overwrites grouping, separator and decimal point,
   // and the caller's options are const.
   StrFmtOptions localOptions = *callerOptions;
   StrFmtOptions *options = &localOptions;
   Engine e;
   e.options = options;
   e.out.error = false;
   e.out.length = 0;
   if (*outbuf == nullptr) {
      // Rounds the format's length plus its NUL up to a multiple of 64: 10 characters give 64
      // bytes, 64 give 128.
      size_t capacity = (strlen(fmt) + 64) & ~(size_t)63;
      e.out.growing = true;
      e.out.buffer = (char *)malloc(capacity);
      e.out.capacity = capacity;
      if (e.out.buffer == nullptr) {
         return -1;
      }
   } else {
      e.out.growing = false;
      e.out.buffer = *outbuf;
      e.out.capacity = size;
   }

   const char *const fmtStart = fmt;
   const char *grouping = options->grouping != nullptr && options->grouping[0] != '\0' ? options->grouping : nullptr;
   // When the caller's own values are to be used, the locale counts as read already. Otherwise it
   // is read once, at the first conversion that needs it, so formats without such a conversion
   // skip the cost.
   bool localeRead = !options->currentLocale;
   auto readLocale = [&]() {
      if (!localeRead) {
         StrFmt_ReadLocale(options);
         grouping = options->grouping;
         localeRead = true;
      }
   };
   // Counts what the format produces, including text that a full fixed buffer drops, so the result
   // tells a caller how much room was needed. 64 bits let the sum pass INT_MAX and be checked
   // afterwards.
   int64_t ret = 0;
   int nextarg = 1;
   bool positional = false;
   bool failed = false;

   auto fetch = [&](int pos, StrFmtArgType type, StrFmtArgValue *value) {
      // A negative position stands for the running one, which advances; an explicit position
      // leaves it alone.
      if (pos < 0) {
         pos = nextarg++;
      }
      return source.Fetch(pos, type, value);
   };

   for (;;) {
      // Literal runs of log formats are short: a plain loop beats a library call.
      const char *q = fmt;
      while (*q != '\0' && *q != '%') {
         q++;
      }
      if (q > fmt) {
         ret += q - fmt;
         if (ret > INT_MAX || !e.Print(fmt, q - fmt)) {
            failed = true;
            break;
         }
      }
      if (*q == '\0') {
         break;
      }
      Spec spec;
      ParseResult pr = ParseSpec(q + 1, &spec);
      // A '%' without a conversion letter ends the output quietly, and what was written before it
      // stands.
      if (pr == kParseEnd) {
         break;
      }
      if (pr == kParseBad) {
         failed = true;
         break;
      }
      fmt = spec.end;

      // The first conversion with an explicit position switches the source over, before any of its
      // own arguments are fetched. The source gets the format from its beginning because the table
      // must also cover the conversions already printed.
      if (!positional && SpecUsesPositions(&spec)) {
         if (!source.UsePositions(fmtStart)) {
            failed = true;
            break;
         }
         positional = true;
      }
      if (spec.valuePos > 0) {
         nextarg = spec.valuePos;
      }
      int flags = spec.flags;
      int width = spec.width;
      int prec = spec.prec;
      StrFmtArgValue v;
      if (spec.widthPos != 0) {
         if (!fetch(spec.widthPos, STRFMT_ARG_INT, &v)) {
            failed = true;
            break;
         }
         width = v.i32;
         // A negative width from an argument means left adjustment with the positive width: -8
         // acts like "%-8". INT_MIN has no positive counterpart in an int and fails the call.
         if (width < 0) {
            if (width == INT_MIN) {
               failed = true;
               break;
            }
            flags |= kLeftAdjust;
            width = -width;
         }
      }
      if (spec.precPos != 0) {
         if (!fetch(spec.precPos, STRFMT_ARG_INT, &v)) {
            failed = true;
            break;
         }
         // A negative precision from an argument counts as not given.
         prec = v.i32 < 0 ? -1 : v.i32;
      }

      StrFmtArgType type = ArgTypeOf(&spec, false);
      // "%%" and unknown letters have the type UNUSED and consume no argument.
      if (type != STRFMT_ARG_UNUSED && !fetch(-1, type, &v)) {
         failed = true;
         break;
      }

      Body body;
      body.count = 0;
      body.size = 0;
      const char *sign = nullptr;
      const char *prefix = nullptr;
      int dprec = 0;
      char *wideCopy = nullptr;
      // The body's parts point into these buffers, so they are declared outside the switch and
      // last until the field has been printed.
      char intBuf[kIntBufSize];
      char *charBuf = intBuf;
      static_assert(MB_LEN_MAX <= kIntBufSize, "a multibyte character fits the integer buffer");
      char digits[STRFMT_FLOAT_DIGITS_SIZE];
      char floatInt[kFloatIntBufSize];
      char expBuf[16];
      char conv = spec.conv;

      uint64_t uval = 0;
      // Stays 0 for everything but integers and pointers; the code after the switch turns uval
      // into digits only when base is set.
      int base = 0;
      const char *xdigs = kLowerDigits;
      switch (conv) {
      case 'd':
      case 'i':
      case 'D': {
         int64_t sval;
         if (type == STRFMT_ARG_INT) {
            // Short and char values arrive as int and are cut to their size here: "%hhd" with 300
            // prints 44.
            sval = (flags & kCharInt) ? (signed char)v.i32 : (flags & kShortInt) ? (short)v.i32 : v.i32;
         } else {
            sval = v.i64;
         }
         if (sval < 0) {
            // Negating in unsigned arithmetic also works for the smallest value, whose magnitude
            // of 9223372036854775808 does not fit an int64_t.
            uval = (uint64_t)0 - (uint64_t)sval;
            sign = "-";
         } else {
            uval = (uint64_t)sval;
            sign = (flags & kPlus) ? "+" : (flags & kSpace) ? " " : nullptr;
         }
         base = 10;
         break;
      }
      case 'u':
      case 'U':
      case 'o':
      case 'O':
      case 'x':
      case 'X':
         if (type == STRFMT_ARG_UINT) {
            uval = (flags & kCharInt) ? (unsigned char)v.i32 : (flags & kShortInt) ? (unsigned short)v.i32
                                                                                     : (uint32_t)v.i32;
         } else {
            uval = (uint64_t)v.i64;
         }
         if (conv == 'o' || conv == 'O') {
            base = 8;
         } else if (conv == 'u' || conv == 'U') {
            base = 10;
         } else {
            base = 16;
            xdigs = conv == 'x' ? kLowerDigits : kUpperDigits;
            // Zero gets no prefix: "%#x" prints 0xff for 255 but 0 for 0.
            if ((flags & kAlt) && uval != 0) {
               prefix = conv == 'x' ? "0x" : "0X";
            }
         }
         break;
      case 'p':
         // Pointers print as plain upper-case hexadecimal without a 0x prefix.
         uval = (uint64_t)(uintptr_t)v.p;
         base = 16;
         xdigs = kUpperDigits;
         flags &= ~kGrouping;
         break;
      case 'c':
      case 'C':
         if (type == STRFMT_ARG_INT) {
            charBuf[0] = (char)v.i32;
            BodyAdd(&body, charBuf, 1);
         } else {
            mbstate_t state;
            memset(&state, 0, sizeof state);
            size_t n = wcrtomb(charBuf, (wchar_t)v.i32, &state);
            // A wide character that the current locale cannot express fails the whole call.
            if (n == (size_t)-1) {
               failed = true;
               break;
            }
            BodyAdd(&body, charBuf, n);
         }
         break;
      case 's':
      case 'S': {
         const char *text;
         size_t length;
         // A null string prints as (null) for wide text too, and a precision cuts it like other
         // text: "%.3s" gives (nu.
         if (v.p == nullptr) {
            text = kNullText;
         } else if (type == STRFMT_ARG_PWCHAR) {
            // The precision of wide text counts bytes of the UTF-8 result, not characters.
            wideCopy = StrFmt_WideToUtf8((const wchar_t *)v.p, prec);
            if (wideCopy == nullptr) {
               failed = true;
               break;
            }
            text = wideCopy;
         } else {
            text = (const char *)v.p;
         }
         if (prec >= 0) {
            // strnlen looks at no more than prec bytes, so text with a precision need not end in a
            // NUL.
            length = strnlen(text, (size_t)prec);
            // Unless the option asks for a plain byte cut, a character split by the precision is
            // dropped whole: "%.4s" of abc followed by C3 A9 prints only abc.
            if (!options->precisionCutsUtf8) {
               length = StrFmt_Utf8CutLength(text, length);
            }
         } else {
            length = strlen(text);
         }
         BodyAdd(&body, text, length);
         break;
      }
      case 'n':
         // Stores the count reached so far, dropped text included, in a target of the size that
         // the modifier names. Nothing is printed, and the width has no effect.
         switch (type) {
         case STRFMT_ARG_PSCHAR: *(signed char *)v.p = (signed char)ret; break;
         case STRFMT_ARG_PSHORT: *(short *)v.p = (short)ret; break;
         case STRFMT_ARG_PLONG: *(long *)v.p = (long)ret; break;
         case STRFMT_ARG_PLLONG: *(long long *)v.p = (long long)ret; break;
         case STRFMT_ARG_PPTRDIFF: *(ptrdiff_t *)v.p = (ptrdiff_t)ret; break;
         case STRFMT_ARG_PSIZE: *(size_t *)v.p = (size_t)ret; break;
         case STRFMT_ARG_PINTMAX: *(intmax_t *)v.p = (intmax_t)ret; break;
         default: *(int *)v.p = (int)ret; break;
         }
         continue;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
         double value = type == STRFMT_ARG_LONGDOUBLE ? (double)v.ld : v.d;
         readLocale();
         bool upper = conv == 'E' || conv == 'F' || conv == 'G';
         char style = (char)(conv | 0x20);
         // The default precision is 6. For g the precision counts significant digits, of which
         // there must be at least one.
         if (prec < 0) {
            prec = 6;
         } else if (style == 'g' && prec == 0) {
            prec = 1;
         }
         int decpt = 0;
         int neg = 0;
         int mode = style == 'f' ? 3 : 2;
         // The e style has one digit in front of the point, so it needs one significant digit more
         // than its precision.
         int count = style == 'e' ? prec + 1 : prec;
         if (count > STRFMT_FLOAT_DIGITS_SIZE) {
            count = STRFMT_FLOAT_DIGITS_SIZE;  // the library stops at 17 digits anyway
         }
         int len = FloatDigitsInto(digits, mode, count, &decpt, &neg, value);
         if (len < 0) {
            failed = true;
            break;
         }
         // Only infinity and NaN give a digit text that is not digits.
         const char *word = digits[0] == '-' ? digits + 1 : digits;
         bool isWord = word[0] != '\0' && (word[0] < '0' || word[0] > '9');
         bool isNan = isWord && strcasecmp(word, "nan") == 0;
         if (isNan || (isWord && strcasecmp(word, "inf") == 0)) {
            if (digits[0] == '-') {
               sign = "-";
            } else {
               sign = (flags & kPlus) ? "+" : (flags & kSpace) ? " " : nullptr;
            }
            if (isNan && options->unsignedNaN) {
               sign = nullptr;
            }
            BodyAdd(&body, isNan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
            // Infinity and NaN are padded with spaces even under the 0 flag: "%06f" gives three
            // spaces and inf.
            flags &= ~kZeroPad;
            break;
         }
         sign = neg ? "-" : (flags & kPlus) ? "+" : (flags & kSpace) ? " " : nullptr;
         // decpt counts the digits in front of the point, one more than the scientific exponent:
         // 123.45 has the digits 12345, decpt 3 and exponent 2. An empty digit text is zero, with
         // exponent 0.
         int exponent = len == 0 ? 0 : decpt - 1;
         bool expStyle = style == 'e';
         int frac = prec;
         if (style == 'g') {
            // The g style uses plain notation for exponents from -4 up to the precision. With the
            // default 6, 100000 has exponent 5 and prints in full, while 1000000 has exponent 6
            // and prints as 1e+06.
            if (exponent >= -4 && exponent < prec) {
               frac = prec - (exponent + 1);
               if (!(flags & kAlt)) {
                  // Without the # flag trailing zeros are left out, so no more places are shown
                  // than there are digits: 1234.5 has five digits, four of them before the point,
                  // and gets one place instead of two.
                  int held = len - (exponent + 1);
                  frac = frac < held ? frac : (held > 0 ? held : 0);
               }
               decpt = exponent + 1;
            } else {
               expStyle = true;
               frac = prec - 1;
               if (!(flags & kAlt)) {
                  frac = frac < len - 1 ? frac : (len - 1 > 0 ? len - 1 : 0);
               }
            }
         }
         bool point = frac > 0 || (flags & kAlt);
         if (expStyle) {
            floatInt[0] = len > 0 ? digits[0] : '0';
            floatInt[1] = options->decimalPoint;
            BodyAdd(&body, floatInt, point ? 2 : 1);
            int have = len - 1 > 0 ? len - 1 : 0;
            // Takes the digits there are and fills up with zeros: 1500 under "%.3e" has the digits
            // 15, so 5 and two zeros follow the point, giving 1.500e+03.
            int dn = frac < have ? frac : have;
            BodyAdd(&body, digits + 1, dn);
            BodyAdd(&body, nullptr, frac - dn);
            int n = StrFmt_Exponent(expBuf, exponent, upper ? 'E' : 'e');
            BodyAdd(&body, expBuf, n);
         } else {
            // No digits are left for zero or for a value that rounds to it; one integer digit is
            // then laid out and set to 0 below.
            if (len == 0) {
               decpt = 1;
            }
            int intLen;
            if (decpt > 0) {
               int have = decpt < len ? decpt : len;
               memcpy(floatInt, digits, have);
               // Zeros dropped from the integer part come back here: 1200 has the digits 12 and
               // decpt 4, so two zeros are added.
               memset(floatInt + have, '0', decpt - have);
               intLen = decpt;
               if (len == 0) {
                  floatInt[0] = '0';
               }
               if ((flags & kGrouping) && grouping != nullptr) {
                  intLen = GroupDigits(floatInt, intLen, options->thousandsSep, grouping);
               }
            } else {
               floatInt[0] = '0';
               intLen = 1;
            }
            if (point) {
               floatInt[intLen++] = options->decimalPoint;
            }
            BodyAdd(&body, floatInt, intLen);
            int start = decpt > 0 ? decpt : 0;
            // A negative decpt counts the zeros between the point and the first digit: 0.05 has
            // the digit 5 and decpt -1, so "%.3f" prints one zero, the 5 and one more zero.
            int leading = decpt < 0 ? -decpt : 0;
            if (leading > frac) {
               leading = frac;
            }
            BodyAdd(&body, nullptr, leading);
            int have = len - start > 0 ? len - start : 0;
            int dn = frac - leading < have ? frac - leading : have;
            BodyAdd(&body, digits + start, dn);
            BodyAdd(&body, nullptr, frac - leading - dn);
         }
         break;
      }
      default:
         // "%%", "%a" and every unknown letter print the letter itself.
         charBuf[0] = conv;
         BodyAdd(&body, charBuf, 1);
         break;
      }
      if (failed) {
         break;
      }
      // Without width, precision or layout flags a field is its sign and body alone.
      bool plain = width == 0 && prec < 0 && (flags & (kAlt | kZeroPad | kLeftAdjust | kGrouping)) == 0;
      // Short path for plain integers: the sign goes directly in front of the digits in intBuf and
      // both are printed in one piece. No prefix can be pending, since that needs the # flag.
      if (plain && base != 0) {
         char *end = intBuf + kIntBufSize;
         char *cp = StrFmt_UIntToText(uval, end, base, false, xdigs, false, '\0', nullptr);
         if (sign != nullptr) {
            *--cp = *sign;
         }
         ret += end - cp;
         if (ret > INT_MAX || !e.Print(cp, (size_t)(end - cp))) {
            failed = true;
            break;
         }
         continue;
      }
      // Short path for plain text and characters. A count of 0 is an empty string, which prints
      // nothing; a part with null text stands for zeros and has to take the long way.
      if (plain && sign == nullptr && prefix == nullptr &&
          (body.count == 0 || (body.count == 1 && body.parts[0].text != nullptr))) {
         size_t length = body.count == 1 ? body.parts[0].length : 0;
         ret += (int64_t)length;
         bool ok = ret <= INT_MAX && (length == 0 || e.Print(body.parts[0].text, length));
         free(wideCopy);
         if (!ok) {
            failed = true;
            break;
         }
         continue;
      }
      if (base != 0) {
         dprec = prec;
         // With a precision the 0 flag is ignored for integers: "%08.3d" of 5 prints five spaces
         // and 005.
         if (prec >= 0) {
            flags &= ~kZeroPad;
         }
         if ((flags & kGrouping) && base == 10) {
            readLocale();
         }
         char *end = intBuf + kIntBufSize;
         char *cp = end;
         // Zero with precision 0 prints no digits at all, except under "%#o", which still shows
         // one 0.
         if (uval != 0 || prec != 0 || ((flags & kAlt) && base == 8)) {
            cp = StrFmt_UIntToText(uval, end, base, (flags & kAlt) != 0, xdigs, (flags & kGrouping) != 0,
                                   options->thousandsSep, grouping);
         }
         BodyAdd(&body, cp, end - cp);
         if (dprec < 0) {
            dprec = 0;
         }
      }

      // The field is the larger of body and digit precision, plus sign and prefix. For "%8.5d" of
      // -42 the body is 2, the precision 5 and the sign 1, so 6 characters are padded with two
      // spaces to "  -00042".
      int64_t realsz = (int64_t)body.size > dprec ? (int64_t)body.size : dprec;
      if (sign != nullptr) {
         realsz++;
      }
      if (prefix != nullptr) {
         realsz += 2;
      }
      int64_t prsize = width > realsz ? width : realsz;
      ret += prsize;
      if (ret > INT_MAX) {
         failed = true;
         break;
      }
      bool ok = true;
      if (!(flags & (kLeftAdjust | kZeroPad))) {
         ok = ok && e.Pad(width - realsz, ' ');
      }
      if (sign != nullptr) {
         ok = ok && e.Print(sign, 1);
      }
      if (prefix != nullptr) {
         ok = ok && e.Print(prefix, 2);
      }
      // Zero padding goes between sign or prefix and the digits: "%06d" of -42 gives -00042. Left
      // adjustment takes precedence over it.
      if ((flags & (kLeftAdjust | kZeroPad)) == kZeroPad) {
         ok = ok && e.Pad(width - realsz, '0');
      }
      // These zeros bring an integer up to its precision; for other conversions dprec is 0 and
      // nothing is added.
      ok = ok && e.Pad(dprec - (int64_t)body.size, '0');
      for (int i = 0; i < body.count && ok; i++) {
         if (body.parts[i].text == nullptr) {
            ok = e.Pad((int64_t)body.parts[i].length, '0');
         } else {
            ok = e.Print(body.parts[i].text, body.parts[i].length);
         }
      }
      if (flags & kLeftAdjust) {
         ok = ok && e.Pad(width - realsz, ' ');
      }
      free(wideCopy);
      if (!ok) {
         failed = true;
         break;
      }
   }

   if (e.out.growing) {
      // On failure the growing buffer is released and *outbuf stays null, so the caller has
      // nothing to free.
      if (failed) {
         free(e.out.buffer);
         return -1;
      }
      e.out.buffer[e.out.length] = '\0';
      *outbuf = e.out.buffer;
   } else if (e.out.capacity > 0) {
      e.out.buffer[e.out.length] = '\0';
   }
   return failed ? -1 : (int)ret;
}

/* The va_list entries: the source lives on this frame, its copies released after. */
int
EngineOverVaList(char **outbuf, size_t size, const char *fmt, const StrFmtOptions *options, va_list ap)
{
   // The source contains its own small table and table may point into it, so the engine is handed
   // a pointer and not a copy.
   StrFmtVaSource source;
   StrFmt_VaSourceInit(&source, ap);
   int r = EngineRun(outbuf, size, fmt, options, InlineVaSource{&source});
   StrFmt_VaSourceDestroy(&source);
   return r;
}

}  // namespace

// Entry for arguments that do not come from a va_list. The source remains the caller's; nothing is
// released here.
int
StrFmt_EngineWith(char **outbuf, size_t size, const char *fmt, const StrFmtOptions *options, StrFmtArgSource *source)
{
   return EngineRun(outbuf, size, fmt, options, CalledSource{source});
}

int
StrFmt_Engine(char **outbuf, const char *grouping, char thousandsSep, char decimalPoint, size_t size,
              const char *fmt, va_list ap)
{
   StrFmtOptions options;
   options.grouping = grouping;
   options.thousandsSep = thousandsSep;
   options.decimalPoint = decimalPoint;
   options.precisionCutsUtf8 = false;
   options.unsignedNaN = false;
   // The grouping, separator and decimal point passed in are used as they are; the process locale
   // is not consulted.
   options.currentLocale = false;
   return EngineOverVaList(outbuf, size, fmt, &options, ap);
}

int
StrFmt_VFormatLocale(char **outbuf, size_t size, const char *fmt, va_list ap)
{
   StrFmtOptions options = {nullptr, ',', '.', false, false, true};
   return EngineOverVaList(outbuf, size, fmt, &options, ap);
}

// Always uses a point and no digit grouping, so the ' flag has no effect on the result whatever
// locale is set.
int
StrFmt_VFormatCLocale(char **outbuf, size_t size, const char *fmt, va_list ap)
{
   return StrFmt_Engine(outbuf, nullptr, ',', '.', size, fmt, ap);
}
