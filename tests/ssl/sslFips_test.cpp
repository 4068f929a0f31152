/*
 * FIPS installation: the module MAC against `openssl dgst`, the in-memory
 * configuration, and the install on a machine without the FIPS module.
 */
#include "ssl/sslFips.h"

#include <gtest/gtest.h>

#include <string>

#include "asyncsocket/socketTestKit.h"
#include "ssl/ssl.h"
#include "support/logCapture.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

// Compares SSL_FipsModuleMac with the openssl command on a made-up module file, passes the MAC on
// to SSL_FipsConfigText, and runs SSL_FIPSInstall in a child and under a panic capture.
// UpperWithColons bridges the two spellings of a MAC: the command prints plain lower-case hex, the
// module upper-case pairs joined by colons, so "0aff" becomes "0A:FF". The loop bound drops an odd
// last digit.
std::string
UpperWithColons(const std::string &hex)
{
   std::string text;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      if (!text.empty()) {
         text += ':';
      }
      text += static_cast<char>(toupper(hex[i]));
      text += static_cast<char>(toupper(hex[i + 1]));
   }
   return text;
}

TEST(SslFipsTest, ModuleMacEqualsOpensslHmacAndFillsTheConfiguration)
{
   ScratchDir dir;
   std::string module = dir.WriteFile("fips.so", std::string(10000, 'm') + "tail");
   std::string key;
   char byte[3];
   for (unsigned char b : sslFipsModuleKey) {
      snprintf(byte, sizeof byte, "%02x", b);
      key += byte;
   }
   std::string command = "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key + " -r " + module;
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(nullptr, pipe);
   char line[256] = {};
   ASSERT_NE(nullptr, fgets(line, sizeof line, pipe));
   pclose(pipe);
   // With -r the command prints the digest, a space and the file name, so the cut at the first
   // space leaves the bare hex.
   std::string expected = UpperWithColons(std::string(line, strcspn(line, " ")));

   char mac[SSL_FIPS_MAC_TEXT_SIZE];
   ASSERT_TRUE(SSL_FipsModuleMac(module.c_str(), mac, sizeof mac));
   EXPECT_EQ(expected, mac);

   char *config = SSL_FipsConfigText(mac);
   std::string text(config);
   free(config);
   EXPECT_EQ(0u, text.find("config_diagnostics = 1\nopenssl_conf = openssl_init\n[openssl_init]\n"));
   EXPECT_NE(std::string::npos, text.find("[provider_sect]\nmrdrng = mrdrng_sect\nfips = fips_sect\n"));
   EXPECT_NE(std::string::npos, text.find("security-checks = 1\nmodule-mac = " + expected + "\n"));

   LogCapture log;
   EXPECT_FALSE(SSL_FipsModuleMac(dir.Join("absent.so").c_str(), mac, sizeof mac));
   EXPECT_TRUE(kit::LogHas(log, "lib/ssl: Cannot open " + dir.Join("absent.so")));
}

TEST(SslFipsTest, InstallWithoutTheModuleFailsAndASecondInstallEndsTheProcess)
{
   // A process gets one install call, so this one is made in a child to leave this process's call
   // unused.
   ChildResult r = RunInChild([] {
      LogCapture log;
      log.EchoToStdout();
      bool ok = SSL_FIPSInstall();
      bool logged = kit::LogHas(log, "fips.so") && kit::LogHas(log, "Failed to calculate HMAC of FIPS module.");
      _exit(!ok && logged ? 0 : 1);
   });
   EXPECT_EQ(0, r.exitStatus) << r.out;
   // The first call fails for lack of the module but still counts as the one allowed, so the panic
   // comes from the second.
   EXPECT_EQ("SSL Error: SSL_FIPSInstall should NOT be called twice.\n", PanicCapture_TextOf([] {
                SSL_FIPSInstall();
                SSL_FIPSInstall();
             }));
   EXPECT_FALSE(SSL_IsFipsModeActive());
}

}  // namespace
