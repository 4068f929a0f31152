/*
 * Helpers shared by the POSIX wrappers (misc/posix.h): conversions between
 * UTF-8 and the current code set that leave errno alone, and the process-wide
 * cache behind Posix_GetenvUtf8. Not for use outside the wrappers.
 */
#ifndef QV_MISC_POSIXINT_H
#define QV_MISC_POSIXINT_H

/*
 * *out becomes a new copy of text in the current code set (null for null).
 * False, with errno ERANGE and *out null, when the code set cannot represent
 * the text; on success errno is what it was.
 */
bool PosixConvertToCurrent(const char *text, char **out);

/* The same for a null-terminated list (null stays null). */
bool PosixConvertListToCurrent(char *const *list, char ***out);

/* A new UTF-8 string from text in the current code set; null for null. Keeps errno. */
char *PosixConvertFromCurrent(const char *text);

/* free that keeps errno. */
void PosixFree(void *block);
/* Frees a null-terminated list and its strings, keeping errno. */
void PosixFreeList(char **list);

/*
 * The cached UTF-8 value for the variable: value (a new UTF-8 string, taken
 * over) is kept under name, or freed when an equal value is already kept.
 * Every value handed out stays valid until the process ends.
 */
const char *PosixEnvCacheIntern(const char *name, char *value);

/* The table's free function: entries are never dropped, so a call ends the process. */
void PosixEnvFree(void *entry);

#endif
