/*
 * The one writer of JSON texts that go out of the process in the protocol's
 * compact form: the commands the service amends and sends on, its replies to
 * the browser extension, the client's answers written again, and the texts
 * the service builds itself.
 *
 * The form is byte for byte that of jsoncpp's classic compact writer
 * (FastWriter with its default settings), which peers and stored logs know:
 * no blanks, members in byte-wise key order, integers in decimal, reals as
 * "%.17g" with ".0" added when the text would read as an integer (NaN as null,
 * the infinities as 1e+9999 and -1e+9999), and one line feed at the end.
 * Strings escape '"', '\\', \b \f \n \r \t by name, every other byte below
 * 0x20 as \u00XX, and every character from 0x80 on as \uXXXX (lower-case
 * hexadecimal, a character above 0xFFFF as a surrogate pair). Bytes that are
 * not UTF-8 are read as that writer reads them, which is lax: a lead byte
 * takes the bytes it announces whatever they are, and a sequence that gives
 * no valid character is written as \ufffd.
 *
 * Unlike that writer, the cost is linear in the output with a small constant,
 * whatever the text holds: one escape costs a table look-up and a few stores.
 * An escaped text can be six times the bytes it was read from, so a caller
 * that sends a text written from outside input bounds it. Any thread.
 */
#ifndef QV_JSONTEXT_COMPACTJSON_H
#define QV_JSONTEXT_COMPACTJSON_H

#include <stddef.h>

#include <string>

#include <json/value.h>

/* The value in the compact form, ending in a line feed. */
std::string CompactJson_Write(const Json::Value &value);

/*
 * The same into out, when it is at most maxBytes long, line feed included;
 * otherwise false with out empty. The length is found before anything is
 * written, so a refused text costs one walk of the value and no memory.
 */
bool CompactJson_WriteBounded(const Json::Value &value, size_t maxBytes, std::string &out);

#endif
