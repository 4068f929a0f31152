/*
 * The dictionary as a whole: creation, loading from a path, a stream or memory,
 * the file's character encoding, logging, and writing the file text back.
 */
#include "user/dictionary.h"

#include <errno.h>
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

MsgVariant
VariantOf(const Dictionary *dict)
{
   if (dict->fileName == nullptr) {
      return VARIANT_NO_FILE;
   }
   return dict->lineNumber > 0 ? VARIANT_LINE : VARIANT_NO_LINE;
}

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

bool
ValueValid(const char *value, UnicodeEncoding encoding)
{
   if (IsAsciiSuperset(encoding) && IsAscii(value)) {
      return true;
   }
   return Unicode_BufferValid(value, (ssize_t)strlen(value), encoding);
}

char *
DecodeValue(const char *value, UnicodeEncoding encoding)
{
   if (IsAsciiSuperset(encoding) && IsAscii(value)) {
      return Util_StrdupOrDie(value);
   }
   return Unicode_AllocWithLength(value, (ssize_t)strlen(value), encoding);
}

char *
EscapedBytes(const char *text)
{
   char *escaped = Unicode_EscapeBytes(text, -1, STRING_ENCODING_UTF8);
   ASSERT_MEM_ALLOC(escaped);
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

/*
 * A retained line (the text and a line feed) linked before the given position.
 * The record and its first text are one allocation: files have many lines.
 */
DictionaryLine *
DictionaryAddLineBefore(DictionaryLinks *position, const char *text, DictionaryEntry *entry)
{
   size_t length = strlen(text);
   DictionaryLine *line = (DictionaryLine *)malloc(sizeof *line + length + 2);
   if (line == nullptr) {
      Panic("Failed to marshal line: %s\n", text);
   }
   char *copy = (char *)(line + 1);
   memcpy(copy, text, length);
   copy[length] = '\n';
   copy[length + 1] = '\0';
   line->text = copy;
   line->entry = entry;
   if (entry != nullptr) {
      entry->line = line;
   }
   DictionaryListLinkBefore(position, &line->links);
   return line;
}

void
DictionaryAddLine(Dictionary *dict, const char *text, DictionaryEntry *entry, bool atEnd)
{
   DictionaryAddLineBefore(atEnd ? &dict->lines : dict->lines.next, text, entry);
}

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
         if (entry->value.stringValue != nullptr) {
            char *decoded = DecodeValue(entry->value.stringValue, encoding);
            DictionaryFreeString(entry->value.stringValue);
            entry->value.stringValue = decoded;
         }
         entry->undecoded = 0;
      }
   }
   dict->encoding = encoding;
   return true;
}

bool
IsBlankOrComment(const char *line)
{
   const char *p = line;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   return *p == '\0' || *p == '#';
}

/*
 * One parsed line. Takes over *name and *value when it keeps them (they are
 * then null). Answers a ParseResult.
 */
int
DictionaryParseReadLine(Dictionary *dict, const char *line, char **name, char **value, MsgList **msgs)
{
   dict->lineNumber++;

   if (*name == nullptr) {
      if (IsBlankOrComment(line)) {
         DictionaryAddLine(dict, line, nullptr, true);
         return PARSE_ACCEPTED;
      }
      char *escaped = EscapedBytes(line);
      Log_Info("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", escaped);
      DictionaryFreeString(escaped);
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

   if (IsEncodingDirective(*name)) {
      return DictionarySetEncoding(dict, *value, 0, msgs) ? PARSE_ACCEPTED : PARSE_SOFT_FAILURE;
   }
   if ((*name)[0] == '.') {
      char *escaped = EscapedBytes(*name);
      Log_Info("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
               dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, escaped);
      DictionaryFreeString(escaped);
      return PARSE_ACCEPTED;
   }
   if (Dictionary_FindEntry(dict, *name) != nullptr) {
      switch (VariantOf(dict)) {
      case VARIANT_LINE:
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" is already "
                          "defined.\n",
                          dict->fileName, dict->lineNumber, *name);
         break;
      case VARIANT_NO_LINE:
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary .alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is already "
                          "defined.\n",
                          dict->fileName, *name);
         break;
      case VARIANT_NO_FILE:
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already defined.\n",
                          *name);
         break;
      }
      DictionaryAddLine(dict, line, nullptr, true);
      return PARSE_SOFT_FAILURE;
   }
   if (!IsAscii(*name)) {
      char *escaped = EscapedBytes(*name);
      DictionaryAddMsg(msgs,
                       "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: Variable \"%s\" is not valid "
                       "ASCII.\n",
                       dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, escaped);
      DictionaryFreeString(escaped);
      return PARSE_HARD_FAILURE;
   }

   char *text = *value;
   bool undecoded = dict->encoding == DICTIONARY_ENCODING_UNSET;
   if (!undecoded) {
      if (!ValueValid(text, dict->encoding)) {
         DictionaryBadEncoding(dict, *name, text, dict->encoding, msgs);
         return PARSE_HARD_FAILURE;
      }
      if (!(IsAsciiSuperset(dict->encoding) && IsAscii(text))) {
         text = DecodeValue(*value, dict->encoding);
         DictionaryFreeString(*value);
      }
   }
   DictionaryEntry *entry = DictionaryNewEntry(dict, *name, &text, DictionaryValue_Any, false, false);
   entry->undecoded = undecoded;
   *name = nullptr;
   *value = nullptr;
   DictionaryAddLine(dict, line, entry, true);
   return PARSE_ACCEPTED;
}

void
FreeParsedLine(char *line, char *name, char *value)
{
   DictionaryFreeString(line);
   DictionaryFreeString(name);
   DictionaryFreeString(value);
}

/*
 * Applies the default encoding to a load without a directive. A byte-order
 * mark makes UTF-8 the first try.
 */
bool
DictionaryApplyDefaultEncoding(Dictionary *dict, UnicodeEncoding defaultEncoding, bool sawBOM, MsgList **msgs)
{
   if (dict->encoding != DICTIONARY_ENCODING_UNSET) {
      return true;
   }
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

bool
DictionaryReadLines(Dictionary *dict, FILE *stream, UnicodeEncoding defaultEncoding, MsgList **msgs)
{
   dict->lineNumber = 0;
   bool sawBOM = DictLL_ReadUTF8BOM(stream);
   int softFailures = 0;
   bool stopped = false;

   for (;;) {
      char *line;
      char *name;
      char *value;
      int rc = DictLL_ReadLine(stream, &line, &name, &value);
      if (rc == DICTLL_READ_EOF) {
         break;
      }
      if (rc == DICTLL_READ_ERROR) {
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n", dict->fileName,
                          dict->lineNumber + 1, Err_CurrentErrnoText());
         stopped = true;
         break;
      }
      if (rc != DICTLL_READ_LINE) {
         NOT_IMPLEMENTED();
      }
      int result = DictionaryParseReadLine(dict, line, &name, &value, msgs);
      FreeParsedLine(line, name, value);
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
   dict->lineNumber = 0;
   // Even a stopped load decodes what it kept, so that memory only ever holds UTF-8.
   bool encoded = DictionaryApplyDefaultEncoding(dict, defaultEncoding, sawBOM, stopped ? nullptr : msgs);
   return !stopped && softFailures == 0 && encoded;
}

/* The stream load behind the path loaders; the dictionary is untouched when the file cannot be opened. */
bool
DictionaryLoadPath(Dictionary *dict, const char *path, bool clearFirst, UnicodeEncoding defaultEncoding,
                   MsgList **msgs)
{
   if (path == nullptr) {
      if (clearFirst) {
         Dictionary_Clear(dict);
      }
      return true;
   }
   bool isStdin = strcmp(path, "-") == 0;
   FILE *stream = stdin;
   if (!isStdin) {
      stream = Posix_FopenUtf8(path, "r");
      if (stream == nullptr) {
         const char *error = Err_CurrentErrnoText();
         Log_Info("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", path, error);
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path, error);
         return false;
      }
      struct stat st;
      if (fstat(fileno(stream), &st) != 0) {
         const char *error = Err_CurrentErrnoText();
         Log_Info("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad", path, error);
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about file \"%s\": "
                          "%s.\n",
                          path, error);
         fclose(stream);
         return false;
      }
      if (S_ISDIR(st.st_mode)) {
         Log_Info("%s: \"%s\" is a directory.\n", "DictionaryLoad", path);
         DictionaryAddMsg(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
         fclose(stream);
         errno = EISDIR;
         return false;
      }
   }
   if (clearFirst) {
      Dictionary_Clear(dict);
   }
   DictionaryFreeString(dict->fileName);
   dict->fileName = Util_StrdupOrDie(isStdin ? "<stdin>" : path);
   bool ok = DictionaryReadLines(dict, stream, defaultEncoding, msgs);
   DictionaryFreeString(dict->fileName);
   dict->fileName = nullptr;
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
   if (!entry->modified) {
      const char *kept = entry->line != nullptr ? entry->line->text : entry->lineText;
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
      return true;
   }
   DictionaryFreeString(converted);
   char *marshalled = DynBuf_ReleaseString(&line);
   if (entry->line != nullptr) {
      DictionarySetLineText(entry->line, marshalled);
   } else {
      DictionaryFreeString(entry->lineText);
      entry->lineText = marshalled;
   }
   *grown = *grown && DynBuf_AppendBytes(out, marshalled, strlen(marshalled));
   return true;
}

/* One pass of the writer: false in *encodable when some value needs another encoding. */
void
DictionaryBuildText(Dictionary *dict, DynBuf *out, MsgList **local, bool *encodable, bool *grown)
{
   *encodable = true;
   *grown = true;
   DictionaryLinks *l = dict->lines.next;
   for (; l != &dict->lines && ((DictionaryLine *)l)->text[0] == '#'; l = l->next) {
      const char *text = ((DictionaryLine *)l)->text;
      *grown = *grown && DynBuf_AppendBytes(out, text, strlen(text));
   }
   *grown = *grown && DictLL_MarshalLine(out, ".encoding", Unicode_EncodingEnumToName(dict->encoding));

   for (DictionaryLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
      ((DictionaryEntry *)e)->written = ((DictionaryEntry *)e)->isDefault;
   }
   for (; l != &dict->lines; l = l->next) {
      DictionaryLine *line = (DictionaryLine *)l;
      DictionaryEntry *entry = line->entry;
      if (entry == nullptr) {
         *grown = *grown && DynBuf_AppendBytes(out, line->text, strlen(line->text));
         continue;
      }
      if (entry->written) {
         continue;
      }
      *encodable = DictionaryMarshalEntry(dict, entry, out, local, grown) && *encodable;
      entry->written = 1;
   }
   for (DictionaryLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
      DictionaryEntry *entry = (DictionaryEntry *)e;
      if (!entry->written) {
         *encodable = DictionaryMarshalEntry(dict, entry, out, local, grown) && *encodable;
         entry->written = 1;
      }
   }
   *grown = *grown && DynBuf_AppendBytes(out, "", 1);
}


bool
DictionaryLoadFileIO(Dictionary *dict, FileIODescriptor *fd, UnicodeEncoding defaultEncoding, MsgList **msgs)
{
   Dictionary_Clear(dict);
   if (fd == nullptr) {
      return true;
   }
   DictionaryFreeString(dict->fileName);
   dict->fileName = Util_StrdupOrDie(FileIO_Name(fd) != nullptr ? FileIO_Name(fd) : "");
   bool ok = false;
   if (FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN) == -1) {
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
         FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN);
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
   ok = FileIO_CloseRecord(&to) == FILEIO_SUCCESS && ok;
   return ok;
}

}  // namespace

/* Creation and lifetime. */

Dictionary *
Dictionary_NewEx(uint32_t numBuckets, bool caseSensitive)
{
   Dictionary *dict = (Dictionary *)Util_CallocOrDie(1, sizeof *dict);
   DictionaryListInit(&dict->entries);
   DictionaryListInit(&dict->lines);
   dict->index = HashTable_Alloc(numBuckets != 0 ? numBuckets : DICTIONARY_DEFAULT_BUCKETS,
                                 caseSensitive ? HashTableKey_String : HashTableKey_Caseless, nullptr);
   dict->encoding = DICTIONARY_ENCODING_UNSET;
   return dict;
}

Dictionary *
Dictionary_New(void)
{
   return Dictionary_NewEx(DICTIONARY_DEFAULT_BUCKETS, false);
}

void
Dictionary_Clear(Dictionary *dict)
{
   int saved = errno;
   HashTable_RemoveAll(dict->index);
   while (dict->entries.next != &dict->entries) {
      DictionaryEntry *entry = (DictionaryEntry *)dict->entries.next;
      DictionaryListUnlink(&entry->links);
      DictionaryFreeEntry(dict, entry);
   }
   while (dict->lines.next != &dict->lines) {
      DictionaryLine *line = (DictionaryLine *)dict->lines.next;
      DictionaryListUnlink(&line->links);
      DictionaryFreeLine(line);
   }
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
   HashTable_Destroy(dict->index);
   DictionaryFreeString(dict->fileName);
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
   if (text == nullptr) {
      return true;
   }
   const char *p = text;
   const char *end = text + strlen(text);
   bool soft = false;
   bool stopped = false;
   while (p != nullptr && p < end) {
      char *line;
      char *name;
      char *value;
      p = DictLL_UnmarshalLine(p, (size_t)(end - p), &line, &name, &value);
      int result = DictionaryParseReadLine(dict, line, &name, &value, msgs);
      FreeParsedLine(line, name, value);
      if (result == PARSE_SOFT_FAILURE) {
         soft = true;
      } else if (result == PARSE_HARD_FAILURE) {
         stopped = true;
         break;
      }
   }
   dict->lineNumber = 0;
   bool encoded = DictionaryApplyDefaultEncoding(dict, defaultEncoding, false, stopped ? nullptr : msgs);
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
   char *value = keySuffix != nullptr ? Dictionary_GetStringFmt(dict, nullptr, "%s.%s", keyName, keySuffix)
                                      : Dictionary_GetStringFmt(dict, nullptr, "%s", keyName);
   char *result = nullptr;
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
   if (dict->encoding == DICTIONARY_ENCODING_UNSET || dict->encoding == STRING_ENCODING_DEFAULT) {
      UnicodeEncoding current = Unicode_CurrentEncoding();
      dict->encoding = current == STRING_ENCODING_UNKNOWN ? STRING_ENCODING_UTF8 : current;
   }
   for (;;) {
      DynBuf out;
      DynBuf_InitEmpty(&out);
      MsgList *local = nullptr;
      bool encodable;
      bool grown;
      DictionaryBuildText(dict, &out, &local, &encodable, &grown);
      if (!grown) {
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
   if (chosen != nullptr && DictionaryWriteBuffer(chosen, text, size, msgs)) {
      ok = FileIO_AtomicUpdateEx(chosen, target);
      if (!ok) {
         DictionaryAddMsg(msgs,
                          "@&!*@*@(msg.dictionary.writefile.write)An error occurred while writing configuration "
                          "file \"%s\": %s.\n",
                          FileIO_Name(target) != nullptr ? FileIO_Name(target) : "", Err_CurrentErrnoText());
      }
   }
   int failure = errno;
   if (FileIO_IsOpen(&temporary)) {
      FileIO_CloseAndRemove(&temporary);
   }
   if (through != nullptr && !FileIO_IsOpen(through) && throughName != nullptr) {
      FileIO_OpenDefault(through, throughName, throughAccess, FILEIO_OPEN);
   }
   DictionaryFreeString(throughName);
   explicit_bzero(text, size);
   free(text);
   if (ok) {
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
   if (FileIO_OpenMode(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE,
                       DICTIONARY_NEW_FILE_MODE) != FILEIO_SUCCESS) {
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
   int64_t position = FileIO_SeekTo(fd, 0, FILEIO_SEEK_CURRENT);
   if (position == -1) {
      Log_Warning("%s: Unable to record the current position of file %s\n", "DictionarySaveFileCopy", path);
      errno = saved;
      return;
   }
   if (FileIO_SeekTo(fd, 0, FILEIO_SEEK_BEGIN) == -1) {
      Log_Warning("%s: Unable to get to the begining position of file %s\n", "DictionarySaveFileCopy", path);
   } else {
      char *copyPath = Str_FormatAllocOrDie(nullptr, "%s-%s-%d", path, "copy", counter++);
      if (!DictionaryCopyToNewFile(fd, copyPath)) {
         Log_Warning("%s: Unable to save a copy of %s\n", "DictionarySaveFileCopy", path);
      }
      free(copyPath);
   }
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
   const DictionaryLinks *l = dict->lines.next;
   bool present = true;
   for (const char *const *given = lines; present && *given != nullptr; given++, l = l->next) {
      if (l == &dict->lines) {
         present = false;
         break;
      }
      const char *text = ((const DictionaryLine *)l)->text;
      size_t length = strlen(*given);
      present = strncmp(text, *given, length) == 0 && text[length] == '\n' && text[length + 1] == '\0';
   }
   if (present) {
      return;
   }
   DictionaryLinks *first = dict->lines.next;
   for (const char *const *given = lines; *given != nullptr; given++) {
      DictionaryAddLineBefore(first, *given, nullptr);
   }
}
