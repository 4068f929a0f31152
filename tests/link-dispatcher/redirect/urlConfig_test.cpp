/*
 * Checks which scheme names are accepted and what the readers of the URL redirection configuration
 * make of a given JSON file. Each row of the large table is written into a sandbox's configuration
 * directory, and a child process that sees it at the fixed path runs the three readers in turn.
 * The child answers through its output: one line of results and a second of log counts, which the
 * parent splits and compares. The rule outputs start as "keep", so a reader that fails but still
 * writes to them is noticed.
 */
#include "link-dispatcher/redirect/urlConfig.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "support/logCapture.h"
#include "support/rootSandbox.h"

namespace {

TEST(SchemeName, AcceptsOnlyRfc3986SchemesOfAtMost64Bytes)
{
   // A name starts with a letter, goes on with letters, digits, "+", "-" or ".", and has 1 to 64
   // bytes. The last row states its length, since the string would otherwise end at the NUL and
   // pass as a plain "a".
   const struct {
      std::string scheme;
      bool valid;
   } cases[] = {
      {"mailto", true},          {"svn+ssh", true},           {"a.b-c", true},
      {"Z9", true},              {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false},               {"1ab", false},              {"+a", false},
      {"x;y", false},            {"mailto\nExec=x", false},   {"a b", false},
      {"a:b", false},            {"a/b", false},              {"m\xc3\xa9", false},
      {std::string("a\0b", 3), false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(IsValidSchemeName(c.scheme), c.valid) << "'" << c.scheme << "'";
   }
}

/* A configuration whose "data" holds the given JSON members. */
std::string
ConfigWith(const std::string &enabled, const std::string &host, const std::string &protocols)
{
   // The values are pasted in as raw JSON, so the caller decides their type: a 1 passed with its
   // own quotes becomes a string, without them a number.
   return "{\"data\":{\"host\":" + host + ",\"origin\":\"Agent\",\"enabled\":" + enabled +
          ",\"protocols\":" + protocols + "}}";
}

const char kMailto[] =
   "{\"protocol\":\"mailto\",\"clientRules\":\"*.example.com\",\"agentRules\":\"ag\",\"brokerHostname\":\"bh\","
   "\"remoteItem\":\"ri\"}";
const char kMailtoRules[] = "1[*.example.com|ag|bh|ri]";
/* The outputs as they are before the rule reader runs: an answer of false must leave them so. */
const char kUntouched[] = "0[keep|keep|keep|keep]";
/* What every reader answers when the file does not qualify at all. */
const std::string kNothing = "gate=0 list=0[] rules=" + std::string(kUntouched);
/* The gate passes, yet the schemes do not apply. */
const std::string kGateOnly = "gate=1 list=0[] rules=" + std::string(kUntouched);
/* What the readers answer for a qualifying file with the one mailto record. */
const std::string kMailtoOnly = "gate=1 list=1[x-scheme-handler/mailto;] rules=" + std::string(kMailtoRules);

std::string
Protocols(const std::string &records)
{
   return "[" + records + "]";
}

std::string
Nested(int depth)
{
   // Nested(2) is "[[]]": balanced and valid, so only its depth can make a reader refuse it.
   return std::string(depth, '[') + std::string(depth, ']');
}

/*
 * Gate, scheme list and the rules of "mailto" as one line, and how often a
 * reader caught a library exception and skipped a record, read in a child
 * that sees the fixture at the fixed path.
 */
std::string
ReadAll(RootSandbox &box, int *caught, int *skipped)
{
   ChildResult child = box.RunInside([] {
      LogCapture capture;
      bool gate = IsURLRedirectionEnabled();
      std::string list;
      bool listed = GetAllConfiguredProtocolsForDesktopFile(list);
      std::string client = "keep", agent = "keep", broker = "keep", item = "keep";
      bool found = GetProtocolConfig("mailto", client, agent, broker, item);
      int caughtLines = 0, skippedLines = 0;
      // A true comparison adds 1. The first text may stand anywhere in a line, because the name of
      // the reader comes before it; the second already names its reader and must start the line.
      for (const std::string &line : capture.Lines()) {
         caughtLines += line.find(": Failed to parse url config file. Error: ") != std::string::npos;
         skippedLines += line.find("GetAllConfiguredProtocolsForDesktopFile: Skipping invalid config") == 0;
      }
      printf("gate=%d list=%d[%s] rules=%d[%s|%s|%s|%s]\n%d %d", gate, listed, list.c_str(), found, client.c_str(),
             agent.c_str(), broker.c_str(), item.c_str(), caughtLines, skippedLines);
   });
   // GTEST_SKIP returns without a value and so cannot stand in a function that returns a string;
   // the reason goes back as text, which the calling test turns into a skip.
   std::string why = RootSandbox::WhyNotInside(child);
   if (!why.empty()) {
      return "skip: " + why;
   }
   EXPECT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   size_t newline = child.out.find('\n');
   if (newline == std::string::npos || sscanf(child.out.c_str() + newline + 1, "%d %d", caught, skipped) != 2) {
      ADD_FAILURE() << "child said: " << child.out << child.err;
      return child.out;
   }
   return child.out.substr(0, newline);
}

TEST(UrlConfig, ReadersAgreeWithTheFileOverAFixtureTable)
{
   const std::string ok = ConfigWith("\"1\"", "\"Linux\"", Protocols(kMailto));
   const std::string ftp = "{\"protocol\":\"ftp\",\"clientRules\":\"x\"}";
   // The string "1" and the integer 1 open the gate; true, 1.0 and "01" do not. The gate ignores
   // the host, while the list and the rules need exactly "Linux". The readers also differ on a
   // record without clientRules: the list skips it, but the rule reader answers true with empty
   // values. Of two records for one scheme the list holds both, and the rules come from the first.
   const struct {
      const char *name;
      const char *file;  // null: no file at all
      std::string text;
      std::string expected;
      // At most one for each of the three readers: a top-level array makes all three throw, a
      // number as "data" two of them, and JSON that ends too early none.
      int caught;
      int skipped;
   } cases[] = {
      {"enabled string 1", "", ok, kMailtoOnly, 0, 0},
      {"enabled integer 1", "", ConfigWith("1", "\"Linux\"", Protocols(kMailto)), kMailtoOnly, 0, 0},
      {"enabled true", "", ConfigWith("true", "\"Linux\"", Protocols(kMailto)), kNothing, 0, 0},
      {"enabled 1.0", "", ConfigWith("1.0", "\"Linux\"", Protocols(kMailto)), kNothing, 0, 0},
      {"enabled \"01\"", "", ConfigWith("\"01\"", "\"Linux\"", Protocols(kMailto)), kNothing, 0, 0},
      {"enabled \" 1\"", "", ConfigWith("\" 1\"", "\"Linux\"", Protocols(kMailto)), kNothing, 0, 0},
      {"host linux", "", ConfigWith("\"1\"", "\"linux\"", Protocols(kMailto)), kGateOnly, 0, 0},
      {"host Windows", "", ConfigWith("\"1\"", "\"Windows\"", Protocols(kMailto)), kGateOnly, 0, 0},
      {"empty clientRules", "", ConfigWith("\"1\"", "\"Linux\"", Protocols("{\"protocol\":\"mailto\"}," + ftp)),
       "gate=1 list=1[x-scheme-handler/ftp;] rules=1[|||]", 0, 1},
      {"duplicates", "",
       ConfigWith("\"1\"", "\"Linux\"",
                  Protocols(std::string(kMailto) + ",{\"protocol\":\"mailto\",\"clientRules\":\"second\"}")),
       "gate=1 list=1[x-scheme-handler/mailto;x-scheme-handler/mailto;] rules=" + std::string(kMailtoRules), 0, 0},
      {"protocol 5", "",
       ConfigWith("\"1\"", "\"Linux\"", Protocols("{\"protocol\":5,\"clientRules\":\"x\"}," + std::string(kMailto))),
       kMailtoOnly, 0, 1},
      {"protocols an object", "", ConfigWith("\"1\"", "\"Linux\"", "{\"first\":" + std::string(kMailto) + "}"),
       "gate=1 list=0[] rules=" + std::string(kMailtoRules), 0, 0},
      {"top-level array", "", "[1]", kNothing, 3, 0},
      {"data a number", "", "{\"data\":5}", kNothing, 2, 0},
      {"comments", "", "// written by the agent\n/* one */" + ok + "// end", kMailtoOnly, 0, 0},
      {"missing file", nullptr, "", kNothing, 0, 0},
      {"invalid JSON", "", "{\"data\":", kNothing, 0, 0},
      {"clientRules an array", "",
       ConfigWith("\"1\"", "\"Linux\"",
                  Protocols("{\"protocol\":\"mailto\",\"remoteItem\":\"ri\",\"brokerHostname\":\"bh\","
                            "\"clientRules\":[1]}")),
       kGateOnly, 2, 0},
      {"5000-deep nesting", "", "{\"data\":{\"enabled\":\"1\",\"x\":" + Nested(5000) + "}}", kNothing, 3, 0},
      {"schemes that are no scheme names", "",
       ConfigWith("\"1\"", "\"Linux\"",
                  Protocols("{\"protocol\":\"mailto\\nExec=x\",\"clientRules\":\"x\"},"
                            "{\"protocol\":\"x;y\",\"clientRules\":\"x\"},"
                            "{\"protocol\":\"1ab\",\"clientRules\":\"x\"},"
                            "{\"protocol\":\"" + std::string(65, 'a') + "\",\"clientRules\":\"x\"},"
                            "{\"protocol\":\"" + std::string(64, 'b') + "\",\"clientRules\":\"x\"}," + kMailto)),
       "gate=1 list=1[x-scheme-handler/" + std::string(64, 'b') + ";x-scheme-handler/mailto;] rules=" +
          std::string(kMailtoRules),
       0, 4},
   };
   RootSandbox box;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = box.ConfigDir() + "/url-config.json";
      // One sandbox serves the whole table, so the file of the row before must go, or the row
      // without a file would read it.
      unlink(path.c_str());
      if (c.file != nullptr) {
         box.WriteConfigFile("url-config.json", c.text);
      }
      // No row expects -1, so a child whose counts could not be read fails the comparison instead
      // of passing as 0.
      int caught = -1, skipped = -1;
      std::string got = ReadAll(box, &caught, &skipped);
      if (got.rfind("skip: ", 0) == 0) {
         GTEST_SKIP() << got;
      }
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(caught, c.caught);
      EXPECT_EQ(skipped, c.skipped);
   }
}

}  // namespace
