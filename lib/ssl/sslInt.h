/*
 * What the TLS module's sources share among themselves: the state lock and
 * the FIPS flags that the library start reads, the socket record and the
 * handshake steps that the client side builds on.
 */
#ifndef QV_SSL_SSLINT_H
#define QV_SSL_SSLINT_H

#include <stdbool.h>

typedef struct MXUserRecLock MXUserRecLock;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct SslSocket {
   SSL *conn;
   int fd;
   bool encrypted;
   bool closeOnFree;
   bool fatal;
   int lastTlsError;
   unsigned long lastLibError;
   bool broken;  // a read or write failed for good: no shutdown exchange at free
   bool readStarved;  // the last TLS operation was a read that needs more bytes from the descriptor
   struct SslVerifyParams *ownParams;  // made for a client connection without caller parameters
};

/* A connection over the socket's descriptor in accept or connect state; any failure makes the socket fatal. */
bool SslNewConnection(SslSocket *ssock, SSL_CTX *context, bool server);
/* One handshake step of either side: 1 done, 0 wants to read or write, -1 failed (fatal). */
int SslHandshakeStep(SslSocket *ssock, bool server);
/* Records the class of a failed TLS operation (errno kept) and logs what OpenSSL queued. */
int SslClassifyResult(SslSocket *ssock, int result);
/* The index of the verification parameters on a connection, and of the callback record on a store. */
int SSL_GetConnectionIndex(void);
int SslStoreIndex(void);

/* The module's state lock, created on first use. */
MXUserRecLock *SslStateLock(void);

/* Set by SSL_EnableFipsMode; SSL_InitLibrary then switches to the FIPS provider. Read under the state lock. */
extern bool sslFipsRequested;
/* The random provider "mrdrng" was made the seed source. */
extern bool sslRandomSourceSet;

/* Makes "mrdrng" the JITTER seed source; false when the provider is missing or refuses. */
bool SslSetupRandomProvider(void);

#endif
