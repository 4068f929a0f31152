/*
 * Puts catalogue files in a scratch folder, selects them with Msg_SetLocaleEx or
 * Msg_LoadMessageFile, and compares what formatting, message lists and questions then give back.
 * The locale and its translations are state of the message module, which the base fixture sets up
 * afresh around each test, so the order of calls within a test matters: a later load is judged by
 * what an earlier one left in force. Code that replaces standard input, switches the C locale or
 * might block runs in a child process, whose output and exit status carry the result back.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "misc/err.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/testLocale.h"
#include "user/msg.h"
#include "user/msgTestLog.h"

namespace {

/* A library folder with catalogues "<dir>/messages/<locale>/<name>.rtmsg". */
class MsgCatalogueTest : public MsgLogTest {
protected:
   // Returns what WriteFile returns, which the Msg_LoadMessageFile test uses as the path to load.
   std::string Catalogue(const std::string &locale, const std::string &name, const std::string &content)
   {
      // mkdir makes one level at a time, so the parent comes first. Its result is ignored because
      // a test may call this repeatedly, when the folders already exist.
      mkdir(lib.Join("messages").c_str(), 0755);
      mkdir(lib.Join("messages/" + locale).c_str(), 0755);
      return lib.WriteFile("messages/" + locale + "/" + name + ".rtmsg", content);
   }

   ScratchDir lib;
};

const char kFrench[] =
   "# test catalogue\n"
   "msg.t.hello = \"Bonjour %s\"\n"
   "msg.t.reorder = \"%2$s avant %1$d\"\n"
   "msg.t.inner = \"intérieur\"\n"
   "button.yes = \"_Oui\"\n"
   "button.no = \"_Non\"\n"
   "msg.msg.chooseNumber = \"Choisissez de 0 à %d : \"\n"
   "msg.t.unfit = \"%d et %d\"\n"
   "msg.t.kind = \"%d\"\n"
   "msg.t.count = \"%n\"\n"
   "msg.t.huge = \"%635444444d\"\n"
   "msg.t.wide = \"[%1024d]\"\n"
   "msg.t.tooMany = \"%s %s\"\n";

}  // namespace

TEST_F(MsgCatalogueTest, TranslationsReplaceTheBuiltInTexts)
{
   Catalogue("fr", "app", kFrench);
   Msg_SetLocaleEx("fr", "app", lib.Path().c_str());
   EXPECT_EQ("fr", TakeText(Msg_GetLocale()));
   std::vector<std::string> logged = Logged();
   ASSERT_FALSE(logged.empty());
   // Only the label is compared, since the host's locale differs between machines.
   EXPECT_EQ(0u, logged[0].find("Msg_SetLocaleEx: HostLocale="));
   EXPECT_NE(std::string::npos, logged[0].find(" UserLocale=fr\n"));

   // MSGID and the literal behind it join into one string, so the identifier travels inside the
   // text and the rest serves as the built-in format when the catalogue has no entry.
   EXPECT_EQ("Bonjour monde", TakeText(Msg_Format(MSGID(msg.t.hello) "Hello %s", "monde")));
   EXPECT_EQ("b avant 1", TakeText(Msg_Format(MSGID(msg.t.reorder) "%d before %s", 1, "b")));
   EXPECT_EQ("untranslated 2", TakeText(Msg_Format(MSGID(msg.t.absent) "untranslated %d", 2)));
   EXPECT_EQ("_Oui", TakeText(Msg_GetString(Msg_YesNoButtons[0])));
   EXPECT_EQ("Oui", TakeText(Msg_GetPlainString(Msg_YesNoButtons[0])));

   // In a list the arguments that are identifier texts are translated too, buttons without mnemonics.
   MsgList *list = nullptr;
   MsgList_Append(&list, MSGID(msg.t.hello) "Hello %s", MSGID(msg.t.inner) "inner");
   MsgList_Append(&list, MSGID(msg.t.pair) "%s/%s", Msg_YesNoButtons[1], MSGID(msg.t.absent) "absent");
   // The newest message comes first. msg.t.pair has no translation, so "%s/%s" stays; its first
   // argument goes from "_No" to "_Non" to "Non", and msg.t.absent keeps its built-in text.
   EXPECT_EQ("Non/absent\nBonjour intérieur\n", TakeText(Msg_LocalizeList(list)));
   EXPECT_EQ("_No/absent\nHello inner\n", TakeText(MsgList_ToString(list)));  // the built-in texts stay
   MsgList_Free(list);

   // A null locale drops the catalogue.
   Msg_SetLocaleEx(nullptr, "app", lib.Path().c_str());
   EXPECT_EQ(nullptr, Msg_GetLocale());
   EXPECT_EQ("Hello x", TakeText(Msg_Format(MSGID(msg.t.hello) "Hello %s", "x")));
   EXPECT_NE(std::string::npos, Logged().at(0).find(" UserLocale=NULL\n"));
}

/* A catalogue is outside text: a translation that does not fit the message's arguments must not end the process. */
TEST_F(MsgCatalogueTest, UnfitTranslationsFallBackToTheBuiltInText)
{
   Catalogue("fr", "app", kFrench);
   Msg_SetLocaleEx("fr", "app", lib.Path().c_str());
   // Reading the log consumes it, so this drops the load's lines and leaves the checks below only
   // what formatting logs.
   Logged();
   struct Case {
      const char *idText;
      const char *shown;
   } cases[] = {
      {MSGID(msg.t.unfit) "one %d", "one 5"},      // a second argument that was never passed
      {MSGID(msg.t.kind) "text %s", "text 5"},     // another kind than the captured one
      {MSGID(msg.t.count) "count %s", "count 5"},  // "%n" writes through an argument
      {MSGID(msg.t.huge) "huge %d", "huge 5"},     // a field that would make the message huge
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.idText);
      // The built-in conversion decides the argument's type: an int for "%d", a string otherwise.
      // Both print as 5, so one expected text per case is enough.
      EXPECT_EQ(c.shown, TakeText(strstr(c.idText, "%d") != nullptr ? Msg_Format(c.idText, 5) : Msg_Format(c.idText, "5")));
      EXPECT_TRUE(LoggedLine("Msg_Format: the catalogue's text of \"msg.t."));

      // A list holds captured arguments and is formatted later, on a path with its own warning
      // prefix, so each case is tried there as well.
      MsgList *list = strstr(c.idText, "%d") != nullptr ? MsgList_Create(c.idText, 5) : MsgList_Create(c.idText, "5");
      EXPECT_EQ(std::string(c.shown) + "\n", TakeText(Msg_LocalizeList(list)));
      EXPECT_TRUE(LoggedLine("MsgFormatMsgList: the catalogue's text of \"msg.t."));
      MsgList_Free(list);
   }
   // A width of 1024 is still accepted: 1023 spaces and the digit, inside the catalogue's
   // brackets.
   EXPECT_EQ("[" + std::string(1023, ' ') + "5]", TakeText(Msg_Format(MSGID(msg.t.wide) "%d", 5)));
   // Fewer conversions than arguments is fine: the translation may leave some out.
   EXPECT_EQ("a b", TakeText(Msg_Format(MSGID(msg.t.tooMany) "%s %s %s", "a", "b", "c")));
}

TEST_F(MsgCatalogueTest, AFailedLoadKeepsTheCurrentCatalogue)
{
   Catalogue("fr", "app", kFrench);
   Msg_SetLocaleEx("fr", "app", lib.Path().c_str());
   Logged();

   // A locale whose texts are built in needs no catalogue: neither the load's messages nor a warning.
   Msg_SetLocaleEx("en_US", "app", lib.Path().c_str());
   std::vector<std::string> logged = Logged();
   ASSERT_FALSE(logged.empty());
   EXPECT_EQ(0u, logged[0].find("Msg_SetLocaleEx: HostLocale="));
   // Messages are logged with their identifier in brackets, as in "[r.one] one 1", so a leading
   // bracket would mean that the failed load's messages had come through.
   for (const std::string &line : logged) {
      EXPECT_EQ(std::string::npos, line.find("Cannot load message dictionary")) << line;
      EXPECT_NE('[', line[0]) << line;
   }

   // Any other locale without a catalogue warns.
   Msg_SetLocaleEx("de", "app", lib.Path().c_str());
   EXPECT_TRUE(LoggedLine("Cannot load message dictionary \"" + lib.Path() + "/messages/de/app.rtmsg\".\n"));

   // A broken line fails the whole catalogue.
   Catalogue("it", "app", "msg.t.hello = \"Ciao %s\"\nthis line is broken \"\n");
   // The first line of this catalogue is well formed. Had it been taken over before the second one
   // failed, the last check of this test would find "Ciao x".
   Msg_SetLocaleEx("it", "app", lib.Path().c_str());
   logged = Logged();
   EXPECT_NE(std::string::npos, logged.back().find("Cannot load message dictionary"));
   EXPECT_GT(logged.size(), 2u);  // the load's own messages come before the warning

   // Names that would lead out of the catalogue folder are refused.
   Catalogue("x", "app", "msg.t.hello = \"Evil %s\"\n");
   // The first two spellings lead to the catalogue just written, so a missing file cannot explain
   // the failure. The log line speaks of determining the path, not of loading.
   for (const char *locale : {"../messages/x", "fr/../x", ".."}) {
      Msg_SetLocaleEx(locale, "app", lib.Path().c_str());
      EXPECT_TRUE(LoggedLine(std::string("Cannot determine message file path for locale \"") + locale + "\".\n"));
   }
   // Here the locale is plain and the catalogue's name does the climbing; the log line names just
   // the locale.
   Msg_SetLocaleEx("x", "../x/app", lib.Path().c_str());
   EXPECT_TRUE(LoggedLine("Cannot determine message file path for locale \"x\".\n"));

   // French has outlasted every request since, including the one for en_US, which gave no warning.
   EXPECT_EQ("fr", TakeText(Msg_GetLocale()));
   EXPECT_EQ("Bonjour x", TakeText(Msg_Format(MSGID(msg.t.hello) "Hello %s", "x")));
}

TEST_F(MsgCatalogueTest, LoadMessageFileAddsToTheCatalogue)
{
   std::string first = Catalogue("fr", "one", "msg.t.a = \"A fr\"\n");
   std::string second = Catalogue("fr", "two", "msg.t.b = \"B fr\"\n");
   EXPECT_FALSE(Msg_LoadMessageFile("fr", nullptr));
   EXPECT_FALSE(Msg_LoadMessageFile("fr", lib.Join("missing.rtmsg").c_str()));
   EXPECT_TRUE(LoggedLine("Cannot load message dictionary \"" + lib.Join("missing.rtmsg") + "\".\n"));
   // Neither failed load has set "fr" as the locale.
   EXPECT_EQ(nullptr, Msg_GetLocale());

   // With no locale set yet, the first successful load sets it.
   EXPECT_TRUE(Msg_LoadMessageFile("fr", first.c_str()));
   EXPECT_EQ("fr", TakeText(Msg_GetLocale()));
   EXPECT_TRUE(Msg_LoadMessageFile("de", second.c_str()));
   EXPECT_EQ("fr", TakeText(Msg_GetLocale()));  // appending keeps the locale
   // Both identifiers resolve, so the second file was merged and did not replace the first.
   EXPECT_EQ("A fr", TakeText(Msg_GetString(MSGID(msg.t.a) "A")));
   EXPECT_EQ("B fr", TakeText(Msg_GetString(MSGID(msg.t.b) "B")));
}

TEST_F(MsgCatalogueTest, StdioQuestionShowsTranslatedButtons)
{
   Catalogue("fr", "app", kFrench);
   Msg_SetLocaleEx("fr", "app", lib.Path().c_str());
   ChildResult r = RunInChild([] {
      // Reading from /dev/null meets the end of input at once, so the question returns its
      // default, button 1, and that becomes the exit status. _exit flushes no stdio buffers, so
      // the text checked below must have left them before.
      freopen("/dev/null", "r", stdin);
      _exit(Msg_Question(Msg_YesNoButtons, 1, MSGID(msg.t.hello) "Hello %s", "toi"));
   });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(1, r.exitStatus);
   // Buttons keep their mnemonic underscore here. The prompt's "%d" is the highest index, 1 for
   // two buttons.
   EXPECT_NE(std::string::npos, r.out.find("Bonjour toi\n\n0) _Oui\n1) _Non\n\nChoisissez de 0 à 1 : "));
}

/* Under a German locale: errno texts in German, numbers with German separators. */
TEST_F(MsgCatalogueTest, GermanLocale)
{
   if (!TestLocale_Ensure("de_DE.UTF-8")) {
      GTEST_SKIP() << "de_DE.UTF-8 cannot be generated";
   }
   // "|22" in a catalogue text stands for a double quote, as the expected output shows.
   Catalogue("de", "app",
             ".encoding = \"UTF-8\"\n"
             "msg.t.open = \"Öffnen von |22%s|22 fehlgeschlagen: %s\"\n"
             "msg.msg.kilobyte.abbreviation = \"%s KB (Kilobyte)\"\n");
   ChildResult r = RunInChild([this] {
      setenv("LC_ALL", "de_DE.UTF-8", 1);
      ScopedLocale german("de_DE.UTF-8");
      Msg_SetLocaleEx("de", "app", lib.Path().c_str());
      // The errno text is fetched with the German locale already active and captured as an
      // argument; the catalogue supplies only the sentence around it.
      MsgList *list = MsgList_Create(MSGID(msg.t.open) "Cannot open \"%s\": %s", "a.txt", Err_ErrnoToText(ENOENT));
      char *text = Msg_LocalizeList(list);
      // 1536 / 1024 is 1.5, written "1,5" with the German separator and put into the catalogue's
      // kilobyte text.
      char *size = Msg_FormatSizeInBytes(1536);
      printf("%s|%s", text, size);
      free(text);
      free(size);
      MsgList_Free(list);
   });
   ASSERT_TRUE(r.exited) << r.err;
   // The line break before "|" is added by Msg_LocalizeList; the catalogue text has none.
   EXPECT_EQ("Öffnen von \"a.txt\" fehlgeschlagen: Datei oder Verzeichnis nicht gefunden\n|1,5 KB (Kilobyte)", r.out);
}

TEST_F(MsgCatalogueTest, AFifoAsTheCatalogueIsRefusedWithoutWaiting)
{
   Catalogue("fr", "app", kFrench);
   // Relies on the call above having made "messages", since mkdir creates no parents.
   mkdir(lib.Join("messages/de").c_str(), 0755);
   ASSERT_EQ(0, mkfifo(lib.Join("messages/de/app.rtmsg").c_str(), 0644));
   ChildOptions bounded;
   // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The limit
   // turns such a wait into a failed check on timedOut instead of a hanging test run.
   bounded.timeoutSeconds = 20;
   ChildResult r = RunInChild(
      [this] {
         // French is loaded first so that the refused German catalogue has something to leave in
         // place: the text must still come out as "Bonjour x".
         Msg_SetLocaleEx("fr", "app", lib.Path().c_str());
         Msg_SetLocaleEx("de", "app", lib.Path().c_str());
         char *text = Msg_Format("@&!*@*@(msg.t.hello)Hello %s", "x");
         bool warned = LoggedLine("Cannot load message dictionary \"" + lib.Path() + "/messages/de/app.rtmsg\".\n");
         printf("%d %s", warned, text);
         free(text);
      },
      bounded);
   EXPECT_FALSE(r.timedOut);
   EXPECT_EQ("1 Bonjour x", r.out) << r.err;
}
