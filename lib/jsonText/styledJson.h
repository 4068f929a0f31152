/*
 * The styled form of a JSON value, for log lines: the text of jsoncpp's
 * Value::toStyledString (its stream writer with the default settings), byte
 * for byte. Every member and array element on a line of its own, indented by
 * one tab a level; "name" : value; a container that is a member's value, or
 * the first of an array, opens on a line of its own; "[]" and "{}" for empty
 * ones; a line feed at the end. Scalars and strings are written as the
 * compact form writes them (jsonText/compactJson.h).
 *
 * Unlike the library's writer, the cost is linear in the text written, and
 * the text can be cut at a bound, so a value from outside costs a log line no
 * more than the bound whatever it holds. Any thread.
 */
#ifndef QV_JSONTEXT_STYLEDJSON_H
#define QV_JSONTEXT_STYLEDJSON_H

#include <stddef.h>

#include <string>

#include <json/value.h>

/*
 * The styled text of value when it is at most maxBytes long; otherwise its
 * first maxBytes bytes, with *cut set (when not null). Only those bytes are
 * written: the walk of the tree stops at the bound.
 */
std::string StyledJson_Write(const Json::Value &value, size_t maxBytes, bool *cut = nullptr);

#endif
