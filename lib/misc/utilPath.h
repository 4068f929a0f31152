/*
 * User-written paths made usable: "~" and "$NAME" expansion, sibling file
 * names, and small path, address and comparison tests. Texts are UTF-8;
 * results are new strings the caller frees.
 */
#ifndef QV_MISC_UTILPATH_H
#define QV_MISC_UTILPATH_H

#include <stddef.h>

#define UTIL_EXPAND_MAX_CHUNKS 100

/*
 * Expands a leading "~" (the home directory: Util_OverrideHomeDir's, else
 * $HOME) or "~user" (that user's home), and every "$NAME" (the environment,
 * else $PID and $USER in any case, else the empty string). Braces are not
 * special. Null for more than UTIL_EXPAND_MAX_CHUNKS chunks.
 *
 * A process the kernel started in secure-execution mode (a set-uid or set-gid
 * program, or one with raised file capabilities) does not trust its
 * environment: "~" is the effective user's home from the password database and
 * no environment variable is read, so the caller's environment cannot move the
 * files such a process writes. A program that root started on its own expands
 * as any other: its environment is its own user's.
 */
char *Util_ExpandString(const char *path);

/* From now on "~", with or without a user name, expands to a copy of directory. Set once, at start-up. */
void Util_OverrideHomeDir(const char *directory);

/*
 * A sibling of source: named newName (relative names go beside the source) or,
 * without one, the source's name without its extension; "." and newExtension
 * appended when given. Null, with a warning logged, when source is null or
 * both others are.
 */
char *Util_DeriveFileName(const char *source, const char *newName, const char *newExtension);

bool Util_IsAbsolutePath(const char *path);
/* The canonical absolute path; null when it cannot be resolved. */
char *Util_RealPath(const char *path);
bool Util_StrEqual(const char *a, const char *b);

bool Util_IsIPv4Literal(const char *text);
/* A zone suffix after "%" is allowed and ignored. */
bool Util_IsIPv6Literal(const char *text);
bool Util_IsIPLiteral(const char *text);

/*
 * Comparisons for secrets: every byte is compared whatever the outcome (for
 * the strings, the time depends on the first string's length only). True when
 * they differ; *diffCount (may be null) gets the number of differing bytes.
 */
bool Util_MemDiffConstTime(const void *a, const void *b, size_t length, size_t *diffCount);
bool Util_MemDiffersConstTime(const void *a, const void *b, size_t length);
bool Util_StrDiffConstTime(const char *secret, const char *guess, size_t *diffCount);
bool Util_StrDiffersConstTime(const char *secret, const char *guess);

#endif
