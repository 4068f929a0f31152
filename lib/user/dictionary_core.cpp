/*
 * Entries and typed values of the dictionary: creation and release, reading a
 * value as a type with a default, setting with change detection, assignments,
 * removal and enumeration.
 */
#include "user/dictionary.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log/log.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/dictionary_blocks.h"
#include "user/msg.h"

namespace {

/* Public entry points leave errno as their caller had it. */
class ErrnoKeeper {
public:
   // Construct one before anything that may touch errno. The destructor runs after the return
   // expression has been evaluated, so calls made inside a return statement are covered as well.
   ErrnoKeeper() : saved_(errno) {}
   ~ErrnoKeeper() { errno = saved_; }
   ErrnoKeeper(const ErrnoKeeper &) = delete;
   ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
   int saved_;
};

/* What a read of a missing name with a zero default answers, by the type read. */
char *const kNullString = nullptr;
// These live at file scope because Dictionary_GetValue answers their addresses: the pointer stays
// valid after the call and even after the dictionary is gone. They are shared by every dictionary,
// so nobody may write through them.
const bool kFalse = false;
const bool kTrue = true;
const int32_t kZero32 = 0;
const int32_t kMinusOne32 = -1;
const double kZeroDouble = 0.0;
const int64_t kZero64 = 0;

bool
IsStringType(DictionaryValueType type)
{
   return type == DictionaryValue_Any || type == DictionaryValue_String;
}

/* Types that hold the same kind of value; the two string types are one kind. */
bool
SameKind(DictionaryValueType a, DictionaryValueType b)
{
   // Int32 and Tristate are different kinds although both hold an int32_t. Reading an Int32 entry
   // of 1 as a tristate goes through "1" and gives 1, while 5 goes through "5", which is no
   // tristate word, and gives the reader's default.
   return a == b || (IsStringType(a) && IsStringType(b));
}

// key must have room for DICTIONARY_KEY_SIZE bytes. It arrives as a bare pointer, so the size
// cannot be taken from it here.
void
FormatKey(char *key, const char *fmt, va_list args)
{
   Str_VFormat(key, DICTIONARY_KEY_SIZE, fmt, args);
}

const char *
TypeName(DictionaryValueType type)
{
   // Indexed by the type's number, so the order must follow the enum from 0 to 6; a new type needs
   // a name here and a new DICTIONARY_VALUE_TYPE_LAST.
   static const char *const names[] = {"text", "string", "boolean", "int32", "double", "tristate", "int64"};
   return type <= DICTIONARY_VALUE_TYPE_LAST ? names[type] : "unknown";
}

/* Once per entry: the first time it is used with a type other than its own. */
void
LogMismatch(DictionaryEntry *entry, DictionaryValueType used, const char *how)
{
   if (!entry->mismatchLogged) {
      entry->mismatchLogged = 1;
      Log_Info("%s: \"%s\" is of type %s; %s as %s through its text\n", "Dictionary", entry->name,
               TypeName(entry->type), how, TypeName(used));
   }
}

// from is the address of an object of exactly the type's C type, so for strings it is the address
// of a char pointer. Only that pointer is copied: whoever keeps the value must duplicate the text.
void
CopyTypedValue(DictionaryValue *to, const void *from, DictionaryValueType type)
{
   switch (type) {
   case DictionaryValue_Any:
   case DictionaryValue_String:
      to->stringValue = *(char *const *)from;
      break;
   case DictionaryValue_Bool:
      to->boolValue = *(const bool *)from;
      break;
   case DictionaryValue_Int32:
      to->int32Value = *(const int32_t *)from;
      break;
   case DictionaryValue_Double:
      to->doubleValue = *(const double *)from;
      break;
   case DictionaryValue_Tristate:
      to->tristateValue = *(const int32_t *)from;
      break;
   case DictionaryValue_Int64:
      to->int64Value = *(const int64_t *)from;
      break;
   default:
      NOT_REACHED();
   }
}

/* The constant a missing name answers for this default, or null when the default must be kept in an entry. */
const void *
ZeroDefaultConstant(const void *defaultValue, DictionaryValueType type)
{
   switch (type) {
   case DictionaryValue_Any:
   case DictionaryValue_String:
      // Only a null string counts as a zero default. An empty text "" answers null here, so a
      // default entry is made for it.
      return defaultValue == nullptr || *(char *const *)defaultValue == nullptr ? &kNullString : nullptr;
   case DictionaryValue_Bool:
      // Both booleans have a constant, which is why a boolean read of a missing name never creates
      // an entry.
      return defaultValue != nullptr && *(const bool *)defaultValue ? &kTrue : &kFalse;
   case DictionaryValue_Int32:
   case DictionaryValue_Tristate:
      if (defaultValue == nullptr || *(const int32_t *)defaultValue == 0) {
         return &kZero32;
      }
      // A default of 5, for example, matches neither constant and answers null, which tells
      // Dictionary_GetValue to create a default entry. The 64-bit case has no constant for -1, so
      // there -1 does create one.
      return *(const int32_t *)defaultValue == -1 ? &kMinusOne32 : nullptr;
   case DictionaryValue_Double:
      return defaultValue == nullptr || *(const double *)defaultValue == 0.0 ? &kZeroDouble : nullptr;
   case DictionaryValue_Int64:
      return defaultValue == nullptr || *(const int64_t *)defaultValue == 0 ? &kZero64 : nullptr;
   default:
      NOT_REACHED();
   }
}

/* The default a conversion falls back on when the caller gave no address. */
const void *
OrZero(const void *fallback, DictionaryValueType type)
{
   // With a null default, ZeroDefaultConstant has a constant for every valid type, so the result
   // is never null and DictionaryConvertValue may dereference it without a check.
   return fallback != nullptr ? fallback : ZeroDefaultConstant(nullptr, type);
}

// Compares whole words without regard to case. error may be null; when given it is cleared first
// and set only if no word matched, in which case the false result means nothing by itself.
bool
DictionaryParseBool(const char *text, bool *error)
{
   // The empty text is a true word, so an entry written as name = "" reads as true. A null text is
   // different: it matches no list and is an error.
   static const char *const trueWords[] = {"", "true", "t", "yes", "y", "on", "1"};
   static const char *const falseWords[] = {"false", "f", "no", "n", "off", "0"};
   if (error != nullptr) {
      *error = false;
   }
   if (text != nullptr) {
      for (const char *word : trueWords) {
         if (strcasecmp(text, word) == 0) {
            return true;
         }
      }
      for (const char *word : falseWords) {
         if (strcasecmp(text, word) == 0) {
            return false;
         }
      }
   }
   if (error != nullptr) {
      *error = true;
   }
   return false;
}

// Unlike DictionaryParseBool, this needs a non-null error, because it reads the flag back to
// decide whether to try the third state. The boolean words come first, so "yes" gives 1 and "off"
// gives 0.
int32_t
DictionaryParseTristate(const char *text, bool *error)
{
   bool value = DictionaryParseBool(text, error);
   if (!*error) {
      return value ? 1 : 0;
   }
   if (text != nullptr &&
       (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 || strcasecmp(text, "auto") == 0)) {
      *error = false;
      return -1;
   }
   return 0;
}

/* Whether strto* consumed the whole text and found digits; errno as it left it. */
bool
NumberComplete(const char *text, const char *end)
{
   // When strto* finds no number it leaves end at the start, which rejects "" and "abc"; the
   // terminator test rejects "12x". The errno test only means something if the caller set errno to
   // 0 before converting.
   return end != text && *end == '\0' && errno != EINVAL;
}

/*
 * Converts a text to the type into *out; on a bad text *out takes the fallback
 * (never null) and a message is added. For type 1 *out takes the text pointer.
 */
void
DictionaryConvertValue(const char *name, const char *text, DictionaryValueType type, const void *fallback,
                       DictionaryValue *out, MsgList **msgs)
{
   // Stands in for a null text, so that the strto* calls and the messages always get a real
   // string. The word parsers still receive text itself, as they tell null from empty.
   const char *digits = text != nullptr ? text : "";
   char *end = nullptr;

   switch (type) {
   case DictionaryValue_String:
      // The pointer is passed through uncopied, so the ownership of the text does not change.
      // DictionaryEntryConvert relies on this when it keeps the text of an entry that becomes a
      // string.
      out->stringValue = (char *)text;
      return;
   case DictionaryValue_Bool: {
      bool error;
      bool value = DictionaryParseBool(text, &error);
      if (error) {
         value = *(const bool *)fallback;
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is not a valid "
                          "boolean value. Using value \"%s\".\n",
                          digits, name, value ? "TRUE" : "FALSE");
      }
      out->boolValue = value;
      return;
   }
   case DictionaryValue_Int32: {
      // strtol sets errno on failure but does not clear it on success, so an old ERANGE would make
      // a good number look out of range.
      errno = 0;
      // Base 0 takes the C prefixes: "0x1F" is 31, "010" is octal 8 and "10" is ten.
      long value = strtol(digits, &end, 0);
      bool outOfRange = errno == ERANGE;
      bool complete = NumberComplete(digits, end);
      // Values that fit in 32 unsigned bits wrap to their low 32 bits; beyond that they do not fit.
      outOfRange = outOfRange || (complete && (value < INT32_MIN || value > (long)UINT32_MAX));
      // A number that overflows long is reported as out of range even when junk follows it, since
      // ERANGE is looked at before completeness. "4294967296" fits a 64-bit long but exceeds
      // UINT32_MAX, so it is out of range too; "12x" is not an integer.
      if (outOfRange || !complete) {
         int32_t used = *(const int32_t *)fallback;
         if (outOfRange) {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.integerOutOfRange)Value \"%s\" for variable \"%s\" is out "
                             "of range. Using value \"%d\".\n",
                             digits, name, used);
         } else {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" is not a valid "
                             "integer value. Using value \"%d\".\n",
                             digits, name, used);
         }
         out->int32Value = used;
      } else {
         // The casts keep the low 32 bits: 2147483648 is stored as -2147483648 and 4294967295 as
         // -1, while values already in the int32_t range come through unchanged.
         out->int32Value = (int32_t)(uint32_t)(unsigned long)value;
      }
      return;
   }
   case DictionaryValue_Double: {
      errno = 0;
      double value = strtod(digits, &end);
      if (errno == ERANGE || !NumberComplete(digits, end)) {
         double used = *(const double *)fallback;
         // errno still holds what strtod left, because nothing between the two tests calls a
         // function that could change it. This separates "1e999", a number too large for a double,
         // from "abc", which is no number.
         if (errno == ERANGE) {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.doubleOutOfRange)Value \"%s\" for variable \"%s\" is out "
                             "of range. Using value \"%f\".\n",
                             digits, name, used);
         } else {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is not a valid "
                             "floating point value. Using value \"%f\".\n",
                             digits, name, used);
         }
         value = used;
      }
      out->doubleValue = value;
      return;
   }
   case DictionaryValue_Tristate: {
      bool error;
      int32_t value = DictionaryParseTristate(text, &error);
      if (error) {
         value = *(const int32_t *)fallback;
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" is not a valid "
                          "tristate value. Using value \"%s\".\n",
                          digits, name, value == 1 ? "TRUE" : value == -1 ? "default" : "FALSE");
      }
      out->tristateValue = value;
      return;
   }
   case DictionaryValue_Int64: {
      errno = 0;
      // strtoull accepts a minus sign and negates in unsigned arithmetic, so "-5" comes back as
      // 2^64 - 5 and the signed cast below turns it into -5 again. In the same way
      // 18446744073709551615 is stored as -1.
      unsigned long long value = strtoull(digits, &end, 0);
      if (errno == ERANGE || !NumberComplete(digits, end)) {
         int64_t used = *(const int64_t *)fallback;
         if (errno == ERANGE) {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.integer64OutOfRange)Value \"%s\" for variable \"%s\" is "
                             "out of range. Using value \"%ld\".\n",
                             digits, name, (long)used);
         } else {
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" is not a "
                             "valid integer value. Using value \"%ld\".\n",
                             digits, name, (long)used);
         }
         out->int64Value = used;
      } else {
         out->int64Value = (int64_t)value;
      }
      return;
   }
   default:  // type 0 is no conversion, and above 6 no type
      NOT_REACHED();
   }
}

/* An untyped entry takes the type: its text is converted (fallback never null) and released unless kept. */
void
DictionaryEntryConvert(DictionaryEntry *entry, DictionaryValueType type, const void *fallback, MsgList **msgs)
{
   // The text pointer must be taken before converting: the output is the same union, so storing a
   // number overwrites stringValue and the text could no longer be released.
   char *text = entry->value.stringValue;
   DictionaryConvertValue(entry->name, text, type, fallback, &entry->value, msgs);
   // For a string the conversion stored the same pointer back, so the entry still owns the text
   // and it must not be released.
   if (type != DictionaryValue_String) {
      DictionaryFreeValueText(entry, text);
   }
   // The modified flag is left alone, because fixing the type is not a change of value: an entry
   // that is only read keeps the line it was loaded with. The converted result replaces the text
   // for good, including a fallback taken for a bad one.
   entry->type = type;
}

bool
StringsEqual(const char *a, const char *b)
{
   return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

/*
 * Stores a value into an existing entry: converting a text to the entry's type,
 * fixing the type of an untyped entry, or going through the text form between
 * two different types; then storing with change detection.
 */
void
DictionaryEntrySet(Dictionary *dict, DictionaryEntry *entry, const void *value, DictionaryValueType type,
                   bool isDefault, MsgList **msgs)
{
   if (type > DICTIONARY_VALUE_TYPE_LAST) {
      NOT_REACHED();
   }
   char textBuffer[DICTIONARY_TEXT_SIZE];
   const char *text = nullptr;
   DictionaryValue incoming;

   // Two fixed types of different kinds meet here. Storing the double 3.0 into an Int32 entry
   // makes the text "3", which the next block converts to 3. Storing 2.5 makes "2.5", which is no
   // integer, so the entry keeps its value and a message is added.
   if (entry->type != DictionaryValue_Any && type != DictionaryValue_Any && !SameKind(entry->type, type)) {
      LogMismatch(entry, type, "set");
      text = DictionaryValueToText(value, type, textBuffer, sizeof textBuffer);
      // text and textBuffer are locals of the whole function, not of this block, because value
      // points at them until incoming has been filled in below.
      value = &text;
      type = DictionaryValue_Any;
   }

   if (type == DictionaryValue_Any && entry->type != DictionaryValue_Any) {
      const char *newText = *(char *const *)value;
      if (IsStringType(entry->type)) {
         incoming.stringValue = (char *)newText;
      } else {
         // No caller's default here: a bad text keeps the value the entry has.
         DictionaryValue current = entry->value;
         DictionaryConvertValue(entry->name, newText, entry->type, &current, &incoming, msgs);
      }
      type = entry->type;
   } else {
      // The entry is untyped or already of the same kind, so the value can be taken as it is. For
      // strings incoming only borrows the caller's pointer; the copy is made below if the text
      // differs.
      CopyTypedValue(&incoming, value, type);
      if (type != DictionaryValue_Any && entry->type == DictionaryValue_Any) {
         // The stored text is replaced at once, so the value being stored is what a bad text falls back on.
         DictionaryEntryConvert(entry, type, value, msgs);
      }
   }

   // By now the entry has its final type and incoming holds the same kind of value, so each case
   // compares and stores one union member. Equal values are not stored, which keeps the loaded
   // line valid for writing.
   switch (entry->type) {
   case DictionaryValue_Any:
   case DictionaryValue_String:
      if (entry->value.stringValue != incoming.stringValue &&
          !(entry->value.stringValue != nullptr && incoming.stringValue != nullptr &&
            strcmp(entry->value.stringValue, incoming.stringValue) == 0)) {
         // Null and the empty text are one value: swapping them is no change worth writing.
         if (!StringsEqual(entry->value.stringValue, incoming.stringValue)) {
            entry->modified = 1;
         }
         char *copy = Util_StrdupOrDie(incoming.stringValue);  // the new text may live in the entry itself
         DictionaryFreeValueText(entry, entry->value.stringValue);
         entry->value.stringValue = copy;
         // The entry now points at heap memory that releasing the arena's blocks would not free,
         // so the dictionary must know to release it separately. The |= keeps an earlier 1, and an
         // entry outside the arena adds nothing.
         dict->arenaOwnsHeap |= entry->inArena;
      }
      break;
   case DictionaryValue_Bool:
      if (entry->value.boolValue != incoming.boolValue) {
         entry->value.boolValue = incoming.boolValue;
         entry->modified = 1;
      }
      break;
   // Both types hold an int32_t at the start of the same union, so int32Value serves for the
   // tristate too.
   case DictionaryValue_Int32:
   case DictionaryValue_Tristate:
      if (entry->value.int32Value != incoming.int32Value) {
         entry->value.int32Value = incoming.int32Value;
         entry->modified = 1;
      }
      break;
   case DictionaryValue_Double:
      // NaN is not equal to itself, so storing NaN marks the entry modified each time. 0.0 and
      // -0.0 compare equal, so changing one to the other stores nothing.
      if (!(entry->value.doubleValue == incoming.doubleValue)) {
         entry->value.doubleValue = incoming.doubleValue;
         entry->modified = 1;
      }
      break;
   case DictionaryValue_Int64:
      if (entry->value.int64Value != incoming.int64Value) {
         entry->value.int64Value = incoming.int64Value;
         entry->modified = 1;
      }
      break;
   default:
      NOT_REACHED();
   }
   // Both callers pass false, so a reader's default stops being a default as soon as it is set,
   // even to the value it already had.
   entry->isDefault = isDefault;
   if (entry->modified) {
      dict->dirty = 1;
   }
}

/* Unlinks the entry from the index and the list, drops its retained line and frees it. */
void
DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *entry)
{
   // The index comes first, while the entry and its name are still intact. Everything that leads
   // to the entry must be gone before DictionaryFreeEntry wipes it at the end.
   DictionaryIndex_Remove(&dict->index, entry);
   DictionaryListUnlink(&entry->links);
   DictionaryLine *line = entry->line;
   if (line != nullptr) {
      DictionaryListUnlink(&line->links);
      DictionaryFreeLine(line);
   }
   // Defaults are never written to a file, so removing one leaves nothing to save.
   if (!entry->isDefault) {
      dict->dirty = 1;
   }
   DictionaryFreeEntry(dict, entry);
}

void
DictionarySetValue(Dictionary *dict, const void *value, uint32_t type, const char *name, MsgList **msgs)
{
   // Bits above the low 12 are dropped before the type is compared with anything: 0x1003 is
   // treated as 3, an Int32.
   type &= DICTIONARY_TYPE_MASK;
   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   if (entry != nullptr) {
      DictionaryEntrySet(dict, entry, value, type, false, msgs);
      return;
   }
   // The name is known to be undefined, which DictionaryNewEntry requires. It copies the name and
   // a string value but sets no flags, so the modified and dirty marks have to follow here.
   entry = DictionaryNewEntry(dict, name, value, type, false, true);
   entry->modified = 1;
   dict->dirty = 1;
}

bool
DictionarySetAssignment(Dictionary *dict, const char *assignment, bool refuseDefined, MsgList **msgs)
{
   // Only the first "=" separates, so "a=b=c" defines a as "b=c". Without any "=" the whole text
   // is the name.
   const char *equals = strchr(assignment, '=');
   size_t nameLength = equals != nullptr ? (size_t)(equals - assignment) : strlen(assignment);
   char *name = Util_StrndupOrDie(assignment, nameLength);
   const char *value = equals != nullptr ? equals + 1 : "";
   bool ok = true;

   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   if (entry != nullptr) {
      // An entry that only holds a reader's default counts as defined here too, because the lookup
      // does not tell the two apart.
      if (refuseDefined) {
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable \"%s\" is already defined.\n",
                          name);
         ok = false;
      } else {
         // Passing the value as type 0 lets an entry with a fixed type convert the text, so
         // assigning "n=12" to an Int32 entry stores the number 12. An untyped entry simply takes
         // the new text.
         DictionaryEntrySet(dict, entry, &value, DictionaryValue_Any, false, msgs);
      }
   } else {
      entry = DictionaryNewEntry(dict, name, &value, DictionaryValue_Any, false, true);
      entry->modified = 1;
      dict->dirty = 1;
   }
   // The new entry has its own copy of the name, so this one is released on every path.
   DictionaryFreeString(name);
   return ok;
}

}  // namespace

/* Shared helpers. */

void
DictionaryFreeString(char *text)
{
   if (text != nullptr) {
      int saved = errno;
      // explicit_bzero is used because a compiler may drop a plain memset of memory that is about
      // to be freed. The wipe ends at the first NUL, so the text must not have been shortened in
      // place with something left behind it.
      explicit_bzero(text, strlen(text));
      free(text);
      errno = saved;
   }
}

/*
 * Room for records of loaded files, wiped and released only with all of them.
 * Blocks come from the shared spares (user/dictionary_blocks.h); a record too
 * large for one gets a block of its own.
 */
struct DictionaryArenaBlock {
   // The header sits at the start of its own allocation and the room follows directly. used and
   // size count only that room, with used <= size, and the list begins with the block that small
   // records are taken from.
   DictionaryArenaBlock *next;
   size_t used;
   size_t size;
};

// Also the mark of a pooled block: a block made for one large record always has a larger size, and
// DictionaryArenaRelease tells the two apart by this value.
static const size_t kArenaRoom = DICTIONARY_BLOCK_SIZE - sizeof(DictionaryArenaBlock);

static size_t
ArenaRound(size_t size)
{
   // Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16. Alloc, GiveBack and
   // Extend must all round alike, since they compare addresses computed from sizes.
   return (size + 7) & ~(size_t)7;
}

// Takes room from the front block by advancing its used count, and adds a block when the rest is
// too small. The room is not cleared, so the caller must initialise all it reads later.
void *
DictionaryArenaAlloc(Dictionary *dict, size_t size)
{
   size = ArenaRound(size);
   DictionaryArenaBlock *block = dict->arena;
   if (block == nullptr || block->size - block->used < size) {
      if (size > kArenaRoom) {
         DictionaryArenaBlock *own = (DictionaryArenaBlock *)Util_MallocOrDie(sizeof *own + size);
         own->size = size;
         own->used = size;
         // The block in use before it stays in front for the small records that follow.
         if (block != nullptr) {
            own->next = block->next;
            block->next = own;
         } else {
            own->next = nullptr;
            // As the first block it is already full (used equals size), so the next small record
            // does not fit and brings in a pooled block in front of it.
            dict->arena = own;
         }
         return own + 1;
      }
      DictionaryArenaBlock *fresh = (DictionaryArenaBlock *)DictionaryBlocks_Take();
      fresh->next = block;
      fresh->used = 0;
      fresh->size = kArenaRoom;
      dict->arena = fresh;
      block = fresh;
   }
   // Every size added to used is a multiple of 8, so the room keeps the alignment that the block's
   // header has.
   void *room = (char *)(block + 1) + block->used;
   block->used += size;
   return room;
}

void
DictionaryArenaGiveBack(Dictionary *dict, void *room, size_t size)
{
   // size must be the one given to DictionaryArenaAlloc, because the end of the room is worked out
   // from it.
   size = ArenaRound(size);
   explicit_bzero(room, size);
   DictionaryArenaBlock *block = dict->arena;
   // Only the room that ends where the front block's used part ends can be taken back. Any other
   // room is wiped and stays occupied until the release.
   if (block != nullptr && (char *)room + size == (char *)(block + 1) + block->used) {
      block->used -= size;
   }
}

bool
DictionaryArenaExtend(Dictionary *dict, void *room, size_t size, size_t newSize)
{
   DictionaryArenaBlock *block = dict->arena;
   size = ArenaRound(size);
   newSize = ArenaRound(newSize);
   // The room must be the last one of the front block, or growing it would run into its neighbour.
   // With used at 64, a last room of 24 bytes grown to 30 rounds to 32 and moves used to 72, if
   // the block has that much. On false nothing has changed.
   if (block == nullptr || (char *)room + size != (char *)(block + 1) + block->used ||
       block->used - size + newSize > block->size) {
      return false;
   }
   block->used = block->used - size + newSize;
   return true;
}

// Only the blocks themselves are released. Heap texts and extras that records point at must be
// freed before this, as their addresses are wiped along with the records.
void
DictionaryArenaRelease(Dictionary *dict)
{
   while (dict->arena != nullptr) {
      DictionaryArenaBlock *block = dict->arena;
      dict->arena = block->next;
      if (block->size == kArenaRoom) {
         // The count starts at the block's first byte, hence the header is added. What GiveBack
         // took off used was wiped at that time, so no record data is left beyond it.
         DictionaryBlocks_Give(block, sizeof *block + block->used);
      } else {
         explicit_bzero(block + 1, block->used);
         free(block);
      }
   }
}

/* A line's first text lives in the record's own room, right after it. */
static bool
LineTextInline(const DictionaryLine *line)
{
   // The address alone decides, so the test turns false for good once DictionarySetLineText has
   // put a heap string in place.
   return line->text == (const char *)(line + 1);
}

void
DictionarySetLineText(Dictionary *dict, DictionaryLine *line, char *text)
{
   dict->arenaOwnsHeap = 1;
   // The old text is wiped in both cases, but room in the arena cannot be freed on its own and
   // just stays unused.
   if (LineTextInline(line)) {
      explicit_bzero(line->text, strlen(line->text));
   } else {
      DictionaryFreeString(line->text);
   }
   line->text = text;
}

void
DictionaryFreeLine(DictionaryLine *line)
{
   int saved = errno;
   size_t size = sizeof *line;
   if (LineTextInline(line)) {
      // An inline text follows the record directly, so one wipe of the record's size plus the
      // text's length covers both. A replaced inline text was already wiped by
      // DictionarySetLineText.
      size += strlen(line->text);
   } else {
      DictionaryFreeString(line->text);
   }
   explicit_bzero(line, size);
   errno = saved;
}

// The lists are circular with the head as a member that is no record. An empty list points at
// itself, so linking and unlinking need no null checks, and a walk ends when it is back at the
// head.
void
DictionaryListInit(DictionaryLinks *head)
{
   head->next = head;
   head->prev = head;
}

// With the list head as position the node goes to the end of the list; with head->next it goes to
// the front.
void
DictionaryListLinkBefore(DictionaryLinks *position, DictionaryLinks *node)
{
   node->next = position;
   node->prev = position->prev;
   position->prev->next = node;
   position->prev = node;
}

void
DictionaryListUnlink(DictionaryLinks *node)
{
   node->prev->next = node->next;
   node->next->prev = node->prev;
   // The node is left as a list of its own, so unlinking it again would only touch the node
   // itself.
   node->next = node;
   node->prev = node;
}

void
DictionaryAddMsg(MsgList **msgs, const char *fmt, ...)
{
   if (msgs != nullptr) {
      int saved = errno;
      va_list args;
      va_start(args, fmt);
      MsgList_VAppend(msgs, fmt, args);
      va_end(args);
      errno = saved;
   }
}

namespace {

/* Adds the entry to the list and the index; false, linking nothing, when its name is already there. */
bool
DictionaryLinkEntry(Dictionary *dict, DictionaryEntry *entry, size_t nameLength, uint32_t hash)
{
   // One call both searches and adds: it answers the entry itself when it was added and the
   // earlier one when the name exists. The count goes up only after that, and DictionaryFreeEntry
   // takes it down, so an entry refused here must not be released through that function.
   if (DictionaryIndex_FindOrAdd(&dict->index, entry, nameLength, hash) != entry) {
      return false;
   }
   DictionaryListLinkBefore(&dict->entries, &entry->links);
   dict->numEntries++;
   return true;
}

/* A loaded entry keeps its name, and its first value, in its own room of the arena. */
bool
NameInline(const DictionaryEntry *entry)
{
   return entry->inArena;
}

const char *
InlineValue(const DictionaryEntry *entry)
{
   // Follows the layout made by DictionaryNewLoadedEntry: the name, its NUL, then the first value.
   // It is found by measuring the name, so it is only right while the name is intact.
   return NameInline(entry) ? entry->name + strlen(entry->name) + 1 : nullptr;
}

}  // namespace

// name must not be defined yet. With copy false the entry takes over the name and a string value
// as they are, and both must then be heap strings, since DictionaryFreeEntry frees them.
DictionaryEntry *
DictionaryNewEntry(Dictionary *dict, const char *name, const void *value, DictionaryValueType type, bool isDefault,
                   bool copy)
{
   if (type > DICTIONARY_VALUE_TYPE_LAST) {
      NOT_REACHED();
   }
   // Zeroed memory gives the entry its starting state: no line, no extra texts and all flags
   // clear.
   DictionaryEntry *entry = (DictionaryEntry *)Util_CallocOrDie(1, sizeof *entry);
   entry->name = copy ? Util_StrdupOrDie(name) : (char *)name;
   CopyTypedValue(&entry->value, value, type);
   if (copy && IsStringType(type)) {
      entry->value.stringValue = Util_StrdupOrDie(entry->value.stringValue);
   }
   entry->type = type;
   entry->isDefault = isDefault;
   dict->heapEntries++;
   size_t nameLength = strlen(entry->name);
   // The linking itself happens inside VERIFY, so the macro must evaluate its argument in every
   // build.
   VERIFY(DictionaryLinkEntry(dict, entry, nameLength, DictionaryIndex_Hash(&dict->index, entry->name, nameLength)));
   return entry;
}

DictionaryEntry *
DictionaryNewLoadedEntry(Dictionary *dict, const char *name, size_t nameLength, uint32_t nameHash,
                         const char *value, size_t valueLength, const char *lineText, size_t lineLength)
{
   // One room: the entry, its line record, the line's text, then the name and the value.
   lineLength = strnlen(lineText, lineLength);
   // The first 2 is the line feed and NUL after the line, the last 2 the NULs after the name and
   // the value. For the line a = "b" that is 7 + 2 + 1 + 1 + 2 = 13 bytes behind the two records.
   size_t size = sizeof(DictionaryEntry) + sizeof(DictionaryLine) + lineLength + 2 + nameLength + valueLength + 2;
   DictionaryEntry *entry = (DictionaryEntry *)DictionaryArenaAlloc(dict, size);
   // Only the entry needs clearing. The line record's fields are all assigned below, once the
   // entry is known to stay.
   memset(entry, 0, sizeof *entry);
   DictionaryLine *line = (DictionaryLine *)(entry + 1);
   char *copy = (char *)(line + 1);
   memcpy(copy, lineText, lineLength);
   copy[lineLength] = '\n';
   copy[lineLength + 1] = '\0';
   char *text = copy + lineLength + 2;
   memcpy(text, name, nameLength);
   text[nameLength] = '\0';
   memcpy(text + nameLength + 1, value, valueLength);
   text[nameLength + 1 + valueLength] = '\0';
   entry->name = text;
   entry->value.stringValue = text + nameLength + 1;
   entry->type = DictionaryValue_Any;
   entry->inArena = 1;
   // The entry has to be complete before this, as the index is given the entry with its name. For
   // a duplicate the room is the last one handed out, so it can be taken back whole, and the line
   // has not been linked yet.
   if (!DictionaryLinkEntry(dict, entry, nameLength, nameHash)) {
      DictionaryArenaGiveBack(dict, entry, size);
      return nullptr;
   }
   line->text = copy;
   line->entry = entry;
   entry->line = line;
   DictionaryListLinkBefore(&dict->lines, &line->links);
   return entry;
}

DictionaryEntryExtra *
DictionaryExtraOf(Dictionary *dict, DictionaryEntry *entry)
{
   // The extra record is always heap memory, so an arena entry that has one must be noted for
   // separate release.
   dict->arenaOwnsHeap |= entry->inArena;
   if (entry->extra == nullptr) {
      entry->extra = (DictionaryEntryExtra *)Util_CallocOrDie(1, sizeof *entry->extra);
   }
   return entry->extra;
}

void
DictionaryFreeExtra(DictionaryEntry *entry)
{
   DictionaryEntryExtra *extra = entry->extra;
   if (extra != nullptr) {
      DictionaryFreeString(extra->textCache);
      DictionaryFreeString(extra->lineText);
      // otherValue.stringValue may point at this same text, so the text is freed through otherText
      // only.
      DictionaryFreeString(extra->otherText);
      explicit_bzero(extra, sizeof *extra);
      free(extra);
      entry->extra = nullptr;
   }
}

void
DictionaryFreeValueText(DictionaryEntry *entry, char *text)
{
   // The null test matters: InlineValue answers null for an entry outside the arena, and without
   // it a null text would match and reach strlen.
   if (text != nullptr && text == InlineValue(entry)) {
      explicit_bzero(text, strlen(text));
   } else {
      DictionaryFreeString(text);
   }
}

void
DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry)
{
   // The value must go before the name. InlineValue measures the name to find the inline value, so
   // with the name already wiped an arena address would be taken for a heap string and passed to
   // free.
   if (IsStringType(entry->type)) {
      DictionaryFreeValueText(entry, entry->value.stringValue);
   }
   if (NameInline(entry)) {
      explicit_bzero(entry->name, strlen(entry->name));
   } else {
      DictionaryFreeString(entry->name);
   }
   DictionaryFreeExtra(entry);
   // Read before the wipe below, which clears the flag along with the rest of the entry.
   bool inArena = entry->inArena;
   explicit_bzero(entry, sizeof *entry);
   if (!inArena) {
      free(entry);
      dict->heapEntries--;
   }
   dict->numEntries--;
}

// A string comes back as the caller's own pointer, possibly null, and words are constants; only
// numbers use buffer. The longest 64-bit number takes 20 characters and a NUL, so
// DICTIONARY_TEXT_SIZE is enough.
const char *
DictionaryValueToText(const void *value, uint32_t type, char *buffer, size_t bufferSize)
{
   switch (type) {
   case DictionaryValue_Any:
   case DictionaryValue_String:
      return *(char *const *)value;
   case DictionaryValue_Bool:
      return *(const bool *)value ? "TRUE" : "FALSE";
   case DictionaryValue_Int32:
      Str_FormatOrDie(buffer, bufferSize, "%d", *(const int32_t *)value);
      return buffer;
   case DictionaryValue_Double:
      Str_FormatOrDie(buffer, bufferSize, "%g", *(const double *)value);
      return buffer;
   case DictionaryValue_Tristate:
      // Only 1, 0 and -1 have a text here, and any other value ends in NOT_REACHED.
      switch (*(const int32_t *)value) {
      case 1:
         return "TRUE";
      case 0:
         return "FALSE";
      case -1:
         return "DEFAULT";
      default:
         NOT_REACHED();
      }
   case DictionaryValue_Int64:
      Str_FormatOrDie(buffer, bufferSize, "%ld", (long)*(const int64_t *)value);
      return buffer;
   default:
      NOT_REACHED();
   }
}

const char *
DictionaryValueToFileText(const DictionaryValue *value, DictionaryValueType type, char *buffer, size_t bufferSize)
{
   switch (type) {
   case DictionaryValue_Double:
      // Nine significant digits instead of the six of "%g": 0.1234567 is written as 0.1234567,
      // where DictionaryValueToText gives 0.123457.
      Str_FormatOrDie(buffer, bufferSize, "%.9g", value->doubleValue);
      return buffer;
   case DictionaryValue_Tristate:
      return value->tristateValue == 1 ? "TRUE" : value->tristateValue == -1 ? "DEFAULT" : "FALSE";
   default:
      return DictionaryValueToText(value, type, buffer, bufferSize);
   }
}

/* Reading values. */

DictionaryEntry *
Dictionary_FindEntry(const Dictionary *dict, const char *name)
{
   return DictionaryIndex_Find(&dict->index, name, strlen(name));
}

const void *
Dictionary_GetValue(Dictionary *dict, const void *defaultValue, uint32_t type, const char *name, MsgList **msgs)
{
   ErrnoKeeper keeper;
   type &= DICTIONARY_TYPE_MASK;
   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);

   if (entry == nullptr) {
      if (type > DICTIONARY_VALUE_TYPE_LAST) {
         NOT_REACHED();
      }
      const void *constant = ZeroDefaultConstant(defaultValue, type);
      if (constant != nullptr) {
         return constant;
      }
      // defaultValue cannot be null here, since a null default always has a constant. The entry
      // copies a string default, so the caller's text need not outlive the call, and it is flagged
      // as a default rather than as modified.
      entry = DictionaryNewEntry(dict, name, defaultValue, type, true, true);
      return &entry->value;
   }

   // The first typed read settles the entry. If the text is "abc" and the Int32 default is 7, the
   // entry holds 7 from now on, and a later read with default 9 also gets 7.
   if (entry->type == DictionaryValue_Any && type != DictionaryValue_Any) {
      DictionaryEntryConvert(entry, type, OrZero(defaultValue, type), msgs);
   }
   if (SameKind(entry->type, type)) {
      return &entry->value;
   }

   // Another type than the entry's: answer its text form, converted.
   if (type > DICTIONARY_VALUE_TYPE_LAST) {
      NOT_REACHED();
   }
   LogMismatch(entry, type, "read");
   char buffer[DICTIONARY_TEXT_SIZE];
   const char *text = DictionaryValueToText(&entry->value, entry->type, buffer, sizeof buffer);
   DictionaryEntryExtra *extra = DictionaryExtraOf(dict, entry);
   if (IsStringType(type)) {
      // The entry is not a string here, so text lies in buffer or is a constant word. The copy
      // makes it outlive this call, and otherText keeps hold of it for release.
      char *copy = Util_StrdupOrDie(text);
      DictionaryFreeString(extra->otherText);
      extra->otherText = copy;
      extra->otherValue.stringValue = copy;
   } else {
      // Only otherValue changes; the entry keeps its type and value. An earlier otherText stays
      // owned by the extra record until the next string read of this kind or the entry's release.
      DictionaryConvertValue(entry->name, text, type, OrZero(defaultValue, type), &extra->otherValue, msgs);
   }
   return &extra->otherValue;
}

const void *
Dictionary_Get(Dictionary *dict, const void *defaultValue, uint32_t type, const char *name)
{
   return Dictionary_GetValue(dict, defaultValue, type, name, nullptr);
}

char *
Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   ErrnoKeeper keeper;
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, fmt);
   FormatKey(key, fmt, args);
   va_end(args);
   // Taking the address of the parameter is enough: a default that has to be kept is copied into
   // its entry, so no pointer to this stack frame remains.
   const char *value = *(char *const *)Dictionary_Get(dict, &defaultValue, DictionaryValue_String, key);
   return Util_StrdupOrDie(value);
}

/* The typed getters by formatted name, alike but for the value's type. */
#define DICTIONARY_GET_FMT(function, ctype, valueType)                                                  \
   ctype function(Dictionary *dict, ctype defaultValue, const char *fmt, ...)                           \
   {                                                                                                    \
      ErrnoKeeper keeper;                                                                               \
      char key[DICTIONARY_KEY_SIZE];                                                                    \
      va_list args;                                                                                     \
      va_start(args, fmt);                                                                              \
      FormatKey(key, fmt, args);                                                                        \
      va_end(args);                                                                                     \
      return *(const ctype *)Dictionary_Get(dict, &defaultValue, valueType, key);                       \
   }

DICTIONARY_GET_FMT(Dictionary_GetBoolFmt, bool, DictionaryValue_Bool)
DICTIONARY_GET_FMT(Dictionary_GetInt32Fmt, int32_t, DictionaryValue_Int32)
DICTIONARY_GET_FMT(Dictionary_GetInt64Fmt, int64_t, DictionaryValue_Int64)
DICTIONARY_GET_FMT(Dictionary_GetDoubleFmt, double, DictionaryValue_Double)

const char *
Dictionary_GetEnum(Dictionary *dict, const char *defaultValue, const char *const *allowed, const char *name,
                   MsgList **msgs)
{
   ErrnoKeeper keeper;
   const char *value = *(char *const *)Dictionary_GetValue(dict, &defaultValue, DictionaryValue_String, name, msgs);
   // Reached for a missing name with a null default, but also for an entry whose text is null,
   // where the answer is null whatever the default is.
   if (value == nullptr) {
      return nullptr;
   }
   if (*value == '\0') {
      return defaultValue;
   }
   // allowed must end with a null pointer. The answer has the list's spelling, so "AUTO" in the
   // file gives the list's "auto", and callers may compare pointers with their list.
   for (const char *const *word = allowed; *word != nullptr; word++) {
      if (strcasecmp(value, *word) == 0) {
         return *word;
      }
   }
   if (defaultValue != nullptr) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" is not a valid value. "
                       "Using value \"%s\".\n",
                       value, name, defaultValue);
   } else {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for variable \"%s\" is not a "
                       "valid value.\n",
                       value, name);
   }
   return defaultValue;
}

char *
Dictionary_GetEnumFmt(Dictionary *dict, const char *defaultValue, const char *const *allowed, const char *fmt, ...)
{
   ErrnoKeeper keeper;
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, fmt);
   FormatKey(key, fmt, args);
   va_end(args);
   // The copy is needed because the answer may belong to the allowed list or be the caller's
   // default, while this function's result is freed by the caller.
   return Util_StrdupOrDie(Dictionary_GetEnum(dict, defaultValue, allowed, key, nullptr));
}

const char *
Dictionary_GetAsText(Dictionary *dict, const char *name)
{
   ErrnoKeeper keeper;
   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   if (entry == nullptr) {
      return nullptr;
   }
   if (IsStringType(entry->type)) {
      // The entry's own text, not a copy: it is gone once the entry is set to a different text or
      // removed.
      return entry->value.stringValue;
   }
   char buffer[DICTIONARY_TEXT_SIZE];
   char *text = Util_StrdupOrDie(DictionaryValueToText(&entry->value, entry->type, buffer, sizeof buffer));
   DictionaryEntryExtra *extra = DictionaryExtraOf(dict, entry);
   // The previous text of this entry is freed now, so a pointer from an earlier call for the same
   // name must not be used after this one.
   DictionaryFreeString(extra->textCache);
   extra->textCache = text;
   return text;
}

const char *
Dictionary_GetAsTextAlt(Dictionary *dict, const void *unused, const char *name)
{
   (void)unused;
   return Dictionary_GetAsText(dict, name);
}

bool
Dictionary_IsDefined(const Dictionary *dict, const char *name)
{
   ErrnoKeeper keeper;
   return Dictionary_FindEntry(dict, name) != nullptr;
}

bool
Dictionary_IsDefault(const Dictionary *dict, const char *name)
{
   ErrnoKeeper keeper;
   const DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   return entry == nullptr || entry->isDefault;
}

bool
Dictionary_HasNamePrefix(const Dictionary *dict, const char *prefix)
{
   ErrnoKeeper keeper;
   size_t length = strlen(prefix);
   for (const DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      // An entry starts with its links, so the list node's address is the entry's. An empty prefix
      // compares no characters and matches the first entry, if there is one.
      if (strncasecmp(((const DictionaryEntry *)l)->name, prefix, length) == 0) {
         return true;
      }
   }
   return false;
}

int32_t
Dictionary_NumEntries(const Dictionary *dict)
{
   // Counted by walking the list because dict->numEntries includes readers' defaults.
   int32_t count = 0;
   for (const DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      count += !((const DictionaryEntry *)l)->isDefault;
   }
   return count;
}

int32_t
Dictionary_ForEachEntry(const Dictionary *dict, DictionaryEntryFn fn, void *data, bool includeDefaults)
{
   ErrnoKeeper keeper;
   int32_t index = 0;
   for (const DictionaryLinks *l = dict->entries.next; l != &dict->entries;) {
      const DictionaryEntry *entry = (const DictionaryEntry *)l;
      // The next node is read before the callback runs, so the callback may remove the entry it
      // was called for, but not the one after it.
      l = l->next;
      if (entry->isDefault && !includeDefaults) {
         continue;
      }
      char buffer[DICTIONARY_TEXT_SIZE];
      // The text may lie in buffer, which lasts for this round only, so a callback that keeps it
      // must copy it. index counts the entries reported and skips no number for defaults passed
      // over.
      fn(entry->name, DictionaryValueToText(&entry->value, entry->type, buffer, sizeof buffer), index++, data);
   }
   return index;
}

bool
Dictionary_IsDirty(const Dictionary *dict)
{
   if (dict->dirty) {
      return true;
   }
   // The dirty flag answers most calls at once; the walk also finds a modified entry in a
   // dictionary whose flag is not set.
   for (const DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      if (((const DictionaryEntry *)l)->modified) {
         return true;
      }
   }
   return false;
}

/* Setting values. */

void
Dictionary_SetValue(Dictionary *dict, const void *value, uint32_t type, const char *name, MsgList **msgs)
{
   ErrnoKeeper keeper;
   DictionarySetValue(dict, value, type, name, msgs);
}

void
Dictionary_SetValueQuiet(Dictionary *dict, const void *value, uint32_t type, const char *name)
{
   ErrnoKeeper keeper;
   DictionarySetValue(dict, value, type, name, nullptr);
}

// The setters hand over the address of their parameter, which for texts is the address of the
// pointer, as CopyTypedValue expects. Messages about texts that do not convert are dropped.
#define DICTIONARY_SET_FMT(function, valueType, typeCode)                                                  \
   void function(Dictionary *dict, valueType value, const char *fmt, ...)                                  \
   {                                                                                                       \
      ErrnoKeeper keeper;                                                                                  \
      char key[DICTIONARY_KEY_SIZE];                                                                       \
      va_list args;                                                                                        \
      va_start(args, fmt);                                                                                 \
      FormatKey(key, fmt, args);                                                                           \
      va_end(args);                                                                                        \
      DictionarySetValue(dict, &value, typeCode, key, nullptr);                                            \
   }

// The text and string setters differ in the type code only: the first leaves an untyped entry
// untyped, so a later read can still fix it as a number, while the second fixes it as a string.
DICTIONARY_SET_FMT(Dictionary_SetTextFmt, const char *, DictionaryValue_Any)
DICTIONARY_SET_FMT(Dictionary_SetStringFmt, const char *, DictionaryValue_String)
DICTIONARY_SET_FMT(Dictionary_SetBoolFmt, bool, DictionaryValue_Bool)
DICTIONARY_SET_FMT(Dictionary_SetInt32Fmt, int32_t, DictionaryValue_Int32)
DICTIONARY_SET_FMT(Dictionary_SetInt64Fmt, int64_t, DictionaryValue_Int64)
DICTIONARY_SET_FMT(Dictionary_SetDoubleFmt, double, DictionaryValue_Double)

bool
Dictionary_SetAssignment(Dictionary *dict, const char *assignment, MsgList **msgs)
{
   ErrnoKeeper keeper;
   return DictionarySetAssignment(dict, assignment, false, msgs);
}

bool
Dictionary_SetAssignmentOnce(Dictionary *dict, const char *assignment, MsgList **msgs)
{
   ErrnoKeeper keeper;
   return DictionarySetAssignment(dict, assignment, true, msgs);
}

bool
Dictionary_Unset(Dictionary *dict, const char *name)
{
   ErrnoKeeper keeper;
   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   if (entry == nullptr) {
      return false;
   }
   DictionaryRemoveEntry(dict, entry);
   return true;
}

bool
Dictionary_UnsetFmt(Dictionary *dict, const char *fmt, ...)
{
   ErrnoKeeper keeper;
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, fmt);
   FormatKey(key, fmt, args);
   va_end(args);
   return Dictionary_Unset(dict, key);
}

bool
Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix)
{
   ErrnoKeeper keeper;
   size_t length = strlen(prefix);
   bool removed = false;
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries;) {
      DictionaryEntry *entry = (DictionaryEntry *)l;
      // The next node must be taken before the removal, which links the entry to itself and then
      // wipes it. An empty prefix matches every name and so removes all entries, defaults
      // included.
      l = l->next;
      if (strncasecmp(entry->name, prefix, length) == 0) {
         DictionaryRemoveEntry(dict, entry);
         removed = true;
      }
   }
   return removed;
}

void
Dictionary_MarkDirty(Dictionary *dict)
{
   dict->dirty = 1;
}

void
Dictionary_MarkModified(Dictionary *dict, const char *name)
{
   ErrnoKeeper keeper;
   DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
   if (entry != nullptr) {
      // The value stays the same; the flags alone cause the line to be marshalled again. A name
      // without an entry is ignored and does not make the dictionary dirty.
      entry->modified = 1;
      entry->isDefault = 0;
      dict->dirty = 1;
   }
}
