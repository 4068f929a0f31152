/*
 * The line layer of the dictionary file format: one line split off a buffer or
 * read from a stream, parsed into a name and a value, and the canonical line
 * produced for a name and a value.
 *
 * Grammar of a line (bytes; blanks are tab and space):
 *    [blanks] name [blanks] "=" [blanks] value [blanks] ["#" comment]
 * A name is one or more bytes other than NUL, blank, "#" and "=". A value is
 * either quoted ("..." holding no NUL and no double quote) or bare (bytes
 * other than NUL, blank and "#", possibly none). Every value is then
 * unescaped: "|" and two hexadecimal digits stand for that byte; any other "|"
 * stands for itself. A line that does not fit the grammar defines nothing.
 *
 * Written values are always quoted, with the bytes 0x00-0x08, 0x0A-0x1F, the
 * double quote, "|" and 0x7F escaped as "|" and two upper-case digits.
 */
#ifndef QV_DICT_DICTLL_H
#define QV_DICT_DICTLL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "public/dynbuf.h"

/* Answers of DictLL_ReadLine. */
#define DICTLL_READ_ERROR 0
#define DICTLL_READ_EOF 1
#define DICTLL_READ_LINE 2

/* Where a defining line's name and (still escaped) value lie within it. */
typedef struct DictLLLine {
   const char *name;
   size_t nameLength;
   const char *value;  // without its quotes
   size_t valueLength;
} DictLLLine;

/*
 * Parses one line (without its line end) by the grammar, without copying:
 * false when the line defines nothing.
 */
bool DictLL_ParseLine(const char *line, size_t length, DictLLLine *parsed);

/* The value bytes with their "|XX" escapes undone, as a new string. */
char *DictLL_UnescapeValue(const char *bytes, size_t length);

/*
 * Splits off the bytes up to the first line feed (or the whole buffer) as a new
 * NUL-terminated *line, without the line feed and the carriage returns right
 * before it (or at the very end of the buffer), and parses it. *name and
 * *value are new strings, both null when the line defines nothing. Returns the
 * position after the line feed (the buffer's end when there is none); a length
 * of 0 gives three nulls and null.
 */
const char *DictLL_UnmarshalLine(const char *buf, size_t bufSize, char **line, char **name, char **value);

/*
 * Reads one line of any length from the stream (a line feed, a carriage return
 * and line feed, or a lone carriage return ends it) and parses it as above.
 * DICTLL_READ_LINE with the three strings, DICTLL_READ_EOF at the end of the
 * stream, DICTLL_READ_ERROR (errno set) when reading fails. The line text ends
 * at its first NUL byte, if it holds one.
 */
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

/*
 * Appends ‘name = "escaped value"’ and a line feed; with a null name the value
 * unchanged and a line feed (a retained line). False when the buffer cannot grow.
 */
bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value);

/* DictLL_MarshalLine written with one fwrite; errno ENOMEM when marshalling fails. */
bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);

/*
 * Consumes a UTF-8 byte-order mark at the stream's start: true when the first
 * three bytes are EF BB BF; otherwise the stream is rewound and the answer is
 * false. Standard input is never looked at (false).
 */
bool DictLL_ReadUTF8BOM(FILE *stream);

/* First minus second, for sorting 32-bit values. */
int DictLL_CompareUint32(uint32_t a, uint32_t b);

#endif
