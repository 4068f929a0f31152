/*
 * Drives the dictionary from text to text: a load comes from a buffer, a path, a descriptor or
 * standard input, values are read or changed, and the written result is compared byte for byte.
 * The fixture supplies a new dictionary, and a load that does not append replaces what it held, so
 * a test can run many loads on one object. Loads that could hang and writes that need another user
 * run in a child process, which reports by printing a line that the parent compares. Failures are
 * told apart by message identifiers.
 */
#include "user/dictionary.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "user/msg.h"
#include "support/logCapture.h"

namespace {

// Returns the text a write would produce and frees the buffer. A failed write gives a marker that
// no expected text equals, besides failing the test.
std::string
Written(Dictionary *dict)
{
   char *buffer = nullptr;
   size_t size = 0;
   EXPECT_TRUE(Dictionary_WriteToBuffer(dict, &buffer, &size));
   if (buffer == nullptr) {
      return "<failed>";
   }
   // The size counts the terminating NUL, so an empty text would have size 1. The NUL is left out
   // of the returned string.
   EXPECT_EQ(strlen(buffer) + 1, size);
   std::string text(buffer, size - 1);
   free(buffer);
   return text;
}

// Replaces the dictionary's content. UTF-8 is just the default here: an encoding directive in the
// text takes precedence over it.
bool
LoadUtf8(Dictionary *dict, const std::string &text)
{
   return DictionaryLoadBuffer(dict, text.c_str(), false, STRING_ENCODING_UTF8, nullptr);
}

// The getter's result belongs to the caller, so it is copied and freed. A null becomes "<null>",
// which keeps an undefined name distinct from an empty value.
std::string
StringOf(Dictionary *dict, const char *name)
{
   // The name is passed as an argument, so a percent sign in it would not be read as a format.
   char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
   std::string result = value != nullptr ? value : "<null>";
   free(value);
   return result;
}

/* The identifiers of the list, oldest first; frees the list. */
std::vector<std::string>
TakeIds(MsgList *list)
{
   std::vector<std::string> ids;
   for (MsgList *m = list; m != nullptr; m = m->next) {
      // The list runs from newest to oldest, so inserting at the front restores the order in which
      // the messages were added.
      ids.insert(ids.begin(), m->id);
   }
   MsgList_Free(list);
   return ids;
}

// TearDown also runs when an ASSERT ends a test body early, so the dictionary is freed then as
// well.
class DictionaryTest : public ::testing::Test {
protected:
   void SetUp() override { dict = Dictionary_New(); }
   void TearDown() override { Dictionary_Delete(dict); }
   Dictionary *dict = nullptr;
};

}  // namespace

TEST_F(DictionaryTest, UnchangedFilesWriteBackAsTheyWereRead)
{
   struct Case {
      const char *what;
      const char *input;
      const char *output;
   } cases[] = {
      {"comments, blanks, bare and quoted values and trailing comments kept",
       "# head\na = \"1\"   # why\nb=2\n\n   \n  # inner\nc =\n",
       "# head\n.encoding = \"UTF-8\"\na = \"1\"   # why\nb=2\n\n   \n  # inner\nc =\n"},
      {"the directive moves after the leading comment lines",
       "#!/bin/x\n# c\nx = 1\n.encoding = \"UTF-8\"\ny = 2\n",
       "#!/bin/x\n# c\n.encoding = \"UTF-8\"\nx = 1\ny = 2\n"},
      {"any directive name is written canonically", "config.ENCODING = utf-8\nx = 1\n",
       ".encoding = \"UTF-8\"\nx = 1\n"},
      {"carriage returns at line ends dropped", "a = 1\r\n# c\r\nb = 2\r\n", ".encoding = \"UTF-8\"\na = 1\n# c\nb = 2\n"},
      {"unknown metavariables dropped", ".foo = 1\na = 2\n.bar = \"x\"\n", ".encoding = \"UTF-8\"\na = 2\n"},
      {"a last line without its line feed gets one", "a = 1", ".encoding = \"UTF-8\"\na = 1\n"},
      {"escapes stay as written", "v = \"|7c|41|zz\"\n", ".encoding = \"UTF-8\"\nv = \"|7c|41|zz\"\n"},
      {"an empty file", "", ".encoding = \"UTF-8\"\n"},
      {"the leading comment lines end at the first line without a \"#\"",
       "# a\n# b\n\n# c\n  # d\n\n\nx = 1\n# e\n",
       "# a\n# b\n.encoding = \"UTF-8\"\n\n# c\n  # d\n\n\nx = 1\n# e\n"},
      {"a file that begins with a blank line has no leading comments", "\n# a\n#b\nx = 1\n",
       ".encoding = \"UTF-8\"\n\n# a\n#b\nx = 1\n"},
   };
   // Each load replaces the previous case's content, comments included, so the cases do not affect
   // one another.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_TRUE(LoadUtf8(dict, c.input));
      EXPECT_EQ(c.output, Written(dict));
   }
}

TEST_F(DictionaryTest, LoadedValuesAreUnquotedAndUnescaped)
{
   // A bar and two hex digits stand for one byte: |7C is the bar itself, |22 a double quote, |0A a
   // line feed. Neither "|4|" nor "|zz" has two hex digits, so c keeps its text as written. The
   // quote inside d is an ordinary character because the value does not begin with one.
   ASSERT_TRUE(LoadUtf8(dict, "a = \"x y\" # c\nb = \"a|7Cb|22c|0A\"\nc = |4|zz\nd = x\"y\ne =\n"));
   EXPECT_EQ("x y", StringOf(dict, "a"));
   EXPECT_EQ("a|b\"c\n", StringOf(dict, "B"));  // names ignore case
   EXPECT_EQ("|4|zz", StringOf(dict, "c"));
   EXPECT_EQ("x\"y", StringOf(dict, "d"));
   EXPECT_EQ("", StringOf(dict, "e"));
   EXPECT_EQ(5, Dictionary_NumEntries(dict));
   DictionaryEntry *entry = Dictionary_FindEntry(dict, "a");
   ASSERT_NE(nullptr, entry);
   // The entry stays tied to its source line, with the trailing comment and the line feed, which
   // is what allows an unchanged entry to be written back exactly.
   EXPECT_STREQ("a = \"x y\" # c\n", entry->line->text);
}

TEST_F(DictionaryTest, ChangedAndNewEntriesAreMarshalledAndDefaultsNeverWritten)
{
   ASSERT_TRUE(LoadUtf8(dict, "# top\na = 1   # keep\nb = x\nc = \"3\"\n"));
   // Setting "B" changes the entry that was read as "b", and the file's spelling of the name is
   // kept in the output.
   Dictionary_SetStringFmt(dict, "a|b\"c\n", "%s", "B");
   Dictionary_SetInt32Fmt(dict, 3, "c");    // same value as the text: not changed
   Dictionary_SetStringFmt(dict, "new", "n.%d", 1);
   // Written with nine significant digits as 0.333333333, which is about 3.3e-10 away from a
   // third. That is why the value read back is compared with a tolerance of 1e-9.
   Dictionary_SetDoubleFmt(dict, 1.0 / 3, "d");
   Dictionary_SetBoolFmt(dict, true, "t");
   // A tristate of -1 is written as the word DEFAULT rather than as a number.
   int32_t tri = -1;
   Dictionary_SetValueQuiet(dict, &tri, DictionaryValue_Tristate, "tri");
   Dictionary_SetInt64Fmt(dict, -5, "big");
   // The default is returned to the caller, but the name must not show up in the text below.
   EXPECT_EQ(5, Dictionary_GetInt32Fmt(dict, 5, "defaulted"));
   EXPECT_EQ(
      "# top\n.encoding = \"UTF-8\"\na = 1   # keep\nb = \"a|7Cb|22c|0A\"\nc = \"3\"\nn.1 = \"new\"\n"
      "d = \"0.333333333\"\nt = \"TRUE\"\ntri = \"DEFAULT\"\nbig = \"-5\"\n",
      Written(dict));

   // The written text reads back to the same values.
   Dictionary *again = Dictionary_New();
   ASSERT_TRUE(LoadUtf8(again, Written(dict)));
   EXPECT_EQ("a|b\"c\n", StringOf(again, "b"));
   EXPECT_NEAR(1.0 / 3, Dictionary_GetDoubleFmt(again, 0, "d"), 1e-9);
   EXPECT_FALSE(Dictionary_IsDefined(again, "defaulted"));
   Dictionary_Delete(again);
}

TEST_F(DictionaryTest, UnsetRemovesTheEntryAndItsLine)
{
   ASSERT_TRUE(LoadUtf8(dict, "a = 1\nb = 2\nab = 3\n"));
   // Clears the flag so that the later check on it sees the effect of Unset alone.
   dict->dirty = 0;
   EXPECT_TRUE(Dictionary_Unset(dict, "B"));
   // The entry went with the call before, and a name that is not there answers false.
   EXPECT_FALSE(Dictionary_Unset(dict, "b"));
   EXPECT_TRUE(dict->dirty);
   EXPECT_EQ(".encoding = \"UTF-8\"\na = 1\nab = 3\n", Written(dict));
   // The prefix ignores case and takes both "a" and "ab", the two entries that remain.
   EXPECT_TRUE(Dictionary_UnsetPrefix(dict, "A"));
   EXPECT_FALSE(Dictionary_UnsetPrefix(dict, "a"));
   EXPECT_EQ(".encoding = \"UTF-8\"\n", Written(dict));
   EXPECT_EQ(0, Dictionary_NumEntries(dict));
}

TEST_F(DictionaryTest, SyntaxErrorsStopTheLoadAndKeepWhatCameBefore)
{
   // In turn: a second bare word, text after the closing quote, no equals sign, no name, and a
   // quote still open at the end of its line.
   const char *broken[] = {"a = x y", "a = \"x\" y", "a \"x\"", "= x", "a = \"x"};
   for (const char *line : broken) {
      SCOPED_TRACE(line);
      std::string text = std::string("before = 1\n") + line + "\nafter = 2\n";
      // The load fails at the broken line but does not roll back: "before" stays, while the broken
      // entry and what follows it are not defined.
      EXPECT_FALSE(LoadUtf8(dict, text));
      EXPECT_TRUE(Dictionary_IsDefined(dict, "before"));
      EXPECT_FALSE(Dictionary_IsDefined(dict, "after"));
      EXPECT_FALSE(Dictionary_IsDefined(dict, "a"));
   }
}

TEST_F(DictionaryTest, NonAsciiNamesStopTheLoad)
{
   // The name holds an é as the two bytes C3 A9. They would be valid in a UTF-8 value, but a name
   // must be ASCII, and the load ends at this line.
   EXPECT_FALSE(LoadUtf8(dict, "ok = 1\nn\xC3\xA9 = 2\nlater = 3\n"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "ok"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "later"));
}

TEST_F(DictionaryTest, DuplicatesKeepTheFirstValueAndAreWrittenBackAsText)
{
   std::string text = "a = 1\nA = 2\nb = 3\n";
   // A duplicate makes the load answer false without stopping it, unlike a syntax error, so b is
   // still read.
   EXPECT_FALSE(LoadUtf8(dict, text));
   EXPECT_EQ("1", StringOf(dict, "a"));
   EXPECT_EQ("3", StringOf(dict, "b"));
   Dictionary_SetStringFmt(dict, "9", "a");
   // The change goes to the first line. The duplicate has no entry of its own and is carried along
   // as plain text.
   EXPECT_EQ(".encoding = \"UTF-8\"\na = \"9\"\nA = 2\nb = 3\n", Written(dict));
}

TEST_F(DictionaryTest, StreamLoadsStopAfterTooManyDuplicates)
{
   ScratchDir dir;
   // Both loads answer false, but they end differently: after 100 duplicates the reading still
   // goes on to "tail", and the 101st stops it.
   for (int count : {100, 101}) {
      SCOPED_TRACE(count);
      std::string text = ".encoding = \"UTF-8\"\nd = 0\n";
      for (int i = 0; i < count; i++) {
         text += "D = " + std::to_string(i + 1) + "\n";
      }
      text += "tail = 1\n";
      std::string path = dir.WriteFile("dups" + std::to_string(count), text);
      EXPECT_FALSE(Dictionary_Load(dict, path.c_str(), nullptr));
      EXPECT_EQ(count == 100, Dictionary_IsDefined(dict, "tail"));
      EXPECT_EQ("0", StringOf(dict, "d"));
      // The file name and line number describe a load in progress, and they are reset even when
      // the load stops midway.
      EXPECT_EQ(nullptr, dict->fileName);
      EXPECT_EQ(0, dict->lineNumber);
   }
}

TEST_F(DictionaryTest, Latin1FilesAreDecodedAndWrittenBackInLatin1)
{
   std::string text = "# h\n.encoding = \"ISO-8859-1\"\nv = \"caf\xE9\"\nw = 1\n";
   // The byte E9 is é in Latin-1. Values are held as UTF-8, so it reads as C3 A9 and has to be
   // turned back into E9 on writing. The directive overrides the UTF-8 default given by LoadUtf8.
   ASSERT_TRUE(LoadUtf8(dict, text));
   EXPECT_EQ("caf\xC3\xA9", StringOf(dict, "v"));
   EXPECT_EQ(STRING_ENCODING_ISO_8859_1, Dictionary_GetEncoding(dict));
   EXPECT_EQ(text, Written(dict));

   Dictionary_SetStringFmt(dict, "\xC3\xA8t\xC3\xA9", "x");
   // The new value is set as UTF-8 and comes out in the file's encoding, so C3 A8 becomes E8. The
   // lines already there keep their bytes.
   EXPECT_EQ(text + "x = \"\xE8t\xE9\"\n", Written(dict));

   // A value Latin-1 cannot hold switches the file to UTF-8 and re-marshals every string.
   Dictionary_SetStringFmt(dict, "\xE2\x82\xAC", "euro");
   // The write itself makes the switch. Even the plain w = 1 comes back quoted, because its line
   // is made anew, while the comment line is kept.
   EXPECT_EQ("# h\n.encoding = \"UTF-8\"\nv = \"caf\xC3\xA9\"\nw = \"1\"\nx = \"\xC3\xA8t\xC3\xA9\"\n"
             "euro = \"\xE2\x82\xAC\"\n",
             Written(dict));
   EXPECT_EQ(STRING_ENCODING_UTF8, Dictionary_GetEncoding(dict));

   // An encoding that cannot hold every value is refused and changes nothing.
   dict->dirty = 0;
   // Both flags are cleared first, so a change that was partly made before the refusal would show
   // up in the entry's flag.
   Dictionary_FindEntry(dict, "v")->modified = 0;
   EXPECT_FALSE(Dictionary_ChangeEncoding(dict, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(STRING_ENCODING_UTF8, Dictionary_GetEncoding(dict));
   EXPECT_FALSE(Dictionary_FindEntry(dict, "v")->modified);
}

TEST_F(DictionaryTest, DirectiveBeforeOrAfterTheValuesDecodesEachOnce)
{
   // The first value is read before its encoding is known and is converted once the directive
   // appears; w is decoded with the encoding already in force. The closing latin1 names the same
   // encoding again, so it is neither a conflict nor a reason to convert twice. A second
   // conversion would turn C3 A9 into C3 83 C2 A9.
   ASSERT_TRUE(LoadUtf8(dict, "v = \xE9\n.encoding = \"ISO-8859-1\"\nw = \xE8\n.encoding = latin1\n"));
   EXPECT_EQ("\xC3\xA9", StringOf(dict, "v"));
   EXPECT_EQ("\xC3\xA8", StringOf(dict, "w"));
}

TEST_F(DictionaryTest, EncodingProblemsFailTheLoad)
{
   // Another directive than the one in force, an unknown encoding, and bytes invalid in the encoding.
   EXPECT_FALSE(LoadUtf8(dict, ".encoding = UTF-8\n.encoding = ISO-8859-1\na = 1\n"));
   // The conflicting directive makes the load fail, yet the lines after it are still read.
   EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));
   EXPECT_FALSE(LoadUtf8(dict, ".encoding = no-such-set\na = 1\n"));
   EXPECT_FALSE(LoadUtf8(dict, ".encoding = UTF-8\na = \xE9\nb = 1\n"));
   // An undecodable value does stop the load, in contrast to the conflicting directive above.
   EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));
   // Without a directive the default encoding decides.
   EXPECT_FALSE(LoadUtf8(dict, "a = \xE9\n"));
   // The same bytes load once Latin-1 is the default, where E9 is a valid character.
   EXPECT_TRUE(DictionaryLoadBuffer(dict, "a = \xE9\n", false, STRING_ENCODING_ISO_8859_1, nullptr));
   EXPECT_EQ("\xC3\xA9", StringOf(dict, "a"));
}

TEST_F(DictionaryTest, AppendingKeepsTheEncodingInForce)
{
   ASSERT_TRUE(LoadUtf8(dict, ".encoding = ISO-8859-1\na = \xE9\n"));
   // The UTF-8 argument has no effect here: Latin-1 is in force from the first load, so E8 is
   // decoded as è. Taken as UTF-8 the byte would be invalid.
   EXPECT_TRUE(DictionaryLoadBuffer(dict, "b = \xE8\n", true, STRING_ENCODING_UTF8, nullptr));
   EXPECT_EQ("\xC3\xA9", StringOf(dict, "a"));
   EXPECT_EQ("\xC3\xA8", StringOf(dict, "b"));
   // An appended text may not switch encodings. The load answers false but still takes the entry
   // after the directive.
   EXPECT_FALSE(DictionaryLoadBuffer(dict, ".encoding = UTF-8\nc = 1\n", true, STRING_ENCODING_UTF8, nullptr));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "c"));
}

TEST_F(DictionaryTest, StreamLoadsTakeEveryLineEndAndAByteOrderMark)
{
   ScratchDir dir;
   // The tests run under the C locale, whose encoding cannot hold é: only the mark makes it UTF-8.
   std::string withMark = dir.WriteFile("bom", "\xEF\xBB\xBF" "a = \xC3\xA9\r\nb = 2\rc = 3");
   // The three lines end in a carriage return with line feed, in a lone carriage return, and at
   // the end of the file.
   ASSERT_TRUE(Dictionary_Load(dict, withMark.c_str(), nullptr));
   EXPECT_EQ("\xC3\xA9", StringOf(dict, "a"));
   EXPECT_EQ("2", StringOf(dict, "b"));
   EXPECT_EQ("3", StringOf(dict, "c"));
   // The mark is not written back. The directive now states the encoding, and line ends become
   // plain line feeds.
   EXPECT_EQ(".encoding = \"UTF-8\"\na = \xC3\xA9\nb = 2\nc = 3\n", Written(dict));

   std::string withoutMark = dir.WriteFile("nobom", "a = \xC3\xA9\n");
   // Under a UTF-8 locale this load would rightly succeed, so the failure is checked just for
   // other encodings.
   if (Unicode_CurrentEncoding() != STRING_ENCODING_UTF8) {
      EXPECT_FALSE(Dictionary_Load(dict, withoutMark.c_str(), nullptr));
   }
   // With UTF-8 as the default, neither a mark nor a directive is needed.
   EXPECT_TRUE(Dictionary_LoadUtf8(dict, withoutMark.c_str(), nullptr));
   EXPECT_EQ("\xC3\xA9", StringOf(dict, "a"));
}

TEST_F(DictionaryTest, PathsThatCannotBeReadLeaveTheDictionaryUntouched)
{
   ScratchDir dir;
   ASSERT_TRUE(LoadUtf8(dict, "keep = 1\n"));
   // Cleared so that the ENOENT below must come from this load and not from an earlier call.
   errno = 0;
   EXPECT_FALSE(Dictionary_Load(dict, dir.Join("missing").c_str(), nullptr));
   EXPECT_EQ(ENOENT, errno);
   EXPECT_FALSE(Dictionary_Load(dict, dir.Path().c_str(), nullptr));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "keep"));

   // A null path only clears; appending keeps what is there.
   std::string more = dir.WriteFile("more", ".encoding = UTF-8\nmore = 2\n");
   EXPECT_TRUE(Dictionary_Append(dict, more.c_str(), nullptr));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "keep"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "more"));
   // With no file to read this is a success, and it removes both the loaded and the appended
   // entry.
   EXPECT_TRUE(DictionaryLoad(dict, nullptr, true, 0, nullptr));
   EXPECT_EQ(0, Dictionary_NumEntries(dict));
}

TEST_F(DictionaryTest, SuccessfulLoadsAndWritesKeepErrno)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", ".encoding = UTF-8\na = 1\n");
   // An arbitrary marker. The calls may use errno while they work, but on success the caller must
   // find its own value again.
   errno = 1234;
   EXPECT_TRUE(Dictionary_Load(dict, path.c_str(), nullptr));
   EXPECT_TRUE(LoadUtf8(dict, "b = 2\n"));
   Written(dict);
   EXPECT_EQ(1234, errno);
}

TEST_F(DictionaryTest, CaseSensitiveDictionariesKeepNamesApart)
{
   // The text that fails as a duplicate in a caseless dictionary loads here without error, since
   // "a" and "A" are two names.
   Dictionary *exact = Dictionary_NewEx(16, true);
   EXPECT_TRUE(LoadUtf8(exact, "a = 1\nA = 2\n"));
   EXPECT_EQ("1", StringOf(exact, "a"));
   EXPECT_EQ("2", StringOf(exact, "A"));
   Dictionary_Delete(exact);
}

TEST_F(DictionaryTest, LogShowsEachSetEntryByType)
{
   std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();

   ASSERT_TRUE(LoadUtf8(dict, "s = text\n"));
   Dictionary_SetBoolFmt(dict, false, "b");
   Dictionary_SetInt32Fmt(dict, -3, "i");
   Dictionary_SetDoubleFmt(dict, 2.5, "d");
   // 1 << 40 is 1099511627776, which does not fit in 32 bits, so a narrowed value would show in
   // the log line.
   Dictionary_SetInt64Fmt(dict, 1LL << 40, "l");
   // A null string is logged as an empty one.
   Dictionary_SetStringFmt(dict, nullptr, "n");
   // Reading with a default leaves nothing in the log, which is why seven names are used but six
   // lines are expected.
   EXPECT_EQ(7, Dictionary_GetInt32Fmt(dict, 7, "default"));
   Dictionary_Log(dict);

   std::vector<std::string> lines = log->Lines();
   log.reset();
   EXPECT_EQ((std::vector<std::string>{
                "DICT                         s = \"text\"\n",
                "DICT                         b = \"FALSE\"\n",
                "DICT                         i = \"-3\"\n",
                "DICT                         d = \"2.5\"\n",
                "DICT                         l = \"1099511627776\"\n",
                "DICT                         n = \"\"\n",
             }),
             lines);
}

TEST_F(DictionaryTest, HeaderLinesAndInterpreterGoFirstOnce)
{
   ASSERT_TRUE(LoadUtf8(dict, "a = 1\n"));
   // The null pointer ends the list of header lines.
   const char *header[] = {"# one", "# two", nullptr};
   Dictionary_AddHeaderLines(header, dict);
   // The header already stands at the top, so the second call must add nothing.
   Dictionary_AddHeaderLines(header, dict);
   EXPECT_TRUE(Dictionary_SetInterpreter(dict, "/usr/bin/env tool"));
   // An interpreter line is present by now. The call answers false and leaves the first one in
   // place.
   EXPECT_FALSE(Dictionary_SetInterpreter(dict, "/bin/other"));
   // The interpreter goes above the header although it was set later, and the directive follows
   // the whole leading comment block.
   EXPECT_EQ("#!/usr/bin/env tool\n# one\n# two\n.encoding = \"UTF-8\"\na = 1\n", Written(dict));
}

TEST_F(DictionaryTest, HeaderLinesAlreadyReadFromTheFileAreNotAddedAgain)
{
   const char *header[] = {"# one", "# two", nullptr};
   ASSERT_TRUE(LoadUtf8(dict, "# one\n# two\n# three\na = 1\n"));
   Dictionary_AddHeaderLines(header, dict);
   EXPECT_EQ("# one\n# two\n# three\n.encoding = \"UTF-8\"\na = 1\n", Written(dict));

   // "# twofold" merely begins with "# two". Lines must match as a whole, so the full header is
   // put in front, and "# one" then appears twice.
   ASSERT_TRUE(LoadUtf8(dict, "# one\n# twofold\na = 1\n"));
   Dictionary_AddHeaderLines(header, dict);
   EXPECT_EQ("# one\n# two\n# one\n# twofold\n.encoding = \"UTF-8\"\na = 1\n", Written(dict));

   // The file ends before the header does. A partial match does not count, and the header is again
   // added whole.
   ASSERT_TRUE(LoadUtf8(dict, "# one\n"));
   Dictionary_AddHeaderLines(header, dict);
   EXPECT_EQ("# one\n# two\n# one\n.encoding = \"UTF-8\"\n", Written(dict));
}

TEST_F(DictionaryTest, WritingWithoutEncodingUsesTheCurrentOne)
{
   Dictionary_SetStringFmt(dict, "plain", "a");
   // Nothing was loaded, so no encoding is in force. The expected name is computed, which lets the
   // test hold under any locale.
   std::string expected = std::string(".encoding = \"") +
                          Unicode_EncodingEnumToName(Unicode_CurrentEncoding()) + "\"\na = \"plain\"\n";
   EXPECT_EQ(expected, Written(dict));
}

TEST_F(DictionaryTest, DerivedFileNamesComeFromTheKeyValue)
{
   Dictionary_SetStringFmt(dict, "other.log", "log.fileName");
   Dictionary_SetStringFmt(dict, "", "empty");
   // Group and key are joined as "log.fileName". Its value is relative and is placed in the folder
   // of the base path, so /var/x/base.cfg and other.log give /var/x/other.log.
   char *derived = Dictionary_DeriveFileName(dict, "/var/x/base.cfg", "log", "fileName");
   EXPECT_STREQ("/var/x/other.log", derived);
   free(derived);
   // Without a key the group is the entire name. An empty value yields null just as an undefined
   // one does.
   EXPECT_EQ(nullptr, Dictionary_DeriveFileName(dict, "/var/x/base.cfg", "empty", nullptr));
   EXPECT_EQ(nullptr, Dictionary_DeriveFileName(dict, "/var/x/base.cfg", "missing", nullptr));
}

TEST_F(DictionaryTest, MakeExecutableAddsExecuteWhereReadIsAllowed)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("script", "#!/bin/sh\n");
   // The owner and the group may read, others may not. Execute is added for the first two, so 0640
   // becomes 0750.
   ASSERT_EQ(0, chmod(path.c_str(), 0640));
   EXPECT_TRUE(Dictionary_MakeExecutable(path.c_str()));
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   EXPECT_EQ(0750u, st.st_mode & 07777);
   EXPECT_FALSE(Dictionary_MakeExecutable(dir.Join("missing").c_str()));
}

TEST_F(DictionaryTest, LoadFailuresAddMessagesInTheFormThatFitsTheSource)
{
   ScratchDir dir;
   // One text is loaded from memory and from a file, as the identifiers differ by what can be
   // named: mostly a NoFile form for a buffer, a form with file and line while reading, and a
   // NoLine form for problems found at the end of the file.
   struct Case {
      const char *text;
      std::vector<std::string> fromBuffer;
      std::vector<std::string> fromFile;
   } cases[] = {
      {"a = 1\na = x y\n", {"msg.dictionary.read.syntaxErrorNoFile"}, {"msg.dictionary.read.syntaxError"}},
      {"a = 1\nA = 2\n", {"msg.dictionary.alreadyDefinedNoFile"}, {"msg.dictionary.alreadyDefined"}},
      {".encoding = nope\n", {"msg.dictionary.unknownEncodingNoFile"}, {"msg.dictionary.unknownEncoding"}},
      {".encoding = UTF-8\n.encoding = ISO-8859-1\n", {"msg.dictionary.hasEncodingNoFile"},
       {"msg.dictionary.hasEncoding"}},
      {".encoding = UTF-8\na = \xE9\n", {"msg.dictionary.badEncodedInputNoFile"}, {"msg.dictionary.badEncodedInput"}},
      // A directive that fails leaves the default encoding to try, at the end where no line is read.
      {"a = \xE9\n.encoding = UTF-8\n",
       {"msg.dictionary.badEncodedInputNoFile", "msg.dictionary.badEncodedInputNoFile",
        "msg.dictionary.badDefaultEncodingNoFile"},
       {"msg.dictionary.badEncodedInput", "msg.dictionary.badEncodedInputNoLine", "msg.dictionary.badDefaultEncoding"}},
      {"a = \xE9\n", {"msg.dictionary.badEncodedInputNoFile", "msg.dictionary.badDefaultEncodingNoFile"},
       {"msg.dictionary.badEncodedInputNoLine", "msg.dictionary.badDefaultEncoding"}},
      {"n\xE9 = 1\n", {"msg.dictionary.nameNotASCII"}, {"msg.dictionary.nameNotASCII"}},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      MsgList *msgs = nullptr;
      EXPECT_FALSE(DictionaryLoadBuffer(dict, c.text, false, STRING_ENCODING_UTF8, &msgs));
      EXPECT_EQ(c.fromBuffer, TakeIds(msgs));
      std::string path = dir.WriteFile("f" + std::to_string(n++), c.text);
      // TakeIds has freed the list, so the pointer must be null again before the next load adds to
      // it.
      msgs = nullptr;
      EXPECT_FALSE(Dictionary_LoadUtf8(dict, path.c_str(), &msgs));
      EXPECT_EQ(c.fromFile, TakeIds(msgs));
   }

   MsgList *msgs = nullptr;
   std::string path = dir.WriteFile("bad", "ok = 1\nbad line\n");
   EXPECT_FALSE(Dictionary_LoadUtf8(dict, path.c_str(), &msgs));
   char *text = MsgList_ToString(msgs);
   // The line number counts from 1: "bad line" is the second line of the file.
   EXPECT_EQ("File \"" + path + "\" line 2: Syntax error.\n", std::string(text));
   free(text);
   MsgList_Free(msgs);

   msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(dict, dir.Join("missing").c_str(), &msgs));
   // The list is not reset between the two loads, so the second adds its message to the first
   // one's.
   EXPECT_FALSE(Dictionary_Load(dict, dir.Path().c_str(), &msgs));
   EXPECT_EQ((std::vector<std::string>{"msg.dictionary.load.openFailed", "msg.dictionary.load.isDirectory"}),
             TakeIds(msgs));
}

TEST_F(DictionaryTest, ReportingLoadsPostTheirMessages)
{
   // Drops messages left pending by earlier tests, which would otherwise appear in the comparison.
   Msg_Reset(false);
   EXPECT_FALSE(Dictionary_LoadFromBufferReport(dict, "= x\n", false));
   EXPECT_FALSE(Dictionary_LoadReport(dict, "/nonexistent/dictionary/file"));
   EXPECT_EQ((std::vector<std::string>{"msg.dictionary.read.syntaxErrorNoFile", "msg.dictionary.load.openFailed"}),
             [] {
                std::vector<std::string> ids;
                MsgList *pending = Msg_GetMsgListAndReset();
                // The pending list already runs from oldest to newest, the reverse of what TakeIds
                // is given, so the identifiers are appended.
                for (MsgList *m = pending; m != nullptr; m = m->next) {
                   ids.push_back(m->id);
                }
                MsgList_Free(pending);
                return ids;
             }());
}

namespace {

/* The identifiers of the calling thread's pending messages, oldest first, which are dropped. */
std::string
PendingIds()
{
   std::string ids;
   MsgList *pending = Msg_GetMsgListAndReset();
   for (MsgList *m = pending; m != nullptr; m = m->next) {
      ids += std::string(ids.empty() ? "" : " ") + m->id;
   }
   MsgList_Free(pending);
   return ids;
}

struct stat
StatOf(const std::string &path)
{
   struct stat st;
   EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
   return st;
}

}  // namespace

TEST_F(DictionaryTest, WriteFileReplacesTheFileWholeAndClearsTheFlags)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("prefs", "# mine\na = 1\n");
   ASSERT_EQ(0, chmod(path.c_str(), 0640));
   // A file renamed into place has another inode than the one it replaces, so comparing the
   // numbers tells a replacement from a rewrite in place.
   ino_t before = StatOf(path).st_ino;
   ASSERT_TRUE(Dictionary_LoadUtf8(dict, path.c_str(), nullptr));
   Dictionary_SetStringFmt(dict, "two", "b");
   EXPECT_TRUE(Dictionary_IsDirty(dict));

   EXPECT_TRUE(Dictionary_WriteFile(dict, path.c_str()));
   EXPECT_EQ("# mine\n.encoding = \"UTF-8\"\na = 1\nb = \"two\"\n", dir.ReadFile("prefs"));
   EXPECT_FALSE(Dictionary_IsDirty(dict));
   struct stat after = StatOf(path);
   EXPECT_NE(before, after.st_ino);  // renamed into place, never rewritten in place
   // The replacement is a new file, so the old file's mode has to be carried over to it.
   EXPECT_EQ(0640u, after.st_mode & 07777);
   EXPECT_NE(0, access((path + "~").c_str(), F_OK));

   // A new file gets no execute bits.
   mode_t old = umask(022);
   // The result follows from the umask: 0666 without the bits of 022 is 0644.
   EXPECT_TRUE(Dictionary_WriteFile(dict, dir.Join("new").c_str()));
   // The umask belongs to the whole process, so it is put back before the checks go on.
   umask(old);
   EXPECT_EQ(0644u, StatOf(dir.Join("new")).st_mode & 07777);
   // The flags were cleared by the first write, yet the second still writes the full content.
   EXPECT_EQ(dir.ReadFile("prefs"), dir.ReadFile("new"));
}

TEST_F(DictionaryTest, WriteFileFailuresLeaveTheTargetUntouched)
{
   ScratchDir dir;
   // Other users may now enter the folder and read it, but not create files in it.
   ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
   // A file the unprivileged user owns in a folder where it may not create the temporary.
   std::string owned = dir.WriteFile("owned", "a = 1\n");
   // Giving a file to another user needs root, so this test has to run as root before the child
   // drops its rights.
   ASSERT_EQ(0, chown(owned.c_str(), 65534, 65534));
   std::string missingDir = dir.Join("no/such/dir/f");
   std::string readOnlyDir = dir.Join("new");

   ChildOptions asNobody;
   asNobody.dropToNobody = true;
   ChildResult result = RunInChild(
      [&] {
         Dictionary *d = Dictionary_New();
         Dictionary_SetStringFmt(d, "2", "a");
         // Makes sure that the identifiers printed below come from the writes in this child.
         Msg_Reset(false);
         bool replaced = Dictionary_WriteFile(d, owned.c_str());
         printf("replaced=%d [%s]\n", replaced, PendingIds().c_str());
         bool created = Dictionary_WriteFile(d, readOnlyDir.c_str());
         printf("created=%d [%s]\n", created, PendingIds().c_str());
         bool missing = Dictionary_WriteFile(d, missingDir.c_str());
         printf("missing=%d [%s]\n", missing, PendingIds().c_str());
         Dictionary_Delete(d);
      },
      asNobody);
   ASSERT_TRUE(result.exited) << result.err;
   // Replacing an existing file and writing into a missing folder both report the open failure. A
   // new file in a folder that forbids it reports the permissions instead.
   EXPECT_EQ("replaced=0 [msg.dictionary.open]\n"
             "created=0 [msg.dictionary.permissions]\n"
             "missing=0 [msg.dictionary.open]\n",
             result.out);
   EXPECT_EQ("a = 1\n", dir.ReadFile("owned"));
}

TEST_F(DictionaryTest, WriteToFileIOCanGoThroughTheCallersFile)
{
   ScratchDir dir;
   std::string target = dir.WriteFile("target", "old = 1\n");
   std::string side = dir.WriteFile("side", "");
   FileIODescriptor targetFd;
   FileIODescriptor sideFd;
   FileIO_InitRecord(&targetFd);
   FileIO_InitRecord(&sideFd);
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_OpenDefault(&targetFd, target.c_str(),
                                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_OpenDefault(&sideFd, side.c_str(),
                                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN));
   ASSERT_TRUE(Dictionary_LoadFromFileIO(dict, &targetFd, nullptr));
   // Loading leaves the position at the start of the file instead of at the end of what was read.
   EXPECT_EQ(0, FileIO_SeekTo(&targetFd, 0, FILEIO_SEEK_CURRENT));
   Dictionary_SetInt32Fmt(dict, 2, "new");
   // The new content goes to the side file, which then takes the target's name. Both records are
   // passed in open.
   EXPECT_TRUE(Dictionary_WriteToFileIO(dict, &targetFd, &sideFd, nullptr));
   EXPECT_EQ(".encoding = \"UTF-8\"\nold = 1\nnew = \"2\"\n", dir.ReadFile("target"));
   EXPECT_NE(0, access(side.c_str(), F_OK));  // renamed over the target

   // The target record now reads the new content.
   Dictionary *again = Dictionary_New();
   ASSERT_TRUE(Dictionary_LoadFromFileIO(again, &targetFd, nullptr));
   EXPECT_EQ(2, Dictionary_GetInt32Fmt(again, 0, "new"));
   Dictionary_Delete(again);
   FileIO_CloseRecord(&targetFd);
   FileIO_CloseRecord(&sideFd);

   // A null record acts like a null path: the dictionary is emptied and the call succeeds.
   EXPECT_TRUE(Dictionary_LoadFromFileIO(dict, nullptr, nullptr));
   EXPECT_EQ(0, Dictionary_NumEntries(dict));
}

TEST_F(DictionaryTest, SavedCopiesHoldTheWholeFileAndKeepThePosition)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("cfg", "a = 1\nb = 2\n");
   FileIODescriptor fd;
   FileIO_InitRecord(&fd);
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_OpenDefault(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN));
   // A position inside the first line shows two things at once: the copy must start from the
   // beginning of the file regardless, and the position must be restored afterwards.
   ASSERT_EQ(3, FileIO_SeekTo(&fd, 3, FILEIO_SEEK_BEGIN));
   DictionarySaveFileCopy(&fd);
   EXPECT_EQ(3, FileIO_SeekTo(&fd, 0, FILEIO_SEEK_CURRENT));
   // A second copy must take another name and not overwrite the first.
   DictionarySaveFileCopy(&fd);
   FileIO_CloseRecord(&fd);
   std::vector<std::string> copies;
   // Which numbers the copies get is left open. Exactly two of these four names must exist.
   for (int i = 0; i < 4; i++) {
      std::string name = "cfg-copy-" + std::to_string(i);
      if (access(dir.Join(name).c_str(), F_OK) == 0) {
         EXPECT_EQ("a = 1\nb = 2\n", dir.ReadFile(name));
         copies.push_back(name);
      }
   }
   EXPECT_EQ(2u, copies.size());
}

TEST_F(DictionaryTest, DashReadsStandardInputWithoutLookingForAMark)
{
   ScratchDir dir;
   std::string plain = dir.WriteFile("plain", "a = 1\n");
   std::string marked = dir.WriteFile("marked", "\xEF\xBB\xBF" "a = 1\n");
   // Reopening stdin changes the whole process, so it is done in a child and the test runner keeps
   // its own.
   ChildResult result = RunInChild([&] {
      Dictionary *d = Dictionary_New();
      if (freopen(plain.c_str(), "r", stdin) == nullptr) {
         _exit(3);
      }
      bool ok = DictionaryLoad(d, "-", true, STRING_ENCODING_UTF8, nullptr);
      printf("plain=%d a=%d\n", ok, Dictionary_GetInt32Fmt(d, 0, "a"));
      if (freopen(marked.c_str(), "r", stdin) == nullptr) {
         _exit(3);
      }
      MsgList *msgs = nullptr;
      // The three bytes of the mark are not skipped on standard input. They become part of the
      // name, which then fails the ASCII check, and the message shows them as hex escapes.
      ok = DictionaryLoad(d, "-", true, STRING_ENCODING_UTF8, &msgs);
      char *text = MsgList_ToString(msgs);
      printf("marked=%d %s", ok, text);
      free(text);
      MsgList_Free(msgs);
      Dictionary_Delete(d);
   });
   ASSERT_TRUE(result.exited);
   EXPECT_EQ("plain=1 a=1\nmarked=0 File \"<stdin>\" line 1: Variable \"\\xEF\\xBB\\xBFa\" is not valid ASCII.\n",
             result.out);
}

namespace {

/* Only a load that never ends reaches this; a sanitizer build on a busy machine needs a few seconds at most. */
const unsigned kLoadHangSeconds = 120;

/* What a load of the path answers, run in a child so that a load that waits forever fails the test. */
std::string
BoundedLoad(const std::string &path)
{
   ChildOptions bounded;
   bounded.timeoutSeconds = kLoadHangSeconds;
   ChildResult r = RunInChild(
      [&path] {
         Dictionary *dict = Dictionary_New();
         MsgList *msgs = nullptr;
         bool ok = path == "-" ? DictionaryLoad(dict, "-", true, STRING_ENCODING_UTF8, &msgs)
                               : Dictionary_Load(dict, path.c_str(), &msgs);
         std::vector<std::string> ids = TakeIds(msgs);
         // Prints the result and the newest message's identifier, or a dash when there is none: "1
         // -" is a success without messages.
         printf("%d %s", ok, ids.empty() ? "-" : ids.back().c_str());
         Dictionary_Delete(dict);
      },
      bounded);
   // Error output is appended, so anything the child complains about makes the comparison fail and
   // appears in the report.
   return r.timedOut ? "timed out" : r.out + r.err;
}

}  // namespace

TEST(DictionaryLoadBounds, FilesThatAreNotRegularAreRefusedWithoutWaiting)
{
   ScratchDir dir;
   // Opening a fifo for reading normally blocks until a writer comes, and none does here. The load
   // has to refuse it without such a wait.
   ASSERT_EQ(0, mkfifo(dir.Join("fifo").c_str(), 0600));
   EXPECT_EQ("0 msg.dictionary.load.notRegular", BoundedLoad(dir.Join("fifo")));
   EXPECT_EQ("0 msg.dictionary.load.notRegular", BoundedLoad("/dev/zero"));
   EXPECT_EQ("0 msg.dictionary.load.isDirectory", BoundedLoad(dir.Path()));
}

TEST(DictionaryLoadBounds, OverlongLinesAndOversizedFilesStopTheLoad)
{
   ScratchDir dir;
   // The opening a = " takes five characters and the closing quote one, so with this value the
   // line is exactly at the limit. That it still loads with a carriage return and line feed shows
   // that the line end is not counted.
   std::string longest(DICTIONARY_MAX_LINE_LENGTH - 6, 'v');
   EXPECT_EQ("1 -", BoundedLoad(dir.WriteFile("longest", "a = \"" + longest + "\"\r\nb = 1\n")));
   // One more character puts the second line one over the limit.
   EXPECT_EQ("0 msg.dictionary.read.lineTooLong",
             BoundedLoad(dir.WriteFile("long", "a = 1\nb = \"" + longest + "x\"\n")));
   // The # and seven more characters make this line two over the limit, and it has no line feed at
   // all.
   EXPECT_EQ("0 msg.dictionary.read.lineTooLong", BoundedLoad(dir.WriteFile("endless", "#" + longest + "xxxxxxx")));

   std::string large = dir.WriteFile("large", "a = 1\n");
   // Extends the file to one byte over the limit without writing that much data.
   ASSERT_EQ(0, truncate(large.c_str(), DICTIONARY_MAX_FILE_SIZE + 1));
   EXPECT_EQ("0 msg.dictionary.load.tooLarge", BoundedLoad(large));

   // Standard input has no size to check first: an endless stream stops at the first bound it reaches.
   ChildResult r = RunInChild([] {
      // BoundedLoad starts a further child, which inherits this stdin. Zero bytes contain no line
      // feed, so the limit on the line length is met before the one on the size.
      FILE *zero = freopen("/dev/zero", "r", stdin);
      printf("%s", zero != nullptr ? BoundedLoad("-").c_str() : "no /dev/zero");
   });
   EXPECT_EQ("0 msg.dictionary.read.lineTooLong", r.out) << r.err;
}

namespace {

/*
 * What a descriptor load answers, with a's value, run in a child so that a
 * load that never ends fails the test. The descriptor is closed after.
 */
std::string
BoundedDescriptorLoad(int posixFd)
{
   ChildOptions bounded;
   bounded.timeoutSeconds = kLoadHangSeconds;
   ChildResult r = RunInChild(
      [posixFd] {
         FileIODescriptor fd = FileIO_FromPosixFd(posixFd, O_RDONLY);
         Dictionary *dict = Dictionary_New();
         MsgList *msgs = nullptr;
         bool ok = Dictionary_LoadFromFileIO(dict, &fd, &msgs);
         std::vector<std::string> ids = TakeIds(msgs);
         char *a = Dictionary_GetStringFmt(dict, nullptr, "a");
         // The value of a shows whether anything was kept: "none" means that the entry is not
         // defined.
         printf("%d %s a=%s", ok, ids.empty() ? "-" : ids.back().c_str(), a != nullptr ? a : "none");
         free(a);
         Dictionary_Delete(dict);
         FileIO_CloseRecord(&fd);
      },
      bounded);
   // The child had its own copy of the descriptor. Closing this one as well leaves a pipe without
   // readers, which is what ends an endless writer.
   close(posixFd);
   return r.timedOut ? "timed out" : r.out + r.err;
}

/*
 * The read end of a pipe fed by a writer process; endless, the writer goes on
 * until the reader leaves. The endless stream is long comment lines written a
 * pipe's worth at a time, so the bound, not the parsing or the writer's
 * system calls, is what the load spends its time on.
 */
int
FedPipe(const std::string &text, bool endless, pid_t *writer)
{
   int ends[2];
   if (pipe(ends) != 0) {
      return -1;
   }
   *writer = fork();
   if (*writer == 0) {
      close(ends[0]);
      // Restores the default action, so that a write after the reader has left kills this process
      // even if the parent ignored the signal.
      signal(SIGPIPE, SIG_DFL);
      std::string comments;
      // A line is 4096 bytes with its # and line feed, so 16 of them fill the 64 KiB chunk.
      while (comments.size() < 64 * 1024) {
         comments += "#" + std::string(4094, 'c') + "\n";
      }
      const std::string &chunk = endless ? comments : text;
      // A finite text is written once. The endless stream repeats its chunk until a write fails or
      // comes up short.
      while (write(ends[1], chunk.data(), chunk.size()) == (ssize_t)chunk.size() && endless) {
      }
      // Leaves without running the exit handlers or flushing the output buffers copied from the
      // test process.
      _exit(0);
   }
   // The parent must give up its write end. While it stayed open, the reader would not see the end
   // of the stream.
   close(ends[1]);
   return ends[0];
}

}  // namespace

TEST(DictionaryLoadBounds, DescriptorsThatAreNotRegularFilesAreReadAsBoundedStreams)
{
   pid_t writer = -1;
   int fed = FedPipe("a = 1\nb = 2\n", false, &writer);
   ASSERT_GE(fed, 0);
   EXPECT_EQ("1 - a=1", BoundedDescriptorLoad(fed));
   waitpid(writer, nullptr, 0);

   int endless = FedPipe("", true, &writer);
   ASSERT_GE(endless, 0);
   // Every line is a comment within the line limit, so it is the limit on the total size that
   // stops this load.
   EXPECT_EQ("0 msg.dictionary.load.tooLarge a=none", BoundedDescriptorLoad(endless));
   // Covers a writer that is still running. The wait after it collects the process whichever way
   // it ended.
   kill(writer, SIGKILL);
   waitpid(writer, nullptr, 0);

   EXPECT_EQ("0 msg.dictionary.read.lineTooLong a=none", BoundedDescriptorLoad(open("/dev/zero", O_RDONLY)));

   // A regular file over the bound is refused before anything is read.
   ScratchDir dir;
   std::string large = dir.WriteFile("large", "a = 1\n");
   ASSERT_EQ(0, truncate(large.c_str(), DICTIONARY_MAX_FILE_SIZE + 1));
   EXPECT_EQ("0 msg.dictionary.load.tooLarge a=none", BoundedDescriptorLoad(open(large.c_str(), O_RDONLY)));
   int directory = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
   EXPECT_EQ("0 msg.dictionary.load.isDirectory a=none", BoundedDescriptorLoad(directory));
}

namespace {

/* Heap bytes in use, small blocks and mapped ones alike. */
size_t
HeapInUse()
{
   struct mallinfo2 info = mallinfo2();
   return info.uordblks + info.hblkhd;
}

}  // namespace

TEST(DictionaryLoadBounds, MemoryStaysWithinASmallMultipleOfTheFileSize)
{
   // Files of the shortest lines each kind can have: the records kept per line, not the bytes, are what grows.
   struct Case {
      const char *what;
      std::string (*line)(int i);
      // The limit is heap bytes per byte of file. "k1000=v" and its line feed are 8 bytes, so 18
      // allows 144 bytes for such an entry. An empty line is one byte, and a limit of 2 leaves no
      // room for even a pointer per line.
      double maxBytesPerByte;
   } cases[] = {
      {"short entries", [](int i) { return "k" + std::to_string(i) + "=v\n"; }, 18},
      {"empty lines", [](int) { return std::string("\n"); }, 2},
      {"comment lines", [](int) { return std::string("#\n"); }, 2},
      {"blanks and comments", [](int i) { return std::string(i % 2 ? " \n" : "#\n"); }, 2},
   };
   ScratchDir dir;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string text;
      // Large enough that fixed costs do not count; a sanitizer build on a busy machine loads it in seconds.
      for (int i = 0; text.size() < 2 * 1024 * 1024; i++) {
         text += c.line(i);
      }
      std::string path = dir.WriteFile("file", text);
      // A new process per case keeps memory used or freed by earlier cases out of the measurement.
      ChildResult r = RunInChild([&path] {
         size_t before = HeapInUse();
         Dictionary *dict = Dictionary_New();
         bool ok = Dictionary_Load(dict, path.c_str(), nullptr);
         // Taken while the dictionary still exists, so the difference is what it holds after the
         // load and not the peak during it.
         printf("%d %zu", ok, HeapInUse() - before);
         Dictionary_Delete(dict);
      }, ChildOptions{false, kLoadHangSeconds});
      int ok = 0;
      size_t used = 0;
      // A child that crashed or timed out does not print both numbers, and its output is then
      // shown in place of a measurement.
      ASSERT_EQ(2, sscanf(r.out.c_str(), "%d %zu", &ok, &used))
         << r.out << r.err << (r.timedOut ? "the load did not end" : "");
      EXPECT_TRUE(ok);
      EXPECT_LT((double)used, c.maxBytesPerByte * (double)text.size())
         << "bytes per byte of file: " << (double)used / (double)text.size();
   }
}

TEST(DictionarySave, ALinkAtTheNameIsRefusedAndItsTargetLeftAlone)
{
   // Another user's folder, where that user has put a link to a file of ours; the save runs as root.
   ScratchDir dir;
   ASSERT_EQ(0, mkdir(dir.Join("theirs").c_str(), 0755));
   ASSERT_EQ(0, chown(dir.Join("theirs").c_str(), 65534, 65534));
   std::string target = dir.Join("ours");
   // A save that followed the link would work beside the target, so a file at the tilde name there
   // would reveal it by changing.
   std::string backup = dir.WriteFile("ours~", "kept\n");
   std::string name = dir.Join("theirs/preferences");
   ChildOptions asNobody;
   asNobody.dropToNobody = true;
   // The link is made by the other user and thus belongs to that user. Its target does not exist
   // yet, so a save through it would create the file.
   ChildResult planted = RunInChild([&] { _exit(symlink(target.c_str(), name.c_str()) == 0 ? 0 : 1); }, asNobody);
   ASSERT_TRUE(planted.exited && planted.exitStatus == 0);

   Dictionary *dict = Dictionary_New();
   Dictionary_SetStringFmt(dict, "x", "a");
   EXPECT_FALSE(Dictionary_WriteFile(dict, name.c_str()));
   Msg_Reset(false);
   Dictionary_Delete(dict);

   struct stat st;
   // The target must still be missing. lstat looks at the name itself, which also lets the check
   // below see the link instead of what it points to.
   EXPECT_EQ(-1, lstat(target.c_str(), &st));
   EXPECT_EQ("kept\n", dir.ReadFile("ours~"));
   ASSERT_EQ(0, lstat(name.c_str(), &st));
   EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(DictionarySave, AValueThatIsNotUtf8IsNeverWrittenIntoAFileTheLoaderRefuses)
{
   for (const char *encoding : {"UTF-8", "ISO-8859-1"}) {
      SCOPED_TRACE(encoding);
      ScratchDir dir;
      std::string original = std::string(".encoding = \"") + encoding + "\"\na = \"old\"\n";
      std::string path = dir.WriteFile("prefs", original);
      Dictionary *dict = Dictionary_New();
      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), nullptr));
      // The bytes FF and FE do not occur in valid UTF-8. Values are held as UTF-8, so this one
      // cannot be converted to Latin-1 either.
      Dictionary_SetStringFmt(dict, "bad\xFF\xFE", "a");

      char *buffer = nullptr;
      size_t size = 0;
      EXPECT_FALSE(Dictionary_WriteToBuffer(dict, &buffer, &size));
      // A refused write hands out no partial text, so there is nothing to free.
      EXPECT_EQ(nullptr, buffer);
      EXPECT_FALSE(Dictionary_WriteFile(dict, path.c_str()));
      EXPECT_EQ(original, dir.ReadFile("prefs"));
      // Fetching the messages also drops them, so the next encoding's round starts with none
      // pending.
      const char *pending = Msg_GetMessagesAndReset();
      EXPECT_NE(nullptr, strstr(pending != nullptr ? pending : "", "is not valid in the"));

      // A valid value saves, and the file loads back.
      Dictionary_SetStringFmt(dict, "fine", "a");
      // The earlier refusal leaves no lasting mark: with the value replaced, the same dictionary
      // can be saved.
      EXPECT_TRUE(Dictionary_WriteFile(dict, path.c_str()));
      EXPECT_TRUE(Dictionary_Load(dict, path.c_str(), nullptr));
      EXPECT_EQ("fine", StringOf(dict, "a"));
      Dictionary_Delete(dict);
   }
}
