/*
 * What the TLS module's sources share among themselves: the state lock and
 * the FIPS flags that the library start reads.
 */
#ifndef QV_SSL_SSLINT_H
#define QV_SSL_SSLINT_H

typedef struct MXUserRecLock MXUserRecLock;

/* The module's state lock, created on first use. */
MXUserRecLock *SslStateLock(void);

/* Set by SSL_EnableFipsMode; SSL_InitLibrary then switches to the FIPS provider. Read under the state lock. */
extern bool sslFipsRequested;
/* The random provider "mrdrng" was made the seed source. */
extern bool sslRandomSourceSet;

/* Makes "mrdrng" the JITTER seed source; false when the provider is missing or refuses. */
bool SslSetupRandomProvider(void);

#endif
