/*
 * The TLS module linked with the default minimum OpenSSL version (this
 * program carries its own copy of that one setting): the library start ends
 * the process with status 255, printing nothing, on an older OpenSSL, and
 * starts on one that meets it.
 */
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "ssl/ssl.h"
#include "support/runInChild.h"

namespace {

TEST(SslDefaultGateTest, DefaultMinimumIsThreeFiveAndOnlyOlderRunTimesStop)
{
   EXPECT_EQ(0x30500000UL, SSL_MinimumLibraryVersion());
   const bool older = OpenSSL_version_num() < 0x30500000UL;
   SCOPED_TRACE(older ? "OpenSSL older than 3.5.0" : "OpenSSL 3.5.0 or later");
   ChildResult r = RunInChild([] { SSL_InitLibrary(nullptr, 0, 0); });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(older ? 255 : 0, r.exitStatus);
   if (older) {
      EXPECT_EQ("", r.out);
      EXPECT_EQ("", r.err);
   }
}

}  // namespace
