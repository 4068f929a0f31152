// Splits, joins, strips and re-extends arbitrary path texts and checks that
// the pieces always put back together into the text they came from.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "fuzzCheck.h"

// Takes ownership of a C string that a File_ function returned: copies it, then frees it. Call it
// once per result; null aborts before the copy.
static std::string
Take(char *text)
{
   FuzzCheck(text != nullptr);
   std::string copy = text;
   free(text);
   return copy;
}

// The model that the checks below compare against. A text of slashes alone becomes empty: "a//"
// gives "a", "/" gives "".
static std::string
StripSlashes(const std::string &text)
{
   size_t end = text.size();
   while (end > 0 && text[end - 1] == '/') {
      end--;
   }
   return text.substr(0, end);
}

// Empty items count, so there is one more item than there are semicolons: "" gives one empty item
// and "a;;b" gives three.
static std::vector<std::string>
Items(const std::string &list)
{
   std::vector<std::string> items;
   size_t start = 0;
   for (;;) {
      size_t end = list.find(';', start);
      items.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) {
         return items;
      }
      start = end + 1;
   }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // Up to three texts separated by line feeds; a NUL ends a text early, as it would in C.
   std::string input((const char *)data, size);
   std::vector<std::string> parts;
   size_t start = 0;
   // Always yields three parts. A missing one is empty, since start then stands at the input's
   // size, which substr accepts; the third keeps any further line feeds.
   for (int i = 0; i < 3; i++) {
      size_t end = i < 2 ? input.find('\n', start) : std::string::npos;
      std::string part = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
      parts.push_back(part.c_str());
      start = end == std::string::npos ? input.size() : end + 1;
   }
   const std::string &path = parts[0];
   const std::string &other = parts[1];
   const std::string &third = parts[2];

   char *dirOut;
   char *baseOut;
   File_SplitPath(path.c_str(), &dirOut, &baseOut);
   std::string dir = Take(dirOut);
   std::string base = Take(baseOut);
   FuzzCheck(base.find('/') == std::string::npos);
   FuzzCheck(dir.empty() || dir.back() != '/');
   if (path.find('/') == std::string::npos) {
      FuzzCheck(dir.empty() && base == path);
   } else {
      FuzzCheck(path.size() > base.size() && path.compare(path.size() - base.size(), base.size(), base) == 0);
      // The directory loses all slashes before the base: "/a//b" gives "/a", and "/b" gives an
      // empty one.
      FuzzCheck(StripSlashes(path.substr(0, path.size() - base.size())) == dir);
   }

   char *volume;
   File_SplitVolumeDirBase(path.c_str(), &volume, &dirOut, &baseOut);
   FuzzCheck(Take(volume).empty());
   std::string fullDir = Take(dirOut);
   // Unlike File_SplitPath, the directory here keeps its slashes, "/a/" and "b" for "/a/b", so
   // plain concatenation restores the path.
   FuzzCheck(Take(baseOut) == base && fullDir + base == path);

   std::string stripped = Take(File_StripTrailingSlashes(path.c_str()));
   FuzzCheck(stripped == StripSlashes(path));

   std::string joined = Take(File_JoinPath(path.c_str(), other.c_str()));
   size_t skip = other.find_first_not_of('/');
   // Exactly one slash joins the two: "a//" and "/b" give "a/b", and an empty second part still
   // leaves "a/".
   FuzzCheck(joined == stripped + "/" + (skip == std::string::npos ? "" : other.substr(skip)));

   // An extension (one "." and no "/") put on and dropped again leaves the name without its old extension.
   std::string extension = ".";
   for (char c : third) {
      if (c != '.' && c != '/') {
         extension += c;
      }
   }
   std::string dropped = Take(File_DropExtension(path.c_str()));
   FuzzCheck(path.compare(0, dropped.size(), dropped) == 0);
   // A dot in a directory name is no extension: "/a.b/c" must keep at least "/a.b/".
   FuzzCheck(dropped.size() >= fullDir.size());
   std::string extended = Take(File_SetExtension(path.c_str(), extension.c_str(), 0));
   FuzzCheck(extended == dropped + extension);
   FuzzCheck(Take(File_DropExtension(extended.c_str())) + extension == extended);
   std::string appended = Take(File_SetExtension(path.c_str(), extension.c_str(), 1, "\x01never"));
   FuzzCheck(appended == path + extension);  // an extension begins with "." and so never matches

   const char *oldPrefix = other.c_str();
   const char *newPrefix = third.c_str();
   char *swapped = File_SwapPathPrefix(path.c_str(), &oldPrefix, &newPrefix, 1);
   std::string oldStripped = StripSlashes(other);
   // The prefix must end at a component boundary: "/a" matches "/a" and "/a/b" but not "/ab". The
   // index is in range, because an equal compare with a different size means that path is longer.
   bool matches = path.compare(0, oldStripped.size(), oldStripped) == 0 &&
                  (path.size() == oldStripped.size() || path[oldStripped.size()] == '/');
   FuzzCheck((swapped != nullptr) == matches);
   if (swapped != nullptr) {
      // The remainder is empty or starts with its own slash, so "/a" swapped for "/c/" turns
      // "/a/b" into "/c/b".
      FuzzCheck(Take(swapped) == StripSlashes(third) + path.substr(oldStripped.size()));
   }

   std::string prepended = Take(File_PrependToSearchPath(path.c_str(), other.c_str()));
   FuzzCheck(prepended.compare(0, other.size(), other) == 0);
   if (other.find(';') != std::string::npos) {
      return 0;  // an element that is itself a list has no single later copy to drop
   }
   std::vector<std::string> before = Items(path);
   std::vector<std::string> after = Items(prepended);
   FuzzCheck(after.front() == other);
   bool hadCopy = false;
   for (const std::string &item : before) {
      hadCopy = hadCopy || item == other;
   }
   // At most one earlier copy goes: "a" put before "a;b;a" still leaves three items. An empty path
   // counts as one empty item, so a non-empty element makes two.
   FuzzCheck(after.size() == before.size() + (hadCopy ? 0 : 1));
   return 0;
}
