/*
 * utf::string: the value class for Unicode text in the object-oriented code.
 * The text is UTF-8 in a Glib::ustring, so positions, counts and lengths are
 * code points (npos for "not found" and "to the end"), unless a function says
 * bytes or UTF-16 units. A UTF-16LE copy is made on first use and kept until
 * the text changes.
 *
 * Only the validating constructors check their input. Everything else hands
 * the text to the Unicode layer as it is, so it must be valid UTF-8; use the
 * validating constructors or is_valid for text of uncertain quality.
 * Positions past the end are handled as Glib::ustring handles them
 * (std::out_of_range).
 *
 * A utf::string has no lock: utf16_str and utf16_length fill the cache even
 * on a const-looking use, so one object is not used from two threads at once.
 */
#ifndef QV_OBJECT_UTFSTRING_H
#define QV_OBJECT_UTFSTRING_H

#include <glibmm/ustring.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "unicode/unicodeSimpleTypes.h"

namespace utf {

/* Thrown by value when a buffer is not valid in its encoding. */
class ConversionError {};

class string {
public:
   typedef Glib::ustring::size_type size_type;
   typedef Glib::ustring::iterator iterator;
   typedef Glib::ustring::const_iterator const_iterator;
   /* A code point. */
   typedef gunichar char_type;
   static const size_type npos = Glib::ustring::npos;

   string();
   /* The bytes as they are (not validated); null gives an empty string. */
   string(const char *utf8);
   /* A NUL-terminated UTF-16LE buffer, kept as the UTF-16 form; null gives an empty string. */
   string(const char16_t *utf16);
   /* The units up to the first zero unit, as the buffer constructor. */
   string(const std::u16string &utf16);
   /* A buffer that ends with its encoding's terminator; null gives an empty string. */
   string(const void *buffer, UnicodeEncoding encoding);
   /*
    * byteLength bytes in the encoding; throws ConversionError when they are
    * not valid in it. Pass the length as a size_t: an int literal would pick
    * the terminated-buffer form above.
    */
   string(const void *buffer, size_t byteLength, UnicodeEncoding encoding);
   /*
    * byteLength bytes whose byte-order mark (UTF-8, UTF-16BE/LE, UTF-32LE/BE)
    * gives the encoding; without a mark they are UTF-8. The mark is dropped.
    * Throws ConversionError when the rest is not valid in that encoding.
    */
   string(const void *buffer, size_t byteLength);
   /* The decimal text of the value. */
   explicit string(int64_t value);
   /* Takes utf8 as the UTF-8 constructor does, then calls release on it, also when building throws. */
   string(const char *utf8, void (*release)(void *));
   string(const Glib::ustring &text);
   string(const string &other);
   string(string &&other) noexcept;
   ~string();

   string &operator=(const string &other);
   string &operator=(string &&other) noexcept;
   void swap(string &other) noexcept;

   /* The UTF-8 bytes, NUL-terminated, owned by the string. */
   const char *c_str() const { return text.c_str(); }
   const Glib::ustring &ustr() const { return text; }
   /* Code points. */
   size_type size() const { return text.size(); }
   size_type length() const { return text.length(); }
   /* UTF-8 bytes. */
   size_type bytes() const { return text.bytes(); }
   bool empty() const { return text.empty(); }
   /* Reserves n bytes; 0 asks to shrink. */
   void reserve(size_type n = 0) { text.reserve(n); }
   /* The code point at code point index i (a walk from the start: O(i)). */
   char_type operator[](size_type i) const { return text[i]; }
   iterator begin() { return text.begin(); }
   iterator end() { return text.end(); }
   const_iterator begin() const { return text.begin(); }
   const_iterator end() const { return text.end(); }

   /* The NUL-terminated UTF-16LE form; valid until the text changes or the string goes. */
   const char16_t *utf16_str();
   /* UTF-16 units, terminator not counted. */
   int64_t utf16_length();
   /*
    * Copies the UTF-8 bytes (or the UTF-16 units) and the terminator to the
    * start of out, growing it with zeros when it is shorter; a longer vector
    * keeps its length and its later elements.
    */
   void copy_to(std::vector<char> &out) const;
   void copy_to(std::vector<char16_t> &out);
   /* True for valid UTF-8; otherwise logs a warning with the bytes escaped. */
   bool is_valid() const;

   /* Negative, zero or positive, by code point; ignoreCase folds case first. */
   int compare(const string &other, bool ignoreCase = false) const;
   /* The first n code points of each. */
   int compare(const string &other, size_type n, bool ignoreCase) const;
   int compare(size_type pos1, size_type count1, const string &other, size_type pos2, size_type count2,
               bool ignoreCase) const;
   /* Glib::ustring's comparison of substr(pos, n) with other. */
   int compare(size_type pos, size_type n, const string &other) const;
   bool starts_with(const string &prefix, bool ignoreCase = false) const;
   bool ends_with(const string &suffix, bool ignoreCase = false) const;

   string lowercase() const;
   string uppercase() const;
   string casefold() const;
   string normalize(Glib::NormalizeMode mode = Glib::NORMALIZE_DEFAULT_COMPOSE) const;
   string substr(size_type pos = 0, size_type n = npos) const;
   /* White space (the Unicode layer's set) removed at both ends, the start or the end. */
   string trim() const;
   string trim_left() const;
   string trim_right() const;

   size_type find(const string &what, size_type pos = 0) const { return text.find(what.text, pos); }
   size_type find(char_type c, size_type pos = 0) const { return text.find(c, pos); }
   size_type rfind(const string &what, size_type pos = npos) const { return text.rfind(what.text, pos); }
   size_type rfind(char_type c, size_type pos = npos) const { return text.rfind(c, pos); }
   size_type find_first_of(const string &set, size_type pos = 0) const { return text.find_first_of(set.text, pos); }
   size_type find_first_of(char_type c, size_type pos = 0) const { return text.find_first_of(c, pos); }
   size_type find_first_not_of(const string &set, size_type pos = 0) const
   {
      return text.find_first_not_of(set.text, pos);
   }
   size_type find_first_not_of(char_type c, size_type pos = 0) const { return text.find_first_not_of(c, pos); }
   size_type find_last_of(const string &set, size_type pos = npos) const { return text.find_last_of(set.text, pos); }
   size_type find_last_of(char_type c, size_type pos = npos) const { return text.find_last_of(c, pos); }
   size_type find_last_not_of(const string &set, size_type pos = npos) const
   {
      return text.find_last_not_of(set.text, pos);
   }
   size_type find_last_not_of(char_type c, size_type pos = npos) const { return text.find_last_not_of(c, pos); }

   /* Changes in place; each drops the UTF-16 form first. */
   string &resize(size_type n, char_type c);
   string &append(const string &other);
   string &append(const string &other, size_type pos, size_type n);
   /* The first n code points of a NUL-terminated UTF-8 string. */
   string &append(const char *utf8, size_type n);
   string &operator+=(const string &other);
   string &push_back(char_type c);
   string &operator+=(char_type c);
   string &insert(size_type pos, const string &other);
   string &insert(size_type pos, size_type n, char_type c);
   iterator insert(iterator at, char_type c);
   string &clear();
   string &erase(size_type pos = 0, size_type n = npos);
   iterator erase(iterator at);
   iterator erase(iterator first, iterator last);
   string &replace(size_type pos, size_type n, const string &other);

   /* Every occurrence of from, left to right and not overlapping, becomes to; an empty from changes nothing. */
   string &replace_all(const string &from, const string &to);
   static string replace_all(const string &source, const string &from, const string &to);
   /*
    * The pieces between separators, empty ones kept; at most maxParts pieces
    * (the last holds the unsplit rest), 0 for no limit. An empty separator
    * gives the whole text as one piece.
    */
   std::vector<string> split(const string &separator, size_type maxParts = 0) const;

private:
   void invalidate_utf16();

   Glib::ustring text;
   char16_t *utf16;
   int64_t utf16Length;
};

string operator+(const string &a, const string &b);
string operator+(const string &a, string::char_type c);
bool operator==(const string &a, const string &b);
bool operator!=(const string &a, const string &b);
bool operator<(const string &a, const string &b);
bool operator>(const string &a, const string &b);
bool operator<=(const string &a, const string &b);
bool operator>=(const string &a, const string &b);

}  // namespace utf

#endif
