/*
 * What the tests of the web front share: a TLS test certificate the service
 * loads as its own, the port file in the test's scratch folder (display
 * ":77"), the recording channel standing in for the process's channel, and
 * the python3-websockets peer script.
 */
#ifndef QV_TESTS_HTML5MMR_SERVER_WEBFRONTFIXTURE_H
#define QV_TESTS_HTML5MMR_SERVER_WEBFRONTFIXTURE_H

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/webPortFile.h"
#include "pollDefault/pollDefault.h"
#include "support/recordingMainChannel.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

inline std::string
PeerScript()
{
   return kit::SourceDir() + "/../html5mmr/server/webFrontPeer.py";
}

class WebFrontFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      PollDefault_Install(nullptr);
      certDir = new ScratchDir();
      cert = kit::MakeTestCert(*certDir);
      kit::StartTlsProcess(*certDir);
      Preference_SetAssignment(("html5mmr.certpath=" + cert.cert).c_str(), true);
      Preference_SetAssignment(("html5mmr.keypath=" + cert.key).c_str(), true);
   }

   void SetUp() override
   {
      // Shared as a port folder is: anyone may make entries, only their owner may remove them.
      chmod(dir.Path().c_str(), 01777);
      SetWebPortDirForTest(dir.Path());
      env.Set("DISPLAY", ":77");
      SetMainChannelForTest(&channel);
   }
   void TearDown() override
   {
      SetMainChannelForTest(nullptr);
      SetWebPortDirForTest("");
   }

   std::string PortFile() { return dir.Join("mrd_mmr.77"); }

   inline static ScratchDir *certDir = nullptr;
   inline static kit::TestCert cert;
   ScratchDir dir;
   ScopedEnv env;
   RecordingMainChannel channel;
};

#endif
