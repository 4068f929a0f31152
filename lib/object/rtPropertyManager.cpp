/*
 * Keeps byte strings in a sorted map and turns them into one comma-separated line and back.
 * Serialize escapes each name and value before joining them, so a comma in its line can only be a
 * separator; that is why Deserialize can split first and unescape the pieces afterwards.
 * Deserialize stores through Set, one pair at a time, while Dump writes the texts unescaped, for
 * reading only.
 */
#include "object/rtPropertyManager.h"

#include <ctype.h>
#include <stdlib.h>

#include <new>
#include <vector>

#include "misc/escape.h"
#include "object/stringUtils.h"

namespace {

const char kEscapeByte = '/';
const char kSeparator = ',';

/* The bytes that escaping writes as hexadecimal: all but ASCII letters and digits. */
struct EscapeTable {
   int bytes[ESCAPE_TABLE_SIZE];

   EscapeTable()
   {
      for (int b = 0; b < ESCAPE_TABLE_SIZE; b++) {
         // Explicit ranges, unlike isalnum, do not depend on the locale.
         bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
         bytes[b] = alnum ? 0 : 1;
      }
   }
};

} // namespace

bool
RtPropertyManager::Get(const std::string &name, std::string *value) const
{
   auto found = properties.find(name);
   if (found == properties.end()) {
      return false;
   }
   if (value != nullptr) {
      *value = found->second;
   }
   return true;
}

bool
RtPropertyManager::Has(const std::string &name) const
{
   return properties.count(name) != 0;
}

void
RtPropertyManager::Set(const std::string &name, const std::string &value)
{
   properties[name] = value;
}

bool
RtPropertyManager::Erase(const std::string &name)
{
   return properties.erase(name) != 0;
}

void
RtPropertyManager::Clear()
{
   properties.clear();
}

uint64_t
RtPropertyManager::GetCount() const
{
   return properties.size();
}

std::string
RtPropertyManager::Serialize() const
{
   std::string text;
   bool first = true;
   for (const auto &entry : properties) {
      if (!first) {
         text += kSeparator;
      }
      first = false;
      Escape(entry.first, text);
      // An empty value still gets its separator: a = "" gives "a,", and a = "b,c" gives "a,b/2Cc".
      text += kSeparator;
      Escape(entry.second, text);
   }
   return text;
}

bool
RtPropertyManager::Deserialize(const char *text)
{
   return Deserialize(std::string(text == nullptr ? "" : text));
}

bool
RtPropertyManager::Deserialize(const std::string &text)
{
   if (text.empty()) {
      return true;
   }
   std::vector<std::string> pieces;
   StringUtils::Split(text, kSeparator, pieces);
   // An odd count is remembered, not acted on at once: "a,1,b" still sets a to 1 and then answers
   // false.
   bool result = pieces.size() % 2 == 0;

   /* Pairs of pieces; an odd last piece is left unread. */
   for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
      std::string name;
      std::string value;
      // Both halves are unescaped before Set, so a bad value leaves the property's old one in
      // place.
      if (!Unescape(pieces[i], name) || !Unescape(pieces[i + 1], value)) {
         return false;
      }
      Set(name, value);
   }
   return result;
}

std::string
RtPropertyManager::Dump(int32_t indent) const
{
   // Without the test, an indent of -1 would become a huge size_t length.
   std::string prefix(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
   std::string text;
   for (const auto &entry : properties) {
      text += prefix;
      text += entry.first;
      text += '=';
      text += entry.second;
      text += '\n';
   }
   return text;
}

void
RtPropertyManager::Escape(const std::string &input, std::string &output)
{
   static const EscapeTable table;
   size_t escapedSize = 0;
   char *escaped = Escape_HexWithByte(kEscapeByte, table.bytes, input.data(), input.size(), &escapedSize);
   if (escaped == nullptr) {
      throw std::bad_alloc(); /* as the std::string append would on exhaustion */
   }
   output.append(escaped, escapedSize);
   free(escaped);
}

bool
RtPropertyManager::Unescape(const std::string &input, std::string &output)
{
   /* c_str() ends in a NUL, which is no digit, so looking two bytes ahead stays inside. */
   const char *in = input.c_str();
   for (size_t i = 0; i < input.size(); i++) {
      if (in[i] != kEscapeByte) {
         output += in[i];
         continue;
      }
      // A "/" as the last byte fails on the NUL at i + 1, and || then skips the read at i + 2.
      if (!isxdigit(static_cast<unsigned char>(in[i + 1])) || !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
         return false;
      }
      // For "a/2Cb", i is 1 and digits is "2C", which gives 44, a comma; i becomes 3 and the
      // loop's own step moves it on to the "b".
      char digits[3] = {in[i + 1], in[i + 2], '\0'};
      output += static_cast<char>(strtoul(digits, nullptr, 16));
      i += 2;
   }
   return true;
}
