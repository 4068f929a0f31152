/*
 * The TLS module: library start, TLS settings, default contexts and the
 * SslSocket record.
 */
#include "ssl/ssl.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/idLinux.h"
#include "misc/panicRoutine.h"
#include "misc/strutil.h"
#include "misc/utilMem.h"
#include "object/repeatedLogLine.h"
#include "public/verify.h"
#include "ssl/sslCrl.h"
#include "ssl/sslInt.h"


// Starts OpenSSL once per process, turns configuration into TLS settings and default contexts, and
// gives sockets one read and write path with or without TLS. SSL_InitLibrary runs first: it builds
// the contexts that SSL_SetupServer later turns into connections. A handshake is then driven step
// by step, and data moves through SSL_ReadData and SSL_WriteData. Each TLS call leaves its outcome
// in the SslSocket, where the wait, pending and free functions look it up. The process-wide paths
// and start-up state are guarded by a recursive lock, while the settings are published with
// atomics. The FIPS request flag counts only if it is set before start-up.
bool sslFipsRequested = false;
bool sslRandomSourceSet = false;

static MXUserRecLock *sslStateLock;
static bool sslInitialised;
static SSL_CTX *sslDefaultClientContext;
static SSL_CTX *sslDefaultServerContext;
// Both indexes stay at -1 until SSL_InitLibrary registers them with OpenSSL.
static int sslConnectionIndex = -1;
static int sslStoreIndex = -1;
// The path strings are replaced and freed under the state lock, so readers take copies through
// SSL_GetDefaultCertPaths instead of keeping these pointers.
static char *sslDefaultCertPath;
static char *sslDefaultKeyPath;
// Filled by SettingsOnce with a compare-and-exchange, not under the state lock.
static TlsSettings *sslClientSettings;
static TlsSettings *sslServerSettings;

/* Where the default contexts look for trusted certificates. */
static const char *const kCaDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls"};
static const char *const kCaFiles[] = {
   "/etc/ssl/certs/ca-certificates.crt",
   "/etc/pki/tls/certs/ca-bundle.crt",
   "/etc/pki/tls/cert.pem",
};

/* The protocol words of "tls.protocols", each with the bit it clears and its version. */
static const struct {
   const char *word;
   long disableBit;
   int version;
} kProtocolWords[] = {
   {"ssl3", SSL_OP_NO_SSLv3, SSL3_VERSION},
   {"tls1.0", SSL_OP_NO_TLSv1, TLS1_VERSION},
   {"tls1.1", SSL_OP_NO_TLSv1_1, TLS1_1_VERSION},
   {"tls1.2", SSL_OP_NO_TLSv1_2, TLS1_2_VERSION},
};

MXUserRecLock *
SslStateLock(void)
{
   return MXUser_CreateRecLockOnce(&sslStateLock, "sslStateLock", SSL_STATE_LOCK_RANK);
}

void
SSL_LogErrors(int level)
{
   unsigned long code;
   while ((code = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      if (level == 3) {
         Log_Warning("SSL Error: %s\n", text);
      } else {
         Log_Info("SSL Error: %s\n", text);
      }
   }
}

void
SSL_CheckLibraryVersion(unsigned long minimum)
{
   // The packed number grows with the version, so a plain comparison orders releases: 3.0.2 is
   // 0x30000020 and 3.2.0 is 0x30200000.
   unsigned long running = OpenSSL_version_num();
   if (running < minimum) {
      PanicExit("OpenSSL library is older than our library (%lX < %lX)\n", running, minimum);
   }
}

/* --- settings --- */

static char *
LookupOrDefault(const char *def, const char *key)
{
   char *value = Preference_LookupString(def, key);
   // The fallback is duplicated so that either way the result is a heap string, which
   // SSL_FreeTlsSettings can free without knowing where it came from.
   return value != nullptr ? value : Util_StrdupOrDie(def);
}

// Starts with the protocol disable bits set and clears one for each listed word that the table
// knows. With "tls1.2", 0x3e000000 loses 0x08000000 and becomes 0x36000000; adding the extra bits
// 0x424800 gives 0x36424800. Unknown words change nothing, so a list without a known word leaves
// the disable bits set and both versions 0.
TlsSettings *
SSL_NewTlsSettings(bool server)
{
   TlsSettings *settings = static_cast<TlsSettings *>(Util_CallocOrDie(1, sizeof *settings));
   settings->protocols = LookupOrDefault("tls1.2", "tls.protocols");
   settings->ciphers = LookupOrDefault("ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", "tls.ciphers");
   settings->cipherSuites = LookupOrDefault("TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "tls.ciphersuites");
   settings->curves = LookupOrDefault("prime256v1:secp384r1:secp521r1", "tls.curves");

   long options = SSL_DEFAULT_PROTOCOL_DISABLE_BITS;
   int low = 0;
   int high = 0;
   uint32_t index = 0;
   char *word;
   while ((word = StrUtil_NextToken(&index, settings->protocols, ", ")) != nullptr) {
      for (const auto &known : kProtocolWords) {
         if (strcasecmp(word, known.word) == 0) {
            options &= ~known.disableBit;
            // Zero means that no version has been seen yet, so the first match has to replace it;
            // a bare minimum would stay at 0.
            low = low == 0 || known.version < low ? known.version : low;
            high = known.version > high ? known.version : high;
         }
      }
      free(word);
   }
   settings->options = options | SSL_DEFAULT_EXTRA_OPTION_BITS;
   settings->minVersion = low;
   settings->maxVersion = high;

   Log_Info("lib/ssl: %s usage", server ? "Server" : "Client");
   Log_Info("lib/ssl: protocol list %s\n", settings->protocols);
   Log_Info("lib/ssl: protocol min %#x max %#x\n", settings->minVersion, settings->maxVersion);
   Log_Info("lib/ssl: protocol list %s (openssl flags %#lx)\n", settings->protocols, settings->options);
   Log_Info("lib/ssl: cipher list %s\n", settings->ciphers);
   Log_Info("lib/ssl: cipher suites %s\n", settings->cipherSuites);
   Log_Info("lib/ssl: curves list %s\n", settings->curves);
   return settings;
}

void
SSL_FreeTlsSettings(TlsSettings *settings)
{
   if (settings == nullptr) {
      return;
   }
   free(settings->protocols);
   free(settings->ciphers);
   free(settings->cipherSuites);
   free(settings->curves);
   free(settings);
}

// Creates the settings on first use without a lock. Racing threads may each build (and log) a
// record, but one pointer wins the exchange and stays in the slot, so callers can keep the result.
static const TlsSettings *
SettingsOnce(TlsSettings **slot, bool server)
{
   TlsSettings *current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (current != nullptr) {
      return current;
   }
   TlsSettings *made = SSL_NewTlsSettings(server);
   TlsSettings *expected = nullptr;
   // The release half publishes the filled record; the acquire loads let other threads see its
   // fields once they see the pointer.
   if (__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return made;
   }
   // The exchange failed, so it has written the winner's pointer into expected; this thread's own
   // record was never visible to others and can be freed.
   SSL_FreeTlsSettings(made);
   return expected;
}

const TlsSettings *
SSL_GetServerSettings(void)
{
   return SettingsOnce(&sslServerSettings, true);
}

const TlsSettings *
SSL_GetClientSettings(void)
{
   return SettingsOnce(&sslClientSettings, false);
}

/* --- contexts --- */

static SSL_CTX *
NewDefaultContext(bool server)
{
   SSL_CTX *context = SSL_CTX_new(TLS_method());
   if (context == nullptr) {
      SSL_LogErrors(3);
      Panic("Error Starting Up Default SSL context\n");
   }
   const TlsSettings *settings = server ? SSL_GetServerSettings() : SSL_GetClientSettings();
   // The later call only adds bits. Clearing the disable bits first means that settings->options
   // alone decides which protocols are off, even if a system-wide OpenSSL configuration had set
   // some of them.
   SSL_CTX_clear_options(context, SSL_DEFAULT_PROTOCOL_DISABLE_BITS);
   SSL_CTX_set_options(context, settings->options);
   SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
   SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
   // With quiet shutdown, SSL_shutdown on a connection from this context only marks it as shut
   // down and sends no close notification to the peer.
   SSL_CTX_set_quiet_shutdown(context, 1);
   (void)SSL_CTX_set_cipher_list(context, settings->ciphers);
   (void)SSL_CTX_set_ciphersuites(context, settings->cipherSuites);
   if (server) {
      // SSL_OP_NO_TICKET does not stop a TLS 1.3 server from sending session tickets; a count of
      // zero does.
      SSL_CTX_set_num_tickets(context, 0);
   }
   (void)SSL_CTX_set1_groups_list(context, settings->curves);
   // Drops what the list setters may have queued. SSL_get_error looks at the thread's error queue,
   // so a leftover entry could make a later, unrelated operation look failed.
   ERR_clear_error();
   return context;
}

SSL_CTX *
SSL_NewDefaultServerContext(void)
{
   return NewDefaultContext(true);
}

SSL_CTX *
SSL_NewDefaultClientContext(void)
{
   return NewDefaultContext(false);
}

void
SSL_FreeContext(SSL_CTX *context)
{
   SSL_CTX_free(context);
}

bool
SSL_LoadVerifyLocations(SSL_CTX *context, const char *file, const char *directory)
{
   return SSL_CTX_load_verify_locations(context, file, directory) == 1;
}

static void
AddDefaultCaLocations(SSL_CTX *context)
{
   // The store still belongs to the context, so it is not freed here.
   X509_STORE *store = SSL_CTX_get_cert_store(context);
   for (const char *dir : kCaDirectories) {
      // OpenSSL keeps one lookup per method in a store, so the later rounds get the same lookup
      // back and add another directory to it. Certificates in these directories are found by
      // subject hash when a chain is verified, while the files below are read at once.
      X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
      VERIFY(lookup != nullptr);
      (void)X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
   }
   for (const char *file : kCaFiles) {
      X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
      VERIFY(lookup != nullptr);
      (void)X509_LOOKUP_load_file(lookup, file, X509_FILETYPE_PEM);
   }
}

// OpenSSL calls this for a store's record when the store is freed. Whatever is attached at
// sslStoreIndex must therefore come from malloc or calloc and belong to that store alone.
static void
FreeStoreRecord(void *, void *record, CRYPTO_EX_DATA *, int, long, void *)
{
   free(record);
}

// The seed source has to be chosen before OpenSSL creates its random generator, since it refuses
// the change afterwards. SSL_InitLibrary therefore calls this ahead of RAND_status and of the
// contexts.
bool
SslSetupRandomProvider(void)
{
   return OSSL_PROVIDER_available(nullptr, "mrdrng") &&
          RAND_set_seed_source_type(nullptr, "JITTER", "provider=mrdrng") == 1;
}

void
SSL_InitLibrary(const char *, int, int)
{
   // Fast path without the lock. The acquire load pairs with the release store at the end of
   // start-up, so a thread that sees true also sees the finished contexts and indexes.
   if (__atomic_load_n(&sslInitialised, __ATOMIC_ACQUIRE)) {
      return;
   }
   // Runs before the lock is taken, so threads that race past the check above may each get here.
   // The settings read further down depend on the preferences.
   Preference_Setup();
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   // Checked again under the lock, because another thread may have finished start-up while this
   // one waited.
   if (sslInitialised) {
      MXUser_ReleaseRecLock(lock);
      return;
   }
   SSL_CheckLibraryVersion(SSL_MinimumLibraryVersion());

   OPENSSL_init_ssl(0, nullptr);
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

   if (sslFipsRequested) {
      if (!SslSetupRandomProvider()) {
         MXUser_ReleaseRecLock(lock);
         SSL_LogErrors(3);
         Panic("SSL Error: Failed to set entropy source.");
      }
      sslRandomSourceSet = true;
      // Makes later default algorithm fetches ask for FIPS implementations. It comes before the
      // contexts are created because they fetch their algorithms at creation.
      if (!OSSL_PROVIDER_available(nullptr, "fips") || EVP_default_properties_enable_fips(nullptr, 1) != 1) {
         SSL_LogErrors(3);
         Panic("SSL Error: Failed to enable FIPS mode.\n");
      }
   }

   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
   (void)RAND_status();
   if (OSSL_PROVIDER_available(nullptr, "fips") && EVP_default_properties_is_fips_enabled(nullptr)) {
      Log_Info("lib/ssl: OpenSSL using FIPS provider\n");
   } else {
      Log_Info("lib/ssl: OpenSSL using default provider\n");
   }

   sslDefaultClientContext = NewDefaultContext(false);
   sslDefaultServerContext = NewDefaultContext(true);
   // No free callback is registered here, unlike for the store index, so OpenSSL does not release
   // what is attached to a connection when that connection is freed.
   sslConnectionIndex = SSL_get_ex_new_index(0, const_cast<char *>("verification parameters"), nullptr,
                                             nullptr, nullptr);
   sslStoreIndex = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeStoreRecord);
   AddDefaultCaLocations(sslDefaultClientContext);
   AddDefaultCaLocations(sslDefaultServerContext);

   // Paths given to SSL_SetDefaultCertPaths before start-up are kept; the built-in ones only fill
   // the gaps.
   if (sslDefaultCertPath == nullptr) {
      sslDefaultCertPath = Util_StrdupOrDie(SSL_DEFAULT_CERT_PATH);
   }
   if (sslDefaultKeyPath == nullptr) {
      sslDefaultKeyPath = Util_StrdupOrDie(SSL_DEFAULT_KEY_PATH);
   }
   ERR_clear_error();
   // Stored last, since from here on the unlocked fast path lets other threads use everything set
   // above.
   __atomic_store_n(&sslInitialised, true, __ATOMIC_RELEASE);
   MXUser_ReleaseRecLock(lock);
}

void
SSL_ExitLibrary(void)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   if (!sslInitialised) {
      MXUser_ReleaseRecLock(lock);
      return;
   }
   SslCrlCacheShutdown();
   // Guards against freeing one context twice should both pointers name the same one.
   if (sslDefaultClientContext != sslDefaultServerContext) {
      SSL_CTX_free(sslDefaultClientContext);
   }
   SSL_CTX_free(sslDefaultServerContext);
   sslDefaultClientContext = nullptr;
   sslDefaultServerContext = nullptr;
   free(sslDefaultCertPath);
   free(sslDefaultKeyPath);
   sslDefaultCertPath = nullptr;
   sslDefaultKeyPath = nullptr;
   __atomic_store_n(&sslInitialised, false, __ATOMIC_RELEASE);
   MXUser_ReleaseRecLock(lock);
   // No other thread may be waiting for or using the state lock at this point. The slot is cleared
   // so that the next SslStateLock call does not hand out the destroyed lock.
   MXUser_DestroyRecLock(lock);
   sslStateLock = nullptr;
}

bool
SSL_IsLibraryInitialised(void)
{
   return __atomic_load_n(&sslInitialised, __ATOMIC_ACQUIRE);
}

// Each call with true needs a matching call with false on the same thread. The lock is recursive,
// so functions here that take it themselves can be called in between.
void
SSL_SetStateLocked(bool lock)
{
   if (lock) {
      MXUser_AcquireRecLock(SslStateLock());
   } else {
      MXUser_ReleaseRecLock(SslStateLock());
   }
}

bool
SSL_IsStateLockHeld(void)
{
   return MXUser_IsCurThreadHoldingRecLock(SslStateLock());
}

SSL_CTX *
SSL_GetDefaultClientContext(void)
{
   return sslDefaultClientContext;
}

SSL_CTX *
SSL_GetDefaultServerContext(void)
{
   return sslDefaultServerContext;
}

// Also works before start-up and after shutdown, when the stored paths may be null: the built-in
// paths are copied instead.
void
SSL_GetDefaultCertPaths(char **certPath, char **keyPath)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   if (certPath != nullptr) {
      *certPath = Util_StrdupOrDie(sslDefaultCertPath != nullptr ? sslDefaultCertPath : SSL_DEFAULT_CERT_PATH);
   }
   if (keyPath != nullptr) {
      *keyPath = Util_StrdupOrDie(sslDefaultKeyPath != nullptr ? sslDefaultKeyPath : SSL_DEFAULT_KEY_PATH);
   }
   MXUser_ReleaseRecLock(lock);
}

void
SSL_SetDefaultCertPaths(const char *certPath, const char *keyPath)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   if (certPath != nullptr) {
      free(sslDefaultCertPath);
      sslDefaultCertPath = Util_StrdupOrDie(certPath);
   }
   if (keyPath != nullptr) {
      free(sslDefaultKeyPath);
      sslDefaultKeyPath = Util_StrdupOrDie(keyPath);
   }
   MXUser_ReleaseRecLock(lock);
}

bool
SSL_LoadDefaultServerCert(SSL_CTX *context)
{
   char *certPath;
   char *keyPath;
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   // Takes the state lock a second time on this thread, which works because it is recursive. The
   // copies keep the paths valid until they are freed below.
   SSL_GetDefaultCertPaths(&certPath, &keyPath);

   // Raised just for reading the files; each branch below falls through to the single drop, so a
   // failed load does not leave the process as root.
   uid_t previous = Id_RaiseToRoot();
   bool ok = false;
   if (SSL_CTX_use_certificate_file(context, certPath, SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, keyPath, SSL_FILETYPE_PEM) != 1) {
      SSL_LogErrors(3);
      Log_Warning("Error loading server certificate\n");
   } else if (SSL_CTX_check_private_key(context) != 1) {
      SSL_LogErrors(3);
      Log_Warning("Error verifying server certificate\n");
   } else {
      ok = true;
   }
   Id_DropFromRoot(previous);

   MXUser_ReleaseRecLock(lock);
   free(certPath);
   free(keyPath);
   return ok;
}

// An entry that cannot be parsed or added is logged and skipped. Failing to create the store or a
// BIO returns early and leaves the context's old store in place. A count of 0 installs an empty
// store.
void
SSL_SetCertStoreFromPemList(SSL_CTX *context, const char *const *pemList, int count)
{
   X509_STORE *store = X509_STORE_new();
   if (store == nullptr) {
      SSL_LogErrors(3);
      return;
   }
   for (int i = 0; i < count; i++) {
      // Length -1 makes OpenSSL measure the text with strlen, so each entry must end in a null
      // byte. The BIO reads the caller's memory directly, without a copy.
      BIO *bio = BIO_new_mem_buf(pemList[i], -1);
      if (bio == nullptr) {
         Log_Warning("SSL: Failed to create BIO.\n");
         SSL_LogErrors(3);
         X509_STORE_free(store);
         return;
      }
      X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (cert == nullptr) {
         Log_Warning("SSL: Invalid certificate in list (%d).\n", i);
         SSL_LogErrors(3);
         continue;
      }
      if (X509_STORE_add_cert(store, cert) != 1) {
         Log_Warning("SSL: Failed to add cert (%d) to store.", i);
         SSL_LogErrors(3);
      }
      // The store took its own reference when the certificate was added, so this one is dropped
      // whether or not the add succeeded.
      X509_free(cert);
   }
   // The context takes over the new store and frees its previous one, so the store must not be
   // freed here.
   SSL_CTX_set_cert_store(context, store);
}

/* --- TLS sockets --- */

SslSocket *
SSL_WrapSocket(int fd, bool closeOnFree)
{
   // Zeroed memory is the right starting state: no connection, not encrypted, not fatal, and a
   // last error of 0, which is SSL_ERROR_NONE.
   SslSocket *ssock = static_cast<SslSocket *>(Util_CallocOrDie(1, sizeof *ssock));
   ssock->fd = fd;
   ssock->closeOnFree = closeOnFree;
   return ssock;
}

void
SSL_SetCloseOnFree(SslSocket *ssock)
{
   ssock->closeOnFree = true;
}

int
SSL_GetSocketFd(const SslSocket *ssock)
{
   return ssock->fd;
}

bool
SSL_IsEncrypted(const SslSocket *ssock)
{
   return ssock->encrypted;
}

int
SSL_FreeSocket(SslSocket *ssock)
{
   if (ssock == nullptr) {
      return 0;
   }
   if (ssock->conn != nullptr) {
      // OpenSSL forbids SSL_shutdown after a fatal error on the connection, so sockets marked
      // fatal or broken go straight to SSL_free.
      if (ssock->encrypted && !ssock->fatal && !ssock->broken) {
         ERR_clear_error();
         (void)SSL_shutdown(ssock->conn);
      }
      // SSL_set_fd attached the descriptor without handing over ownership, so this leaves it open
      // and closeOnFree alone decides about the close below.
      SSL_free(ssock->conn);
      ERR_clear_error();
   }
   free(ssock->ownParams);
   int result = 0;
   if (ssock->closeOnFree && ssock->fd >= 0) {
      result = close(ssock->fd);
   }
   free(ssock);
   return result;
}

/*
 * Records the class of a failed TLS operation and logs what OpenSSL queued.
 * errno is left as the failed call set it.
 */
int
SslClassifyResult(SslSocket *ssock, int result)
{
   // Saved first because the logging calls below may change errno.
   int savedErrno = errno;
   int errorClass = SSL_get_error(ssock->conn, result);
   ssock->lastTlsError = errorClass;
   ssock->lastLibError = 0;
   switch (errorClass) {
   case SSL_ERROR_SSL:
      // Peeked rather than taken, so the code is still queued when SSL_LogErrors prints and
      // empties the queue.
      ssock->lastLibError = ERR_peek_error();
      Log_Warning("SSL: Unknown SSL Error: %lX\n", ssock->lastLibError);
      SSL_LogErrors(5);
      break;
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      savedErrno = EAGAIN;
      break;
   case SSL_ERROR_SYSCALL:
      SSL_LogErrors(5);
      // A result of 0, or an errno still 0 as the callers set it, means the stream ended without a
      // close notification. A result of -1 with ECONNRESET is logged as a system call error.
      if (result != 0 && savedErrno != 0) {
         Log_Info("SSL: syscall error %d: %s\n", savedErrno, Err_ErrnoToText(savedErrno));
      } else {
         Log_Info("SSL: EOF in violation of protocol\n");
      }
      break;
   default:
      break;
   }
   errno = savedErrno;
   return errorClass;
}

/*
 * The result of a TLS read or write that moved no data. Only a wish to read
 * or write more may look like "no data yet" (EAGAIN): anything else would
 * leave the owner waiting on a descriptor that keeps polling readable.
 */
static ptrdiff_t
SslTransferFailure(SslSocket *ssock, int result, bool reading)
{
   int errorClass = SslClassifyResult(ssock, result);
   switch (errorClass) {
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
   case SSL_ERROR_ZERO_RETURN:
      // A close notification is a normal end for a reader, so the socket is not marked broken and
      // SSL_FreeSocket may still shut TLS down. For a writer it means the data cannot be
      // delivered.
      ssock->broken = !reading;
      if (reading) {
         return 0;  // the peer's close notification
      }
      errno = ECONNRESET;
      return -1;
   case SSL_ERROR_SYSCALL:
      ssock->broken = true;
      // These values would tell the caller to retry a connection that is dead, so they become
      // ECONNRESET. Others, such as EPIPE, are passed on.
      if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
         errno = ECONNRESET;
      }
      return -1;
   default:
      ssock->broken = true;
      errno = ECONNRESET;
      return -1;
   }
}

// SSL_read and SSL_write take an int length. A request of 3 GiB becomes 2147483647 bytes; the
// caller sees a short count and calls again for the rest.
static int
ClampToInt(size_t size)
{
   return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

ptrdiff_t
SSL_ReadData(SslSocket *ssock, void *buffer, size_t size)
{
   if (ssock->fatal) {
      errno = EPERM;
      return -1;
   }
   if (!ssock->encrypted) {
      return read(ssock->fd, buffer, size);
   }
   ERR_clear_error();
   // Clears stale values so that the classification after a failure sees only what this call
   // produced.
   errno = 0;
   int n = SSL_read(ssock->conn, buffer, ClampToInt(size));
   if (n > 0) {
      ssock->lastTlsError = SSL_ERROR_NONE;
      ssock->readStarved = false;
      return n;
   }
   ptrdiff_t result = SslTransferFailure(ssock, n, true);
   // Wanting to read means that what TLS holds is less than a whole record, so SSL_HasPendingData
   // must send the caller back to the descriptor. The next successful read clears the flag.
   ssock->readStarved = ssock->lastTlsError == SSL_ERROR_WANT_READ;
   return result;
}

// Partial writes are on, so the count may be below size and the caller sends the rest. After
// EAGAIN, OpenSSL expects the retry to use the same buffer and length unless
// SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER is set on the connection.
ptrdiff_t
SSL_WriteData(SslSocket *ssock, const void *data, size_t size)
{
   if (ssock->fatal) {
      errno = EPERM;
      return -1;
   }
   if (!ssock->encrypted) {
      // MSG_NOSIGNAL: a peer that went away is an error to report, not a signal.
      ssize_t n = send(ssock->fd, data, size, MSG_NOSIGNAL);
      // The descriptor may be a pipe or a file, which send refuses; plain write then takes over.
      if (n < 0 && errno == ENOTSOCK) {
         n = write(ssock->fd, data, size);
      }
      return n;
   }
   ERR_clear_error();
   errno = 0;
   ssock->readStarved = false;  // a write may read too (a renegotiation)
   int n = SSL_write(ssock->conn, data, ClampToInt(size));
   if (n > 0) {
      ssock->lastTlsError = SSL_ERROR_NONE;
      return n;
   }
   return SslTransferFailure(ssock, n, false);
}

// Under TLS *fd stays -1, because the bytes go through SSL_read, which carries no control
// messages. A descriptor that is returned belongs to the caller.
ptrdiff_t
SSL_RecvWithFd(SslSocket *ssock, void *buffer, size_t size, int *fd)
{
   *fd = -1;
   if (ssock->fatal) {
      errno = EPERM;
      return -1;
   }
   if (ssock->encrypted) {
      return SSL_ReadData(ssock, buffer, size);
   }
   struct iovec iov = {buffer, size};
   // The cmsghdr member is there for alignment: a plain char array might not be aligned for the
   // headers that the CMSG macros read.
   union {
      char bytes[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.bytes;
   msg.msg_controllen = sizeof control.bytes;
   // Close-on-exec is set as the descriptor arrives, leaving no gap in which a child started by
   // another thread could inherit it.
   ssize_t n = recvmsg(ssock->fd, &msg, MSG_CMSG_CLOEXEC);
   if (n < 0) {
      return n;
   }
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
         memcpy(fd, CMSG_DATA(c), sizeof(int));
         break;
      }
   }
   return n;
}

int
SSL_PendingBytes(const SslSocket *ssock)
{
   return ssock->encrypted && ssock->conn != nullptr ? SSL_pending(ssock->conn) : 0;
}

// Suppose 20 bytes of a longer record were read ahead: SSL_pending is 0 but SSL_has_pending is 1,
// so the answer is true. The read that follows ends in WANT_READ and sets readStarved, and the
// answer turns false until another operation resets the flag.
bool
SSL_HasPendingData(const SslSocket *ssock)
{
   if (!ssock->encrypted || ssock->conn == nullptr || ssock->fatal || ssock->broken) {
      return false;
   }
   // SSL_has_pending also counts a partial record, which only the descriptor can complete.
   return SSL_pending(ssock->conn) > 0 || (SSL_has_pending(ssock->conn) == 1 && !ssock->readStarved);
}

/* A connection over the socket's descriptor; any failure makes the socket fatal. */
bool
SslNewConnection(SslSocket *ssock, SSL_CTX *context, bool server)
{
   ERR_clear_error();
   SSL *conn = context != nullptr ? SSL_new(context) : nullptr;
   if (conn == nullptr) {
      SSL_LogErrors(3);
      Log_Warning("Error Creating SSL connection structure\n");
      ssock->fatal = true;
      return false;
   }
   if (server) {
      SSL_set_accept_state(conn);
   } else {
      SSL_set_connect_state(conn);
   }
   if (SSL_set_fd(conn, ssock->fd) != 1) {
      SSL_LogErrors(3);
      Log_Warning("Error setting fd for SSL connection\n");
      SSL_free(conn);
      ssock->fatal = true;
      return false;
   }
   /*
    * Read-ahead: one read of the descriptor takes in every record that has
    * arrived, instead of a read for each record's header and one for its
    * body. The records then wait in OpenSSL's buffer, where neither poll(2)
    * nor SSL_pending sees them: readers ask SSL_HasPendingData before they
    * wait on the descriptor. Partial writes let a large send make progress
    * record by record.
    */
   SSL_set_read_ahead(conn, 1);
   SSL_set_mode(conn, SSL_MODE_ENABLE_PARTIAL_WRITE);
   // The socket takes ownership only once the setup has succeeded; the failure paths above leave
   // conn as it was.
   ssock->conn = conn;
   return true;
}

bool
SSL_SetupServer(SslSocket *ssock, SSL_CTX *context)
{
   // The certificate files are read again for each connection on the default context. Other
   // contexts must already carry their own certificate. A null context skips this test and fails
   // in SslNewConnection.
   if (context != nullptr && context == sslDefaultServerContext && !SSL_LoadDefaultServerCert(context)) {
      ssock->fatal = true;
      return false;
   }
   if (!SslNewConnection(ssock, context, true)) {
      return false;
   }
   // Set before the handshake has finished, so from here on reads and writes go through OpenSSL
   // and never fall back to plain text.
   ssock->encrypted = true;
   return true;
}

/* The error lines of failed server handshakes, which any peer can repeat at will. */
static RepeatedLogLine &
FailedAcceptLines(void)
{
   // Created on first use and never deleted, so it remains usable while the process exits.
   static RepeatedLogLine *lines = new RepeatedLogLine("SSL Error of a failed TLS accept");
   return *lines;
}

/* One handshake step of either side. */
int
SslHandshakeStep(SslSocket *ssock, bool server)
{
   if (ssock->fatal || ssock->conn == nullptr) {
      errno = EPERM;
      return -1;
   }
   ERR_clear_error();
   ssock->readStarved = false;  // a handshake step may read application records ahead
   int result = server ? SSL_accept(ssock->conn) : SSL_connect(ssock->conn);
   if (result == 1) {
      ssock->lastTlsError = SSL_ERROR_NONE;
      return 1;
   }
   // Asked before anything else touches the error queue, on which the answer depends.
   int errorClass = SSL_get_error(ssock->conn, result);
   ssock->lastTlsError = errorClass;
   if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      return 0;
   }
   // Recorded before the queue is emptied below, because SSL_NoAppProtocolFailure needs it later.
   ssock->lastLibError = ERR_peek_error();
   ssock->fatal = true;
   // Client failures are logged without asking Admit, so they do not count towards the accept
   // lines. When a line is held back the queue is still cleared, or its codes would disturb the
   // thread's next TLS call.
   if (!server || FailedAcceptLines().Admit()) {
      SSL_LogErrors(5);
   } else {
      ERR_clear_error();
   }
   return -1;
}

void
SSL_FlushRepeatedLogLines(void)
{
   FailedAcceptLines().FlushIfDue();
}

int
SSL_AcceptStep(SslSocket *ssock)
{
   return SslHandshakeStep(ssock, true);
}

// True means only that the connection was set up. The first step's result is dropped, so callers
// learn from the socket's state whether the handshake is done, waiting or failed.
bool
SSL_AcceptWithContext(SslSocket *ssock, SSL_CTX *context)
{
   if (!SSL_SetupServer(ssock, context)) {
      return false;
   }
   (void)SSL_AcceptStep(ssock);
   return true;
}

bool
SSL_AcceptDefault(SslSocket *ssock)
{
   return SSL_AcceptWithContext(ssock, sslDefaultServerContext);
}

// Continues from the lastTlsError that an earlier step left. If no step was taken, that is 0, the
// loop is skipped and the unfinished handshake answers false.
bool
SSL_FinishAcceptBlocking(SslSocket *ssock)
{
   if (ssock->fatal) {
      errno = EPERM;
      return false;
   }
   if (ssock->conn == nullptr) {
      return false;
   }
   while (ssock->lastTlsError == SSL_ERROR_WANT_READ || ssock->lastTlsError == SSL_ERROR_WANT_WRITE) {
      usleep(100 * 1000);
      if (SslHandshakeStep(ssock, true) < 0) {
         return false;
      }
   }
   return SSL_is_init_finished(ssock->conn) == 1;
}

int
SSL_GetConnectionIndex(void)
{
   return sslConnectionIndex;
}

int
SslStoreIndex(void)
{
   return sslStoreIndex;
}

// In 0xA000460 the library number is 0x0A000000 >> 23 = 20, which is ERR_LIB_SSL, and the reason
// is 0x460 = 1120, that is 1000 plus TLS alert number 120.
bool
SSL_NoAppProtocolFailure(const SslSocket *ssock)
{
   // The peer's no_application_protocol alert as this side records it (0xA000460), not the reason a
   // server gives itself when it finds no protocol to select.
   return ssock->lastLibError != 0 && ERR_GET_LIB(ssock->lastLibError) == ERR_LIB_SSL &&
          ERR_GET_REASON(ssock->lastLibError) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL;
}

bool
SSL_WantsRead(const SslSocket *ssock)
{
   return ssock->lastTlsError == SSL_ERROR_WANT_READ;
}

bool
SSL_WantsWrite(const SslSocket *ssock)
{
   return ssock->lastTlsError == SSL_ERROR_WANT_WRITE;
}

// Asks OpenSSL for the connection's present state, while SSL_WantsRead and SSL_WantsWrite use the
// error class stored by the last operation.
int
SSL_GetWantState(const SslSocket *ssock)
{
   return ssock->conn != nullptr ? SSL_want(ssock->conn) : SSL_NOTHING;
}

// Adds bits to those already set and answers the full resulting mask; it cannot clear any. Without
// a connection nothing is stored and the answer is 0.
long
SSL_SetModeBits(SslSocket *ssock, long modeBits)
{
   return ssock->conn != nullptr ? static_cast<long>(SSL_set_mode(ssock->conn, modeBits)) : 0;
}

int
SSL_GetLastTlsError(const SslSocket *ssock)
{
   return ssock->lastTlsError;
}

bool
SSL_IsNotIpLiteral(const char *text)
{
   if (text == nullptr) {
      return false;
   }
   ASN1_OCTET_STRING *address = a2i_IPADDRESS(text);
   if (address != nullptr) {
      ASN1_OCTET_STRING_free(address);
      return false;
   }
   // The failed parse is an expected outcome here, so anything it queued is removed before the
   // next TLS call on this thread.
   ERR_clear_error();
   return true;
}

bool
SSL_IsAbsolutePath(const char *path)
{
   return path != nullptr && path[0] == '/';
}
