/*
 * A pass over a JSON text, before it is parsed, that tells how much the
 * parser would build from it. jsoncpp spends about a microsecond and a
 * hundred bytes on every value it reads, so a text of a few MiB made of
 * small values costs seconds and hundreds of MiB; this pass costs one read
 * of the bytes and allocates nothing.
 *
 * What is counted: every '[', '{', ',' and ':' outside strings and comments,
 * about one for each value and one for each member name. A text the parser
 * accepts never holds more values and names than that count plus one.
 * Strings and comments are skipped as jsoncpp's reader skips them (in a
 * string a backslash escapes the next byte; a block comment ends at the first
 * star and slash after its opening, a "//" comment at a line end), so nothing
 * inside them is counted and no quote in a comment hides what comes after it.
 */
#ifndef QV_JSONTEXT_JSONPRESCAN_H
#define QV_JSONTEXT_JSONPRESCAN_H

#include <stddef.h>

/*
 * The count of the text's length bytes, or limit + 1 as soon as the count
 * passes limit (the rest is not read). text may be null when length is 0.
 */
size_t JsonPrescan_CountValues(const char *text, size_t length, size_t limit);

#endif
