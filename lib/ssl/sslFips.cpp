/*
 * FIPS mode of the TLS module.
 */
#include "ssl/sslFips.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/hostinfoPosix.h"
#include "misc/panicRoutine.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"

const unsigned char sslFipsModuleKey[SSL_FIPS_MODULE_KEY_SIZE] = {
   0x51, 0x76, 0x2b, 0x0e, 0x9c, 0xd4, 0x38, 0xa1, 0x6f, 0x12, 0xe7, 0x85, 0x4a, 0xc3, 0x90, 0x2d,
   0xb8, 0x07, 0x5e, 0xf1, 0x63, 0x9a, 0x24, 0xcd, 0x11, 0x8e, 0x72, 0x3f, 0xa6, 0x59, 0xe0, 0x4b,
};

// The loader name and the path suffix must name the same library file: LoadedCryptoFolder finds
// the library by the first and cuts the second off its path.
static const char kCryptoLibrary[] = "libcrypto.so.3";
static const char kCryptoSuffix[] = "/libcrypto.so.3";
// Set by the first SSL_FIPSInstall before any work is done, so an attempt that failed also counts
// and a second call still panics.
static bool sslFipsInstalled;

// Feeds the file to an HMAC in blocks of 4096 bytes and writes the text only after the whole file
// was read and the MAC finished. After false, macText may be untouched, so a caller must not read
// it.
bool
SSL_FipsModuleMac(const char *path, char *macText, size_t size)
{
   FILE *file = fopen(path, "rb");
   if (file == nullptr) {
      Log_Warning("lib/ssl: Cannot open %s\n", path);
      Log_Warning("lib/ssl: Failed to calculate HMAC of FIPS module.\n");
      return false;
   }
   bool ok = false;
   EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
   // A writable array, since the parameter constructor takes a plain char pointer; the length 0
   // passed with it lets the constructor measure the string.
   char digestName[] = "SHA256";
   OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                          OSSL_PARAM_construct_end()};
   if (ctx != nullptr && EVP_MAC_init(ctx, sslFipsModuleKey, sizeof sslFipsModuleKey, params) == 1) {
      unsigned char block[4096];
      size_t n;
      ok = true;
      // fread returns 0 both at the end of the file and on an error; the ferror test after the
      // loop tells the two apart.
      while (ok && (n = fread(block, 1, sizeof block, file)) > 0) {
         ok = EVP_MAC_update(ctx, block, n) == 1;
      }
      unsigned char out[EVP_MAX_MD_SIZE];
      size_t outLength = 0;
      // The room is checked before any text is written: 32 digest bytes need 3 * 32 = 96
      // characters, that is 64 digits, 31 colons and the NUL.
      ok = ok && !ferror(file) && EVP_MAC_final(ctx, out, &outLength, sizeof out) == 1 &&
           size >= 3 * outLength;
      for (size_t i = 0; ok && i < outLength; i++) {
         // Byte i starts at 3 * i, where it overwrites the NUL of the group before it. The last
         // group starts at 93 and has no colon, so the final NUL lands at 95.
         snprintf(macText + 3 * i, size - 3 * i, i + 1 < outLength ? "%02X:" : "%02X", out[i]);
      }
   }
   if (!ok) {
      SSL_LogErrors(3);
      Log_Warning("lib/ssl: Failed to calculate HMAC of FIPS module.\n");
   }
   EVP_MAC_CTX_free(ctx);
   EVP_MAC_free(mac);
   fclose(file);
   return ok;
}

char *
SSL_FipsConfigText(const char *macText)
{
   static const char kTemplate[] =
      "config_diagnostics = 1\n"
      "openssl_conf = openssl_init\n"
      "[openssl_init]\n"
      "providers = provider_sect\n"
      "[provider_sect]\n"
      "mrdrng = mrdrng_sect\n"
      "fips = fips_sect\n"
      "default = default_sect\n"
      "[mrdrng_sect]\n"
      "activate = 1\n"
      "[default_sect]\n"
      "activate = 1\n"
      "[fips_sect]\n"
      "activate = 1\n"
      "install-version = 1\n"
      "conditional-errors = 1\n"
      "security-checks = 1\n"
      "module-mac = %s\n";
   // The room is made for exactly one 32-byte MAC text.
   const size_t room = sizeof kTemplate - 2 + (SSL_FIPS_MAC_TEXT_SIZE - 1);
   // The size drops the two characters of %s and adds the 95 of the MAC text; the template's own
   // NUL is already counted by sizeof. A MAC text of another length fails the VERIFY below.
   char *text = static_cast<char *>(Util_MallocOrDie(room));
   int written = snprintf(text, room, kTemplate, macText);
   VERIFY(written == static_cast<int>(room) - 1);
   return text;
}

/* The folder of the crypto library already loaded in this process, or null. */
static char *
LoadedCryptoFolder(void)
{
   // RTLD_NOLOAD gives a handle only when the library is already in the process, so this lookup
   // never brings in a second copy.
   void *handle = Posix_DlopenUtf8(kCryptoLibrary, RTLD_NOW | RTLD_NOLOAD);
   if (handle == nullptr) {
      Log_Warning("lib/ssl: Cannot find OpenSSL crypto module in process.\n");
      return nullptr;
   }
   void *symbol = dlsym(handle, "OPENSSL_init_crypto");
   dlclose(handle);
   if (symbol == nullptr) {
      Log_Warning("lib/ssl: Cannot find OPENSSL_init_crypto in OpenSSL.\n");
      return nullptr;
   }
   char *path = Hostinfo_ObjectPathOfAddress(symbol);
   if (path == nullptr) {
      Log_Warning("lib/ssl: Cannot get path to OpenSSL crypto module.\n");
      return nullptr;
   }
   if (path[0] != '/') {
      Log_Warning("lib/ssl: Library path %s is NOT a full path, ignoring for security reasons.\n", path);
      free(path);
      return nullptr;
   }
   size_t length = strlen(path);
   VERIFY(length >= sizeof kCryptoSuffix - 1 && strcmp(path + length - (sizeof kCryptoSuffix - 1), kCryptoSuffix) == 0);
   // The slash goes too: "/usr/lib/libcrypto.so.3" becomes "/usr/lib", and SSL_FIPSInstall adds
   // its own slash before the module name.
   path[length - (sizeof kCryptoSuffix - 1)] = '\0';
   return path;
}

// The seed source is chosen first, because OpenSSL takes that setting only before its random
// generators exist, and loading the configuration activates providers that may use them.
static bool
LoadFipsConfig(const char *configText)
{
   bool ok = false;
   if (RAND_set_seed_source_type(nullptr, "JITTER", "provider=mrdrng") != 1) {
      Log_Warning("lib/ssl: Failed to set entropy source for FIPS.\n");
   } else {
      BIO *bio = BIO_new_mem_buf(configText, -1);
      CONF *conf = NCONF_new(nullptr);
      if (bio == nullptr || conf == nullptr || NCONF_load_bio(conf, bio, nullptr) != 1 ||
          CONF_modules_load(conf, nullptr, 0) != 1) {
         Log_Warning("lib/ssl: Failed to load \"fips\" module.\n");
      } else {
         // The configuration has already activated the provider. This load and unload take and
         // return one extra reference, and the VERIFY then shows that the activation alone keeps
         // the provider available.
         OSSL_PROVIDER *fips = OSSL_PROVIDER_load(nullptr, "fips");
         if (fips == nullptr) {
            Log_Warning("lib/ssl: Failed to load \"fips\" provider.\n");
         } else {
            OSSL_PROVIDER_unload(fips);
            VERIFY(OSSL_PROVIDER_available(nullptr, "fips"));
            ok = true;
         }
      }
      NCONF_free(conf);
      BIO_free(bio);
   }
   if (!ok) {
      SSL_LogErrors(3);
      Log_Warning("lib/ssl: Failed to load in-memory config for OpenSSL.\n");
   }
   return ok;
}

bool
SSL_FIPSInstall(void)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   VERIFY(!SSL_IsLibraryInitialised());
   if (sslFipsInstalled) {
      Panic("SSL Error: SSL_FIPSInstall should NOT be called twice.\n");
   }
   sslFipsInstalled = true;

   bool ok = false;
   char *folder = LoadedCryptoFolder();
   if (folder != nullptr) {
      char *modulePath = nullptr;
      // After a failed asprintf the pointer's content is undefined, so it is set to null for the
      // test and the free below.
      if (asprintf(&modulePath, "%s/fips.so", folder) < 0) {
         modulePath = nullptr;
      }
      char mac[SSL_FIPS_MAC_TEXT_SIZE];
      if (modulePath != nullptr && SSL_FipsModuleMac(modulePath, mac, sizeof mac)) {
         // The search path is the folder whose fips.so was just measured, so the MAC in the
         // configuration belongs to the module found there.
         if (OSSL_PROVIDER_set_default_search_path(nullptr, folder) != 1) {
            SSL_LogErrors(3);
         } else {
            Log_Info("lib/ssl: Set OpenSSL provider search path to %s\n", folder);
            char *config = SSL_FipsConfigText(mac);
            ok = LoadFipsConfig(config);
            free(config);
         }
      }
      free(modulePath);
      free(folder);
   }
   (void)RAND_set_seed_source_type(nullptr, nullptr, nullptr);
   MXUser_ReleaseRecLock(lock);
   return ok;
}

// Before the library start this only sets the flag that the start reads; afterwards it sets the
// random source and the default properties at once. Further calls do nothing. The lock is released
// before each Panic.
void
SSL_EnableFipsMode(void)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   if (!sslFipsRequested) {
      if (SSL_IsLibraryInitialised()) {
         if (!SslSetupRandomProvider()) {
            MXUser_ReleaseRecLock(lock);
            Panic("SSL Error: Failed to set entropy source.");
         }
         sslRandomSourceSet = true;
         if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
            unsigned long error = ERR_peek_error();
            MXUser_ReleaseRecLock(lock);
            Panic("SSL Error: EVP_default_properties_enable_fips failed %lx.\n", error);
         }
      }
      sslFipsRequested = true;
   }
   MXUser_ReleaseRecLock(lock);
}

bool
SSL_IsFipsModeActive(void)
{
   return OSSL_PROVIDER_available(nullptr, "fips") && EVP_default_properties_is_fips_enabled(nullptr) &&
          OSSL_PROVIDER_available(nullptr, "mrdrng");
}
