/*
 * Client-side certificate helpers and the CRL cache files.
 */
#include "ssl/ssl.h"
#include "ssl/sslCrl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <sstream>
#include <string>

#include "asyncsocket/socketTestKit.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

// Runs certificate splitting, the gathering of problem texts, the key and digest check and the CRL
// cache on certificates and CRLs made with the openssl command. The cache test depends on its
// order: init, save to memory, save to file, fetch, then a restart of the cache so that the next
// fetch has only the file to go on. ReadAll returns the raw bytes of a file, and an empty string
// when it cannot be opened.
std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

class SslVerifyTest : public kit::TlsSuiteTest {};

TEST_F(SslVerifyTest, SplitKeepsTwoHundredAndRefusesAnUnmatchedBegin)
{
   ASSERT_FALSE(cert.cert.empty());
   std::string pem = ReadAll(cert.cert);
   std::string many;
   // One more than the limit of 200: the call still succeeds, keeps 200 and logs that the rest was
   // cut off.
   for (int i = 0; i < 201; i++) {
      many += pem;
   }
   LogCapture log;
   SslCertList list;
   ASSERT_TRUE(SSLSplitCertList(many.c_str(), &list));
   EXPECT_EQ(list.count, 200);
   EXPECT_TRUE(kit::LogHas(log, "Maximum certificate count (200) reached"));
   SslFreeCertList(&list);
   // A good certificate followed by a BEGIN with no END fails the whole split: the count is 0, not
   // 1. Text with no marker at all is no error, just an empty list.
   std::string broken = pem + "-----BEGIN CERTIFICATE-----\nAAAA\n";
   EXPECT_FALSE(SSLSplitCertList(broken.c_str(), &list));
   EXPECT_EQ(list.count, 0);
   EXPECT_TRUE(SSLSplitCertList("no certificates", &list));
   EXPECT_EQ(list.count, 0);
}

TEST_F(SslVerifyTest, ProblemTextStartsWithItsHeadAndNeverPasses511)
{
   SslVerifyParams params = {};
   SslAppendCertProblem(&params, "first", 2);
   EXPECT_EQ(std::string(params.errorText), "The remote host certificate has these problems:\n\n* first");
   // Forty texts of 29 characters make 1160, far beyond the 511 allowed. The flags are OR-ed, so 2
   // and a repeated 0x40 stay 0x42.
   for (int i = 0; i < 40; i++) {
      SslAppendCertProblem(&params, "a problem that repeats itself", 0x40);
   }
   EXPECT_LE(strlen(params.errorText), 511u);
   EXPECT_EQ(params.errorFlags, 0x42u);
}

TEST_F(SslVerifyTest, WeakKeyAndSha1SignatureAreFlagged)
{
   struct Case {
      const char *keySpec;
      const char *digest;
      uint64_t flags;
   };
   // The first two cases each break one rule, a short key or a SHA-1 signature, and the third
   // breaks neither. Comparing for equality also shows that no second flag is set.
   for (const Case &c : {Case{"rsa:1024", "-sha256", SSL_CERTERR_WEAK_KEY}, Case{"rsa:2048", "-sha1", SSL_CERTERR_UNSAFE_DIGEST},
                         Case{"rsa:2048", "-sha256", 0}}) {
      ScratchDir here;
      std::string out = here.Join("c.pem");
      std::string command = std::string("openssl req -x509 -newkey ") + c.keySpec + " " + c.digest +
                            " -nodes -days 2 -subj /CN=x -keyout " + here.Join("k.pem") + " -out " + out +
                            " >/dev/null 2>&1";
      ASSERT_EQ(system(command.c_str()), 0);
      FILE *file = fopen(out.c_str(), "r");
      X509 *x = PEM_read_X509(file, nullptr, nullptr, nullptr);
      fclose(file);
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(SSL_CheckKeySizeAndAlgorithm(x, "x"), c.flags) << c.keySpec << c.digest;
      X509_free(x);
   }
}

TEST_F(SslVerifyTest, CrlCacheFilesAre0600AndExpireByDownloadTime)
{
   ScratchDir cacheDir;
   LogCapture log;
   EXPECT_FALSE(SSLInitCrlCache(cacheDir.Path().c_str(), 0));
   EXPECT_TRUE(kit::LogHas(log, "SSL CRL cache will be disabled"));
   ASSERT_TRUE(SSLInitCrlCache(cacheDir.Path().c_str(), 24));

   // A CRL from a throwaway CA.
   ScratchDir ca;
   std::string conf = ca.WriteFile("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + ca.Join("index") +
                                                "\ndefault_md=sha256\ndefault_crl_days=1\n");
   // openssl ca stops without its database file; an empty one yields a CRL that revokes nothing.
   ca.WriteFile("index", "");
   ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout " + ca.Join("k") +
                     " -out " + ca.Join("c") + " >/dev/null 2>&1 && openssl ca -config " + conf +
                     " -gencrl -keyfile " + ca.Join("k") + " -cert " + ca.Join("c") + " -out " + ca.Join("crl") +
                     " >/dev/null 2>&1 && openssl crl -in " + ca.Join("crl") + " -outform DER -out " +
                     ca.Join("crl.der"))
                       .c_str()),
             0);
   std::string der = ReadAll(ca.Join("crl.der"));
   const char *url = "http://127.0.0.1:1/ca.crl";
   ASSERT_TRUE(SSLSaveCrlBufferToMemoryCache(url, reinterpret_cast<const unsigned char *>(der.data()),
                                             (int)der.size()));
   // Dirty: not handed out until written.
   EXPECT_EQ(SSLFetchCrlFromCache(url), nullptr);
   // d2i_X509_CRL moves the pointer it is given past the bytes it parsed, so it gets one of its
   // own.
   const unsigned char *at = reinterpret_cast<const unsigned char *>(der.data());
   X509_CRL *crl = d2i_X509_CRL(nullptr, &at, (long)der.size());
   // This call gets no URL, and the throwaway CRL names none, so the link to the URL comes from
   // the memory entry saved before it.
   ASSERT_TRUE(SSLSaveCrlBufferToFileCache(crl));
   char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
   SslCrlCacheKey(url, key);
   EXPECT_EQ(strspn(key, "0123456789abcdef"), 16u);
   struct stat info;
   ASSERT_EQ(stat(cacheDir.Join(key).c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   X509_CRL *fetched = SSLFetchCrlFromCache(url);
   ASSERT_NE(fetched, nullptr);
   X509_CRL_free(fetched);

   // From the file alone: a file downloaded two days ago is stale even when just read.
   SSLUninitCrlCache();
   ASSERT_TRUE(SSLInitCrlCache(cacheDir.Path().c_str(), 24));
   struct utimbuf times = {time(nullptr), time(nullptr) - 48 * 3600};
   ASSERT_EQ(utime(cacheDir.Join(key).c_str(), &times), 0);
   EXPECT_EQ(SSLFetchCrlFromCache(url), nullptr);
   EXPECT_TRUE(kit::LogHas(log, "has expired"));
   // Only the modification time changes between the refused fetch and this accepted one; the
   // access time was recent in both.
   times.modtime = time(nullptr);
   utime(cacheDir.Join(key).c_str(), &times);
   fetched = SSLFetchCrlFromCache(url);
   ASSERT_NE(fetched, nullptr);

   // A link planted as the cache file: deleting the entry removes the link, not its target.
   std::string target = ca.WriteFile("precious", "keep me");
   // symlink() fails on a path that exists, so the real cache file goes first.
   unlink(cacheDir.Join(key).c_str());
   ASSERT_EQ(symlink(target.c_str(), cacheDir.Join(key).c_str()), 0);
   EXPECT_TRUE(SSLDeleteCrlFromCache(fetched));
   // lstat looks at the link itself, where stat would follow it to the target.
   EXPECT_NE(lstat(cacheDir.Join(key).c_str(), &info), 0);
   EXPECT_EQ(ReadAll(target), "keep me");
   X509_CRL_free(fetched);
   X509_CRL_free(crl);
   SSLUninitCrlCache();
   EXPECT_FALSE(SslCrlCacheIsReady());
}

} // namespace
