/*
 * Checks the functions that split, join and rewrite paths as plain text, using tables of inputs
 * and exact results. No test creates a file, and the paths need not exist. The tables concentrate
 * on edge cases: repeated and trailing slashes, empty strings, dots in directory names and bytes
 * that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "file/file.h"
#include "fileTestSupport.h"

TEST(FilePathNames, SplitPathDropsTheSlashesBeforeTheLastComponent)
{
   // The base is what follows the last slash, and the slashes before it are then dropped from the
   // directory. "a//b" gives "a" and "b", "/x" gives an empty directory and not "/", and the
   // leading slashes in "//a//b" stay.
   struct Case {
      const char *path;
      const char *directory;
      const char *base;
   } cases[] = {
      {"/x", "", "x"},       {"a/b///", "a/b", ""}, {"x", "", "x"},       {"/", "", ""},
      {"a//b", "a", "b"},    {"//a//b", "//a", "b"}, {"", "", ""},        {"/a/b/c.d", "/a/b", "c.d"},
   };
   for (const Case &c : cases) {
      char *directory;
      char *base;
      File_SplitPath(c.path, &directory, &base);
      EXPECT_EQ(TakeText(directory), c.directory) << c.path;
      EXPECT_EQ(TakeText(base), c.base) << c.path;
   }
   char *base;
   // An output that is not wanted may be null.
   File_SplitPath("/only/base", nullptr, &base);
   EXPECT_EQ(TakeText(base), "base");
}

TEST(FilePathNames, SplitVolumeDirBaseKeepsTheSeparator)
{
   // Here the slashes stay with the directory, so directory and base put together give the path
   // again: "a//" and "b" for "a//b". The volume is empty for these paths.
   struct Case {
      const char *path;
      const char *directory;
      const char *base;
   } cases[] = {{"/x", "/", "x"}, {"a/b///", "a/b///", ""}, {"x", "", "x"}, {"a//b", "a//", "b"}};
   for (const Case &c : cases) {
      char *volume;
      char *directory;
      char *base;
      File_SplitVolumeDirBase(c.path, &volume, &directory, &base);
      EXPECT_EQ(TakeText(volume), "") << c.path;
      EXPECT_EQ(TakeText(directory), c.directory) << c.path;
      EXPECT_EQ(TakeText(base), c.base) << c.path;
   }
}

TEST(FilePathNames, StripAndJoin)
{
   // The root is made of slashes only, so it strips to an empty string.
   EXPECT_EQ(TakeText(File_StripTrailingSlashes("/")), "");
   EXPECT_EQ(TakeText(File_StripTrailingSlashes("a//")), "a");
   EXPECT_EQ(TakeText(File_StripTrailingSlashes("a/b")), "a/b");

   // Exactly one slash ends up between the parts, whether both sides bring some or neither does:
   // "/d" and "//x/y" give "/d/x/y". An empty directory acts like the root, and an empty name
   // leaves the slash at the end.
   struct Case {
      const char *directory;
      const char *name;
      const char *joined;
   } cases[] = {{"/", "/etc", "/etc"}, {"a//", "b", "a/b"}, {"", "x", "/x"}, {"/d", "//x/y", "/d/x/y"}, {"d", "", "d/"},
                {"d\xC3", "\xA9", "d\xC3/\xA9"}};  // bytes of a name that is not UTF-8 stay as they are
   for (const Case &c : cases) {
      EXPECT_EQ(TakeText(File_JoinPath(c.directory, c.name)), c.joined) << c.directory << " + " << c.name;
   }
   EXPECT_TRUE(File_PathIsAbsolute("/a"));
   EXPECT_FALSE(File_PathIsAbsolute("a/"));
   EXPECT_FALSE(File_PathIsAbsolute(nullptr));
}

TEST(FilePathNames, SwapPathPrefixMatchesWholeComponents)
{
   // Old and new prefixes belong together by index, and a trailing slash on either makes no
   // difference.
   const char *oldPrefixes[] = {"/a/b/", "/a", "/"};
   const char *newPrefixes[] = {"/z", "/y/", "/root"};
   // With count 2 the "/" pair is out of reach, and "/a" does not cover "/ab" because the match
   // has to end at a component border; no match reads as "<null>" after TakeText.
   struct Case {
      const char *path;
      uint32_t count;
      const char *swapped;
   } cases[] = {
      {"/a/b/c", 3, "/z/c"},  // the first pair that matches wins
      {"/a/b", 3, "/z"},
      {"/a/bc", 3, "/y/bc"},  // not within /a/b, but within /a
      {"/ab", 2, "<null>"},
      {"/q", 3, "/root/q"},
      {"/a/b/\xC3", 1, "/z/\xC3"},
      {"/a/b/c", 0, "<null>"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TakeText(File_SwapPathPrefix(c.path, oldPrefixes, newPrefixes, c.count)), c.swapped) << c.path;
   }
}

TEST(FilePathNames, PrependToSearchPathDropsOneLaterCopy)
{
   // The first entry equal to the element is removed when the element is put in front, so "b;x;b"
   // keeps its last b. Whole entries are compared: "a" leaves "ab" alone. An empty search path
   // still gets the separator.
   struct Case {
      const char *searchPath;
      const char *element;
      const char *result;
   } cases[] = {
      {"a;b;c", "b", "b;a;c"}, {"a;b", "b", "b;a"},     {"b;x;b", "b", "b;x;b"},
      {"a", "z", "z;a"},       {"ab;a", "a", "a;ab"},   {"", "z", "z;"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TakeText(File_PrependToSearchPath(c.searchPath, c.element)), c.result)
         << c.searchPath << " <- " << c.element;
   }
}

TEST(FilePathNames, ExtensionsOfTheLastComponent)
{
   // The number says how many extensions follow. With 0 the existing extension is replaced,
   // whatever it is; otherwise only a listed one is, compared with case, and the new extension is
   // appended when none matches.
   EXPECT_EQ(TakeText(File_SetExtension("a.txt", ".log", 0)), "a.log");
   EXPECT_EQ(TakeText(File_SetExtension("a", ".log", 0)), "a.log");
   EXPECT_EQ(TakeText(File_SetExtension("a.txt", ".log", 2, ".dat", ".txt")), "a.log");
   EXPECT_EQ(TakeText(File_SetExtension("a.dat", ".log", 1, ".txt")), "a.dat.log");
   EXPECT_EQ(TakeText(File_SetExtension("a.txt", ".log", 1, ".TXT")), "a.txt.log");
   // A dot in a directory name does not start an extension, so "d.x/a" counts as having none.
   EXPECT_EQ(TakeText(File_SetExtension("d.x/a", ".log", 0)), "d.x/a.log");

   EXPECT_EQ(TakeText(File_DropExtension("a.b.c")), "a.b");
   EXPECT_EQ(TakeText(File_DropExtension("d.x/a")), "d.x/a");
   EXPECT_EQ(TakeText(File_DropExtension("/d/a.")), "/d/a");
   EXPECT_EQ(TakeText(File_DropExtension("a")), "a");
}
