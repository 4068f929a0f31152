/*
 * The test fixture of a browser session row: it is skipped without root (the
 * port file's folder is root's) or without a package the session needs,
 * starts one session, and stops it at the end, where mediaHub must have
 * ended with status 0 (a sanitizer build reports its findings in that
 * status) and extensionBridge must have reported nothing to its sanitizer.
 * Also the client's web text to an instance, and a JSON reading.
 */
#ifndef QV_TESTS_SUPPORT_BROWSERSESSIONFIXTURE_H
#define QV_TESTS_SUPPORT_BROWSERSESSIONFIXTURE_H

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

#include "support/browserSession.h"
#include "support/clientPeer.h"

class BrowserSessionFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string missing = BrowserSession::MissingPackage();
      if (!missing.empty()) {
         GTEST_SKIP() << "the Debian package " << missing << " is not installed (scripts/install-deps.sh installs it)";
      }
      if (geteuid() != 0) {
         GTEST_SKIP() << "mediaHub's port file lives in a folder only root may write";
      }
   }

   void TearDown() override
   {
      if (started_) {
         int status = session.Stop();
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << session.Hub().Stderr();
         EXPECT_EQ("", session.SanitizerReports());
      }
   }

   ::testing::AssertionResult Start(const BrowserSessionOptions &options = BrowserSessionOptions())
   {
      std::string why;
      started_ = true;
      if (!session.Start(options, &why)) {
         return ::testing::AssertionFailure() << why;
      }
      return ::testing::AssertionSuccess();
   }

   /* The client's web text (RPC 22) of that web command to the instance, on the main object. */
   bool SendWebText(uint32_t instance, uint32_t command, const std::string &text)
   {
      return session.Peer().SendWebText(instance, command, text);
   }

   /* The JSON value of a text; null when it does not parse. */
   static Json::Value ParseJson(const std::string &text)
   {
      Json::Value root;
      std::istringstream in(text);
      if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) {
         return Json::Value();
      }
      return root;
   }

   BrowserSession session;

private:
   bool started_ = false;
};

#endif
