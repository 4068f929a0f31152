/*
 * Path names as text: splitting, joining, stripping, prefixes, extensions and
 * search-path lists. Nothing here touches the file system.
 */
#include "file/file.h"

#include <stdarg.h>
#include <string.h>

#include "file/fileInt.h"
#include "misc/utilMem.h"
#include "public/verify.h"

// Splits, joins and rewrites path strings by looking at slashes, dots and semicolons. Results are
// fresh heap strings owned by the caller, built mostly by Substring and Concat, and the inputs
// stay unchanged. Splitting drops the slashes between directory and name, and File_JoinPath puts
// exactly one back, so the two fit together. The extension methods share FileExtensionOffset,
// which confines the search for a dot to the last component.
static char *
Substring(const char *text, size_t length)
{
   return Util_StrndupOrDie(text, length);
}

/*
 * The first length bytes of head, then sep (may be null), then tail. Path
 * bytes are copied as they are: the formatter's precision would cut a name
 * that is not valid UTF-8 at what it takes for a character boundary.
 */
static char *
Concat(const char *head, size_t length, const char *sep, const char *tail)
{
   size_t sepLength = sep != nullptr ? strlen(sep) : 0;
   size_t tailLength = strlen(tail);
   char *result = (char *)Util_MallocOrDie(length + sepLength + tailLength + 1);
   memcpy(result, head, length);
   if (sepLength > 0) {
      memcpy(result + length, sep, sepLength);
   }
   memcpy(result + length + sepLength, tail, tailLength + 1);
   return result;
}

// Takes ownership of value: it goes to the caller, or is freed if the caller passed null for a
// part it does not want.
static void
GiveOut(char **out, char *value)
{
   if (out != nullptr) {
      *out = value;
   } else {
      free(value);
   }
}

bool
File_PathIsAbsolute(const char *path)
{
   return path != nullptr && path[0] == '/';
}

// Unlike File_SplitPath, keeps the slash with the directory: "/a/b" gives "/a/" and "b". The
// volume is an empty string, and directory and base put together give the path again.
void
File_SplitVolumeDirBase(const char *path, char **volume, char **directory, char **base)
{
   VERIFY(path != nullptr);
   const char *slash = strrchr(path, '/');
   size_t dirLength = slash != nullptr ? (size_t)(slash - path) + 1 : 0;
   GiveOut(volume, Util_StrdupOrDie(""));
   GiveOut(directory, Substring(path, dirLength));
   GiveOut(base, Util_StrdupOrDie(path + dirLength));
}

// "/a//b" gives "/a" and "b", and "a/" gives "a" and an empty base. "/a" and "a" both give an
// empty directory, so a caller that must tell them apart has to look at the path itself.
void
File_SplitPath(const char *path, char **directory, char **base)
{
   VERIFY(path != nullptr);
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      GiveOut(directory, Util_StrdupOrDie(""));
      GiveOut(base, Util_StrdupOrDie(path));
      return;
   }
   size_t dirLength = (size_t)(slash - path);
   while (dirLength > 0 && path[dirLength - 1] == '/') {
      dirLength--;
   }
   GiveOut(directory, Substring(path, dirLength));
   GiveOut(base, Util_StrdupOrDie(slash + 1));
}

// A path made of slashes alone becomes "", so callers must handle the root themselves.
char *
File_StripTrailingSlashes(const char *path)
{
   VERIFY(path != nullptr);
   size_t length = strlen(path);
   while (length > 0 && path[length - 1] == '/') {
      length--;
   }
   return Substring(path, length);
}

// Slashes at the joint are reduced to one: "/a/" and "/b" give "/a/b". An empty directory acts as
// the root, so "" and "b" give "/b".
char *
File_JoinPath(const char *directory, const char *name)
{
   VERIFY(directory != nullptr && name != nullptr);
   while (*name == '/') {
      name++;
   }
   size_t dirLength = strlen(directory);
   while (dirLength > 0 && directory[dirLength - 1] == '/') {
      dirLength--;
   }
   return Concat(directory, dirLength, "/", name);
}

// The first matching pair wins, so longer prefixes must come before shorter ones that contain
// them. Null means that no prefix matched. With "/mnt/a/" to be replaced by "/srv/", "/mnt/a/x"
// becomes "/srv/x".
char *
File_SwapPathPrefix(const char *path, const char **oldPrefixes, const char **newPrefixes, uint32_t count)
{
   VERIFY(path != nullptr);
   for (uint32_t i = 0; i < count; i++) {
      size_t oldLength = strlen(oldPrefixes[i]);
      while (oldLength > 0 && oldPrefixes[i][oldLength - 1] == '/') {
         oldLength--;
      }
      // The prefix must end at a component boundary, or "/foo" would also match "/foobar". The
      // byte at oldLength can be read because the bytes before it were found equal.
      if (strncmp(path, oldPrefixes[i], oldLength) != 0 ||
          (path[oldLength] != '/' && path[oldLength] != '\0')) {
         continue;
      }
      size_t newLength = strlen(newPrefixes[i]);
      while (newLength > 0 && newPrefixes[i][newLength - 1] == '/') {
         newLength--;
      }
      return Concat(newPrefixes[i], newLength, nullptr, path + oldLength);
   }
   return nullptr;
}

// Puts element in front and removes its first later occurrence: "b" before "a;b;c" gives "b;a;c".
// Further duplicates stay.
char *
File_PrependToSearchPath(const char *searchPath, const char *element)
{
   VERIFY(searchPath != nullptr && element != nullptr);
   char *result = Concat(element, strlen(element), ";", searchPath);
   size_t elementLength = strlen(element);
   // Starts behind the new element and its ";", so the copy just added is not the one removed.
   char *item = result + elementLength + 1;
   for (;;) {
      char *end = strchr(item, ';');
      size_t itemLength = end != nullptr ? (size_t)(end - item) : strlen(item);
      if (itemLength == elementLength && memcmp(item, element, elementLength) == 0) {
         if (end != nullptr) {
            memmove(item, end + 1, strlen(end + 1) + 1);
         } else {
            item[-1] = '\0';  // the last item goes with the ";" before it
         }
         break;
      }
      if (end == nullptr) {
         break;
      }
      item = end + 1;
   }
   return result;
}

// Gives the offset of the last dot, or the length if there is none: 8 for "/a/b.tar.gz" and 9 for
// "/a.d/file", whose dot belongs to a directory. A leading dot counts too, so ".rc" gives 0.
size_t
FileExtensionOffset(const char *path)
{
   const char *slash = strrchr(path, '/');
   const char *component = slash != nullptr ? slash + 1 : path;
   const char *dot = strrchr(component, '.');
   return dot != nullptr ? (size_t)(dot - path) : strlen(path);
}

// With count 0 any extension is replaced; otherwise just one equal to a listed string, dot
// included. In the other cases the new one is appended: with ".old" listed and ".new" given,
// "d.old" becomes "d.new" and "d.txt" becomes "d.txt.new". Exactly count arguments of type const
// char * must follow.
char *
File_SetExtension(const char *path, const char *newExtension, uint32_t count, ...)
{
   VERIFY(path != nullptr && newExtension != nullptr);
   size_t offset = FileExtensionOffset(path);
   bool replace = false;
   if (path[offset] != '\0') {
      if (count == 0) {
         replace = true;
      } else {
         va_list args;
         va_start(args, count);
         for (uint32_t i = 0; i < count && !replace; i++) {
            const char *extension = va_arg(args, const char *);
            replace = extension != nullptr && strcmp(path + offset, extension) == 0;
         }
         va_end(args);
      }
   }
   size_t keep = replace ? offset : strlen(path);
   return Concat(path, keep, nullptr, newExtension);
}

char *
File_DropExtension(const char *path)
{
   VERIFY(path != nullptr);
   return Substring(path, FileExtensionOffset(path));
}
