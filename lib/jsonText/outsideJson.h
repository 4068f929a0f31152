/*
 * The one reader of JSON texts that come from outside the process: the
 * browser extension's commands, the remote client's web texts and the
 * native-messaging host's messages.
 *
 * Comments are allowed and skipped, never collected: a collected block
 * comment costs a scan back to the last value on its line, so a text of
 * comments on one line costs its length squared. What the reader gives is
 * the tree alone; a text passed on is passed on as the bytes received.
 *
 * The forms read are those of jsoncpp's classic reader, the forms mediaHub's
 * peers write for: text after the root is ignored, any value may be the root,
 * members may repeat (the last one wins); no byte-order mark, no '+' before a
 * number, no comma before a closing bracket. The native-messaging host reads
 * those and the three forms besides, as it always has (OUTSIDE_JSON_HOST_FORMS).
 * A text above OUTSIDE_JSON_MAX_BYTES, or one that holds more than
 * OUTSIDE_JSON_MAX_VALUES values as JsonPrescan_CountValues counts them, is
 * refused before the parser sees it: the parser's cost and memory grow with
 * the values, about a microsecond and a hundred bytes each. Nothing in a
 * text throws out of the reader. Any thread.
 */
#ifndef QV_JSONTEXT_OUTSIDEJSON_H
#define QV_JSONTEXT_OUTSIDEJSON_H

#include <stddef.h>

#include <string>

#include <json/value.h>

/* The largest text read: the largest message the web server takes. */
const size_t OUTSIDE_JSON_MAX_BYTES = 16u * 1024 * 1024;

/*
 * The most values a text may hold (about one per value and one per member
 * name). Real texts hold tens, a few hundred at most; at the limit the parser
 * spends about 0.1 s and a few MiB on any shape, less than on a plain string
 * of OUTSIDE_JSON_MAX_BYTES.
 */
const size_t OUTSIDE_JSON_MAX_VALUES = 65536;

/* Deepest nesting of arrays and objects; a deeper text does not parse. */
const int OUTSIDE_JSON_MAX_DEPTH = 1000;

enum OutsideJsonForms {
   OUTSIDE_JSON_CLASSIC_FORMS,  // the classic reader's: mediaHub's texts
   // Those and a leading byte-order mark, a comma before a closing bracket and a '+' before a number (read as a
   // double): extensionBridge's messages.
   OUTSIDE_JSON_HOST_FORMS,
};

enum OutsideJsonResult {
   OUTSIDE_JSON_PARSED,      // root holds the value
   OUTSIDE_JSON_UNREADABLE,  // not JSON, or nested too deep
   OUTSIDE_JSON_REFUSED,     // above one of the bounds, not parsed
};

/*
 * Reads the length bytes at text (null only when length is 0), in the forms
 * given, into root, which is left as it was unless the result is
 * OUTSIDE_JSON_PARSED. errors, when not null, gets the parser's message for
 * an unreadable text.
 */
OutsideJsonResult OutsideJson_Parse(OutsideJsonForms forms, const char *text, size_t length, Json::Value &root,
                                    std::string *errors = nullptr);

#endif
