/*
 * The dictionary as a whole: creation, loading from a path, a stream or memory,
 * the file's character encoding, logging, and writing the file text back.
 */
#include "user/dictionary.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dict/dictll.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "public/dynbuf.h"
#include "public/verify.h"
#include "unicode/unicodeSimpleBase.h"
#include "unicode/unicodeSimpleTypes.h"
#include "user/msg.h"

namespace {

/* Answers of DictionaryParseReadLine. */
enum ParseResult {
   PARSE_ACCEPTED = 0,
   PARSE_SOFT_FAILURE = 1,  // the load goes on but reports failure
   PARSE_HARD_FAILURE = 2,  // the load stops
};

/* Which form of a message fits the load in progress. */
enum MsgVariant {
   VARIANT_LINE,
   VARIANT_NO_LINE,
   VARIANT_NO_FILE,
};

// Both callers that read streams set fileName only for the length of a load, so a null name means
// the text came from a memory buffer. lineNumber is above zero only while lines are being parsed;
// it goes back to 0 before the default encoding is applied, so a complaint from that last step
// names the file without a line.
MsgVariant
VariantOf(const Dictionary *dict)
{
   if (dict->fileName == nullptr) {
      return VARIANT_NO_FILE;
   }
   return dict->lineNumber > 0 ? VARIANT_LINE : VARIANT_NO_LINE;
}

// Two tests in a row: the cheap one looks at the last nine characters, the length of ".encoding",
// and the second demands one of the listed names in full. "foo.encoding" passes the first and
// fails the second, so it is loaded as an ordinary variable. Both ignore case.
bool
IsEncodingDirective(const char *name)
{
   static const char *const directives[] = {".encoding", "config.encoding", "preferences.encoding",
                                            "rtlist.encoding", "snapshot.encoding"};
   size_t length = strlen(name);
   if (length < 9 || strcasecmp(name + length - 9, ".encoding") != 0) {
      return false;
   }
   for (const char *directive : directives) {
      if (strcasecmp(name, directive) == 0) {
         return true;
      }
   }
   return false;
}

// Bytes are compared as unsigned, since a plain char may be signed and a byte such as 0xC3 would
// then look smaller than 0x80.
bool
IsAscii(const char *text)
{
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      if (*p >= 0x80) {
         return false;
      }
   }
   return true;
}

/* Encodings in which a text of ASCII bytes means those characters. */
bool
IsAsciiSuperset(UnicodeEncoding encoding)
{
   return encoding == STRING_ENCODING_UTF8 || encoding == STRING_ENCODING_US_ASCII ||
          encoding == STRING_ENCODING_ISO_8859_1 || encoding == STRING_ENCODING_WINDOWS_1252;
}

// Pure ASCII text in an ASCII superset needs no check by the Unicode layer, which keeps the common
// value cheap. Everything else, including ASCII bytes in an encoding outside that set, goes
// through the full validation.
bool
ValueValid(const char *value, UnicodeEncoding encoding)
{
   if (IsAsciiSuperset(encoding) && IsAscii(value)) {
      return true;
   }
   return Unicode_BufferValid(value, (ssize_t)strlen(value), encoding);
}

// Answers a new string the caller must free, also when the bytes need no change. It takes the same
// shortcut as ValueValid, and callers validate the value with that function first, so it reports
// no decoding failure of its own.
char *
DecodeValue(const char *value, UnicodeEncoding encoding)
{
   if (IsAsciiSuperset(encoding) && IsAscii(value)) {
      return Util_StrdupOrDie(value);
   }
   return Unicode_AllocWithLength(value, (ssize_t)strlen(value), encoding);
}

// For bytes that go into a log line or a message before they are known to be valid UTF-8. The
// result belongs to the caller; MEM_ALLOC deals with a failed allocation here, so callers use the
// pointer without testing it.
char *
EscapedBytes(const char *text)
{
   char *escaped = Unicode_EscapeBytes(text, -1, STRING_ENCODING_UTF8);
   MEM_ALLOC(escaped);
   return escaped;
}

/* Posts the messages to the thread's pending ones and frees them. */
void
PostMsgs(MsgList *msgs, bool alsoLog)
{
   if (msgs != nullptr) {
      int saved = errno;
      Msg_AppendMsgList(msgs);
      if (alsoLog) {
         MsgList_Emit(msgs);
      }
      MsgList_Free(msgs);
      errno = saved;
   }
}

// Unlike PostMsgs, this only emits the messages and does not append them to the thread's pending
// ones. The writer uses it for complaints about a pass that it recovers from. The errno of the
// caller survives both calls.
void
EmitAndFreeMsgs(MsgList *msgs)
{
   if (msgs != nullptr) {
      int saved = errno;
      MsgList_Emit(msgs);
      MsgList_Free(msgs);
      errno = saved;
   }
}

/* A line record in the arena with its text (cut at a NUL byte) and a line feed, linked before the position. */
DictionaryLine *
DictionaryAddLineBefore(Dictionary *dict, DictionaryLinks *position, const char *text, size_t length,
                        DictionaryEntry *entry)
{
   // The stored text must not contain a NUL, because the writer and the header comparison measure
   // it with strlen. The room asked for is the record, the text, a line feed and the closing NUL,
   // hence the length plus 2.
   length = strnlen(text, length);
   DictionaryLine *line = (DictionaryLine *)DictionaryArenaAlloc(dict, sizeof(DictionaryLine) + length + 2);
   // The text sits directly behind its record. Other code relies on this: a line whose text
   // pointer equals (char *)(line + 1) owns nothing on the heap, while another pointer marks a
   // text that was re-marshalled and must be freed.
   char *copy = (char *)(line + 1);
   memcpy(copy, text, length);
   copy[length] = '\n';
   copy[length + 1] = '\0';
   line->text = copy;
   line->entry = entry;
   // The link goes both ways: the writer gets from a line to its entry, and DictionaryMarshalEntry
   // gets from an entry to the line text it may reuse.
   if (entry != nullptr) {
      entry->line = line;
   }
   DictionaryListLinkBefore(position, &line->links);
   return line;
}

// The list is circular with dict->lines as its head, so linking before the head appends and
// linking before the first record prepends. In an empty list lines.next is the head itself and
// both cases give the same result.
void
DictionaryAddLine(Dictionary *dict, const char *text, DictionaryEntry *entry, bool atEnd)
{
   DictionaryAddLineBefore(dict, atEnd ? &dict->lines : dict->lines.next, text, strlen(text), entry);
}

/* A line of the file being loaded, kept at the end of the lines. */
void
DictionaryAddLoadedLine(Dictionary *dict, const char *text, size_t length, DictionaryEntry *entry)
{
   DictionaryAddLineBefore(dict, &dict->lines, text, length, entry);
}

/*
 * A comment or blank line of the file being loaded: it joins the record of
 * comment and blank lines right before it when the arena can grow that in
 * place, so that a run of such lines costs its bytes and one record. A
 * record that begins with "#" takes only "#" lines: the writer looks for the
 * leading "#" lines record by record.
 */
void
DictionaryAddLoadedComment(Dictionary *dict, const char *text, size_t length)
{
   length = strnlen(text, length);
   DictionaryLine *run = dict->openRun;
   bool hash = length > 0 && text[0] == '#';
   // The open run can grow only while it is still the last line, since otherwise the new text
   // would move ahead of lines that came between. Its text must also still be the inline one, as
   // growing in place extends the arena room right behind the record.
   if (run != nullptr && dict->lines.prev == &run->links && run->text == (char *)(run + 1) &&
       (run->text[0] != '#' || hash)) {
      // openRunLength counts the text with its line feeds but without the NUL. A run holding
      // "#a\n" has 3, so its room is the record plus 4 bytes. Adding "#b" asks for 3 more, writes
      // over the old NUL from offset 3 and leaves the count at 6.
      size_t used = dict->openRunLength;
      size_t size = sizeof *run + used + 1;
      if (DictionaryArenaExtend(dict, run, size, size + length + 1)) {
         memcpy(run->text + used, text, length);
         run->text[used + length] = '\n';
         run->text[used + length + 1] = '\0';
         dict->openRunLength = used + length + 1;
         return;
      }
   }
   // Reached when there is no run to join, when a "#" run meets another kind of line, or when the
   // arena cannot extend the room. The new record becomes the open run; its count is the text plus
   // one line feed.
   dict->openRun = DictionaryAddLineBefore(dict, &dict->lines, text, length, nullptr);
   dict->openRunLength = length + 1;
}

// The value is by definition not valid in the encoding, so its bytes are escaped before they enter
// the message. The name goes in unescaped: DictionaryRejectEntry calls this only for names it
// found to be ASCII.
void
DictionaryBadEncoding(Dictionary *dict, const char *name, const char *value, UnicodeEncoding encoding,
                      MsgList **msgs)
{
   char *escaped = EscapedBytes(value);
   const char *encodingName = Unicode_EncodingEnumToName(encoding);
   switch (VariantOf(dict)) {
   case VARIANT_LINE:
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for variable "
                       "\"%s\" is not valid in encoding \"%s\".\n",
                       dict->fileName, dict->lineNumber, escaped, name, encodingName);
      break;
   case VARIANT_NO_LINE:
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for variable \"%s\" "
                       "is not valid in encoding \"%s\".\n",
                       dict->fileName, escaped, name, encodingName);
      break;
   case VARIANT_NO_FILE:
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" is not valid "
                       "in encoding \"%s\".\n",
                       escaped, name, encodingName);
      break;
   }
   DictionaryFreeString(escaped);
}

/*
 * Applies an encoding (named, or by number with -1 the current one) to the
 * dictionary: the loaded texts still in the file's bytes are decoded into
 * UTF-8. The encoding already in force is accepted again without decoding
 * anything twice; another one is refused.
 */
bool
DictionarySetEncoding(Dictionary *dict, const char *encodingName, UnicodeEncoding encoding, MsgList **msgs)
{
   // A name takes precedence and the number passed with it is ignored. An unknown name is refused
   // before anything in the dictionary changes, with the message that fits the kind of load.
   if (encodingName != nullptr) {
      encoding = Unicode_EncodingFromName(encodingName);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         switch (VariantOf(dict)) {
         case VARIANT_LINE:
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies a character "
                             "encoding (%s) that is not supported.\n",
                             dict->fileName, dict->lineNumber, encodingName);
            break;
         case VARIANT_NO_LINE:
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character encoding \"%s\" "
                             "is not supported.\n",
                             dict->fileName, encodingName);
            break;
         case VARIANT_NO_FILE:
            DictionaryAddMsg(msgs,
                             "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" is not "
                             "supported.\n",
                             encodingName);
            break;
         }
         return false;
      }
   } else {
      encoding = Unicode_ResolveDefaultEncoding(encoding);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         return false;  // the process's code set is none the dictionary can decode
      }
   }

   // Reached a second time when a file has two directives, or when a file is appended to a
   // dictionary that already has an encoding. Values loaded so far are UTF-8 by then, so decoding
   // them again from another encoding would garble them.
   if (dict->encoding != DICTIONARY_ENCODING_UNSET) {
      if (dict->encoding == encoding) {
         return true;
      }
      const char *inForce = Unicode_EncodingEnumToName(dict->encoding);
      switch (VariantOf(dict)) {
      case VARIANT_LINE:
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has encoding \"%s\".\n",
                          dict->fileName, dict->lineNumber, inForce);
         break;
      case VARIANT_NO_LINE:
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\" already has encoding \"%s\".\n",
                          dict->fileName, inForce);
         break;
      case VARIANT_NO_FILE:
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.hasEncodingNoFile)The dictionary already has encoding \"%s\".\n",
                          inForce);
         break;
      }
      return false;
   }

   // Checking and decoding are separate walks on purpose. A value that is invalid in this encoding
   // makes the call fail before the first one is changed, so the caller can still try another
   // encoding on the untouched bytes, as the byte-order mark case does.
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *entry = (DictionaryEntry *)l;
      if (entry->undecoded && entry->value.stringValue != nullptr &&
          !ValueValid(entry->value.stringValue, encoding)) {
         DictionaryBadEncoding(dict, entry->name, entry->value.stringValue, encoding, msgs);
         return false;
      }
   }
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *entry = (DictionaryEntry *)l;
      if (entry->undecoded) {
         // A text whose bytes decoding would not change stays where the load put it.
         const char *value = entry->value.stringValue;
         if (value != nullptr && encoding != STRING_ENCODING_UTF8 && !(IsAsciiSuperset(encoding) && IsAscii(value))) {
            char *decoded = DecodeValue(value, encoding);
            DictionaryFreeValueText(entry, entry->value.stringValue);
            entry->value.stringValue = decoded;
            // An arena entry now points to a heap string. Dictionary_Clear skips its walk over the
            // entries unless this flag or heapEntries is set, so without it the decoded string
            // would leak.
            dict->arenaOwnsHeap |= entry->inArena;
         }
         // Cleared for entries whose bytes stayed as they were too, since those bytes now count as
         // UTF-8. A set flag would claim that the value is still in the encoding of the file.
         entry->undecoded = 0;
      }
   }
   dict->encoding = encoding;
   return true;
}

// Asked only after DictLL_ParseLine refused the line, to tell a comment or blank line from a
// syntax error. A NUL after the leading blanks counts as the end, in line with the cut that
// storing the line makes.
bool
IsBlankOrComment(const char *line, size_t length)
{
   size_t i = 0;
   while (i < length && (line[i] == ' ' || line[i] == '\t')) {
      i++;
   }
   return i == length || line[i] == '#' || line[i] == '\0';
}

// The counterpart of IsAscii for a span of the read buffer, which has no closing NUL. An embedded
// NUL does not end the scan.
bool
IsAsciiSpan(const char *text, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      if ((unsigned char)text[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

/* Names that need the slow path: metavariables and the encoding directives. */
bool
MaybeMetavariable(const DictLLLine &parsed)
{
   return parsed.name[0] == '.' ||
          (parsed.nameLength >= 9 && strncasecmp(parsed.name + parsed.nameLength - 9, ".encoding", 9) == 0);
}

// Shared by the ordinary duplicate and by DictionaryRejectEntry. It only adds the message; the
// callers decide whether the line is kept and what the load answers.
void
AddAlreadyDefined(Dictionary *dict, const char *name, MsgList **msgs)
{
   switch (VariantOf(dict)) {
   case VARIANT_LINE:
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" is already "
                       "defined.\n",
                       dict->fileName, dict->lineNumber, name);
      break;
   case VARIANT_NO_LINE:
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary .alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is already "
                       "defined.\n",
                       dict->fileName, name);
      break;
   case VARIANT_NO_FILE:
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already defined.\n",
                       name);
      break;
   }
}

// The line points into the buffer of the reader and is not terminated, so it is copied before
// being escaped for the log. The message for the user leaves the text out. The answer is a hard
// failure in every variant, so one malformed line ends the load.
int
DictionarySyntaxError(Dictionary *dict, const char *line, size_t length, MsgList **msgs)
{
   char *text = Util_StrndupOrDie(line, length);
   char *escaped = EscapedBytes(text);
   Log_Info("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", escaped);
   DictionaryFreeString(escaped);
   DictionaryFreeString(text);
   switch (VariantOf(dict)) {
   case VARIANT_LINE:
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
                       dict->fileName, dict->lineNumber);
      break;
   case VARIANT_NO_LINE:
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
                       dict->fileName);
      break;
   case VARIANT_NO_FILE:
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
      break;
   }
   return PARSE_HARD_FAILURE;
}

/*
 * A line whose name is not ASCII or whose value is not valid in the file's
 * encoding: a duplicate is still reported as one first.
 */
int
DictionaryRejectEntry(Dictionary *dict, const char *line, size_t length, const char *name, const char *value,
                      MsgList **msgs)
{
   if (Dictionary_FindEntry(dict, name) != nullptr) {
      AddAlreadyDefined(dict, name, msgs);
      // The line is kept without an entry, so a later write puts the duplicate back as it was
      // read, while lookups go on finding the first definition.
      DictionaryAddLoadedLine(dict, line, length, nullptr);
      return PARSE_SOFT_FAILURE;
   }
   // For an ASCII name the value must be what is wrong: the caller comes here only for a name that
   // is not ASCII or a value that failed ValueValid.
   if (!IsAscii(name)) {
      char *escaped = EscapedBytes(name);
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: Variable \"%s\" is not valid "
                       "ASCII.\n",
                       dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, escaped);
      DictionaryFreeString(escaped);
   } else {
      DictionaryBadEncoding(dict, name, value, dict->encoding, msgs);
   }
   return PARSE_HARD_FAILURE;
}

/* An encoding directive or another metavariable (dropped with a log line). */
int
DictionaryMetavariable(Dictionary *dict, const char *name, const char *value, MsgList **msgs)
{
   if (IsEncodingDirective(name)) {
      // A refused directive is a soft failure: the lines after it are still read under the
      // encoding in force, and the load reports failure at the end. The directive is not kept as a
      // line in either case, because DictionaryBuildText writes one of its own.
      return DictionarySetEncoding(dict, value, 0, msgs) ? PARSE_ACCEPTED : PARSE_SOFT_FAILURE;
   }
   char *escaped = EscapedBytes(name);
   Log_Info("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
            dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, escaped);
   DictionaryFreeString(escaped);
   return PARSE_ACCEPTED;
}

/*
 * One line of a file or text (without its line end; not NUL-terminated).
 * Answers a ParseResult. The common line costs one index lookup and one
 * room in the arena, for the entry, its line and their texts.
 */
int
DictionaryParseReadLine(Dictionary *dict, const char *line, size_t length, MsgList **msgs)
{
   // Counted before any parsing, so that messages for the first line say 1 and VariantOf sees that
   // a line is being read.
   dict->lineNumber++;

   DictLLLine parsed;
   if (!DictLL_ParseLine(line, length, &parsed)) {
      if (IsBlankOrComment(line, length)) {
         DictionaryAddLoadedComment(dict, line, length);
         return PARSE_ACCEPTED;
      }
      return DictionarySyntaxError(dict, line, length, msgs);
   }

   // The name's slot is fetched while the rest of the line is looked at.
   uint32_t nameHash = DictionaryIndex_Hash(&dict->index, parsed.name, parsed.nameLength);
   DictionaryIndex_Prefetch(&dict->index, nameHash);

   char *owned = nullptr;  // the value when it is not the line's own bytes
   const char *value = parsed.value;
   size_t valueLength = parsed.valueLength;
   // A value without "|" is used where it lies in the read buffer and is not copied. With one, the
   // unescaped text is a separate string that this function must free on each way out.
   if (memchr(value, '|', valueLength) != nullptr) {
      owned = DictLL_UnescapeValue(value, valueLength);
      value = owned;
      valueLength = strlen(owned);
   }
   bool asciiName = IsAsciiSpan(parsed.name, parsed.nameLength);
   // As long as no encoding is known, the raw bytes are stored and marked, and
   // DictionarySetEncoding checks and decodes them once a directive or the default arrives. Such a
   // value counts as plain here because there is nothing to test it against yet.
   bool undecoded = dict->encoding == DICTIONARY_ENCODING_UNSET;
   bool plain = undecoded || (IsAsciiSuperset(dict->encoding) && IsAsciiSpan(value, valueLength));
   // The slow path makes terminated copies of name and value, which the functions it calls need.
   // It is taken for possible metavariables, names that are not ASCII, and values that need
   // checking in a known encoding. Plain lines skip these allocations.
   if (MaybeMetavariable(parsed) || !asciiName || !plain) {
      char *name = Util_StrndupOrDie(parsed.name, parsed.nameLength);
      if (owned == nullptr) {
         owned = Util_StrndupOrDie(value, valueLength);
      }
      int result = PARSE_ACCEPTED;
      bool handled = true;
      // MaybeMetavariable is a coarse test on the suffix, so the name is checked again here. For
      // example "foo.encoding" gets past the coarse test, fails this one and is handled like any
      // other variable below.
      if (MaybeMetavariable(parsed) && (name[0] == '.' || IsEncodingDirective(name))) {
         result = DictionaryMetavariable(dict, name, owned, msgs);
      } else if (!asciiName || (!plain && !ValueValid(owned, dict->encoding))) {
         result = DictionaryRejectEntry(dict, line, length, name, owned, msgs);
      } else {
         // The value is valid but may still need decoding. From here on it is the terminated copy,
         // and its length is measured again because decoding can change it: the single Latin-1
         // byte 0xE9 becomes the two bytes 0xC3 0xA9.
         handled = false;
         if (!plain) {
            char *decoded = DecodeValue(owned, dict->encoding);
            DictionaryFreeString(owned);
            owned = decoded;
         }
         value = owned;
         valueLength = strlen(owned);
      }
      DictionaryFreeString(name);
      // The line was a metavariable or was rejected, so no entry is made for it.
      if (handled) {
         DictionaryFreeString(owned);
         return result;
      }
   }

   DictionaryEntry *entry =
      DictionaryNewLoadedEntry(dict, parsed.name, parsed.nameLength, nameHash, value, valueLength, line, length);
   DictionaryFreeString(owned);
   // A null entry means that the name is already defined. The first definition stays in force, the
   // second line is kept as bare text so that a write reproduces it, and the load goes on as a
   // soft failure.
   if (entry == nullptr) {
      char *name = Util_StrndupOrDie(parsed.name, parsed.nameLength);
      AddAlreadyDefined(dict, name, msgs);
      DictionaryFreeString(name);
      DictionaryAddLoadedLine(dict, line, length, nullptr);
      return PARSE_SOFT_FAILURE;
   }
   entry->undecoded = undecoded;
   return PARSE_ACCEPTED;
}

/*
 * Applies the default encoding to a load without a directive. A byte-order
 * mark makes UTF-8 the first try.
 */
bool
DictionaryApplyDefaultEncoding(Dictionary *dict, UnicodeEncoding defaultEncoding, bool sawBOM, MsgList **msgs)
{
   // A directive in the text, or an earlier load into the same dictionary, has already settled the
   // encoding, and the default must not override it.
   if (dict->encoding != DICTIONARY_ENCODING_UNSET) {
      return true;
   }
   // The messages of the UTF-8 attempt are dropped, as its failure only means that the mark was
   // misleading and the default comes next. When the default resolves to UTF-8 anyway, this
   // attempt is left out so that the one below runs once and reports its messages.
   if (sawBOM && Unicode_ResolveDefaultEncoding(defaultEncoding) != STRING_ENCODING_UTF8) {
      MsgList *tried = nullptr;
      bool ok = DictionarySetEncoding(dict, nullptr, STRING_ENCODING_UTF8, &tried);
      MsgList_Free(tried);
      if (ok) {
         return true;
      }
   }
   if (DictionarySetEncoding(dict, nullptr, defaultEncoding, msgs)) {
      return true;
   }
   if (dict->fileName != nullptr) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.badDefaultEncoding)An error occurred while decoding file \"%s\" "
                       "using the default character encoding.\n",
                       dict->fileName);
   } else {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.badDefaultEncodingNoFile)Failed to decode the dictionary in the "
                       "default character encoding.\n");
   }
   return false;
}

/* Answers of LineReader::Next besides those of DictLL_ReadLine. */
enum {
   READ_LINE_TOO_LONG = 3,
   READ_FILE_TOO_LARGE = 4,
};

/*
 * Splits a stream into lines as the line layer's reader does (a line feed, a
 * carriage return and line feed, or a lone carriage return ends a line), but
 * reads in large blocks and hands out lines in place, within the load bounds.
 */
class LineReader {
public:
   explicit LineReader(FILE *stream)
      : stream_(stream), buffer_((char *)Util_MallocOrDie(kCapacity))
   {
   }
   ~LineReader()
   {
      explicit_bzero(buffer_, end_);
      free(buffer_);
   }
   LineReader(const LineReader &) = delete;
   LineReader &operator=(const LineReader &) = delete;

   /* Consumes a UTF-8 byte-order mark at the start; standard input is never looked at. */
   bool SkipBOM()
   {
      if (stream_ == stdin) {
         return false;
      }
      // Three bytes are needed to decide. The loop also ends when the stream does, so a file of
      // one or two bytes is left for Next to read as an ordinary line.
      while (end_ < 3 && !atEnd_) {
         if (!Fill()) {
            return false;
         }
      }
      if (end_ >= 3 && memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) {
         // Only the read position moves, so the first line starts after the mark and the mark does
         // not become part of the first name.
         start_ = 3;
         return true;
      }
      return false;
   }

   /* DICTLL_READ_LINE with the line (valid until the next call), DICTLL_READ_EOF, or a failure. */
   int Next(const char **line, size_t *length)
   {
      // Remembers how far the unread bytes have been searched, so that a long line arriving over
      // several reads is not searched from its start each time.
      size_t scanned = start_;
      for (;;) {
         const char *from = buffer_ + scanned;
         size_t avail = end_ - scanned;
         const char *lf = (const char *)memchr(from, '\n', avail);
         // A carriage return counts only when it comes before the first line feed. In "a\rb\n" the
         // line feed is at 3 and the carriage return at 1, so the line is "a" and "b" follows on
         // the next call.
         const char *cr = (const char *)memchr(from, '\r', lf != nullptr ? (size_t)(lf - from) : avail);
         const char *stop = cr != nullptr ? cr : lf;
         size_t skip = 1;
         if (cr != nullptr) {
            if (cr + 1 < buffer_ + end_) {
               skip = cr[1] == '\n' ? 2 : 1;
            } else if (!atEnd_) {
               // If the line were handed out now and the next block began with a line feed, that
               // line feed would be read as an extra empty line and later line numbers would be
               // off by one. At the end of the stream nothing can follow, so the carriage return
               // ends the line by itself.
               stop = nullptr;  // a carriage return may be followed by the line feed still to come
            }
         }
         // The second half hands out a last line that has no line end. It comes before the test
         // for the end of the stream, so a read error is also reported only after the bytes read
         // before it have been given out.
         if (stop != nullptr || (atEnd_ && start_ < end_)) {
            const char *lineEnd = stop != nullptr ? stop : buffer_ + end_;
            *line = buffer_ + start_;
            *length = (size_t)(lineEnd - *line);
            // Needed besides the check further down: a buffer holds more than one line's worth of
            // bytes, so an overlong line can be complete before that check is reached.
            if (*length > DICTIONARY_MAX_LINE_LENGTH) {
               errno = E2BIG;
               return READ_LINE_TOO_LONG;
            }
            start_ = stop != nullptr ? (size_t)(stop - buffer_) + skip : end_;
            return DICTLL_READ_LINE;
         }
         if (atEnd_) {
            // The error was stored when the read failed. It is put back into errno here because
            // the caller builds its message from errno, and other calls may have changed it since
            // then.
            return error_ != 0 ? (errno = error_, DICTLL_READ_ERROR) : DICTLL_READ_EOF;
         }
         // No line end so far and already more than a line may have. Stopping here bounds the
         // memory used, and it leaves Fill at least a whole block of room.
         if (end_ - start_ > DICTIONARY_MAX_LINE_LENGTH) {
            errno = E2BIG;
            return READ_LINE_TOO_LONG;
         }
         // Fill moves the unread bytes to the front, so the place to go on from is their count.
         // With start_ 10 and end_ 50 it is 40. If a carriage return was the last byte it is 39,
         // so that the byte is looked at again together with its successor.
         scanned = end_ - start_;
         if (cr != nullptr) {
            scanned--;
         }
         if (!Fill()) {
            errno = EFBIG;
            return READ_FILE_TOO_LARGE;
         }
      }
   }

private:
   static const size_t kBlock = 64 * 1024;
   // Fill is called with at most DICTIONARY_MAX_LINE_LENGTH unread bytes, so at least kBlock + 2
   // bytes are free for each read. If the room could shrink to zero, fread would answer 0 and Fill
   // would take a full buffer for the end of the stream.
   static const size_t kCapacity = DICTIONARY_MAX_LINE_LENGTH + 2 + kBlock;

   /* Moves the unread bytes to the front and reads more; false past the size bound. */
   bool Fill()
   {
      // This move is why a line from Next is valid only until the next call: the bytes that its
      // pointer refers to are overwritten here.
      if (start_ > 0) {
         memmove(buffer_, buffer_ + start_, end_ - start_);
         end_ -= start_;
         start_ = 0;
      }
      errno = 0;
      size_t got = fread(buffer_ + end_, 1, kCapacity - end_, stream_);
      end_ += got;
      total_ += got;
      if (got == 0) {
         atEnd_ = true;
         // ferror tells a failed read from a plain end of the stream. errno was cleared before
         // fread, so a zero here means that the library gave no reason, and EIO stands in so that
         // the failure is not mistaken for success.
         error_ = ferror(stream_) ? (errno != 0 ? errno : EIO) : 0;
      }
      // The total covers all bytes read, not only those handed out as lines. It holds the bound
      // for pipes and devices, whose size cannot be checked beforehand, and for a regular file
      // that grows after it was opened.
      return total_ <= DICTIONARY_MAX_FILE_SIZE;
   }

   FILE *stream_;
   char *buffer_;
   size_t start_ = 0;
   size_t end_ = 0;
   uint64_t total_ = 0;
   bool atEnd_ = false;
   int error_ = 0;
};

void
AddTooLarge(const char *path, MsgList **msgs)
{
   Log_Info("%s: \"%s\" is larger than %d bytes.\n", "DictionaryLoad", path, DICTIONARY_MAX_FILE_SIZE);
   DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.tooLarge)File \"%s\" is larger than %d bytes.\n", path,
                    DICTIONARY_MAX_FILE_SIZE);
}

// dict->fileName must be set by the caller, since the messages here print it without a test.
// Success needs three things: the end of the stream was reached, no line failed softly, and the
// values are valid in the encoding that was settled on. Lines read before a stop stay in the
// dictionary.
bool
DictionaryReadLines(Dictionary *dict, FILE *stream, UnicodeEncoding defaultEncoding, MsgList **msgs)
{
   dict->lineNumber = 0;
   LineReader reader(stream);
   bool sawBOM = reader.SkipBOM();
   int softFailures = 0;
   bool stopped = false;

   for (;;) {
      const char *line;
      size_t length;
      int rc = reader.Next(&line, &length);
      if (rc == DICTLL_READ_EOF) {
         break;
      }
      if (rc == DICTLL_READ_ERROR) {
         // lineNumber counts the lines already parsed, and the failing one never reached the
         // parser, hence the plus one here and in the message for a line that is too long.
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n", dict->fileName,
                          dict->lineNumber + 1, Err_CurrentErrnoText());
         stopped = true;
         break;
      }
      if (rc == READ_LINE_TOO_LONG) {
         Log_Info("%s: \"%s\" line %d: longer than %d bytes.\n", "DictionaryReadLines", dict->fileName,
                  dict->lineNumber + 1, DICTIONARY_MAX_LINE_LENGTH);
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.lineTooLong)File \"%s\" line %d: The line is longer "
                                "than %d bytes.\n",
                          dict->fileName, dict->lineNumber + 1, DICTIONARY_MAX_LINE_LENGTH);
         stopped = true;
         break;
      }
      if (rc == READ_FILE_TOO_LARGE) {
         AddTooLarge(dict->fileName, msgs);
         stopped = true;
         break;
      }
      int result = DictionaryParseReadLine(dict, line, length, msgs);
      // Soft failures are tolerated up to DICTIONARY_MAX_SOFT_FAILURES and the next one stops the
      // load, so a badly broken file cannot add messages without end. Refused encoding directives
      // count along with duplicates.
      if (result == PARSE_SOFT_FAILURE && ++softFailures > DICTIONARY_MAX_SOFT_FAILURES) {
         Log_Info("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n", "DictionaryReadLines",
                  dict->fileName, dict->lineNumber);
         stopped = true;
         break;
      }
      if (result == PARSE_HARD_FAILURE) {
         stopped = true;
         break;
      }
   }
   // Saved because applying the encoding may change errno, while the caller of a stopped load
   // wants the error that stopped it.
   int error = errno;
   // Parsing is over, so a complaint about the default encoding applies to the file as a whole and
   // VariantOf must pick the form without a line.
   dict->lineNumber = 0;
   // Even a stopped load decodes what it kept, so that memory only ever holds UTF-8.
   bool encoded = DictionaryApplyDefaultEncoding(dict, defaultEncoding, sawBOM, stopped ? nullptr : msgs);
   if (stopped) {
      errno = error;
   }
   return !stopped && softFailures == 0 && encoded;
}

/*
 * What an open descriptor to load is: 0 for a regular file within the size
 * bound, or for any other kind of stream when streams are allowed; else the
 * errno of the refusal, with its message added.
 */
int
DictionaryCheckSource(int fd, const char *path, bool streamsAllowed, struct stat *st, MsgList **msgs)
{
   int failure = 0;
   if (fstat(fd, st) != 0) {
      // errno is copied before the logging calls, which may change it. It is set again from this
      // copy just before the function returns.
      failure = errno;
      const char *error = Err_CurrentErrnoText();
      Log_Info("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad", path, error);
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about file \"%s\": "
                       "%s.\n",
                       path, error);
   } else if (S_ISDIR(st->st_mode)) {
      failure = EISDIR;
      Log_Info("%s: \"%s\" is a directory.\n", "DictionaryLoad", path);
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
   } else if (!S_ISREG(st->st_mode)) {
      if (!streamsAllowed) {
         failure = EINVAL;
         Log_Info("%s: \"%s\" is not a regular file.\n", "DictionaryLoad", path);
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.notRegular)\"%s\" is not a regular file.\n", path);
      }
   } else if (st->st_size > DICTIONARY_MAX_FILE_SIZE) {
      failure = EFBIG;
      AddTooLarge(path, msgs);
   }
   if (failure != 0) {
      errno = failure;
   }
   return failure;
}

/*
 * Opens a path to load without waiting on it: a FIFO or a device would block
 * or never end, so only a regular file within the size bound is read. Null,
 * with the messages added, otherwise.
 */
FILE *
DictionaryOpenRegular(const char *path, MsgList **msgs)
{
   // O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO, and O_NOCTTY keeps a
   // terminal from becoming the controlling one. The kind of file is tested on the open
   // descriptor, not on the path, so the path cannot be pointed elsewhere between test and read.
   int fd = Posix_OpenUtf8(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd == -1) {
      const char *error = Err_CurrentErrnoText();
      Log_Info("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", path, error);
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path, error);
      return nullptr;
   }
   struct stat st;
   int failure = DictionaryCheckSource(fd, path, false, &st, msgs);
   if (failure == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == -1) {
      failure = errno;
   }
   FILE *stream = failure == 0 ? fdopen(fd, "r") : nullptr;
   if (stream == nullptr) {
      if (failure == 0) {
         failure = errno;
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path,
                          Err_CurrentErrnoText());
      }
      // Without a stream nobody else owns the descriptor, so it is closed here; with one, fclose
      // in the caller closes it. close may change errno, which is why the reason is put back
      // afterwards.
      close(fd);
      errno = failure;
   }
   return stream;
}

/* The stream load behind the path loaders; the dictionary is untouched when the file cannot be opened. */
bool
DictionaryLoadPath(Dictionary *dict, const char *path, bool clearFirst, UnicodeEncoding defaultEncoding,
                   MsgList **msgs)
{
   // No path is not an error: the result is an empty dictionary when clearing was asked for, and
   // an unchanged one when appending.
   if (path == nullptr) {
      if (clearFirst) {
         Dictionary_Clear(dict);
      }
      return true;
   }
   bool isStdin = strcmp(path, "-") == 0;
   FILE *stream = isStdin ? stdin : DictionaryOpenRegular(path, msgs);
   if (stream == nullptr) {
      return false;
   }
   // Clearing waits until the file is open, so a wrong path does not cost the caller the contents
   // loaded before.
   if (clearFirst) {
      Dictionary_Clear(dict);
   }
   DictionaryFreeString(dict->fileName);
   dict->fileName = Util_StrdupOrDie(isStdin ? "<stdin>" : path);
   bool ok = DictionaryReadLines(dict, stream, defaultEncoding, msgs);
   DictionaryFreeString(dict->fileName);
   dict->fileName = nullptr;
   // Standard input belongs to the process and stays open. For other streams errno is kept across
   // fclose, so that a failed load still shows its own reason.
   if (!isStdin) {
      int saved = errno;
      fclose(stream);
      errno = saved;
   }
   return ok;
}

/* Successful loads and writes leave errno as the caller had it; failures keep the failing call's. */
bool
KeepErrnoOnSuccess(int saved, bool ok)
{
   if (ok) {
      errno = saved;
   }
   return ok;
}

/*
 * Output of one entry: its retained text when unchanged, else its value
 * marshalled in the file's encoding (kept as the entry's line text). False
 * when the value cannot be held by the encoding.
 */
bool
DictionaryMarshalEntry(Dictionary *dict, DictionaryEntry *entry, DynBuf *out, MsgList **local, bool *grown)
{
   // Reusing the retained text keeps the spelling and spacing of the file for values nobody
   // touched. The text is found at the line record of the entry, or in its extra part when the
   // entry has no line.
   if (!entry->modified) {
      const char *kept = entry->line != nullptr ? entry->line->text
                         : entry->extra != nullptr ? entry->extra->lineText
                                                   : nullptr;
      if (kept != nullptr) {
         *grown = *grown && DynBuf_AppendBytes(out, kept, strlen(kept));
         return true;
      }
   }
   char buffer[DICTIONARY_TEXT_SIZE];
   const char *text = DictionaryValueToFileText(&entry->value, entry->type, buffer, sizeof buffer);
   char *converted = nullptr;
   if (entry->type == DictionaryValue_Any || entry->type == DictionaryValue_String) {
      if (text == nullptr) {
         text = "";
      }
      // Values are held as UTF-8, so a UTF-8 file, or ASCII text in a superset of it, needs no
      // conversion. A failed conversion is not final: false tells the writer that this value needs
      // another encoding.
      if (dict->encoding != STRING_ENCODING_UTF8 && !(IsAsciiSuperset(dict->encoding) && IsAscii(text))) {
         converted = (char *)Unicode_ToEncodingAlloc(text, dict->encoding);
         if (converted == nullptr) {
            DictionaryAddMsg(local,
                             "@&!*@*@(msg.dictionary.badEncodedOutput)Value \"%s\" for variable \"%s\" is not valid "
                             "in the \"%s\" encoding.\n",
                             text, entry->name, Unicode_EncodingEnumToName(dict->encoding));
            return false;
         }
         text = converted;
      }
   } else if (entry->type > DICTIONARY_VALUE_TYPE_LAST) {
      Panic("Dictionary internal error - unknown parameter type\n");
   }
   DynBuf line;
   DynBuf_InitEmpty(&line);
   if (!DictLL_MarshalLine(&line, entry->name, text)) {
      DynBuf_FreeStorage(&line);
      DictionaryFreeString(converted);
      *grown = false;
      // Running out of memory is reported through *grown alone. Answering false would make the
      // writer believe that the value does not fit the encoding and start over in UTF-8.
      return true;
   }
   DictionaryFreeString(converted);
   char *marshalled = DynBuf_ReleaseString(&line);
   // The new text becomes the retained text of the entry, which then owns it. An entry added since
   // the load has no line record, so its text goes into the extra part in place of an earlier one.
   if (entry->line != nullptr) {
      DictionarySetLineText(dict, entry->line, marshalled);
   } else {
      DictionaryEntryExtra *extra = DictionaryExtraOf(dict, entry);
      DictionaryFreeString(extra->lineText);
      extra->lineText = marshalled;
   }
   *grown = *grown && DynBuf_AppendBytes(out, marshalled, strlen(marshalled));
   return true;
}

/*
 * A value that is not UTF-8 would be written as bytes no encoding of the file
 * accepts, and the loader would refuse the whole file: such a dictionary is
 * not written at all. Only values the writer would marshal afresh are
 * checked; everything a load kept was valid already.
 */
bool
DictionaryFindUnsavable(Dictionary *dict, MsgList **msgs)
{
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      const DictionaryEntry *entry = (const DictionaryEntry *)l;
      // Mirrors the choice in DictionaryMarshalEntry: text is generated when the entry was
      // modified or when neither place holds a retained one. The two conditions must be changed
      // together. Default entries are left out because the writer does not put them out.
      bool remarshalled =
         entry->modified || (entry->line == nullptr && (entry->extra == nullptr || entry->extra->lineText == nullptr));
      if (!entry->isDefault && remarshalled &&
          (entry->type == DictionaryValue_Any || entry->type == DictionaryValue_String) &&
          entry->value.stringValue != nullptr && !Unicode_IsValidUtf8(entry->value.stringValue)) {
         char *escaped = EscapedBytes(entry->value.stringValue);
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.badEncodedOutput)Value \"%s\" for variable \"%s\" is not valid "
                          "in the \"%s\" encoding.\n",
                          escaped, entry->name, Unicode_EncodingEnumToName(dict->encoding));
         DictionaryFreeString(escaped);
         return true;
      }
   }
   return false;
}

/* One pass of the writer: false in *encodable when some value needs another encoding. */
void
DictionaryBuildText(Dictionary *dict, DynBuf *out, MsgList **local, bool *encodable, bool *grown)
{
   *encodable = true;
   *grown = true;
   // The leading "#" records go out ahead of the encoding line, because a "#!" line works only as
   // the very first line of a file. The walk stops at the first record that does not begin with
   // "#", and the loop further down continues from there.
   DictionaryLinks *l = dict->lines.next;
   for (; l != &dict->lines && ((DictionaryLine *)l)->text[0] == '#'; l = l->next) {
      const char *text = ((DictionaryLine *)l)->text;
      *grown = *grown && DynBuf_AppendBytes(out, text, strlen(text));
   }
   *grown = *grown && DictLL_MarshalLine(out, ".encoding", Unicode_EncodingEnumToName(dict->encoding));

   for (DictionaryLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
      ((DictionaryEntry *)e)->written = ((DictionaryEntry *)e)->isDefault;
   }
   // The remaining lines keep the order of the file. Lines without an entry, such as comments and
   // duplicates, are copied; a line with one yields the current text of that entry. A value that
   // does not fit the encoding does not end the pass, so each such value gets its message.
   for (; l != &dict->lines; l = l->next) {
      DictionaryLine *line = (DictionaryLine *)l;
      DictionaryEntry *entry = line->entry;
      if (entry == nullptr) {
         *grown = *grown && DynBuf_AppendBytes(out, line->text, strlen(line->text));
         continue;
      }
      // Already written covers default entries as well, since the flag was preset from isDefault.
      // The line of an entry that is now a default therefore disappears from the output.
      if (entry->written) {
         continue;
      }
      *encodable = DictionaryMarshalEntry(dict, entry, out, local, grown) && *encodable;
      entry->written = 1;
   }
   // What is still unwritten has no line in the list, typically a variable set since the load.
   // These entries go to the end, in the order of the entry list.
   for (DictionaryLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
      DictionaryEntry *entry = (DictionaryEntry *)e;
      if (!entry->written) {
         *encodable = DictionaryMarshalEntry(dict, entry, out, local, grown) && *encodable;
         entry->written = 1;
      }
   }
   *grown = *grown && DynBuf_AppendBytes(out, "", 1);
}


// The dictionary is cleared first, so unlike a load from a path, a refused or unreadable source
// leaves it empty. A null descriptor gives an empty dictionary and counts as success.
bool
DictionaryLoadFileIO(Dictionary *dict, FileIODescriptor *fd, UnicodeEncoding defaultEncoding, MsgList **msgs)
{
   Dictionary_Clear(dict);
   if (fd == nullptr) {
      return true;
   }
   DictionaryFreeString(dict->fileName);
   dict->fileName = Util_StrdupOrDie(FileIO_Name(fd) != nullptr ? FileIO_Name(fd) : "");
   // A regular file is read whole from its start and larger ones are refused unread. Anything else (a pipe, a
   // socket, a device) is a stream, read like standard input from where it stands, within the line and size
   // bounds of every load: it cannot be rewound, and an endless one stops at the first bound.
   struct stat st;
   bool ok = false;
   if (DictionaryCheckSource(fd->fd, dict->fileName, true, &st, msgs) != 0) {
      // refused, with its message
   } else if (S_ISREG(st.st_mode) && FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN) == -1) {
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.loadFile.seekFailed)Cannot seek file \"%s\": %s.\n",
                       dict->fileName, Err_CurrentErrnoText());
   } else {
      FILE *stream = FileIO_OpenStream(fd);
      if (stream == nullptr) {
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.loadFileStream.failed)Cannot open file stream \"%s\": %s.\n",
                          dict->fileName, Err_CurrentErrnoText());
      } else {
         ok = DictionaryReadLines(dict, stream, defaultEncoding, msgs);
         int saved = errno;
         fclose(stream);
         // A regular file is left at its start, in the position it was read from. A pipe or a
         // socket cannot seek, so it is left where reading stopped.
         if (S_ISREG(st.st_mode)) {
            FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN);
         }
         errno = saved;
      }
   }
   DictionaryFreeString(dict->fileName);
   dict->fileName = nullptr;
   return ok;
}

/*
 * Writes the text (size counts its NUL) over the whole file and makes it
 * durable; the first step that fails adds its message.
 */
bool
DictionaryWriteBuffer(FileIODescriptor *fd, const char *text, size_t size, MsgList **msgs)
{
   const char *path = FileIO_Name(fd) != nullptr ? FileIO_Name(fd) : "";
   FILE *stream = FileIO_OpenStream(fd);
   if (stream == nullptr) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile .descToStream)An error occurred while converting the "
                       "descriptor of file \"%s\" while it is open: %s.\n",
                       path, Err_CurrentErrnoText());
      return false;
   }
   // The closing NUL counted in size is for users of the memory buffer and must not end up in the
   // file.
   size_t length = size - 1;
   bool ok = false;
   if (fseek(stream, 0, SEEK_SET) != 0) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile.seek)An error occurred while seeking within configuration "
                       "file \"%s\":%s.\n",
                       path, Err_CurrentErrnoText());
   } else if (fwrite(text, 1, length, stream) != length) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile.write)An error occurred while writing configuration file "
                       "\"%s\": %s.\n",
                       path, Err_CurrentErrnoText());
   } else if (ftruncate(fileno(stream), (off_t)length) != 0) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile.truncate)An error occurred while truncating configuration "
                       "file \"%s\":%s.\n",
                       path, Err_CurrentErrnoText());
   } else if (fflush(stream) != 0) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile.flush)An error occurred while flushing configuration file "
                       "\"%s\": %s.\n",
                       path, Err_CurrentErrnoText());
   } else if (fsync(fileno(stream)) != 0) {
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.writefile.sync)An error occurred while syncing configuration file "
                       "\"%s\": %s.\n",
                       path, Err_CurrentErrnoText());
   } else {
      ok = true;
   }
   int saved = errno;
   fclose(stream);
   if (!ok) {
      errno = saved;
   }
   return ok;
}

// Meant for the moment after a successful write, when the retained text of each written entry
// matches its value and can be reused by the next write.
void
DictionaryClearModified(Dictionary *dict)
{
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      ((DictionaryEntry *)l)->modified = 0;
   }
   dict->dirty = 0;
}

/* The bytes from the descriptor's current position to its end, into a new file that must not exist yet. */
bool
DictionaryCopyToNewFile(FileIODescriptor *from, const char *path)
{
   FileIODescriptor to;
   FileIO_InitRecord(&to);
   if (FileIO_OpenDefault(&to, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE) != FILEIO_SUCCESS) {
      return false;
   }
   bool ok = true;
   char buffer[8192];
   for (;;) {
      size_t got = 0;
      FileIOResult rc = FileIO_ReadSome(from, buffer, sizeof buffer, &got);
      // The bytes are written before the result of the read is looked at, so data that arrives
      // together with the end-of-file answer is not lost.
      if (got > 0 && FileIO_WriteAll(&to, buffer, got, nullptr) != FILEIO_SUCCESS) {
         ok = false;
         break;
      }
      if (rc == FILEIO_READ_ERROR_EOF) {
         break;
      }
      if (rc != FILEIO_SUCCESS) {
         ok = false;
         break;
      }
   }
   explicit_bzero(buffer, sizeof buffer);
   // Closing comes first in the expression, so the new file is closed even when copying failed,
   // and a failed close turns the copy into a failure.
   ok = FileIO_CloseRecord(&to) == FILEIO_SUCCESS && ok;
   return ok;
}

}  // namespace

/* Creation and lifetime. */

Dictionary *
Dictionary_NewEx(uint32_t numBuckets, bool caseSensitive)
{
   // The record starts zeroed, which already gives the counters, flags and pointers their empty
   // state. Only the two list heads, the index and the encoding need other values. A bucket count
   // of 0 selects the default.
   Dictionary *dict = (Dictionary *)Util_CallocOrDie(1, sizeof *dict);
   DictionaryListInit(&dict->entries);
   DictionaryListInit(&dict->lines);
   DictionaryIndex_Init(&dict->index, numBuckets != 0 ? numBuckets : DICTIONARY_DEFAULT_BUCKETS, caseSensitive);
   dict->encoding = DICTIONARY_ENCODING_UNSET;
   return dict;
}

Dictionary *
Dictionary_New(void)
{
   return Dictionary_NewEx(DICTIONARY_DEFAULT_BUCKETS, false);
}

// Empties the dictionary for reuse and returns the encoding to unset, so that the next load can
// settle its own. The index settings and fileName stay. errno is kept, which lets failure paths
// call it.
void
Dictionary_Clear(Dictionary *dict)
{
   int saved = errno;
   DictionaryIndex_Clear(&dict->index);
   // Records in the arena are wiped with it at once. Only what is on the heap is freed one by one, and the
   // lists are walked only when there is some: a loaded file nobody changed is released without a walk.
   if (dict->heapEntries != 0 || dict->arenaOwnsHeap) {
      for (DictionaryLinks *l = dict->entries.next; l != &dict->entries;) {
         DictionaryEntry *entry = (DictionaryEntry *)l;
         // The step to the next entry comes first, because the current one may be freed below.
         l = l->next;
         // Lines that own their text are those an entry's write re-marshalled.
         DictionaryLine *line = entry->line;
         // A text that is not the inline one was allocated by a write. The pointer is reset after
         // freeing, so the record does not keep an address that is gone.
         if (line != nullptr && line->text != (char *)(line + 1)) {
            DictionaryFreeString(line->text);
            line->text = (char *)(line + 1);
         }
         if (!entry->inArena) {
            DictionaryFreeEntry(dict, entry);
            continue;
         }
         // An arena entry keeps its loaded value right behind the NUL of its name: with the name
         // "ab" at offset 0 the value starts at offset 3. A string pointer to any other place was
         // allocated later, by decoding or by a change, and is freed on its own.
         if ((entry->type == DictionaryValue_Any || entry->type == DictionaryValue_String) &&
             entry->value.stringValue != entry->name + strlen(entry->name) + 1) {
            DictionaryFreeString(entry->value.stringValue);
         }
         DictionaryFreeExtra(entry);
      }
   }
   DictionaryListInit(&dict->entries);
   dict->numEntries = 0;
   dict->heapEntries = 0;
   dict->arenaOwnsHeap = 0;
   DictionaryListInit(&dict->lines);
   dict->openRun = nullptr;
   // Must come after the walk, which reads entries and lines that live in the arena. The list
   // heads and openRun are reset before it, so nothing in the dictionary points into released
   // memory.
   DictionaryArenaRelease(dict);
   dict->encoding = DICTIONARY_ENCODING_UNSET;
   errno = saved;
}

void
Dictionary_Delete(Dictionary *dict)
{
   if (dict == nullptr) {
      return;
   }
   int saved = errno;
   Dictionary_Clear(dict);
   DictionaryIndex_Clear(&dict->index);
   DictionaryFreeString(dict->fileName);
   // Wiped after its parts are released, since the pointers in the record are still needed until
   // then. A null dictionary is accepted above and nothing happens.
   explicit_bzero(dict, sizeof *dict);
   free(dict);
   errno = saved;
}

/* Loading. */

bool
DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst, UnicodeEncoding defaultEncoding, MsgList **msgs)
{
   int saved = errno;
   return KeepErrnoOnSuccess(saved, DictionaryLoadPath(dict, path, clearFirst, defaultEncoding, msgs));
}

bool
Dictionary_Load(Dictionary *dict, const char *path, MsgList **msgs)
{
   return DictionaryLoad(dict, path, true, STRING_ENCODING_DEFAULT, msgs);
}

// For callers without a message list of their own: the messages of the load are appended to the
// pending ones of the thread, on success as well as on failure, and are not logged here.
bool
Dictionary_LoadReport(Dictionary *dict, const char *path)
{
   MsgList *msgs = nullptr;
   bool ok = DictionaryLoad(dict, path, true, STRING_ENCODING_DEFAULT, &msgs);
   PostMsgs(msgs, false);
   return ok;
}

bool
Dictionary_LoadUtf8(Dictionary *dict, const char *path, MsgList **msgs)
{
   return DictionaryLoad(dict, path, true, STRING_ENCODING_UTF8, msgs);
}

// Existing entries win over those of the file: a name that is already defined is a soft failure,
// so the new value is not taken and the call answers false although the other lines were added. A
// directive in the file must name the encoding already in force.
bool
Dictionary_Append(Dictionary *dict, const char *path, MsgList **msgs)
{
   return DictionaryLoad(dict, path, false, STRING_ENCODING_DEFAULT, msgs);
}

bool
DictionaryLoadBuffer(Dictionary *dict, const char *text, bool append, UnicodeEncoding defaultEncoding,
                     MsgList **msgs)
{
   int saved = errno;
   if (!append) {
      Dictionary_Clear(dict);
   }
   // With append false a null text still empties the dictionary, as a null path does in a load
   // from a file.
   if (text == nullptr) {
      return true;
   }
   const char *p = text;
   const char *end = text + strlen(text);
   bool soft = false;
   bool stopped = false;
   while (p < end) {
      // Only a line feed separates lines here, so a lone carriage return inside a line stays part
      // of it, unlike in LineReader. Text after the last line feed is a line too, while a final
      // line feed does not produce an empty one.
      const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
      const char *lineEnd = lf != nullptr ? lf : end;
      size_t length = (size_t)(lineEnd - p);
      // Carriage returns before the line feed belong to the line end: a retained line must not keep them.
      while (length > 0 && p[length - 1] == '\r') {
         length--;
      }
      int result = DictionaryParseReadLine(dict, p, length, msgs);
      p = lf != nullptr ? lf + 1 : end;
      if (result == PARSE_SOFT_FAILURE) {
         soft = true;
      } else if (result == PARSE_HARD_FAILURE) {
         stopped = true;
         break;
      }
   }
   dict->lineNumber = 0;
   bool encoded = DictionaryApplyDefaultEncoding(dict, defaultEncoding, false, stopped ? nullptr : msgs);
   // errno is restored on failure as well, unlike in the loads from files: no system call reads
   // the text, and the answer and the messages tell what went wrong.
   errno = saved;
   return !stopped && !soft && encoded;
}

bool
Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append, MsgList **msgs)
{
   return DictionaryLoadBuffer(dict, text, append, STRING_ENCODING_DEFAULT, msgs);
}

bool
Dictionary_LoadFromBufferReport(Dictionary *dict, const char *text, bool append)
{
   return Dictionary_LoadFromBufferWithEncoding(dict, text, append, STRING_ENCODING_DEFAULT);
}

// Besides appending the messages to the pending ones of the thread, this also logs them, which the
// report variant for a path does not do.
bool
Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, bool append,
                                      UnicodeEncoding defaultEncoding)
{
   MsgList *msgs = nullptr;
   bool ok = DictionaryLoadBuffer(dict, text, append, defaultEncoding, &msgs);
   PostMsgs(msgs, true);
   return ok;
}

/* The whole dictionary. */

void
Dictionary_Log(const Dictionary *dict)
{
   int saved = errno;
   for (const DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      const DictionaryEntry *entry = (const DictionaryEntry *)l;
      // Defaults are left out, as they are by the writer, so the log shows what a saved file would
      // contain.
      if (entry->isDefault) {
         continue;
      }
      switch (entry->type) {
      case DictionaryValue_Any:
      case DictionaryValue_String:
         Log_Info("DICT %25s = \"%s\"\n", entry->name,
                  entry->value.stringValue != nullptr ? entry->value.stringValue : "");
         break;
      case DictionaryValue_Bool:
         Log_Info("DICT %25s = \"%s\"\n", entry->name, entry->value.boolValue ? "TRUE" : "FALSE");
         break;
      case DictionaryValue_Double:
         Log_Info("DICT %25s = \"%g\"\n", entry->name, entry->value.doubleValue);
         break;
      case DictionaryValue_Int64:
         Log_Info("DICT %25s = \"%ld\"\n", entry->name, (long)entry->value.int64Value);
         break;
      case DictionaryValue_Int32:
      case DictionaryValue_Tristate:
         Log_Info("DICT %25s = \"%i\"\n", entry->name, entry->value.int32Value);
         break;
      default:
         Log_Info("DICT %25s = <unknown parameter type>\n", entry->name);
         break;
      }
   }
   errno = saved;
}

UnicodeEncoding
Dictionary_GetEncoding(const Dictionary *dict)
{
   return dict->encoding;
}

char *
Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *keyName, const char *keySuffix)
{
   int saved = errno;
   // The name may come from a key with a suffix: "disk0" and "fileName" look up "disk0.fileName".
   // The value is a copy that is freed below, and the result is a separate string the caller must
   // free.
   char *value = keySuffix != nullptr ? Dictionary_GetStringFmt(dict, nullptr, "%s.%s", keyName, keySuffix)
                                      : Dictionary_GetStringFmt(dict, nullptr, "%s", keyName);
   char *result = nullptr;
   // A missing or empty value gives null without a warning, since there was no file to name. The
   // warning is for a value that is present but yields no file name.
   if (value != nullptr && *value != '\0') {
      result = Util_DeriveFileName(basePath, value, nullptr);
      if (result == nullptr || *result == '\0') {
         Log_Warning("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
         free(result);
         result = nullptr;
      }
   }
   DictionaryFreeString(value);
   errno = saved;
   return result;
}

bool
Dictionary_ChangeEncoding(Dictionary *dict, UnicodeEncoding encoding)
{
   int saved = errno;
   bool ok = true;
   // All string values are tried before anything changes. If one of them cannot be expressed in
   // the new encoding, the call answers false and the dictionary keeps its old encoding and its
   // retained lines.
   for (DictionaryLinks *l = dict->entries.next; ok && l != &dict->entries; l = l->next) {
      const DictionaryEntry *entry = (const DictionaryEntry *)l;
      if ((entry->type == DictionaryValue_Any || entry->type == DictionaryValue_String) &&
          entry->value.stringValue != nullptr && !Unicode_Convertible(entry->value.stringValue, encoding)) {
         ok = false;
      }
   }
   if (ok) {
      if (encoding != dict->encoding) {
         for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
            DictionaryEntry *entry = (DictionaryEntry *)l;
            if ((entry->type == DictionaryValue_Any || entry->type == DictionaryValue_String) &&
                entry->value.stringValue != nullptr) {
               // The values in memory are UTF-8 and stay as they are, but the retained lines hold
               // bytes of the old encoding. Marking the entries modified makes the next write
               // marshal them anew. When the encoding is unchanged, the retained lines remain
               // usable and nothing is marked.
               entry->modified = 1;
               dict->dirty = 1;
            }
         }
      }
      dict->encoding = encoding;
   }
   errno = saved;
   return ok;
}

// Only the recorded encoding changes: no value is checked and no entry is marked modified. The
// caller must know that the retained lines suit the new encoding, since the next write reuses them
// as they are under a directive that names it.
void
Dictionary_SetEncodingNoConvert(Dictionary *dict, UnicodeEncoding encoding)
{
   dict->encoding = encoding;
}

/* Writing. */

bool
Dictionary_WriteToBuffer(Dictionary *dict, char **buffer, size_t *size)
{
   int saved = errno;
   *buffer = nullptr;
   *size = 0;
   // The directive in the output needs a definite name, so an open choice is settled here by the
   // encoding of the process, or by UTF-8 when that is unknown. The choice stays with the
   // dictionary after the write.
   if (dict->encoding == DICTIONARY_ENCODING_UNSET || dict->encoding == STRING_ENCODING_DEFAULT) {
      UnicodeEncoding current = Unicode_CurrentEncoding();
      dict->encoding = current == STRING_ENCODING_UNKNOWN ? STRING_ENCODING_UTF8 : current;
   }
   MsgList *unsavable = nullptr;
   if (DictionaryFindUnsavable(dict, &unsavable)) {
      PostMsgs(unsavable, false);
      // Set after the messages are posted, so that the caller finds this reason and not a leftover
      // of posting them.
      errno = EILSEQ;
      return false;
   }
   for (;;) {
      DynBuf out;
      DynBuf_InitEmpty(&out);
      MsgList *local = nullptr;
      bool encodable;
      bool grown;
      DictionaryBuildText(dict, &out, &local, &encodable, &grown);
      if (!grown) {
         // The partial text may hold values of the dictionary, so it is wiped before its memory is
         // given back. It can be null when the very first allocation failed.
         if (out.data != nullptr) {
            explicit_bzero(out.data, out.size);
         }
         DynBuf_FreeStorage(&out);
         PostMsgs(local, false);
         errno = ENOMEM;
         return false;
      }
      if (encodable) {
         EmitAndFreeMsgs(local);
         *size = out.size;
         *buffer = (char *)DynBuf_ReleaseStorage(&out);
         errno = saved;
         return true;
      }
      explicit_bzero(out.data, out.size);
      DynBuf_FreeStorage(&out);
      // Values that do not fit were collected in this pass only. They are emitted rather than
      // posted, because the text is built again in UTF-8 and the caller need not see a failure.
      EmitAndFreeMsgs(local);
      Log_Info("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer",
               Unicode_EncodingEnumToName(dict->encoding), "UTF-8");
      Dictionary_ChangeEncoding(dict, STRING_ENCODING_UTF8);
   }
}

bool
Dictionary_LoadFromFileIO(Dictionary *dict, FileIODescriptor *fd, MsgList **msgs)
{
   return Dictionary_LoadFromFileIOWithEncoding(dict, fd, STRING_ENCODING_DEFAULT, msgs);
}

bool
Dictionary_LoadFromFileIOWithEncoding(Dictionary *dict, FileIODescriptor *fd, UnicodeEncoding defaultEncoding,
                                      MsgList **msgs)
{
   int saved = errno;
   return KeepErrnoOnSuccess(saved, DictionaryLoadFileIO(dict, fd, defaultEncoding, msgs));
}

bool
Dictionary_WriteToFileIO(Dictionary *dict, FileIODescriptor *target, FileIODescriptor *through, MsgList **msgs)
{
   int saved = errno;
   char *text = nullptr;
   size_t size = 0;
   if (!Dictionary_WriteToBuffer(dict, &text, &size)) {
      DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.writefile.export)An error occurred while exporting a dictionary "
                             "to a buffer.\n");
      return false;
   }

   // Through the caller's file, or a temporary beside the target; never straight into the target, so that a
   // failure part way leaves the old file whole.
   FileIODescriptor temporary;
   FileIO_InitRecord(&temporary);
   // Name and access are taken before the update, because the descriptor may be closed by it and
   // both are needed further down to open the file again.
   char *throughName = through != nullptr ? Util_StrdupOrDie(FileIO_Name(through)) : nullptr;
   FileIOAccess throughAccess = through != nullptr ? FileIO_AccessFlags(through) : 0;
   FileIODescriptor *chosen = through;
   bool ok = false;
   if (chosen == nullptr) {
      if (FileIO_AtomicTempFile(target, &temporary) == FILEIO_SUCCESS) {
         chosen = &temporary;
      } else {
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                          FileIO_Name(target) != nullptr ? FileIO_Name(target) : "", Err_CurrentErrnoText());
      }
   }
   // The target is replaced only after the whole text was written and synced to the other file, so
   // a full disk shows up while the target is still untouched.
   if (chosen != nullptr && DictionaryWriteBuffer(chosen, text, size, msgs)) {
      ok = FileIO_AtomicUpdateEx(chosen, target);
      if (!ok) {
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.writefile.write)An error occurred while writing configuration "
                          "file \"%s\": %s.\n",
                          FileIO_Name(target) != nullptr ? FileIO_Name(target) : "", Err_CurrentErrnoText());
      }
   }
   // Cleaning up below may change errno, so the reason of a failed write is held until the end.
   int failure = errno;
   if (FileIO_IsOpen(&temporary)) {
      FileIO_CloseAndRemove(&temporary);
   }
   // A caller that lent its file expects it open on return. If the update closed it, it is opened
   // again under the same name and with the same access. The result does not affect the answer,
   // which is about the target.
   if (through != nullptr && !FileIO_IsOpen(through) && throughName != nullptr) {
      FileIO_OpenDefault(through, throughName, throughAccess, FILEIO_OPEN);
   }
   DictionaryFreeString(throughName);
   explicit_bzero(text, size);
   free(text);
   if (ok) {
      // Only after the target was updated. After a failure the entries stay modified, so the next
      // attempt marshals them again and the dictionary still counts as changed.
      DictionaryClearModified(dict);
      errno = saved;
   } else {
      errno = failure;
   }
   return ok;
}

bool
Dictionary_WriteFile(Dictionary *dict, const char *path)
{
   int saved = errno;
   MsgList *msgs = nullptr;
   FileIODescriptor fd;
   FileIO_InitRecord(&fd);
   bool ok = false;
   // A link at the name (another user's, in a folder they can write) would have the save create or replace
   // whatever it points at: the name itself is opened, never followed.
   if (FileIO_OpenMode(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW,
                       FILEIO_OPEN_CREATE, DICTIONARY_NEW_FILE_MODE) != FILEIO_SUCCESS) {
      // Saved at once, because it selects the message and must still be in errno for the caller
      // after the message was built.
      int error = errno;
      if (error == ENAMETOOLONG) {
         DictionaryAddMsg(&msgs, "@&!*@*@(msg.dictionary.nameTooLong)%s", Err_CurrentErrnoText());
      } else if (error == EPERM || error == EACCES || error == EROFS) {
         DictionaryAddMsg(&msgs,
                          "@&!*@*@(msg.dictionary.permissions)Access to \"%s\" failed due to file system "
                          "permissions issues\n",
                          path);
      } else {
         DictionaryAddMsg(&msgs, "@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n", path,
                          Err_CurrentErrnoText());
      }
      errno = error;
   } else {
      ok = Dictionary_WriteToFileIO(dict, &fd, nullptr, &msgs);
      int error = errno;
      // The close is checked even after a good write, since an error can surface that late; it
      // then turns the answer to false and its errno replaces the earlier one.
      if (FileIO_CloseRecord(&fd) != FILEIO_SUCCESS) {
         error = errno;
         DictionaryAddMsg(&msgs,
                          "@&!*@*@(msg.dictionary.close)An error occurred while closing configuration file \"%s\": "
                          "%s.\n",
                          path, Err_CurrentErrnoText());
         ok = false;
      }
      errno = ok ? saved : error;
   }
   PostMsgs(msgs, false);
   return ok;
}

void
DictionarySaveFileCopy(FileIODescriptor *fd)
{
   static int counter = 0;
   int saved = errno;
   const char *path = FileIO_Name(fd) != nullptr ? FileIO_Name(fd) : "";
   // The caller may be in the middle of the file, so its position is noted before the copy rewinds
   // the descriptor. If it cannot be read, nothing is copied, because there would be no way back.
   int64_t position = FileIO_SeekTo(fd, 0, FILEIO_SEEK_CURRENT);
   if (position == -1) {
      Log_Warning("%s: Unable to record the current position of file %s\n", "DictionarySaveFileCopy", path);
      errno = saved;
      return;
   }
   if (FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN) == -1) {
      Log_Warning("%s: Unable to get to the begining position of file %s\n", "DictionarySaveFileCopy", path);
   } else {
      // The counter sets copies made by one process apart: for a file "a.cfg" the first is
      // "a.cfg-copy-0" and the next "a.cfg-copy-1". It advances even when the copy fails.
      char *copyPath = Str_FormatAllocOrDie(nullptr, "%s-%s-%d", path, "copy", counter++);
      if (!DictionaryCopyToNewFile(fd, copyPath)) {
         Log_Warning("%s: Unable to save a copy of %s\n", "DictionarySaveFileCopy", path);
      }
      free(copyPath);
   }
   // Runs after a failed copy too, so the caller goes on reading or writing where it was.
   if (FileIO_SeekTo(fd, position, FILEIO_SEEK_BEGIN) == -1) {
      Log_Warning("%s: Unable to restore to original position for file %s\n", "DictionarySaveFileCopy", path);
   }
   errno = saved;
}

bool
Dictionary_MakeExecutable(const char *path)
{
   int saved = errno;
   struct stat st;
   if (Posix_StatUtf8(path, &st) != 0) {
      Log_Info("%s: cannot stat configuration file %s: %s\n", "Dictionary_MakeExecutable", path,
               Err_CurrentErrnoText());
      return false;
   }
   mode_t mode = st.st_mode & 07777;
   // Shifting the mode right by two puts each read bit on the execute bit of the same class, so
   // execution is given to those who may read. With 0640 the shift gives 0150, the mask leaves
   // 0110 and the new mode is 0750. The mask also drops the shifted setuid and setgid bits.
   if (Posix_ChmodUtf8(path, mode | ((mode >> 2) & 0111)) != 0) {
      Log_Info("%s: cannot change mode of file %s: %s\n", "Dictionary_MakeExecutable", path,
               Err_CurrentErrnoText());
      return false;
   }
   errno = saved;
   return true;
}

bool
Dictionary_SetInterpreter(Dictionary *dict, const char *interpreter)
{
   // An interpreter line already there is kept and the answer is false, even when it names another
   // program. Only the very first record is looked at, as "#!" has a meaning nowhere else in a
   // file.
   if (dict->lines.next != &dict->lines && strncmp(((DictionaryLine *)dict->lines.next)->text, "#!", 2) == 0) {
      return false;
   }
   char *text = Str_FormatAllocOrDie(nullptr, "#!%s", interpreter);
   DictionaryAddLine(dict, text, nullptr, false);
   DictionaryFreeString(text);
   return true;
}

void
Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict)
{
   // One record may hold several lines of the file: compare line by line.
   const DictionaryLinks *l = dict->lines.next;
   const char *text = l != &dict->lines ? ((const DictionaryLine *)l)->text : nullptr;
   bool present = true;
   for (const char *const *given = lines; present && *given != nullptr; given++) {
      // The end of one record is not the end of the comparison: at its NUL the walk moves on to
      // the next record, and text becomes null when there is none left.
      if (text != nullptr && *text == '\0') {
         l = l->next;
         text = l != &dict->lines ? ((const DictionaryLine *)l)->text : nullptr;
      }
      if (text == nullptr) {
         present = false;
         break;
      }
      size_t length = strlen(*given);
      // The line feed must follow directly, or a given "#ab" would match a file line "#abc". For a
      // record "#a\n#b\n" and the given line "#a" the test passes and text moves on by 3, to "#b".
      present = strncmp(text, *given, length) == 0 && text[length] == '\n';
      text += length + 1;
   }
   if (present) {
      return;
   }
   // The old first record is remembered and each line is linked before it, so the lines keep their
   // given order. Linking before the current first record each time would reverse them. In an
   // empty list this is the list head, and the lines are simply appended.
   DictionaryLinks *first = dict->lines.next;
   for (const char *const *given = lines; *given != nullptr; given++) {
      DictionaryAddLineBefore(dict, first, *given, strlen(*given), nullptr);
   }
}
