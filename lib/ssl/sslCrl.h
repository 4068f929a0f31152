/*
 * Revocation through certificate revocation lists (CRLs) for client TLS
 * connections with CRL checking, and the CRL cache: a memory table and a
 * folder of DER files named by the first 16 hexadecimal digits of the
 * SHA-256 digest of the CRL's URL.
 *
 * Contract:
 * - A CRL is taken from the cache or downloaded over plain HTTP (CRLs are
 *   signed; https points are skipped). A download may block for about 101 s,
 *   so only blocking client connects check revocation: the asynchronous
 *   connect on the poll loop refuses CRL checking.
 * - Cache files expire by their modification (download) time; reading them
 *   does not make them young again. Files are written 0600 and never through
 *   a link; deleting a file removes the name in the cache folder only.
 * - Cache failures never fail a connection: they only make the check
 *   download again. Every message of the cache is a warning.
 */
#ifndef QV_SSL_SSLCRL_H
#define QV_SSL_SSLCRL_H

#include <stddef.h>

typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct SslVerifyParams SslVerifyParams;

/* The read-write lock's rank. */
#define SSL_CRL_CACHE_LOCK_RANK 0xf0007086u
/* Length of a cache key (and file name). */
#define SSL_CRL_CACHE_KEY_LENGTH 16

/*
 * Starts the cache on an existing folder with files valid for periodHours.
 * A period of 0 or a missing folder disables it: true when a ready cache
 * was stopped by that, false otherwise.
 */
bool SSLInitCrlCache(const char *directory, int periodHours);
bool SSL_InitCrlCacheLocked(const char *directory, int periodHours);
void SSLUninitCrlCache(void);
void SslCrlCacheShutdown(void);
bool SslCrlCacheIsReady(void);

/* The cache key of a URL (16 lower-case hexadecimal digits and a NUL). */
void SslCrlCacheKey(const char *url, char key[SSL_CRL_CACHE_KEY_LENGTH + 1]);
/* A new copy of the cached CRL (memory first, then a file younger than the period), or null. */
X509_CRL *SSLFetchCrlFromCache(const char *url);
/* Stores the DER bytes in memory, not yet written to its file (dirty). */
bool SSLSaveCrlBufferToMemoryCache(const char *url, const unsigned char *der, int size);
/* Writes every matching entry that is dirty or has no file yet. */
bool SSLSaveCrlBufferToFileCache(X509_CRL *crl);
/* Removes every matching entry and its file. */
bool SSLDeleteCrlFromCache(X509_CRL *crl);

/* Checks a CRL before it is used (issuer, signature; with extended checks its dates, scope and algorithm). */
bool SslVerifyCrl(X509_STORE_CTX *storeCtx, const SslVerifyParams *params, X509_CRL *crl);
/* Download time-outs in seconds (the first try, the retry); tests shorten them. */
void SslCrlSetDownloadTimeouts(int firstSeconds, int retrySeconds);

#endif
