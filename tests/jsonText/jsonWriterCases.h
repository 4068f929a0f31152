/*
 * The cases that the JSON writers' rows hold against jsoncpp's own writers:
 * values of every kind, strings of every byte and of every way to be no
 * UTF-8, reals at the edges, keys in byte-wise order and nesting; and the
 * texts of the fuzz corpus.
 */
#ifndef QV_TESTS_JSONTEXT_JSONWRITERCASES_H
#define QV_TESTS_JSONTEXT_JSONWRITERCASES_H

#include <dirent.h>
#include <math.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <json/value.h>

/* Bytes shown as a test's output can carry them. */
inline std::string
VisibleJsonText(const std::string &text)
{
   std::string shown;
   for (unsigned char c : text.substr(0, 200)) {
      char hex[8];
      snprintf(hex, sizeof hex, c < 0x20 || c >= 0x7F ? "<%02X>" : "%c", c);
      shown += hex;
   }
   return shown;
}

/* Each case, with a name to trace it by. */
inline std::vector<std::pair<std::string, Json::Value>>
JsonWriterCases()
{
   std::vector<std::pair<std::string, Json::Value>> cases;
   std::string ascii;
   for (int c = 0; c < 0x80; c++) ascii += (char)c;
   const std::string strings[] = {
      ascii,
      "",
      std::string("nul \0 inside", 12),
      "\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // 2-, 3- and 4-byte characters
      // Not UTF-8: a stray continuation, cut sequences, overlong forms, a surrogate, lead bytes the form has
      // no room for, a value beyond U+10FFFF, a lead byte followed by what is no continuation.
      "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\x80",
      "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xC3\x28x",
      "\xF0\x41\x41\x41z", "\xE2\x82\xACok\xE2",
   };
   for (const std::string &text : strings) {
      cases.emplace_back("string " + VisibleJsonText(text), Json::Value(text));
      Json::Value keyed(Json::objectValue);
      keyed[text] = text;
      cases.emplace_back("key " + VisibleJsonText(text), keyed);
   }

   const double reals[] = {0.0, -0.0, 1.0, -1.5, 0.1, 100.0, 1e16, 1e17, 1e21, 1e300, 2.5e-5, 1e-7, 5e-324,
                           (double)0.3f, 123456789012345678.0, std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), NAN, INFINITY, -INFINITY};
   for (double real : reals) {
      cases.emplace_back("real " + std::to_string(real), Json::Value(real));
   }
   const Json::Value scalars[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(-1),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
   };
   for (const Json::Value &scalar : scalars) {
      cases.emplace_back("scalar", scalar);
   }

   // Keys in byte-wise order (upper case, a prefix and a key with NUL, bytes from 0x80 on), nesting, nulls.
   Json::Value nested(Json::objectValue);
   nested["b"] = 1;
   nested["a"] = Json::Value(Json::arrayValue);
   nested["ab"] = Json::Value(Json::objectValue);
   nested["B"] = Json::Value();
   nested[std::string("a\0b", 3)] = "\x01";
   nested["\xC3\xA9"] = 2.5;
   nested["\xFF"] = -7;
   Json::Value array(Json::arrayValue);
   array.append(Json::Value());
   array.append(nested);
   array.append(Json::Value(Json::arrayValue));
   nested["list"] = array;
   nested["list"].append(array);
   cases.emplace_back("nested object", nested);
   cases.emplace_back("nested array", array);
   return cases;
}

/* Calls take with the path and bytes of every file of the fuzz corpus; the number of files. */
inline size_t
ForEachFuzzCorpusText(const std::function<void(const std::string &path, const std::string &text)> &take)
{
   const std::string corpus = QV_TESTS_SOURCE_DIR "/../fuzz/corpus";
   size_t files = 0;
   DIR *targets = opendir(corpus.c_str());
   if (targets == nullptr) {
      return 0;
   }
   while (struct dirent *target = readdir(targets)) {
      if (target->d_name[0] == '.') continue;
      std::string folder = corpus + "/" + target->d_name;
      DIR *entries = opendir(folder.c_str());
      if (entries == nullptr) continue;
      while (struct dirent *entry = readdir(entries)) {
         if (entry->d_name[0] == '.') continue;
         std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         files++;
         take(folder + "/" + entry->d_name, text);
      }
      closedir(entries);
   }
   closedir(targets);
   return files;
}

#endif
