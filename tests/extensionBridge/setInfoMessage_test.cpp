/*
 * The set-info messages as the host writes them on its standard output,
 * with the configuration read from a test's host-defaults file.
 */
#include "extensionBridge/setInfoMessage.h"

#include <json/json.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "extensionBridge/bridgeState.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

/* The frames in a captured standard output. */
std::vector<std::string>
Frames(const std::string &out)
{
   // A frame is a four-byte length in the machine's own byte order, then that many bytes of text.
   std::vector<std::string> frames;
   size_t at = 0;
   // Fewer than four bytes left cannot hold a length, so such a remainder is dropped.
   while (at + 4 <= out.size()) {
      uint32_t length;
      // The length can sit at an odd address once a frame of uneven size has gone before it, so it
      // is copied out, not read through a cast pointer.
      memcpy(&length, out.data() + at, 4);
      // For a frame cut short, substr returns what is there and the next step puts at past the
      // end, which ends the loop.
      frames.push_back(out.substr(at + 4, length));
      at += 4 + static_cast<size_t>(length);
   }
   return frames;
}

/*
 * The frames that SendSetInfoMessage writes for each feature, with hostConfig
 * as the host defaults and assignment (when given) set by the program.
 */
std::vector<std::string>
SentFor(const std::vector<uint32_t> &features, const std::string &hostConfig, bool *cleanExit = nullptr,
        const std::string &assignment = "")
{
   ScratchDir scratch;
   mkdir(scratch.Join("etc").c_str(), 0755);
   mkdir(scratch.Join("lib").c_str(), 0755);
   mkdir(scratch.Join("home").c_str(), 0755);
   scratch.WriteFile("etc/config", hostConfig);
   // Preferences, currentFeature and webPortPath belong to the process. Setting them in a child
   // leaves the test process as it was, and the child's standard output can be captured on its
   // own.
   ChildResult result = RunInChild([&] {
      // The roots come before the setup, so that it reads the scratch folders; the assignment
      // comes after it.
      Preference_SetRootsForTest(scratch.Join("etc").c_str(), scratch.Join("lib").c_str(),
                                 scratch.Join("home").c_str());
      Preference_Setup();
      if (!assignment.empty()) {
         Preference_SetAssignment(assignment.c_str(), true);
      }
      // Nothing creates this file, which is why the messages expected below have an empty
      // portNumber.
      webPortPath = scratch.Join("no-port-file");
      for (uint32_t feature : features) {
         currentFeature.store(feature);
         SendSetInfoMessage();
      }
      Preference_Teardown();
   });
   // The frames are returned however the child ended, so a test that cares about a crash has to
   // pass cleanExit.
   if (cleanExit != nullptr) {
      *cleanExit = result.exited && result.exitStatus == 0;
   }
   return Frames(result.out);
}

Json::Value
ParseObject(const std::string &text)
{
   Json::CharReaderBuilder builder;
   std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
   Json::Value root;
   std::string errors;
   // An ASSERT cannot be used in a function that returns a value. After a failed parse the caller
   // gets root as the parser left it.
   EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << ": " << errors;
   return root;
}

TEST(SetInfoMessage, WithoutConfigurationBothFeaturesSendTheirDefaults)
{
   bool clean = false;
   // Whole strings are compared, so key order and spacing count: the first message has spaces
   // after its commas, the second has none.
   std::vector<std::string> expected = {
      "{\"type\":1, \"enableDebugLog\":0, \"version\":2, \"portNumber\":\"\" }",
      "{\"type\":1,\"enableDebugLog\":0,\"autoFBOnWhitelistError\":0,\"autoFBOnRedirError\":0,\"showErrorPage\":0,"
      "\"version\":2,\"portNumber\":\"\",\"uiApproach\":\"\",\"whitelist\":[]}",
   };
   // Features 0, 2 and 3 send nothing.
   EXPECT_EQ(expected, SentFor({1, 0, 2, 3, 5}, "", &clean));
   EXPECT_TRUE(clean);
}

TEST(SetInfoMessage, EveryKeySetIsSentInItsPlace)
{
   const std::string config =
      "html5mmr.enableExtensionDebugLog = \"7\"\n"
      "html5mmr.bcr.autoFallbackOnWhitelistError = \"TRUE\"\n"
      "html5mmr.mmr.autoFallbackOnRedirError = \"no\"\n"
      "html5mmr.bcr.showErrorPage = \"yes\"\n"
      "html5mmr.bcr.uiApproach = \"sidebar\"\n"
      "html5mmr.bcr.urlWhiteList = \" HTTPS://WWW.Example.COM/Some/Path ;<ALL_URLS>;https:/x;a.com:8080;"
      "http://b.org:81;https://;x<all_URLS>y;\"\n";
   std::vector<std::string> expected = {
      // Read as a number for feature 1 and as a boolean ("7" is none: false) for feature 5.
      "{\"type\":1, \"enableDebugLog\":7, \"version\":2, \"portNumber\":\"\" }",
      "{\"type\":1,\"enableDebugLog\":0,\"autoFBOnWhitelistError\":1,\"autoFBOnRedirError\":0,\"showErrorPage\":1,"
      "\"version\":2,\"portNumber\":\"\",\"uiApproach\":\"sidebar\","
      "\"whitelist\":[\"https://www.example.com/Some/Path\",\"<all_urls>\",\"http://b.org:81\",\"x<all_urls>y\"]}",
   };
   EXPECT_EQ(expected, SentFor({1, 5}, config));
}

TEST(SetInfoMessage, QuotesAndControlCharactersInValuesParseBack)
{
   // "|22" is a quote and "|01" a control character in the configuration file.
   const std::string config =
      "html5mmr.bcr.uiApproach = \"a|22b\\c|01d\t\"\n"
      "html5mmr.bcr.urlWhiteList = \"https://a.com/|22,|22enableDebugLog|22:1,|22x;https://b.com/\xc3\xa9\"\n";
   std::vector<std::string> sent = SentFor({5}, config);
   ASSERT_EQ(1u, sent.size());
   Json::Value root = ParseObject(sent[0]);
   // A value that broke out of its quotes could add keys; the message for feature 5 has exactly
   // nine.
   EXPECT_EQ(9u, root.size());
   // The literal is split after \x01 because d is a hexadecimal digit and would be taken into the
   // escape.
   EXPECT_EQ("a\"b\\c\x01" "d\t", root["uiApproach"].asString());
   ASSERT_TRUE(root["whitelist"].isArray());
   ASSERT_EQ(2u, root["whitelist"].size());
   EXPECT_EQ("https://a.com/\",\"enableDebugLog\":1,\"x", root["whitelist"][0].asString());
   EXPECT_EQ("https://b.com/\xc3\xa9", root["whitelist"][1].asString());
   EXPECT_EQ(0, root["enableDebugLog"].asInt());
}

TEST(SetInfoMessage, PortTextIsQuotedToo)
{
   // Unescaped, this port would read as "portNumber":"1","x":"y": valid JSON with five keys and
   // port 1. Four keys and the whole text show that it stayed one value.
   Json::Value html5 = ParseObject(BuildHtml5MMRSetInfoMessage(3, "1\",\"x\":\"y"));
   EXPECT_EQ("1\",\"x\":\"y", html5["portNumber"].asString());
   EXPECT_EQ(4u, html5.size());
   EXPECT_EQ(3, html5["enableDebugLog"].asInt());
}

TEST(SetInfoMessage, AMessageAboveTheBrowsersLimitIsNotSent)
{
   // About 1.2 MiB of entries after conversion: more than the browser accepts from a host.
   std::string list;
   for (int i = 0; i < 40000; i++) {
      list += "https://host" + std::to_string(i) + ".example.com/;";
   }
   bool clean = false;
   // The child still exits with 0: an oversized message is left out, and the program goes on to
   // its teardown.
   EXPECT_TRUE(SentFor({5}, "", &clean, "html5mmr.bcr.urlWhiteList=" + list).empty());
   EXPECT_TRUE(clean);
   // A long list that fits is sent whole.
   std::vector<std::string> sent = SentFor({5}, "", nullptr, "html5mmr.bcr.urlWhiteList=" + list.substr(0, 500000));
   ASSERT_EQ(1u, sent.size());
   EXPECT_GT(sent[0].size(), 450000u);
   EXPECT_TRUE(ParseObject(sent[0])["whitelist"].isArray());
}

}  // namespace
