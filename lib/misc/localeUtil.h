/*
 * The locale that the environment selects while the process itself runs in
 * the "C" locale, the message-catalogue language it maps to, and errno texts
 * in the user's language. Every answer is a new string (caller frees) or null.
 */
#ifndef QV_MISC_LOCALEUTIL_H
#define QV_MISC_LOCALEUTIL_H

#include <stdint.h>

/* Rows of the language table of Locale_GetUserLanguage. */
#define LOCALE_LANGUAGE_TABLE_SIZE 44

/*
 * The process's locale for the category, or the environment's when the
 * process is in "C" or "POSIX"; null when neither names another locale.
 * Switches the process-wide locale of the category for the moment of the
 * call: not while another thread depends on that category.
 */
char *Locale_GetCategoryDefault(int category);
char *Locale_GetNumericDefault(void);

/*
 * The catalogue language ("de", "pt_BR", ...) of the message locale, matched
 * on the locale's part before any "." without regard to case; null when no
 * language matches. Same thread rule as Locale_GetCategoryDefault.
 */
char *Locale_GetUserLanguage(void);

/*
 * The system's text for the errno value in the environment's message
 * language, as UTF-8; the plain system text when that locale is not
 * available. Never null; changes only the calling thread's locale; keeps errno.
 */
char *Locale_Errno2LocalString(int32_t errorNumber);

#endif
