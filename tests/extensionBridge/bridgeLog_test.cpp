/*
 * Texts from the browser as they go into a log line: escaped so that no byte
 * can end the line or start another, and cut to a bound at a whole
 * character.
 */
#include "extensionBridge/bridgeLog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(BridgeLogText, EscapesWhatCouldBreakTheLineAndCutsAtAWholeCharacter)
{
   const size_t max = BRIDGE_LOG_TEXT_MAX_BYTES;
   const std::string a(max, 'a');
   struct Row {
      const char *name;
      std::string text;
      std::string logged;
   };
   const std::vector<Row> rows = {
      {"empty", "", ""},
      {"UTF-8 and a no-break space stay", "gr\xc3\xbc\xc3\x9f \xc2\xa0 \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xc2\xa0 \xe2\x82\xac"},
      {"line ends, tab, backslash", "a\nb\rc\td\\n", "a\\nb\\rc\\td\\\\n"},
      {"other C0 bytes and DEL", std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"C1 next line, as UTF-8", "x\xc2\x85y", "x\\xc2\\x85y"},
      {"a stray continuation byte after next line", "a\xc2\x85\x80" "b", "a\\xc2\\x85\\x80b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
      {"a four-byte character stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"bytes that start no whole character", "\xc3z\x80\xff\xe2\x80", "\\xc3z\\x80\\xff\\xe2\\x80"},
      {"an overlong line feed", "\xc0\x8a", "\\xc0\\x8a"},
      {"a surrogate and a value beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
       "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
      {"exactly the bound", a, a},
      {"escapes that fill the bound exactly", std::string(max / 2, '\n'), [&] {
          std::string out;
          for (size_t i = 0; i < max / 2; i++) {
             out += "\\n";
          }
          return out;
       }()},
      // The mark "... (N bytes)" of a four-digit N takes 16 bytes of the bound.
      {"one byte above", a + "a", a.substr(0, max - 16) + "... (2049 bytes)"},
      {"a two-byte character across the cut", a.substr(0, max - 17) + "\xc3\xa9" + a.substr(0, 100),
       a.substr(0, max - 17) + "... (2133 bytes)"},
      {"an escape across the cut", a.substr(0, max - 17) + "\n" + a,
       a.substr(0, max - 17) + "... (4080 bytes)"},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      std::string logged = BridgeLog_Text(row.text);
      EXPECT_EQ(row.logged, logged);
      EXPECT_LE(logged.size(), max);
   }
}

}  // namespace
