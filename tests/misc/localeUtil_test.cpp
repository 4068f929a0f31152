/*
 * Checks how the locale functions turn environment variables into a user language, a numeric
 * locale and translated errno texts. The calls run in child processes, so neither the environment
 * nor the locale of the test runner changes. A child prints its answers first and the captured log
 * lines last, and the parent compares the whole output with one string, so the order of the prints
 * is part of the check. Tests that need particular locales skip when these cannot be generated.
 */
#include "misc/localeUtil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/runInChild.h"
#include "support/testLocale.h"
#include "support/takeText.h"
#include "support/logCapture.h"

namespace {

// Null means that the variable is absent, not empty. The brace lists in the case tables fill the
// fields by position, so reordering them here changes the cases.
struct Environment {
   const char *lcAll;
   const char *lcMessages;
   const char *lcNumeric;
   const char *lang;
};

void
SetEnvironment(const Environment &env)
{
   const char *names[] = {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANG"};
   const char *values[] = {env.lcAll, env.lcMessages, env.lcNumeric, env.lang};
   for (size_t i = 0; i < 4; i++) {
      if (values[i] == nullptr) {
         // The child inherits the variables of the test runner, so a null has to remove them; a
         // leftover LC_ALL would override the case.
         unsetenv(names[i]);
      } else {
         setenv(names[i], values[i], 1);
      }
   }
}

/* Prints every captured line after a "log:" marker. */
void
PrintLog(const LogCapture &log)
{
   for (const std::string &line : log.Lines()) {
      printf("log:%s", line.c_str());
   }
}

class LocaleTest : public ::testing::Test {
protected:
   static bool Have(std::initializer_list<const char *> names)
   {
      for (const char *name : names) {
         if (!TestLocale_Ensure(name)) {
            return false;
         }
      }
      return true;
   }
};

}  // namespace

TEST_F(LocaleTest, UserLanguageComesFromTheEnvironmentWhileTheProcessIsInC)
{
   if (!Have({"de_CH.UTF-8", "en_US.UTF-8", "pt_BR.UTF-8", "fr_FR.UTF-8"})) {
      GTEST_SKIP() << "locales cannot be generated";
   }
   // LC_ALL beats LC_MESSAGES: the third row has fr_FR over de_CH and gives "fr". A locale already
   // set in the process beats the environment, as the fifth row shows. pt_BR keeps its country
   // while de_CH shrinks to "de", and English or C gives no language. In the last row POSIX ends
   // the search without a fall back to LANG and without a log line.
   struct Case {
      Environment env;
      const char *processLocale;  // set for LC_MESSAGES before the call, or null to stay in C
      const char *expected;
      const char *logLine;
   } cases[] = {
      {{nullptr, "de_CH.UTF-8", nullptr, nullptr}, nullptr, "de", "LOCALE de_CH.UTF-8 -> de\n"},
      {{nullptr, nullptr, nullptr, "pt_BR.UTF-8"}, nullptr, "pt_BR", "LOCALE pt_BR.UTF-8 -> pt_BR\n"},
      {{"fr_FR.UTF-8", "de_CH.UTF-8", nullptr, nullptr}, nullptr, "fr", "LOCALE fr_FR.UTF-8 -> fr\n"},
      {{nullptr, "en_US.UTF-8", nullptr, nullptr}, nullptr, "<null>", "LOCALE en_US.UTF-8 -> NULL\n"},
      {{nullptr, "de_CH.UTF-8", nullptr, nullptr}, "fr_FR.UTF-8", "fr", "LOCALE fr_FR.UTF-8 -> fr\n"},
      {{nullptr, "C.UTF-8", nullptr, nullptr}, nullptr, "<null>", "LOCALE C.UTF-8 -> NULL\n"},
      {{nullptr, "POSIX", nullptr, "de_CH.UTF-8"}, nullptr, "<null>", nullptr},
   };
   for (const Case &c : cases) {
      ChildResult result = RunInChild([&c] {
         SetEnvironment(c.env);
         if (c.processLocale != nullptr && setlocale(LC_MESSAGES, c.processLocale) == nullptr) {
            printf("cannot set %s\n", c.processLocale);
            return;
         }
         const char *before = setlocale(LC_MESSAGES, nullptr);
         // A later setlocale call may overwrite the string returned here, so it is copied before
         // the function under test runs.
         std::string kept = before;
         LogCapture log(LogCapture::kAllLevels);
         printf("answer:%s\n", TakeText(Locale_GetUserLanguage()).c_str());
         printf("after:%s\n", strcmp(kept.c_str(), setlocale(LC_MESSAGES, nullptr)) == 0 ? "kept" : "changed");
         PrintLog(log);
      });
      ASSERT_TRUE(result.exited);
      std::string expected = std::string("answer:") + c.expected + "\nafter:kept\n" +
                             (c.logLine != nullptr ? std::string("log:") + c.logLine : std::string());
      EXPECT_EQ(expected, result.out) << c.expected;
   }
}

TEST_F(LocaleTest, CategoryDefaultIsNullForCOrAnUnknownLocale)
{
   if (!Have({"de_DE.UTF-8"})) {
      GTEST_SKIP() << "locales cannot be generated";
   }
   // LC_ALL=C hides the German LC_NUMERIC in the second row. Plain C is an ordinary null answer
   // and logs nothing; the unknown locale also gives null but leaves a log line.
   struct Case {
      Environment env;
      const char *expected;
      const char *logLine;
   } cases[] = {
      {{nullptr, nullptr, "de_DE.UTF-8", nullptr}, "de_DE.UTF-8", nullptr},
      {{"C", nullptr, "de_DE.UTF-8", nullptr}, "<null>", nullptr},
      {{nullptr, nullptr, nullptr, nullptr}, "<null>", nullptr},
      {{nullptr, nullptr, "xx_YY.UTF-8", nullptr}, "<null>",
       "LOCALE cannot set default locale for category 1.\n"},
   };
   for (const Case &c : cases) {
      ChildResult result = RunInChild([&c] {
         SetEnvironment(c.env);
         LogCapture log(LogCapture::kAllLevels);
         printf("answer:%s\n", TakeText(Locale_GetNumericDefault()).c_str());
         // The lookup must leave LC_NUMERIC at C, or later number output in the process could
         // change its decimal point.
         printf("after:%s\n", setlocale(LC_NUMERIC, nullptr));
         PrintLog(log);
      });
      ASSERT_TRUE(result.exited);
      std::string expected = std::string("answer:") + c.expected + "\nafter:C\n" +
                             (c.logLine != nullptr ? std::string("log:") + c.logLine : std::string());
      EXPECT_EQ(expected, result.out) << c.expected;
   }
   static_assert(LC_NUMERIC == 1, "the log line above names the category by number");
}

TEST_F(LocaleTest, ErrnoTextIsInTheMessageLanguageAsUtf8)
{
   if (!Have({"de_DE.UTF-8", "de_DE.ISO-8859-1"})) {
      GTEST_SKIP() << "locales cannot be generated";
   }
   // Both encodings must give the same UTF-8 bytes: the u umlaut is the single byte FC in
   // ISO-8859-1 and has to arrive as C3 BC.
   for (const char *lang : {"de_DE.UTF-8", "de_DE.ISO-8859-1"}) {
      ChildResult result = RunInChild([lang] {
         SetEnvironment({nullptr, nullptr, nullptr, lang});
         LogCapture log(LogCapture::kAllLevels);
         errno = 1234;
         char *invalid = Locale_Errno2LocalString(EINVAL);
         // Read before the second lookup or newlocale can touch errno; the first call must leave
         // the value it found.
         printf("errno:%d\n", errno);
         char *missing = Locale_Errno2LocalString(ENOENT);
         // The oracle: the system's own text in the whole UTF-8 locale.
         locale_t whole = newlocale(LC_ALL_MASK, "de_DE.UTF-8", (locale_t)0);
         printf("same:%d\n", whole != (locale_t)0 && strcmp(strerror_l(EINVAL, whole), invalid) == 0);
         printf("%s|%s\n", invalid, missing);
         free(invalid);
         free(missing);
         PrintLog(log);
      });
      ASSERT_TRUE(result.exited);
      // Two texts are requested, yet each of the two log lines is expected once.
      std::string expected = std::string("errno:1234\nsame:1\n") +
                             "Das Argument ist ung\xC3\xBCltig|Datei oder Verzeichnis nicht gefunden\n" +
                             "log:Locale_Errno2LocalString: \"C\" locale found. LC_ALL=(null), LANG=" + lang +
                             "\n" + "log:Locale_Errno2LocalString: locale(LC_ALL)=C locale(LC_MESSAGES)=C\n";
      EXPECT_EQ(expected, result.out) << lang;
   }
}

TEST_F(LocaleTest, ErrnoTextFallsBackToThePlainText)
{
   ChildResult result = RunInChild([] {
      // The first half names a locale that does not exist, the second leaves the variables unset;
      // both must end in the English text. No locale has to be generated, so there is no skip.
      SetEnvironment({nullptr, nullptr, nullptr, "xx_YY.UTF-8"});
      printf("%s\n", TakeText(Locale_Errno2LocalString(EACCES)).c_str());
      SetEnvironment({nullptr, nullptr, nullptr, nullptr});
      printf("%s\n", TakeText(Locale_Errno2LocalString(ENOENT)).c_str());
   });
   ASSERT_TRUE(result.exited);
   EXPECT_EQ("Permission denied\nNo such file or directory\n", result.out);
}
