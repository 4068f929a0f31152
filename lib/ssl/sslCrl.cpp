/*
 * CRL revocation check and the CRL cache.
 */
#include "ssl/sslCrl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "file/file.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/hashTable.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "ssl/sslVerify.h"

// Checks the certificates of a chain for revocation against CRLs downloaded over HTTP, and caches
// those CRLs in memory and in a folder. SslCheckRevocation walks the chain; for a distribution
// point URL, ObtainCrl tries the cache, then the network, and returns only a CRL that passed
// SslVerifyCrl. A download enters the memory cache as dirty, and UseCrl then writes it to its
// file, which makes the entry clean and available to later fetches. Cache and file name share a
// key derived from the URL. The table is accessed under crlCacheLock, and SSLInitCrlCache must
// have succeeded before the cache is used.
typedef struct CrlCacheEntry {
   X509_CRL *crl;
   char *path;
   unsigned char *der;
   int size;
   bool dirty;  // in memory, not yet in its file
} CrlCacheEntry;

static char *crlCacheDir;
// Age in hours beyond which a cache file is no longer used; 0 disables the cache at
// initialization.
static int crlCachePeriodHours;
static MXUserRWLock *crlCacheLock;
static HashTable *crlCacheTable;
// Set last during initialization and cleared first during teardown; the entry points test it
// before they touch the folder, lock or table.
static bool crlCacheReady;
// Seconds for the first download attempt and for the single retry, which gets more time by
// default.
static int crlFirstTimeout = 10;
static int crlRetryTimeout = 90;

void
SslCrlSetDownloadTimeouts(int firstSeconds, int retrySeconds)
{
   crlFirstTimeout = firstSeconds;
   crlRetryTimeout = retrySeconds;
}

// Given to the hash table as its value destructor. An entry owns its CRL, path and DER bytes, so
// none of them may be shared with a caller.
static void
FreeEntry(void *value)
{
   CrlCacheEntry *entry = static_cast<CrlCacheEntry *>(value);
   X509_CRL_free(entry->crl);
   free(entry->path);
   free(entry->der);
   free(entry);
}

bool
SslCrlCacheIsReady(void)
{
   return crlCacheReady;
}

// Turns the cache on, or off when the folder or period is unusable. Switching off a running cache
// counts as success (true); a bad call with no cache running gives false.
bool
SSLInitCrlCache(const char *directory, int periodHours)
{
   if (periodHours == 0 || directory == nullptr || !File_IsDirectory(directory)) {
      Log_Warning("SSLCRLCACHE: %s: crlCachePath: %s, updatePeriodHour: %d. SSL CRL cache will be disabled.\n",
                  "SSLInitCrlCache", directory != nullptr ? directory : "(null)", periodHours);
      if (crlCacheReady) {
         SSLUninitCrlCache();
         return true;
      }
      return false;
   }
   // A running cache keeps its first folder and period; to change them, SSLUninitCrlCache has to
   // run before this.
   if (crlCacheReady) {
      return true;
   }
   if (crlCacheDir == nullptr) {
      crlCacheDir = Util_StrdupOrDie(directory);
   }
   crlCachePeriodHours = periodHours;
   if (crlCacheLock == nullptr) {
      crlCacheLock = MXUser_CreateRWLock("SslCrlCacheRWLock", SSL_CRL_CACHE_LOCK_RANK);
   }
   if (crlCacheTable == nullptr) {
      // Keys are copied by the table, because callers pass them in local buffers.
      crlCacheTable = HashTable_Alloc(64, HashTableKey_String | HashTableFlag_CopyKeys, FreeEntry);
   }
   if (crlCacheDir == nullptr || crlCacheLock == nullptr || crlCacheTable == nullptr) {
      free(crlCacheDir);
      crlCacheDir = nullptr;
      return false;
   }
   crlCacheReady = true;
   return true;
}

// Holds the module's state lock around the initialization, so that two threads coming this way
// cannot both find a piece missing and create it twice.
bool
SSL_InitCrlCacheLocked(const char *directory, int periodHours)
{
   MXUserRecLock *lock = SslStateLock();
   MXUser_AcquireRecLock(lock);
   bool result = SSLInitCrlCache(directory, periodHours);
   MXUser_ReleaseRecLock(lock);
   return result;
}

// Dirty entries are dropped without being written to their files. Does nothing when there is no
// lock, so a second call is harmless.
void
SSLUninitCrlCache(void)
{
   if (crlCacheLock == nullptr) {
      return;
   }
   MXUser_AcquireForWrite(crlCacheLock);
   crlCacheReady = false;
   crlCachePeriodHours = 0;
   free(crlCacheDir);
   crlCacheDir = nullptr;
   if (crlCacheTable != nullptr) {
      HashTable_Destroy(crlCacheTable);
      crlCacheTable = nullptr;
   }
   // The lock has to be released before it can be destroyed, and the pointer is cleared so that a
   // later initialization creates a new one.
   MXUser_ReleaseRWLock(crlCacheLock);
   MXUser_DestroyRWLock(crlCacheLock);
   crlCacheLock = nullptr;
}

void
SslCrlCacheShutdown(void)
{
   if (crlCacheReady) {
      SSLUninitCrlCache();
   }
}

// The key is the start of the URL's SHA-256 in lower-case hexadecimal, two characters per byte, so
// 16 characters use the first 8 bytes. This gives a file name of fixed length without slashes,
// whatever the URL contains.
void
SslCrlCacheKey(const char *url, char key[SSL_CRL_CACHE_KEY_LENGTH + 1])
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   VERIFY(EVP_Digest(url, strlen(url), digest, &length, EVP_sha256(), nullptr) == 1);
   for (int i = 0; i < SSL_CRL_CACHE_KEY_LENGTH / 2; i++) {
      // Size 3 is two digits and a terminator; the next round overwrites the terminator, and the
      // last one ends the key.
      snprintf(key + 2 * i, 3, "%02x", digest[i]);
   }
}

// The caller frees the path. Reads crlCacheDir, so the cache must be initialized.
static char *
PathOfUrl(const char *url)
{
   char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
   SslCrlCacheKey(url, key);
   return File_JoinPath(crlCacheDir, key);
}

/* The key of a cache path: its last component, which must be 16 characters. */
static bool
KeyOfPath(const char *path, const char *function, char key[SSL_CRL_CACHE_KEY_LENGTH + 1])
{
   const char *slash = strrchr(path, '/');
   const char *name = slash != nullptr ? slash + 1 : path;
   if (strlen(name) != SSL_CRL_CACHE_KEY_LENGTH) {
      Log_Warning("SSLCRLCACHE: %s: Failed to get crlCacheKey from file %s\n", function, path);
      return false;
   }
   // The extra byte copies the terminator; the length test above guarantees that it is there.
   memcpy(key, name, SSL_CRL_CACHE_KEY_LENGTH + 1);
   return true;
}

/* Removes the file's name in the cache folder: a planted link goes, its target stays. */
static bool
DeleteCrlFile(const char *path)
{
   // A file that is already gone counts as deleted.
   if (unlink(path) != 0 && errno != ENOENT) {
      Log_Warning("SSLCRLCACHE: %s: Failed to delete CRL file %s: %s\n", "DeleteCrlFile", path,
                  Err_ErrnoToText(errno));
      return false;
   }
   return true;
}

// Decodes the DER and stores it under the key taken from the path. The bytes are copied, so der
// stays with the caller. dirty tells whether the file still has to be written: true for a
// download, false for bytes just read from the file.
static bool
SaveCrlBufferToMemoryCache(const char *path, const unsigned char *der, int size, bool dirty)
{
   char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
   if (!KeyOfPath(path, "SaveCrlBufferToMemoryCache", key)) {
      return false;
   }
   const unsigned char *at = der;
   X509_CRL *crl = d2i_X509_CRL(nullptr, &at, size);
   if (crl == nullptr) {
      ERR_clear_error();
      Log_Warning("SSLCRLCACHE: %s: Failed to decode CRL buffer\n", "DecodeX509CrlFromBuffer");
      Log_Warning("SSLCRLCACHE: %s: Failed to decode X509 CRL object from file %s\n", "SaveCrlBufferToMemoryCache",
                  path);
      // Bytes that cannot be decoded are useless in the file too; removing it keeps the next fetch
      // from failing on it again.
      DeleteCrlFile(path);
      Log_Warning("SSLCRLCACHE: %s: Failed to save CRL buffer to memory cache for %s\n",
                  "SaveCrlBufferToMemoryCache", path);
      return false;
   }
   CrlCacheEntry *entry = static_cast<CrlCacheEntry *>(Util_CallocOrDie(1, sizeof *entry));
   entry->crl = crl;
   entry->path = Util_StrdupOrDie(path);
   entry->der = static_cast<unsigned char *>(Util_MallocOrDie(size));
   memcpy(entry->der, der, size);
   entry->size = size;
   entry->dirty = dirty;
   // The entry is complete before the lock is taken, so readers cannot see it half filled and the
   // lock is held only for the insertion.
   MXUser_AcquireForWrite(crlCacheLock);
   HashTable_Put(crlCacheTable, key, entry);
   MXUser_ReleaseRWLock(crlCacheLock);
   return true;
}

/* A copy of the clean entry of the path, or null. */
static X509_CRL *
GetCrlCacheEntryByFileName(const char *path)
{
   char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
   if (!KeyOfPath(path, "GetCrlCacheEntryByFileName", key)) {
      return nullptr;
   }
   X509_CRL *copy = nullptr;
   MXUser_AcquireForRead(crlCacheLock);
   void *value = nullptr;
   if (HashTable_Find(crlCacheTable, key, &value)) {
      CrlCacheEntry *entry = static_cast<CrlCacheEntry *>(value);
      // A dirty entry has not reached its file yet and is treated as a miss.
      if (!entry->dirty) {
         // The caller gets its own copy, because the entry may be freed by another thread once the
         // lock is released.
         copy = X509_CRL_dup(entry->crl);
      }
   }
   MXUser_ReleaseRWLock(crlCacheLock);
   return copy;
}

/* Reads a whole cache file; a file that cannot be read is deleted. */
static unsigned char *
ReadCrlBufferFromFileCache(const char *path, int *size)
{
   static const char function[] = "ReadCrlBufferFromFileCache";
   // O_NOFOLLOW makes open fail on a symbolic link, and the failure path then removes the link.
   int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      Log_Warning("SSLCRLCACHE: %s: Failed to open CRL file [%s]: %s\n", function, path, Err_ErrnoToText(errno));
      DeleteCrlFile(path);
      return nullptr;
   }
   struct stat info;
   unsigned char *buffer = nullptr;
   bool ok = false;
   // Empty files and files above 64 MiB are rejected before anything is allocated; the limit also
   // keeps the size within an int.
   if (fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > 64 * 1024 * 1024) {
      Log_Warning("SSLCRLCACHE: %s: Invalid fileSize:%d for CRL file [%s]\n", function, (int)info.st_size, path);
   } else {
      buffer = static_cast<unsigned char *>(Util_MallocOrDie(info.st_size));
      ssize_t got = read(fd, buffer, info.st_size);
      // A short read is a failure as well: a truncated CRL would not decode.
      if (got != info.st_size) {
         Log_Warning("SSLCRLCACHE: %s: Failed to read CRL buffer from [%s]: %s\n", function, path,
                     Err_ErrnoToText(errno));
      } else {
         ok = true;
         *size = static_cast<int>(got);
      }
   }
   if (close(fd) != 0) {
      Log_Warning("SSLCRLCACHE: %s: Failed to close CRL file [%s]: %s\n", function, path, Err_ErrnoToText(errno));
      ok = false;
   }
   if (!ok) {
      free(buffer);
      DeleteCrlFile(path);
      return nullptr;
   }
   return buffer;
}

// Looks in memory first, then in the file cache; the caller frees the result with X509_CRL_free.
// Null means the CRL has to be downloaded, whether because the cache is off, the file is missing
// or too old, or its content is unusable.
X509_CRL *
SSLFetchCrlFromCache(const char *url)
{
   if (url == nullptr || url[0] == '\0') {
      Log_Warning("SSLCRLCACHE: %s: Invalid parameter\n", "SSLFetchCrlFromCache");
      return nullptr;
   }
   if (!crlCacheReady) {
      return nullptr;
   }
   char *path = PathOfUrl(url);
   X509_CRL *crl = GetCrlCacheEntryByFileName(path);
   if (crl != nullptr) {
      free(path);
      return crl;
   }
   struct stat info;
   if (lstat(path, &info) != 0) {
      Log_Warning("SSLCRLCACHE: %s: Failed to get last access time of %s: %s\n", "NeedToDownloadCrlFromUrl", path,
                  Err_ErrnoToText(errno));
      free(path);
      return nullptr;
   }
   // By download time: reads refresh the access time, so a CRL in daily use would never be fetched anew.
   double hours = difftime(time(nullptr), info.st_mtime) / 3600.0;
   // Only a greater age expires the file: with a period of 24 hours, 24.0 is still used and 24.5
   // is not. The old file stays in place until a new download overwrites it.
   if (hours > crlCachePeriodHours) {
      Log_Warning("SSLCRLCACHE: %s: CRL file %s has expired. %d hours have passed since the last access of the CRL "
                  "file in file cache. Will need to download again.\n",
                  "NeedToDownloadCrlFromUrl", path, (int)hours);
      free(path);
      return nullptr;
   }
   int size = 0;
   unsigned char *der = ReadCrlBufferFromFileCache(path, &size);
   // The file's content goes through the memory cache, as a clean entry, and is then fetched from
   // there, so the caller receives a separate copy here too.
   if (der != nullptr && SaveCrlBufferToMemoryCache(path, der, size, false)) {
      crl = GetCrlCacheEntryByFileName(path);
   }
   free(der);
   free(path);
   return crl;
}

// Stores a downloaded CRL as dirty. It is not served by SSLFetchCrlFromCache until
// SSLSaveCrlBufferToFileCache has written its file.
bool
SSLSaveCrlBufferToMemoryCache(const char *url, const unsigned char *der, int size)
{
   if (url == nullptr || url[0] == '\0' || der == nullptr || size <= 0) {
      Log_Warning("SSLCRLCACHE: %s: Invalid parameters\n", "SSLSaveCrlBufferToMemoryCache");
      return false;
   }
   if (!crlCacheReady) {
      return false;
   }
   char *path = PathOfUrl(url);
   bool ok = SaveCrlBufferToMemoryCache(path, der, size, true);
   free(path);
   return ok;
}

// Matches are gathered before anything is done with them, since an action may remove entries and
// the table must not change during the walk. At most 64 are kept.
typedef struct MatchWalk {
   X509_CRL *crl;
   CrlCacheEntry *found[64];
   size_t count;
} MatchWalk;

static int
CollectMatch(const void *, void *value, void *clientData)
{
   MatchWalk *walk = static_cast<MatchWalk *>(clientData);
   CrlCacheEntry *entry = static_cast<CrlCacheEntry *>(value);
   // X509_CRL_match gives 0 for equal CRLs. Several entries can match, because the same CRL may
   // have been fetched from different URLs and each URL has its own key.
   if (X509_CRL_match(entry->crl, walk->crl) == 0 && walk->count < 64) {
      walk->found[walk->count++] = entry;
   }
   return 0;
}

static bool
SaveCrlEntryToFileCache(CrlCacheEntry *entry)
{
   static const char function[] = "SaveCrlEntryToFileCache";
   struct stat info;
   // A clean entry whose file exists is not written again. Rewriting it would renew the
   // modification time, and with regular use the file would never reach the update period.
   if (!entry->dirty && lstat(entry->path, &info) == 0) {
      return true;
   }
   // Never through a planted link: it would write over whatever the link points at.
   int fd = open(entry->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
   bool ok = false;
   if (fd < 0) {
      Log_Warning("SSLCRLCACHE: %s: Failed to create CRL file [%s]: %s\n", function, entry->path,
                  Err_ErrnoToText(errno));
   } else {
      // A partial write counts as a failure.
      ok = write(fd, entry->der, entry->size) == entry->size;
      if (!ok) {
         Log_Warning("SSLCRLCACHE: %s: Failed to write CRL file [%s]: %s\n", function, entry->path,
                     Err_ErrnoToText(errno));
      }
      if (close(fd) != 0) {
         Log_Warning("SSLCRLCACHE: %s: Failed to close CRL file [%s]: %s\n", function, entry->path,
                     Err_ErrnoToText(errno));
         ok = false;
      }
   }
   // The flag is cleared only after both write and close succeeded; otherwise the entry stays as
   // it was and a later save tries again.
   if (ok) {
      entry->dirty = false;
   } else {
      Log_Warning("SSLCRLCACHE: %s: Failed to save CRL memory cache entry %s.\n", "SaveCrlBufferToFileCache",
                  entry->path);
   }
   return ok;
}

/* Removes the entry's file and the entry; false (logged) when either fails. */
static bool
DeleteCrlEntryFromCache(CrlCacheEntry *entry)
{
   // The key is a local copy, so it does not depend on the entry, which the table's destructor
   // frees on removal.
   char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
   if (!KeyOfPath(entry->path, "DeleteCrlEntryFromCache", key)) {
      Log_Warning("SSLCRLCACHE: %s: Failed to delete CRL cache entry %s.\n", "DeleteCrlFromCache", entry->path);
      return false;
   }
   bool ok = DeleteCrlFile(entry->path);
   if (!ok) {
      Log_Warning("SSLCRLCACHE: %s: Failed to delete CRL cache entry %s.\n", "DeleteCrlEntryFromCache", key);
   }
   // The entry leaves the table even when its file could not be deleted; the result still reports
   // that failure.
   HashTable_Remove(crlCacheTable, key);
   return ok;
}

/*
 * Runs act on every cache entry whose CRL matches crl, under the write lock
 * (file writes change the dirty flags, deletions the table). False when an
 * act fails or no entry matches; function and failure name the caller in
 * the warnings.
 */
static bool
ForEachMatchingEntry(X509_CRL *crl, const char *function, const char *failure, bool (*act)(CrlCacheEntry *))
{
   if (crl == nullptr) {
      Log_Warning("SSLCRLCACHE: %s: Invalid parameters\n", function);
      return false;
   }
   if (!crlCacheReady) {
      return false;
   }
   MatchWalk walk = {crl, {}, 0};
   MXUser_AcquireForWrite(crlCacheLock);
   HashTable_Walk(crlCacheTable, CollectMatch, &walk);
   bool ok = walk.count > 0;
   for (size_t i = 0; i < walk.count; i++) {
      // The action stands before the && so that it runs for each match even after an earlier one
      // failed.
      ok = act(walk.found[i]) && ok;
   }
   MXUser_ReleaseRWLock(crlCacheLock);
   if (walk.count == 0) {
      Log_Warning("SSLCRLCACHE: %s: Failed to retrieve CRL memory cache entry. SSLUninitCrlCache() could have "
                  "already been called.\n",
                  function);
      Log_Warning("SSLCRLCACHE: %s: %s\n", function, failure);
   }
   return ok;
}

// Finds the entries by the CRL itself, not by URL, so the CRL must already be in the memory cache.
bool
SSLSaveCrlBufferToFileCache(X509_CRL *crl)
{
   return ForEachMatchingEntry(crl, "SSLSaveCrlBufferToFileCache", "Failed to save CRL buffer to file cache.",
                               SaveCrlEntryToFileCache);
}

bool
SSLDeleteCrlFromCache(X509_CRL *crl)
{
   return ForEachMatchingEntry(crl, "SSLDeleteCrlFromCache", "Failed to delete CRL from cache.",
                               DeleteCrlEntryFromCache);
}

/* --- verification --- */

static bool
CrlFails(int code)
{
   Log_Info("CRL verification failed with error: %s\n", X509_verify_cert_error_string(code));
   return false;
}

// Tells whether the CRL itself may be used, not whether a certificate is revoked. With
// extendedCrlChecks it tests the issuing distribution point, the dates and the signature
// algorithm; in either case it then needs an issuer certificate whose key verifies the signature.
// The caller keeps crl.
bool
SslVerifyCrl(X509_STORE_CTX *storeCtx, const SslVerifyParams *params, X509_CRL *crl)
{
   if (params->extendedCrlChecks) {
      ISSUING_DIST_POINT *idp =
         static_cast<ISSUING_DIST_POINT *>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, nullptr, nullptr));
      if (idp != nullptr) {
         int restrictions = (idp->onlyuser > 0) + (idp->onlyCA > 0) + (idp->onlyattr > 0);
         bool reasons = idp->onlysomereasons != nullptr;
         ISSUING_DIST_POINT_free(idp);
         // At most one of the three scope restrictions may be set; onlyuser together with onlyCA
         // gives 2 and is rejected.
         if (restrictions > 1) {
            return CrlFails(X509_V_ERR_INVALID_EXTENSION);
         }
         // A CRL limited to some revocation reasons cannot show that a certificate is not revoked
         // for another one.
         if (reasons) {
            return CrlFails(X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE);
         }
      }
      const ASN1_TIME *last = X509_CRL_get0_lastUpdate(crl);
      // X509_cmp_current_time gives a negative value for a time that has passed, a positive one
      // for the future and 0 for an error. A missing field is mapped to 0 and so reported as a
      // field error.
      int cmp = last != nullptr ? X509_cmp_current_time(last) : 0;
      if (cmp == 0) {
         return CrlFails(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD);
      }
      if (cmp > 0) {
         return CrlFails(X509_V_ERR_CRL_NOT_YET_VALID);
      }
      const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
      // A missing nextUpdate is a failure as well, although the field is optional in a CRL.
      cmp = next != nullptr ? X509_cmp_current_time(next) : 0;
      if (cmp == 0) {
         return CrlFails(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
      }
      // The sign test is the reverse of the one for lastUpdate: here a time in the past means the
      // CRL has expired.
      if (cmp < 0) {
         return CrlFails(X509_V_ERR_CRL_HAS_EXPIRED);
      }
      if (params->sigAlgCount > 0) {
         int nid = X509_CRL_get_signature_nid(crl);
         bool allowed = false;
         for (uint32_t i = 0; i < params->sigAlgCount && i < SSL_VERIFY_MAX_SIG_ALGS; i++) {
            allowed = allowed || (int)params->sigAlgs[i].signatureNid == nid;
         }
         if (nid == NID_undef) {
            Log_Warning("Unable to retrieve CRL signature algorithm NID");
            return CrlFails(X509_V_ERR_CRL_SIGNATURE_FAILURE);
         }
         if (!allowed) {
            Log_Warning("CRL signature algorithm NID %d is not in the configured list", nid);
            return CrlFails(X509_V_ERR_CRL_SIGNATURE_FAILURE);
         }
      } else {
         // An empty algorithm list does not reject the CRL; it only leaves this warning.
         Log_Warning("No signature algorithms are configured for CRL verification");
      }
   }
   X509_NAME *issuerName = X509_CRL_get_issuer(crl);
   if (issuerName == nullptr) {
      return CrlFails(X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER);
   }
   X509 *issuer = nullptr;
   // The issuer is looked up by name in the store first and, failing that, among the certificates
   // of the chain being verified.
   X509_OBJECT *object = X509_STORE_CTX_get_obj_by_subject(storeCtx, X509_LU_X509, issuerName);
   if (object != nullptr) {
      issuer = X509_OBJECT_get0_X509(object);
      // The object only lends its certificate, so a reference is taken before the object is freed.
      // The chain branch does the same, which lets both end in one X509_free.
      X509_up_ref(issuer);
      X509_OBJECT_free(object);
   } else {
      STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain) && issuer == nullptr; i++) {
         X509 *candidate = sk_X509_value(chain, i);
         if (X509_NAME_cmp(X509_get_subject_name(candidate), issuerName) == 0) {
            issuer = candidate;
            X509_up_ref(issuer);
         }
      }
   }
   // An unsuccessful store lookup may leave errors in OpenSSL's queue; they must not show up in
   // later, unrelated calls.
   ERR_clear_error();
   if (issuer == nullptr) {
      return CrlFails(X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER);
   }
   bool ok = true;
   // Without a key usage extension X509_get_key_usage returns all bits set, so such an issuer
   // passes; only an extension that lacks the CRL signing bit fails.
   if (params->extendedCrlChecks && (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) {
      ok = CrlFails(X509_V_ERR_KEYUSAGE_NO_CRL_SIGN);
   } else {
      EVP_PKEY *key = X509_get0_pubkey(issuer);
      if (key == nullptr) {
         ok = CrlFails(X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
      } else if (X509_CRL_verify(crl, key) != 1) {
         ok = CrlFails(X509_V_ERR_CRL_SIGNATURE_FAILURE);
      }
   }
   ERR_clear_error();
   X509_free(issuer);
   return ok;
}

// Makes two attempts with a pause of one second. With the defaults that allows 10 seconds, then 1,
// then 90, during which the calling thread is blocked.
static X509_CRL *
DownloadCrl(const char *url)
{
   Log_Info("Fetching CRL from URL (%s)...\n", url);
   X509_CRL *crl = X509_CRL_load_http(url, nullptr, nullptr, crlFirstTimeout);
   if (crl == nullptr) {
      ERR_clear_error();
      Log_Info("Retry downloading CRL from %s...\n", url);
      sleep(1);
      crl = X509_CRL_load_http(url, nullptr, nullptr, crlRetryTimeout);
      ERR_clear_error();
   }
   if (crl == nullptr) {
      Log_Warning("Failed to download CRL from %s.\n", url);
   }
   return crl;
}

/* Checks cert against the CRL and frees it; false when the whole check fails. */
static bool
UseCrl(X509_STORE_CTX *storeCtx, X509 *cert, X509_CRL *crl)
{
   if (crlCacheReady) {
      // Happens only now because the CRL has passed SslVerifyCrl. The result is ignored: a failed
      // file write must not decide the revocation check.
      SSLSaveCrlBufferToFileCache(crl);
   }
   X509_STORE_CTX_cert_crl_fn check = X509_STORE_CTX_get_cert_crl(storeCtx);
   // OpenSSL's own certificate check decides here; it can give 2 as well as 1 for a certificate
   // that is accepted, hence the comparison with >= 1 below.
   int result = check(storeCtx, crl, cert);
   X509_CRL_free(crl);
   return result >= 1;
}

/* A CRL for the URL that passes SslVerifyCrl, or null. */
static X509_CRL *
ObtainCrl(X509_STORE_CTX *storeCtx, const SslVerifyParams *params, const char *url)
{
   if (crlCacheReady) {
      Log_Info("Fetching CRL (%s) from cache...\n", url);
      X509_CRL *cached = SSLFetchCrlFromCache(url);
      if (cached != nullptr) {
         if (SslVerifyCrl(storeCtx, params, cached)) {
            return cached;
         }
         // The failing CRL is removed from memory and disk, so that the download below can replace
         // it. It is still needed to find its entries and is therefore freed afterwards.
         SSLDeleteCrlFromCache(cached);
         X509_CRL_free(cached);
      }
   }
   X509_CRL *crl = DownloadCrl(url);
   if (crl == nullptr) {
      return nullptr;
   }
   if (!SslVerifyCrl(storeCtx, params, crl)) {
      X509_CRL_free(crl);
      return nullptr;
   }
   if (crlCacheReady) {
      unsigned char *der = nullptr;
      int size = i2d_X509_CRL(crl, &der);
      // A CRL that could not be cached is still returned and used for this check.
      if (size <= 0 || !SSLSaveCrlBufferToMemoryCache(url, der, size)) {
         Log_Warning("Failed to save CRL %s to memory cache.\n", url);
      }
      OPENSSL_free(der);
   }
   return crl;
}

/* No usable CRL: the verification callback decides with error 3; true to go on. */
static bool
AskWithoutCrl(X509_STORE_CTX *storeCtx, const SslVerifyParams *params)
{
   X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_UNABLE_TO_GET_CRL);
   X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(storeCtx);
   int answer = callback(0, storeCtx);
   if (params->crlMode == SSL_CRL_MODE_STRICT && params->crlRequired) {
      answer = callback(0, storeCtx);
   }
   return answer == 1;
}

// Gives 1 when the whole chain passes and 0 at the first certificate that fails. The connection's
// parameters must be attached to the store context.
int
SslCheckRevocation(X509_STORE_CTX *storeCtx)
{
   SslVerifyParams *params = SslParamsOfStore(storeCtx);
   VERIFY(params != nullptr);
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   int count = chain != nullptr ? sk_X509_num(chain) : 0;
   for (int i = 0; i < count; i++) {
      X509 *cert = sk_X509_value(chain, i);
      // Certificates that X509_check_trust reports as X509_TRUST_TRUSTED need no CRL, and neither
      // does any certificate when the mode is off.
      if (X509_check_trust(cert, NID_anyExtendedKeyUsage, 0) == X509_TRUST_TRUSTED ||
          params->crlMode == SSL_CRL_MODE_OFF) {
         continue;
      }
      // Depth and certificate are set before anything is checked, because the verification
      // callback reads them to tell which certificate an error belongs to.
      X509_STORE_CTX_set_error_depth(storeCtx, i);
      X509_STORE_CTX_set_current_cert(storeCtx, cert);
      STACK_OF(DIST_POINT) *points =
         static_cast<STACK_OF(DIST_POINT) *>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
      if (points == nullptr) {
         // A certificate that names no distribution point matters only with crlRequired; strict
         // mode alone lets it pass.
         if (params->crlRequired && !AskWithoutCrl(storeCtx, params)) {
            return 0;
         }
         continue;
      }
      bool used = false;
      bool failed = false;
      // The first CRL obtained settles the certificate, whether it passes or fails; further points
      // and names are tried only while none could be obtained.
      for (int p = 0; p < sk_DIST_POINT_num(points) && !used && !failed; p++) {
         DIST_POINT *point = sk_DIST_POINT_value(points, p);
         // Only points with a full name (type 0) are used. Those limited to certain reasons or
         // signed by a separate CRL issuer are passed over.
         if (point->distpoint == nullptr || point->distpoint->type != 0 || point->reasons != nullptr ||
             point->CRLissuer != nullptr) {
            continue;
         }
         GENERAL_NAMES *names = point->distpoint->name.fullname;
         for (int n = 0; n < sk_GENERAL_NAME_num(names) && !used && !failed; n++) {
            GENERAL_NAME *name = sk_GENERAL_NAME_value(names, n);
            if (name->type != GEN_URI) {
               continue;
            }
            const char *url = reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier));
            if (strncmp(url, "http://", 7) != 0) {
               Log_Warning("Illegal CRL Distribution Point URL: %s\n", url);
               continue;
            }
            X509_CRL *crl = ObtainCrl(storeCtx, params, url);
            if (crl != nullptr) {
               used = true;
               // UseCrl frees the CRL, so it must not be touched after this.
               failed = !UseCrl(storeCtx, cert, crl);
            }
         }
      }
      // The URLs point into this list, so it is freed only after the loops, and before each return
      // below.
      sk_DIST_POINT_pop_free(points, DIST_POINT_free);
      if (failed) {
         return 0;
      }
      // Distribution points were present but gave no usable CRL; here strict mode is enough to ask
      // the callback, even without crlRequired.
      if (!used && (params->crlRequired || params->crlMode == SSL_CRL_MODE_STRICT) &&
          !AskWithoutCrl(storeCtx, params)) {
         return 0;
      }
   }
   return 1;
}
