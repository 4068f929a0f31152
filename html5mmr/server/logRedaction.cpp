/*
 * Decides how much of a web text reaches the log. RedactMessageForLog picks, by trace flags and
 * message id, between nothing, a one-line summary, a masked copy and the whole text. Masking scans
 * the raw characters, so it also works on a text that would not parse, while
 * ShortenClientScriptForLog parses and rewrites the object.
 */
#include "html5mmr/server/logRedaction.h"

#include <stdio.h>

#include <json/json.h>

#include "jsonText/compactJson.h"
#include "jsonText/outsideJson.h"
#include "object/threadLogLine.h"
#include "string/str.h"

// Goes in without quotes, so a masked text is for reading only and is no longer valid JSON:
// {"username":********}.
const char *const kLogMask = "********";

namespace {

/* Room of the summary line {"cmd":"<name>", ...}; every name fits. */
const size_t kSummarySize = 128;
/* "clientScript" between quotes, its colon and the quote that opens a string value. */
const char kClientScriptRun[] = "\"clientScript\":\"";

std::string
MaskedCopy(const std::string &text, std::initializer_list<const char *> members)
{
   std::string copy = text;
   for (const char *member : members) {
      MaskJsonMemberForLog(member, kLogMask, copy);
   }
   return copy;
}

std::string
MaskCredentials(const std::string &text)
{
   return MaskedCopy(text, {"username", "credential"});
}

bool
CarriesCredentials(uint32_t messageId)
{
   return messageId == 43 || messageId == 310;
}

bool
IsJsonBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Just past the quote that closes the string opening at open; the text's end when it is never closed. */
size_t
EndOfQuotedValue(const std::string &text, size_t open)
{
   size_t i = open + 1;
   while (i < text.size()) {
      if (text[i] == '\\') {
         // Steps over the escaped character, so a quote after a backslash does not end the value.
         // A backslash at the very end moves i past the size, which ends the loop and returns the
         // text's end.
         i += 2;
      } else if (text[i] == '"') {
         return i + 1;
      } else {
         i++;
      }
   }
   return text.size();
}

/* The first ',' at or after from, else the first ']', else the first '}'. */
size_t
EndOfPlainValue(const std::string &text, size_t from)
{
   // The kind of terminator counts before its position: for the 5 in [{"xPos":5},{"yPos":6}] the
   // end is the comma, so the brace before it is replaced along with the value.
   for (char terminator : {',', ']', '}'}) {
      size_t end = text.find(terminator, from);
      if (end != std::string::npos) {
         return end;
      }
   }
   return std::string::npos;
}

}  // namespace

std::string
RedactMessageForLog(uint32_t messageId, const std::string &text)
{
   uint32_t flags = TraceLogFlags;
   // Tested first, so a throttled id gives an empty string even when full text is switched on.
   if ((flags & TRACE_WEBRTC_THROTTLE) != 0 && ThrottledMessageIds().count(messageId) != 0) {
      return std::string();
   }
   if ((flags & TRACE_WEBRTC_FULL_TEXT) != 0) {
      // Full text still masks the ids that carry credentials.
      return CarriesCredentials(messageId) ? MaskCredentials(text) : text;
   }
   // A named id needs no masking, since its summary holds nothing of the text; the cases below are
   // for ids without a name.
   auto named = MessageNameMap().find(messageId);
   if (named != MessageNameMap().end()) {
      char summary[kSummarySize];
      Str_Format(summary, sizeof summary, "{\"cmd\":\"%s\", ...}", named->second.c_str());
      return summary;
   }
   if (CarriesCredentials(messageId)) {
      return MaskCredentials(text);
   }
   if (messageId == 303) {
      return MaskedCopy(text, {"code", "xPos", "yPos"});
   }
   return text;
}

bool
MaskJsonMemberForLog(const std::string &member, const std::string &replacement, std::string &text)
{
   // The quotes are part of the needle, so "code" does not match inside a longer name such as
   // "barcode".
   const std::string needle = "\"" + member + "\"";
   bool replaced = false;
   size_t start = 0;
   while (start < text.size()) {
      size_t found = text.find(needle, start);
      if (found == std::string::npos || found + needle.size() >= text.size()) {
         break;
      }
      size_t colon = text.find(':', found + needle.size());
      if (colon == std::string::npos || colon + 1 >= text.size()) {
         break;
      }
      size_t valueStart = colon + 1;
      size_t first = valueStart;
      while (first < text.size() && IsJsonBlank(text[first])) {
         first++;
      }
      if (first < text.size() && text[first] == '"') {
         // The whole string goes, whatever separators it holds.
         size_t end = EndOfQuotedValue(text, first);
         // Blanks after the colon go too: {"username": "bob","x":1} becomes
         // {"username":********,"x":1}. The scan resumes behind the replacement and never searches
         // it.
         text.replace(valueStart, end - valueStart, replacement);
         start = valueStart + replacement.size();
      } else {
         size_t end = EndOfPlainValue(text, valueStart);
         if (end == std::string::npos) {
            break;
         }
         text.replace(valueStart, end - valueStart, replacement);
         // The extra one steps over the terminator. When that was the last character, start equals
         // the size and the loop ends.
         start = valueStart + replacement.size() + 1;
      }
      replaced = true;
   }
   return replaced;
}

std::string
ShortenClientScriptForLog(const std::string &text)
{
   // A plain search spares the parse for texts without the run. It is exact: a blank after the
   // colon, or a value that is not a string, returns the text unchanged.
   if (text.find(kClientScriptRun) == std::string::npos) {
      return text;
   }
   // A text that does not parse, or one beyond the reader's bounds, is logged as it came.
   Json::Value root;
   // The object test has to come before the member is set, because jsoncpp throws when a name is
   // used on an array or a plain value.
   if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text.data(), text.size(), root) != OUTSIDE_JSON_PARSED ||
       !root.isObject()) {
      return text;
   }
   root["clientScript"] = "...";
   return CompactJson_Write(root);
}

void
LogHexBytes(const uint8_t *data, unsigned length)
{
   // 21 bytes take 21 pairs and 20 commas, 62 characters, which fit with the terminator; raising
   // kLogHexBytesMax means enlarging this buffer. Zero bytes log an empty line.
   char line[65] = {0};
   size_t used = 0;
   for (unsigned i = 0; i < length && i < kLogHexBytesMax; i++) {
      used += (size_t)snprintf(line + used, sizeof line - used, i == 0 ? "%02X" : ",%02X", data[i]);
   }
   ThreadLog_Info("%s\n", line);
}
