/*
 * Turns dictionary text into name and value pairs and back, one line at a time. The two readers,
 * one for a buffer and one for a stream, each end up with a line of their own and hand it to the
 * same parser. That parser only marks ranges inside the line; a small wrapper then copies the name
 * and unescapes the value. Writing builds the complete line in a growable buffer first, so a value
 * that cannot be marshalled puts nothing on the stream.
 */
#include "dict/dictll.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "misc/escape.h"
#include "misc/msgfmt.h"
#include "misc/utilMem.h"
#include "public/verify.h"

namespace {

const char kEscapeByte = '|';

bool
IsBlank(uint8_t c)
{
   return c == ' ' || c == '\t';
}

bool
IsNameByte(uint8_t c)
{
   return c != '\0' && !IsBlank(c) && c != '#' && c != '=';
}

// Unlike a name, a bare value may hold "=": the line a = b=c gives the value b=c.
bool
IsBareValueByte(uint8_t c)
{
   return c != '\0' && !IsBlank(c) && c != '#';
}

/* The bytes a written value escapes; every other byte (tab and 0x80 up included) goes out as it is. */
struct MarshalEscapes {
   int table[ESCAPE_TABLE_SIZE];

   MarshalEscapes()
   {
      for (int c = 0; c < ESCAPE_TABLE_SIZE; c++) {
         // An unescaped quote would end the value early, and an unescaped "|" could be read back
         // as the start of an escape. The value a"b| is written as a|22b|7C.
         table[c] = (c <= 0x1F && c != '\t') || c == '"' || c == kEscapeByte || c == 0x7F;
      }
   }
};

const MarshalEscapes kMarshalEscapes;

/* Sets *name and *value (new strings) when the line defines an entry. */
void
DictLLParse(const char *line, size_t length, char **name, char **value)
{
   DictLLLine parsed;
   *name = nullptr;
   *value = nullptr;
   if (DictLL_ParseLine(line, length, &parsed)) {
      *name = Util_StrndupOrDie(parsed.name, parsed.nameLength);
      *value = DictLL_UnescapeValue(parsed.value, parsed.valueLength);
   }
}

}  // namespace

char *
DictLL_UnescapeValue(const char *bytes, size_t length)
{
   if (memchr(bytes, kEscapeByte, length) == nullptr) {
      return Util_StrndupOrDie(bytes, length);
   }
   char *value = Escape_UndoHex(kEscapeByte, bytes, length, nullptr);
   VERIFY(value != nullptr);
   return value;
}

bool
DictLL_ParseLine(const char *line, size_t length, DictLLLine *parsed)
{
   const uint8_t *p = (const uint8_t *)line;
   const uint8_t *end = p + length;

   while (p < end && IsBlank(*p)) {
      p++;
   }
   const uint8_t *nameStart = p;
   while (p < end && IsNameByte(*p)) {
      p++;
   }
   // Empty lines, comment lines and lines starting with "=" all end here, since none has a name
   // byte after its blanks.
   if (p == nameStart) {
      return false;
   }
   const uint8_t *nameEnd = p;
   while (p < end && IsBlank(*p)) {
      p++;
   }
   if (p == end || *p != '=') {
      return false;
   }
   p++;
   while (p < end && IsBlank(*p)) {
      p++;
   }
   const uint8_t *valueStart;
   const uint8_t *valueEnd;
   if (p < end && *p == '"') {
      valueStart = ++p;
      p = (const uint8_t *)memchr(p, '"', (size_t)(end - p));
      // The closing quote is the next quote in the line, so "#" and blanks before it belong to the
      // value.
      if (p == nullptr || memchr(valueStart, '\0', (size_t)(p - valueStart)) != nullptr) {
         return false;
      }
      valueEnd = p++;
   } else {
      valueStart = p;
      while (p < end && IsBareValueByte(*p)) {
         p++;
      }
      valueEnd = p;
   }
   while (p < end && IsBlank(*p)) {
      p++;
   }
   // After the value only blanks and a comment may follow, so a = b c defines nothing.
   if (p < end && *p != '#') {
      return false;
   }
   // The result is filled in on success only, and its pointers reach into line, so it must not
   // outlive that text.
   parsed->name = (const char *)nameStart;
   parsed->nameLength = (size_t)(nameEnd - nameStart);
   parsed->value = (const char *)valueStart;
   parsed->valueLength = (size_t)(valueEnd - valueStart);
   return true;
}

const char *
DictLL_UnmarshalLine(const char *buf, size_t bufSize, char **line, char **name, char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;
   if (bufSize == 0) {
      return nullptr;
   }
   const char *lf = (const char *)memchr(buf, '\n', bufSize);
   // Without a line feed this is the buffer's end, so a caller that passes on the remaining length
   // gets null from its next call.
   const char *next = lf == nullptr ? buf + bufSize : lf + 1;
   size_t length = (size_t)((lf == nullptr ? buf + bufSize : lf) - buf);
   /*
    * Carriage returns before the line feed (or at the end of the text) belong
    * to the line end; a retained line must not end in one, or every rewrite
    * would lose another.
    */
   while (length > 0 && buf[length - 1] == '\r') {
      length--;
   }
   char *text = (char *)Util_MallocOrDie(length + 1);
   memcpy(text, buf, length);
   text[length] = '\0';
   DictLLParse(text, length, name, value);
   *line = text;
   return next;
}

int
DictLL_ReadLine(FILE *stream, char **line, char **name, char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;

   char *text = nullptr;
   size_t length = 0;
   switch (TextFile_ReadLine(stream, &text, 0, &length)) {
   case 0:
      return DICTLL_READ_ERROR;
   case 1:
      return DICTLL_READ_EOF;
   case 2:
      break;
   default:
      NOT_IMPLEMENTED();
   }
   // A line read without any text becomes an empty string, so DICTLL_READ_LINE comes with a
   // non-null *line.
   if (text == nullptr) {
      text = Util_StrdupOrDie("");
      length = 0;
   }
   DictLLParse(text, length, name, value);
   *line = text;
   return DICTLL_READ_LINE;
}

bool
DictLL_MarshalLine(DynBuf *output, const char *name, const char *value)
{
   uint64_t start = output->size;
   bool ok;
   if (name == nullptr) {
      ok = DynBuf_AppendBytes(output, value, strlen(value)) && DynBuf_AppendBytes(output, "\n", 1);
   } else {
      size_t escapedSize = 0;
      char *escaped = Escape_HexWithByte(kEscapeByte, kMarshalEscapes.table, value, strlen(value), &escapedSize);
      ok = escaped != nullptr && DynBuf_AppendBytes(output, name, strlen(name)) &&
           DynBuf_AppendBytes(output, " = \"", 4) && DynBuf_AppendBytes(output, escaped, escapedSize) &&
           DynBuf_AppendBytes(output, "\"\n", 2);
      if (escaped != nullptr) {
         // The escaped copy is wiped before its memory goes back to the heap; explicit_bzero is
         // not optimised away as a memset before free can be.
         explicit_bzero(escaped, escapedSize);
         free(escaped);
      }
   }
   // An append may have failed after earlier ones succeeded; going back to the old size drops the
   // partial line.
   if (!ok) {
      output->size = start;
   }
   return ok;
}

bool
DictLL_WriteLine(FILE *stream, const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   if (!DictLL_MarshalLine(&buf, name, value)) {
      DynBuf_FreeStorage(&buf);
      errno = ENOMEM;
      return false;
   }
   bool ok = fwrite(buf.data, 1, buf.size, stream) == buf.size;
   DynBuf_FreeStorage(&buf);
   return ok;
}

bool
DictLL_ReadUTF8BOM(FILE *stream)
{
   // Standard input may be a pipe, which cannot be rewound, so bytes read from it here would be
   // lost.
   if (stream == stdin) {
      return false;
   }
   unsigned char bom[3];
   if (fread(bom, 1, sizeof bom, stream) == sizeof bom && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
      return true;
   }
   rewind(stream);
   return false;
}

int
DictLL_CompareUint32(uint32_t a, uint32_t b)
{
   // Gives -1, 0 or 1. A plain difference would wrap: 0 minus 4294967295 is 1 in 32 bits.
   return (a > b) - (a < b);
}
