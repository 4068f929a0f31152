/*
 * Locales for tests. The machine has only C, C.utf8 and POSIX, so a test that
 * needs another one generates it with localedef into a folder of the build
 * tree (once per build) and points LOCPATH there.
 */
#ifndef QV_TESTS_SUPPORT_TESTLOCALE_H
#define QV_TESTS_SUPPORT_TESTLOCALE_H

#include <string>

/*
 * Makes the locale "language_TERRITORY.CHARSET" (for example "de_DE.UTF-8" or
 * "en_US.ISO-8859-1") available to setlocale and sets LOCPATH. False when it
 * cannot be generated (tests then skip).
 */
bool TestLocale_Ensure(const std::string &name);

/*
 * Switches the whole process to the locale (LC_ALL) for the object's life and
 * restores the previous one afterwards. ok() tells whether the switch worked.
 */
class ScopedLocale {
public:
   explicit ScopedLocale(const std::string &name);
   ~ScopedLocale();
   ScopedLocale(const ScopedLocale &) = delete;
   ScopedLocale &operator=(const ScopedLocale &) = delete;
   bool ok() const { return ok_; }

private:
   std::string previous_;
   bool ok_ = false;
};

#endif
