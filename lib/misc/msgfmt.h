/*
 * Printf arguments as data: MsgFmt_GetArgs reads a format and its variable
 * arguments into an array of MsgFmtArg records (one per position, texts
 * copied), and MsgFmt_FormatArgs/FormatArgsAlloc print such an array with a
 * format, possibly a translated one that names the arguments in another
 * sequence ("%2$s %1$s"). The formatter accepts only the argument kinds that
 * each conversion needs, so a catalogue text that does not match its
 * arguments fails instead of reading the wrong kind; it refuses "%n".
 *
 * Also TextFile_ReadLine, the reader of one text line of any length.
 */
#ifndef QV_MISC_MSGFMT_H
#define QV_MISC_MSGFMT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "misc/panicRoutine.h"

typedef enum MsgFmtArgType {
   MSGFMT_ARG_INVALID = 0,   // a gap: no conversion names this position
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR32 = 3,
   MSGFMT_ARG_PTR64 = 4,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,
   MSGFMT_ARG_STRING16 = 7,  // never made; handled as MSGFMT_ARG_STRING32
   MSGFMT_ARG_STRING32 = 8,
   MSGFMT_ARG_ERRNO = 9,     // a text that the error-text module handed out
} MsgFmtArgType;

#define MSGFMT_ERROR_POSIX 1
#define MSGFMT_ERROR_WINDOWS 2

/* Highest argument position a format may name. */
#define MSGFMT_MAX_POSITION 4096

typedef struct MsgFmtArg {
   uint32_t type;
   union {
      int32_t signed32;
      int64_t signed64;
      uint32_t unsigned32;
      uint64_t unsigned64;
      double float64;
      char *string8;
      wchar_t *string32;
      void *ptr;
      uint32_t offset;        // MsgFmt_ArgsToOffsets
   } v;
   int32_t errorKind;
   int32_t errorNumber;
   /* Printed in place of a kind 6 or 9 value when set; owned by the message module. */
   char *localizedText;
   /* While a format is parsed: a text conversion's precision (-1 for none). */
   int32_t precision;
} MsgFmtArg;

typedef int MsgFmt_LitFunc(void *clientData, const char *literal, int length);
typedef int MsgFmt_SpecFunc(void *clientData, const char *pos, unsigned int posLength, const char *type,
                            unsigned int typeLength);

/*
 * True on success: the array (null when there are no arguments; released when
 * args is null) and the count. False with *error set to a message: a new heap
 * text, or in buffer mode (buffer given, *bufferSize in, bytes used out) a
 * text inside the buffer, where the array and its copies also go.
 */
bool MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmtArg **args, int *numArgs, char **error, void *buffer,
                    size_t *bufferSize);
bool MsgFmt_GetArgsSimple(const char *fmt, va_list va, MsgFmtArg **args, int *numArgs, char **error);
void MsgFmt_ReleaseArgs(MsgFmtArg *args, int numArgs);
/* New copies of every owned text; the localized text pointers are copied as they are. Null when memory runs out. */
MsgFmtArg *MsgFmt_DupArgs(const MsgFmtArg *args, int numArgs);

int MsgFmt_FormatArgs(char *buffer, size_t size, const char *fmt, const MsgFmtArg *args, int numArgs);
char *MsgFmt_FormatArgsAlloc(size_t *length, const char *fmt, const MsgFmtArg *args, int numArgs);
int MsgFmt_FormatEngine(char **outbuf, size_t size, const char *fmt, const MsgFmtArg *args, int numArgs);

/* 0, -2 for a malformed format, or the first negative callback result. */
int MsgFmt_Parse(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *in);
/*
 * The parts of one specifier; 0 or -2. lengthMod is '\0' for none, 'H' for
 * "hh", 'h', 'l', 'L' (also "ll", "q", "I64"), 'j', 't' or 'z' (also "Z", "I");
 * flags receives the flag characters as a bit set (MSGFMT_FLAG_...).
 */
#define MSGFMT_FLAG_SPACE 0x01
#define MSGFMT_FLAG_ALT 0x02
#define MSGFMT_FLAG_QUOTE 0x04
#define MSGFMT_FLAG_PLUS 0x08
#define MSGFMT_FLAG_MINUS 0x10
#define MSGFMT_FLAG_ZERO 0x20
int MsgFmt_ParseSpec(const char *pos, unsigned int posLength, const char *type, unsigned int typeLength,
                     int *position, int *flags, int *width, int *precision, char *lengthMod, char *conversion);
/* The parse state of MsgFmt_GetArgs, handed to MsgFmtGetArg1 as its client data. */
typedef struct MsgFmtParseState MsgFmtParseState;
/* Releases the array built so far and records the formatted message. */
void MsgFmt_SetError(MsgFmtParseState *state, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
int MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posLength, const char *type,
                  unsigned int typeLength);
/* The numbered form "%2!d!" ("s" without a type); "%" and any other character is that character. */
int MsgFmt_ParseNumbered(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *in);

void MsgFmt_ArgsToOffsets(MsgFmtArg *args, int numArgs);
int MsgFmt_OffsetToArg(MsgFmtArg *args, int numArgs, int index, const char *bufferEnd, void **pointer);
int MsgFmt_OffsetsToArgs(MsgFmtArg *args, int numArgs, const char *bufferEnd);

/*
 * Reads one line (ended by "\n", "\r\n", a lone "\r" or the end of input; NUL
 * bytes stay in it). 2 and a new heap text with its length; 1 at the end of
 * the input; 0 with errno ENOMEM, E2BIG (longer than maxSize - 1; maxSize 0
 * for no limit) or the read error.
 */
int TextFile_ReadLine(FILE *stream, char **line, size_t maxSize, size_t *length);

#endif
