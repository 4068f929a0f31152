/*
 * The configuration dictionary: names (compared without regard to case unless
 * made case-sensitive) mapped to typed values, loaded from and written to the
 * dictionary file format (dict/dictll.h for the grammar of one line).
 *
 * A dictionary remembers every line of the file it was loaded from, so that
 * writing it back reproduces comments, blank lines and untouched entries byte
 * for byte and re-marshals only what was changed or added. Values are UTF-8 in
 * memory; a file may declare another encoding with ‘.encoding = "NAME"’, which
 * is applied when reading and writing.
 *
 * Ownership: strings handed out by the Get...Fmt operations, Dictionary_
 * WriteToBuffer and Dictionary_DeriveFileName are the caller's (free); the
 * addresses answered by Dictionary_GetValue/Dictionary_Get and the texts of
 * Dictionary_GetAsText belong to the dictionary. Every string the dictionary
 * frees is wiped with zero bytes first. No operation changes errno, except
 * that a failed load or write leaves the errno of the call that failed.
 *
 * A dictionary has no lock: reads change it too (they may create a default
 * entry, fix an entry's type or replace a cached text), so its owner must
 * serialise every call. Different dictionaries may be used by different
 * threads at once.
 *
 * Messages meant for the user are added with their identifiers to a caller's
 * MsgList (an address of a list pointer, or null for none); the ...Report
 * operations and Dictionary_WriteFile post theirs to the calling thread's
 * pending messages.
 *
 * Typed values. Loaded and assigned entries hold text (DictionaryValue_Any)
 * until their first read or set with a type, which converts the text and fixes
 * the entry's type. Choices this module makes where the format leaves room:
 *  - An entry is never reinterpreted as another type: reading or setting an
 *    entry with a type other than its fixed one goes through the text form of
 *    the value (with the reader's default on a bad text; a set that does not
 *    convert leaves the value as it is), and the first such use of an entry is
 *    logged once.
 *  - A text converted without a caller's default (a text stored into a typed
 *    entry, an untyped entry fixed by a typed set) falls back to the entry's
 *    current value (for an untyped entry: the value being stored).
 *  - Int32 texts take the 32-bit range [-2147483648, 4294967295]: values above
 *    INT32_MAX wrap (4294967295 is -1); anything outside is out of range.
 *    Texts with no digits at all are not numbers.
 */
#ifndef QV_USER_DICTIONARY_H
#define QV_USER_DICTIONARY_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "file/fileIO.h"
#include "misc/panicRoutine.h"
#include "string/str.h"
#include "unicode/unicodeSimpleTypes.h"
#include "user/dictionary_index.h"

typedef struct MsgList MsgList;

typedef uint32_t DictionaryValueType;
enum : DictionaryValueType {
   DictionaryValue_Any = 0,  // text as read (a string)
   DictionaryValue_String = 1,
   DictionaryValue_Bool = 2,
   DictionaryValue_Int32 = 3,
   DictionaryValue_Double = 4,
   DictionaryValue_Tristate = 5,  // 1 true, 0 false, -1 default
   DictionaryValue_Int64 = 6,
};
#define DICTIONARY_VALUE_TYPE_LAST DictionaryValue_Int64
/* The bits of a type argument that name the type. */
#define DICTIONARY_TYPE_MASK 0xFFFu

/* The smallest index a dictionary makes (its slots; the index grows as entries come). */
#define DICTIONARY_DEFAULT_BUCKETS 512
/* Keys given as a format are cut at this size. */
#define DICTIONARY_KEY_SIZE 1024
/* The buffer size DictionaryValueToText uses for numbers. */
#define DICTIONARY_TEXT_SIZE 32
/* Soft failures (duplicates) a stream load goes on after. */
#define DICTIONARY_MAX_SOFT_FAILURES 100
/*
 * Bounds of a load from a path, a descriptor or standard input: a longer line
 * or a larger file stops the load with a message, so that a hostile or broken
 * file (a device, an endless stream) cannot take the process's memory.
 */
#define DICTIONARY_MAX_LINE_LENGTH (64 * 1024)
#define DICTIONARY_MAX_FILE_SIZE (16 * 1024 * 1024)
/* The encoding field before anything set it. */
#define DICTIONARY_ENCODING_UNSET ((UnicodeEncoding)-2)

typedef struct DictionaryLinks {
   struct DictionaryLinks *next;
   struct DictionaryLinks *prev;
} DictionaryLinks;

typedef union DictionaryValue {
   char *stringValue;  // types 0 and 1; may be null
   bool boolValue;
   int32_t int32Value;
   double doubleValue;
   int32_t tristateValue;
   int64_t int64Value;
} DictionaryValue;

typedef struct DictionaryEntry DictionaryEntry;

/*
 * A retained line. Consecutive comment and blank lines of a loaded file share
 * one record whose text holds them all, each with its line feed; a record
 * whose first line begins with "#" holds only such lines, so the leading "#"
 * lines the writer looks for are whole records.
 */
typedef struct DictionaryLine {
   DictionaryLinks links;   // first: the record is its own list node
   char *text;              // the full line(s) with line feeds, without carriage returns
   DictionaryEntry *entry;  // the entry it defines; null for comments, headers, duplicates
} DictionaryLine;

/*
 * Room for line records and loaded entries; released (wiped) all at once.
 * A record removed earlier is wiped and its room left unused until then.
 */
typedef struct DictionaryArenaBlock DictionaryArenaBlock;

/* Texts an entry needs only after some uses; allocated on the first. */
typedef struct DictionaryEntryExtra {
   char *textCache;  // last Dictionary_GetAsText text of a non-string value
   char *lineText;   // marshalled line of an entry without a retained line
   /* What a read with another type than the entry's answers (see the file comment). */
   DictionaryValue otherValue;
   char *otherText;
} DictionaryEntryExtra;

struct DictionaryEntry {
   DictionaryLinks links;  // first: the record is its own list node
   DictionaryValue value;
   char *name;  // as first written; lookups follow the dictionary's case rule
   DictionaryLine *line;
   DictionaryEntryExtra *extra;  // null until needed
   DictionaryValueType type;
   uint32_t indexHash;  // set by the index
   uint8_t modified;    // changed since the last write: re-marshalled when written
   uint8_t written;     // work flag of Dictionary_WriteToBuffer
   uint8_t isDefault;   // a reader's default: never written, logged or counted
   uint8_t undecoded;   // a loaded text still in the file's bytes, awaiting the file's encoding
   uint8_t mismatchLogged;
   uint8_t inArena;  // a loaded entry, in the dictionary's arena with its name and first value
};

typedef struct Dictionary {
   DictionaryLinks entries;  // first: the dictionary heads its entry list
   DictionaryLinks lines;
   char *fileName;  // while a file is loaded; for messages
   int32_t lineNumber;
   DictionaryIndex index;
   int32_t numEntries;
   UnicodeEncoding encoding;  // DICTIONARY_ENCODING_UNSET or an encoding (0 is UTF-8)
   uint8_t dirty;
   DictionaryArenaBlock *arena;
   uint32_t heapEntries;   // entries not in the arena (made by setters and readers' defaults)
   uint8_t arenaOwnsHeap;  // some record in the arena points at heap memory it owns
   DictionaryLine *openRun;  // the comment or blank record the next such loaded line may join
   size_t openRunLength;     // its text's length
} Dictionary;

/* Creation and lifetime. */

Dictionary *Dictionary_New(void);
/*
 * numBuckets is the index's first size: 0 means DICTIONARY_DEFAULT_BUCKETS,
 * another count is rounded up to a power of two. The index grows as needed.
 */
Dictionary *Dictionary_NewEx(uint32_t numBuckets, bool caseSensitive);
void Dictionary_Delete(Dictionary *dict);
/* Removes every entry and retained line; the encoding becomes unset; dirty stays. */
void Dictionary_Clear(Dictionary *dict);

/*
 * Loading. A false result leaves what was read before the failure in the
 * dictionary. The default encoding (-1 the process's current one, 0 UTF-8)
 * applies only when the text has no encoding directive.
 */

/* path "-" reads standard input; a null path only clears (when asked) and answers true. */
bool DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst, UnicodeEncoding defaultEncoding,
                    MsgList **msgs);
bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **msgs);
bool Dictionary_LoadReport(Dictionary *dict, const char *path);
bool Dictionary_LoadUtf8(Dictionary *dict, const char *path, MsgList **msgs);
bool Dictionary_Append(Dictionary *dict, const char *path, MsgList **msgs);
/*
 * A null descriptor only clears. A regular file is read from its start and
 * left positioned there (one over DICTIONARY_MAX_FILE_SIZE is refused
 * unread); any other descriptor (a pipe, a socket, a device) is read as a
 * stream from where it stands, within the same bounds as every load.
 */
bool Dictionary_LoadFromFileIO(Dictionary *dict, FileIODescriptor *fd, MsgList **msgs);
bool Dictionary_LoadFromFileIOWithEncoding(Dictionary *dict, FileIODescriptor *fd, UnicodeEncoding defaultEncoding,
                                           MsgList **msgs);
/* A NUL-terminated text; lines end at "\n" or "\r\n". A null text answers true. */
bool DictionaryLoadBuffer(Dictionary *dict, const char *text, bool append, UnicodeEncoding defaultEncoding,
                          MsgList **msgs);
bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append, MsgList **msgs);
bool Dictionary_LoadFromBufferReport(Dictionary *dict, const char *text, bool append);
bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, bool append,
                                           UnicodeEncoding defaultEncoding);

/* Other operations on the whole dictionary. */

DictionaryEntry *Dictionary_FindEntry(const Dictionary *dict, const char *name);
/* Logs every non-default entry at info level as "DICT %25s = ...". */
void Dictionary_Log(const Dictionary *dict);
UnicodeEncoding Dictionary_GetEncoding(const Dictionary *dict);
/*
 * The file that Util_DeriveFileName derives from basePath and the string value
 * of "keyName.keySuffix" (or keyName alone when keySuffix is null); null when
 * the value is missing or empty or nothing can be derived. The caller frees it.
 */
char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *keyName,
                                const char *keySuffix);
/* False, changing nothing, when some string value cannot be held by the encoding. */
bool Dictionary_ChangeEncoding(Dictionary *dict, UnicodeEncoding encoding);
void Dictionary_SetEncodingNoConvert(Dictionary *dict, UnicodeEncoding encoding);

/* Writing. */

/*
 * The file text: leading "#" lines, the encoding directive, the other retained
 * lines (modified entries re-marshalled), then entries without a line; default
 * entries never. *size counts the terminating NUL. A value the file's encoding
 * cannot hold switches the whole dictionary to UTF-8 first. Clears no flag.
 */
bool Dictionary_WriteToBuffer(Dictionary *dict, char **buffer, size_t *size);
/*
 * Writes the dictionary into the target (open for reading and writing): through
 * `through` when given, else through a temporary beside the target that is then
 * renamed over it. When the temporary cannot be made or renamed the answer is
 * false and the target is untouched. Success clears every modified flag and
 * the dirty flag.
 */
bool Dictionary_WriteToFileIO(Dictionary *dict, FileIODescriptor *target, FileIODescriptor *through,
                              MsgList **msgs);
/*
 * Opens (or creates, with mode DICTIONARY_NEW_FILE_MODE less the umask) the
 * file and writes it as above; an existing file keeps its permissions. Posts
 * its messages.
 */
bool Dictionary_WriteFile(Dictionary *dict, const char *path);
#define DICTIONARY_NEW_FILE_MODE 0644
/* Copies the file's content into a new "PATH-copy-N"; the position is kept. Failures are logged. */
void DictionarySaveFileCopy(FileIODescriptor *fd);
/* Adds an execute bit for each class that may read the file. */
bool Dictionary_MakeExecutable(const char *path);
/* Puts "#!interpreter" first unless the first retained line already begins with "#!". */
bool Dictionary_SetInterpreter(Dictionary *dict, const char *interpreter);
/* Inserts the lines (null-terminated list) at the head unless the file already begins with them. */
void Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict);

/*
 * Typed reads. A missing name read with a zero default (null, false, 0, 0.0,
 * and -1 for the 32-bit types) or as a boolean answers a constant and creates
 * nothing; any other default creates a default entry, which later reads find
 * whatever default they pass.
 */

/*
 * The address of the value as `type` (low 12 bits): a char * for types 0 and 1,
 * bool, int32_t, double, int32_t, int64_t. Valid until the entry is removed,
 * the dictionary cleared, or (for an entry of another type) the next such read.
 */
const void *Dictionary_GetValue(Dictionary *dict, const void *defaultValue, uint32_t type, const char *name,
                                MsgList **msgs);
const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, uint32_t type, const char *name);
/* A new copy of the value (null for a null value). */
char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);
bool Dictionary_GetBoolFmt(Dictionary *dict, bool defaultValue, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
int32_t Dictionary_GetInt32Fmt(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);
int64_t Dictionary_GetInt64Fmt(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);
double Dictionary_GetDoubleFmt(Dictionary *dict, double defaultValue, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);
/*
 * The allowed string (the list's own pointer) equal to the value without regard
 * to case; the default for an empty value, and with a message for any other.
 */
const char *Dictionary_GetEnum(Dictionary *dict, const char *defaultValue, const char *const *allowed,
                               const char *name, MsgList **msgs);
/* A new copy of the Dictionary_GetEnum answer. */
char *Dictionary_GetEnumFmt(Dictionary *dict, const char *defaultValue, const char *const *allowed,
                            const char *fmt, ...) QV_PRINTF_FORMAT(4, 5);
/* The value as text, owned by the dictionary; null for a missing name. */
const char *Dictionary_GetAsText(Dictionary *dict, const char *name);
const char *Dictionary_GetAsTextAlt(Dictionary *dict, const void *unused, const char *name);
/*
 * The text form of a value: the string itself for types 0 and 1, "TRUE"/
 * "FALSE", "%d", "%g", "TRUE"/"FALSE"/"DEFAULT", "%ld" (numbers in buffer).
 */
const char *DictionaryValueToText(const void *value, uint32_t type, char *buffer, size_t bufferSize);
/* An entry exists (default entries count). */
bool Dictionary_IsDefined(const Dictionary *dict, const char *name);
/* No entry, or one that holds a default. */
bool Dictionary_IsDefault(const Dictionary *dict, const char *name);
bool Dictionary_HasNamePrefix(const Dictionary *dict, const char *prefix);
/* Entries that do not hold defaults. */
int32_t Dictionary_NumEntries(const Dictionary *dict);
typedef void (*DictionaryEntryFn)(const char *name, const char *valueText, int32_t index, void *data);
/* Calls fn for each entry in entry order (defaults only when asked); answers the number of calls. */
int32_t Dictionary_ForEachEntry(const Dictionary *dict, DictionaryEntryFn fn, void *data, bool includeDefaults);
bool Dictionary_IsDirty(const Dictionary *dict);

/* Setting values. A change marks the entry modified and the dictionary dirty. */

void Dictionary_SetValue(Dictionary *dict, const void *value, uint32_t type, const char *name, MsgList **msgs);
void Dictionary_SetValueQuiet(Dictionary *dict, const void *value, uint32_t type, const char *name);
/* A text, converted to the entry's type when it has one. */
void Dictionary_SetTextFmt(Dictionary *dict, const char *text, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
void Dictionary_SetBoolFmt(Dictionary *dict, bool value, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
void Dictionary_SetInt32Fmt(Dictionary *dict, int32_t value, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
void Dictionary_SetInt64Fmt(Dictionary *dict, int64_t value, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
void Dictionary_SetDoubleFmt(Dictionary *dict, double value, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);

/* The name some callers use for Dictionary_SetInt32Fmt. */
static inline void Dictionary_SetIntFmt(Dictionary *dict, int32_t value, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);
static inline void
Dictionary_SetIntFmt(Dictionary *dict, int32_t value, const char *fmt, ...)
{
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_VFormat(key, sizeof key, fmt, args);
   va_end(args);
   Dictionary_SetInt32Fmt(dict, value, "%s", key);
}

/*
 * "name=value" (no trimming, unquoting or unescaping; no "=" gives an empty
 * value) stored as a text. The Once form refuses a defined name (false, with
 * "msg.dictionary.alreadyDefined.string").
 */
bool Dictionary_SetAssignment(Dictionary *dict, const char *assignment, MsgList **msgs);
bool Dictionary_SetAssignmentOnce(Dictionary *dict, const char *assignment, MsgList **msgs);
/* Removes the entry and its retained line; true when there was one. */
bool Dictionary_Unset(Dictionary *dict, const char *name);
bool Dictionary_UnsetFmt(Dictionary *dict, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
bool Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);
void Dictionary_MarkDirty(Dictionary *dict);
/* The entry will be written even when unchanged (it stops being a default). */
void Dictionary_MarkModified(Dictionary *dict, const char *name);

/*
 * Shared by the two sources of the module (entries, typed values and the
 * wiping release); not for other modules.
 */
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name, const void *value, DictionaryValueType type,
                                    bool isDefault, bool copy);
/*
 * A loaded text entry, in the arena with its name, its value and its
 * retained line (the line text, cut at a NUL byte, and a line feed), linked
 * at the end of the lines; null, creating nothing, when the name is already
 * defined. nameHash is the index's hash of the name (DictionaryIndex_Hash).
 */
DictionaryEntry *DictionaryNewLoadedEntry(Dictionary *dict, const char *name, size_t nameLength, uint32_t nameHash,
                                          const char *value, size_t valueLength, const char *lineText,
                                          size_t lineLength);
/* Wipes and releases a string value of the entry (its inline value is only wiped). */
void DictionaryFreeValueText(DictionaryEntry *entry, char *text);
/* The entry must already be unlinked from the list and the index. */
void DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry);
/* The entry's rarely used texts, made on the first call. */
DictionaryEntryExtra *DictionaryExtraOf(Dictionary *dict, DictionaryEntry *entry);
void DictionaryFreeExtra(DictionaryEntry *entry);
/*
 * The dictionary's arena: room (8-byte aligned) that lives until
 * DictionaryArenaRelease wipes and frees it all. GiveBack wipes the room and
 * takes it back when it was the last handed out; Extend grows the last room
 * handed out in place, or answers false.
 */
void *DictionaryArenaAlloc(Dictionary *dict, size_t size);
void DictionaryArenaGiveBack(Dictionary *dict, void *room, size_t size);
bool DictionaryArenaExtend(Dictionary *dict, void *room, size_t size, size_t newSize);
void DictionaryArenaRelease(Dictionary *dict);
/* Wipes a string over its whole length and frees it, keeping errno. */
void DictionaryFreeString(char *text);
/* Replaces a retained line's text with a heap string that the line takes over. */
void DictionarySetLineText(Dictionary *dict, DictionaryLine *line, char *text);
/* The line must already be unlinked. A line of the arena is wiped; the arena keeps its room. */
void DictionaryFreeLine(DictionaryLine *line);
void DictionaryListInit(DictionaryLinks *head);
void DictionaryListLinkBefore(DictionaryLinks *position, DictionaryLinks *node);
void DictionaryListUnlink(DictionaryLinks *node);
/* The message with its identifier added to *msgs (nothing for a null address). */
void DictionaryAddMsg(MsgList **msgs, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* A text value as it would be written to a file ("%.9g" for doubles); numbers into buffer. */
const char *DictionaryValueToFileText(const DictionaryValue *value, DictionaryValueType type, char *buffer,
                                      size_t bufferSize);

#endif
