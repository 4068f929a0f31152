/*
 * Texts for errno values. Each text is made once per value, kept in a
 * process-wide table and never moves or changes, so callers may hold on to it
 * (until Err_FreeTables). None of these calls changes errno. Safe from any
 * thread, except Err_FreeTables, which must run alone (at exit).
 */
#ifndef QV_MISC_ERR_H
#define QV_MISC_ERR_H

#include <stddef.h>
#include <stdint.h>

/* Bytes of the system text kept at most (less a cut incomplete UTF-8 tail). */
#define ERR_TEXT_BUFFER_SIZE 2048

/* The system's text for the value; never null, not to be freed. */
const char *Err_ErrnoToText(int32_t errorNumber);
const char *Err_CurrentErrnoText(void);

/*
 * The value whose text this is, when the pointer is one Err_ErrnoToText
 * answered; -1 for any other pointer, even to an equal text.
 */
int32_t Err_TextToErrno(const char *text);

/* Frees both tables and every text; texts answered before are then invalid. */
void Err_FreeTables(void);

/* strerror_r in its GNU form: the answer may point into buffer or to a static text. */
const char *Err_Strerror(int32_t errorNumber, char *buffer, size_t bufferSize);

#endif
