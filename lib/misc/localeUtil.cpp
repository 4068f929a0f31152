/*
 * Works out which locale the environment asks for while the process may still run in the plain "C"
 * locale, and derives the message language and error texts from it. The language lookup builds on
 * the category query, which briefly switches the process-wide locale and puts it back. The error
 * text goes through private locale objects instead, so it leaves the process-wide locale alone.
 * Results are heap copies, because text returned by setlocale may be overwritten by its next call.
 */
#include "misc/localeUtil.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log/log.h"
#include "misc/err.h"
#include "misc/posix.h"
#include "misc/utilMem.h"

struct LocaleLanguage {
   const char *language;  // catalogue directory name
   const char *locale;
};

// The first matching row wins, so order counts. The rows must number exactly
// LOCALE_LANGUAGE_TABLE_SIZE: one fewer would leave null pointers for the search to compare, one
// more does not compile.
static const LocaleLanguage kLanguages[LOCALE_LANGUAGE_TABLE_SIZE] = {
   {"de", "de_AT"}, {"de", "de_BE"}, {"de", "de_CH"}, {"de", "de_DE"}, {"de", "de_LI"}, {"de", "de_LU"},
   {"es", "es_AR"}, {"es", "es_BO"}, {"es", "es_CL"}, {"es", "es_CO"}, {"es", "es_CR"}, {"es", "es_CU"},
   {"es", "es_DO"}, {"es", "es_EC"}, {"es", "es_ES"}, {"es", "es_GT"}, {"es", "es_HN"}, {"es", "es_MX"},
   {"es", "es_NI"}, {"es", "es_PA"}, {"es", "es_PE"}, {"es", "es_PR"}, {"es", "es_PY"}, {"es", "es_SV"},
   {"es", "es_US"}, {"es", "es_UY"}, {"es", "es_VE"},
   {"fr", "fr_BE"}, {"fr", "fr_CA"}, {"fr", "fr_CH"}, {"fr", "fr_FR"}, {"fr", "fr_LU"},
   {"it", "it_CH"}, {"it", "it_IT"},
   {"ja", "ja_JP"},
   {"ko", "ko_KR"},
   {"nl", "nl_AW"}, {"nl", "nl_BE"}, {"nl", "nl_NL"},
   {"pt_BR", "pt_BR"},
   {"ru", "ru_RU"}, {"ru", "ru_UA"},
   {"zh_CN", "zh_CN"},
   {"zh_TW", "zh_TW"},
};

// Plain flag: two threads making the first call together may both log.
static bool localeErrnoLogged;

static bool
LocaleIsPlain(const char *name)
{
   return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

static const char *
LocaleOrNull(const char *text)
{
   return text != nullptr ? text : "(null)";
}

char *
Locale_GetCategoryDefault(int category)
{
   const char *current = setlocale(category, nullptr);
   if (current == nullptr) {
      Log_Info("LOCALE cannot get initial locale for category %d.\n", category);
      return nullptr;
   }
   if (!LocaleIsPlain(current)) {
      return Util_StrdupOrDie(current);
   }

   // The next setlocale may overwrite the text that current points to.
   char *previous = Util_StrdupOrDie(current);
   char *answer = nullptr;
   const char *selected = setlocale(category, "");
   if (selected == nullptr) {
      Log_Info("LOCALE cannot set default locale for category %d.\n", category);
   } else if (!LocaleIsPlain(selected)) {
      // Copied before the restoring setlocale below, which may overwrite selected.
      answer = Util_StrdupOrDie(selected);
   }
   setlocale(category, previous);
   free(previous);
   return answer;
}

char *
Locale_GetNumericDefault(void)
{
   return Locale_GetCategoryDefault(LC_NUMERIC);
}

char *
Locale_GetUserLanguage(void)
{
   char *locale = Locale_GetCategoryDefault(LC_MESSAGES);
   if (locale == nullptr) {
      return nullptr;
   }
   size_t n = strcspn(locale, ".");
   const char *match = nullptr;
   // An empty name would match every row.
   for (size_t i = 0; n > 0 && i < LOCALE_LANGUAGE_TABLE_SIZE && match == nullptr; i++) {
      // "de_AT.UTF-8" has n = 5 and matches the locale column. A bare "de" has n = 2 and matches
      // the language column, and "zh" takes the earlier of its two rows, zh_CN.
      if (strncasecmp(locale, kLanguages[i].language, n) == 0 || strncasecmp(locale, kLanguages[i].locale, n) == 0) {
         match = kLanguages[i].language;
      }
   }
   Log_Info("LOCALE %s -> %s\n", locale, match != nullptr ? match : "NULL");
   free(locale);
   return match != nullptr ? Util_StrdupOrDie(match) : nullptr;
}

char *
Locale_Errno2LocalString(int32_t errorNumber)
{
   int savedErrno = errno;
   if (!localeErrnoLogged) {
      localeErrnoLogged = true;
      const char *all = setlocale(LC_ALL, nullptr);
      Log_Info("%s: \"%s\" locale found. LC_ALL=%s, LANG=%s\n", __func__, LocaleOrNull(all),
               LocaleOrNull(Posix_GetenvUtf8("LC_ALL")), LocaleOrNull(Posix_GetenvUtf8("LANG")));
      // The LC_MESSAGES query in the next log call may overwrite the text that all points to.
      char *allCopy = all != nullptr ? Util_StrdupOrDie(all) : nullptr;
      Log_Info("%s: locale(LC_ALL)=%s locale(LC_MESSAGES)=%s\n", __func__, LocaleOrNull(allCopy),
               LocaleOrNull(setlocale(LC_MESSAGES, nullptr)));
      free(allCopy);
   }

   char *text;
   locale_t messages = newlocale(LC_MESSAGES_MASK, "", (locale_t)0);
   if (messages != (locale_t)0) {
      /*
       * The catalogue's text is converted to the code set of the locale's
       * LC_CTYPE; left at "C" that is ASCII and every other letter turns into
       * "?". UTF-8 is what crosses module boundaries.
       */
      locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", messages);
      if (utf8 != (locale_t)0) {
         // A successful newlocale has taken over its base object, so the old handle must not be
         // used or freed again. On failure the base is still valid and serves as it is.
         messages = utf8;
      }
      // The text may belong to the locale object, so it is copied before freelocale.
      text = Util_StrdupOrDie(strerror_l(errorNumber, messages));
      freelocale(messages);
   } else {
      text = Util_StrdupOrDie(Err_ErrnoToText(errorNumber));
   }
   // Logging and newlocale may have changed errno.
   errno = savedErrno;
   return text;
}
