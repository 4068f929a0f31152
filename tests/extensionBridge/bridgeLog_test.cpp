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
