/*
 * The TLS module linked with the default minimum OpenSSL version (this
 * program carries its own copy of that one setting): on this machine's older
 * OpenSSL the library start ends the process with status 255, printing nothing.
 */
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "ssl/ssl.h"
#include "support/runInChild.h"

namespace {

TEST(SslDefaultGateTest, DefaultMinimumIsThreeFiveAndOlderRunTimesStop)
{
   EXPECT_EQ(0x30500000UL, SSL_MinimumLibraryVersion());
   if (OpenSSL_version_num() >= SSL_MinimumLibraryVersion()) {
      GTEST_SKIP() << "OpenSSL here is new enough to pass the gate";
   }
   ChildResult r = RunInChild([] { SSL_InitLibrary(nullptr, 0, 0); });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(255, r.exitStatus);
   EXPECT_EQ("", r.out);
   EXPECT_EQ("", r.err);
}

}  // namespace
