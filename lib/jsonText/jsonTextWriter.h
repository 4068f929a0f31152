/*
 * The pieces that the two JSON writers share: the escaping of
 * strings and the texts of numbers, null and booleans, in the form of
 * jsoncpp's classic writers (jsonText/compactJson.h says which), written to a
 * sink at a cost linear in the text. The writers walk the tree themselves;
 * this header is theirs alone.
 *
 * A sink takes Append(data, n) and answers Full(): a writer stops walking
 * once its sink is full, so a text cut at a bound costs no more than the
 * bound.
 */
#ifndef QV_JSONTEXT_JSONTEXTWRITER_H
#define QV_JSONTEXT_JSONTEXTWRITER_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include <json/value.h>

namespace JsonText {

const uint32_t kReplacement = 0xFFFD;

/* The bytes a string holds as they are: printable ASCII but the quote and the backslash, and DEL. */
struct PlainBytes {
   bool plain[256];
   PlainBytes()
   {
      for (int c = 0; c < 256; c++) {
         plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      }
   }
};
inline const PlainBytes kPlainBytes;

inline const char kHexDigits[] = "0123456789abcdef";

/* Writes \uXXXX of a 16-bit unit at to; 6 bytes. */
inline char *
PutUnit(char *to, uint32_t unit)
{
   to[0] = '\\';
   to[1] = 'u';
   to[2] = kHexDigits[(unit >> 12) & 0xF];
   to[3] = kHexDigits[(unit >> 8) & 0xF];
   to[4] = kHexDigits[(unit >> 4) & 0xF];
   to[5] = kHexDigits[unit & 0xF];
   return to + 6;
}

/*
 * The character at p (a byte from 0x80 on) as the classic writers read it:
 * the lead byte says how many bytes it takes, and those are taken without a
 * look at them; a sequence cut by the end takes its lead byte alone. An
 * overlong form, a surrogate and a lead byte from 0xF8 on give U+FFFD.
 */
inline uint32_t
DecodeLax(const uint8_t *&p, const uint8_t *end)
{
   uint32_t lead = p[0];
   size_t left = (size_t)(end - p);
   if (lead < 0xE0) {
      if (left < 2) {
         p += 1;
         return kReplacement;
      }
      uint32_t c = ((lead & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
      return c < 0x80 ? kReplacement : c;
   }
   if (lead < 0xF0) {
      if (left < 3) {
         p += 1;
         return kReplacement;
      }
      uint32_t c = ((lead & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
      p += 3;
      return c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? kReplacement : c;
   }
   if (lead < 0xF8) {
      if (left < 4) {
         p += 1;
         return kReplacement;
      }
      uint32_t c = ((lead & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
      p += 4;
      return c < 0x10000 ? kReplacement : c;
   }
   p += 1;
   return kReplacement;
}

/* The escape of the byte or character at p, which is not plain, at to; at most 12 bytes. */
inline char *
PutEscape(const uint8_t *&p, const uint8_t *end, char *to)
{
   uint8_t byte = *p;
   if (byte < 0x80) {
      p++;
      char named = 0;
      switch (byte) {
      case '"': named = '"'; break;
      case '\\': named = '\\'; break;
      case '\b': named = 'b'; break;
      case '\f': named = 'f'; break;
      case '\n': named = 'n'; break;
      case '\r': named = 'r'; break;
      case '\t': named = 't'; break;
      default: return PutUnit(to, byte);
      }
      to[0] = '\\';
      to[1] = named;
      return to + 2;
   }
   uint32_t c = DecodeLax(p, end);
   if (c <= 0xFFFF) {
      return PutUnit(to, c);
   }
   // Only ten bits of each half are kept, so a value above U+10FFFF wraps as the classic writers' does.
   c -= 0x10000;
   to = PutUnit(to, 0xD800 | ((c >> 10) & 0x3FF));
   return PutUnit(to, 0xDC00 | (c & 0x3FF));
}

/* The text's length only. */
struct LengthSink {
   size_t length = 0;
   void Append(const char *, size_t n) { length += n; }
   bool Full() const { return false; }
};

/* The whole text. */
struct TextSink {
   std::string &out;
   void Append(const char *data, size_t n) { out.append(data, n); }
   bool Full() const { return false; }
};

/* The text's first maxBytes bytes; cut tells whether there was more. */
struct PrefixSink {
   std::string &out;
   size_t maxBytes;
   bool cut = false;
   void Append(const char *data, size_t n)
   {
      size_t room = maxBytes - out.size();
      if (n > room) {
         n = room;
         cut = true;
      }
      out.append(data, n);
   }
   bool Full() const { return cut; }
};

/* Writes the values that are no container, as the classic writers do, to a sink. */
template <class Sink>
class ScalarWriter {
public:
   explicit ScalarWriter(Sink &sink) : sink_(sink) {}

   /* Writes value when it is no array or object; false, nothing written, when it is one. */
   bool Scalar(const Json::Value &value)
   {
      switch (value.type()) {
      case Json::nullValue:
         sink_.Append("null", 4);
         return true;
      case Json::intValue:
         Integer(value.asLargestInt());
         return true;
      case Json::uintValue:
         Unsigned(value.asLargestUInt(), false);
         return true;
      case Json::realValue:
         Real(value.asDouble());
         return true;
      case Json::stringValue: {
         const char *begin = nullptr;
         const char *end = nullptr;
         value.getString(&begin, &end);
         String(begin, end);
         return true;
      }
      case Json::booleanValue:
         if (value.asBool()) {
            sink_.Append("true", 4);
         } else {
            sink_.Append("false", 5);
         }
         return true;
      case Json::arrayValue:
      case Json::objectValue:
         break;
      }
      return false;
   }

   /* The bytes from begin to endOfText in quotes, escaped. */
   void String(const char *begin, const char *endOfText)
   {
      sink_.Append("\"", 1);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(begin);
      const uint8_t *end = reinterpret_cast<const uint8_t *>(endOfText);
      // Runs of plain bytes go whole; escapes are gathered in a block first.
      char block[4096];
      while (p < end && !sink_.Full()) {
         const uint8_t *run = p;
         while (p < end && kPlainBytes.plain[*p]) {
            p++;
         }
         if (p != run) {
            sink_.Append(reinterpret_cast<const char *>(run), (size_t)(p - run));
         }
         char *to = block;
         while (p < end && !kPlainBytes.plain[*p] && to <= block + sizeof block - 12) {
            to = PutEscape(p, end, to);
         }
         if (to != block) {
            sink_.Append(block, (size_t)(to - block));
         }
      }
      sink_.Append("\"", 1);
   }

private:
   void Integer(Json::LargestInt number)
   {
      if (number < 0) {
         Unsigned(0 - (Json::LargestUInt)number, true);
      } else {
         Unsigned((Json::LargestUInt)number, false);
      }
   }

   void Unsigned(Json::LargestUInt number, bool negative)
   {
      char digits[24];
      char *to = digits + sizeof digits;
      do {
         *--to = (char)('0' + number % 10);
         number /= 10;
      } while (number != 0);
      if (negative) {
         *--to = '-';
      }
      sink_.Append(to, (size_t)(digits + sizeof digits - to));
   }

   void Real(double number)
   {
      if (isnan(number)) {
         sink_.Append("null", 4);
         return;
      }
      if (isinf(number)) {
         if (number < 0) {
            sink_.Append("-1e+9999", 8);
         } else {
            sink_.Append("1e+9999", 7);
         }
         return;
      }
      char text[40];
      int length = snprintf(text, sizeof text - 2, "%.17g", number);
      if (length <= 0 || (size_t)length >= sizeof text - 2) {
         sink_.Append("null", 4);
         return;
      }
      // A locale with a decimal comma gives a point all the same; a text without point or exponent gets ".0".
      bool real = false;
      for (int i = 0; i < length; i++) {
         if (text[i] == ',') {
            text[i] = '.';
         }
         real = real || text[i] == '.' || text[i] == 'e';
      }
      if (!real) {
         text[length++] = '.';
         text[length++] = '0';
      }
      sink_.Append(text, (size_t)length);
   }

   Sink &sink_;
};

}  // namespace JsonText

#endif
