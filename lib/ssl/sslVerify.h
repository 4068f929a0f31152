/*
 * The client side of the TLS module: setting up and running a client
 * connection, and the checks that decide whether the server's certificate
 * is accepted (chain, host name, pinned certificate or thumbprint, key sizes
 * and algorithms, usage, revocation). Problems are collected as text and as
 * a 64-bit mask of error flags in the caller's SslVerifyParams.
 *
 * Verification modes 1 (accept with problems) and the process-wide override
 * switch verification off; neither is set by default. Missing internal
 * records are VERIFY failures.
 */
#ifndef QV_SSL_SSLVERIFY_H
#define QV_SSL_SSLVERIFY_H

#include <stdint.h>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct SslSocket SslSocket;

#define SSL_VERIFY_MAX_SIG_ALGS 10
#define SSL_VERIFY_ERROR_TEXT_SIZE 512
#define SSL_CERT_LIST_MAX 200

/* Verification modes. */
enum {
   SSL_VERIFY_MODE_STANDARD_OR_PIN = 0,
   SSL_VERIFY_MODE_RECORD_ONLY = 1,
   SSL_VERIFY_MODE_PIN_ONLY = 2,
   SSL_VERIFY_MODE_STANDARD_ONLY = 3,
   SSL_VERIFY_MODE_PIN_AND_STANDARD = 4,
};

/* CRL modes. */
enum { SSL_CRL_MODE_UNSET = 0, SSL_CRL_MODE_OFF = 1, SSL_CRL_MODE_LENIENT = 2, SSL_CRL_MODE_STRICT = 3 };

/* Outcomes. */
enum {
   SSL_OUTCOME_REJECTED = 1,
   SSL_OUTCOME_OVERRIDE = 2,
   SSL_OUTCOME_RECORDED = 4,
   SSL_OUTCOME_PIN = 8,
   SSL_OUTCOME_STANDARD = 16,
   SSL_OUTCOME_PIN_AND_STANDARD = 24,
};

/* Error flags of the module's own checks (the OpenSSL errors map through SSL_CertErrorFlags). */
#define SSL_CERTERR_SELF_SIGNED 0x1ULL
#define SSL_CERTERR_HOST_MISMATCH 0x2ULL
#define SSL_CERTERR_CHAIN_NO_CERTSIGN 0x40ULL
#define SSL_CERTERR_CHAIN_NOT_CA 0x2000ULL
#define SSL_CERTERR_BAD_KEY_TYPE 0x2000000ULL
#define SSL_CERTERR_INTERNAL 0x800000000ULL
#define SSL_CERTERR_WEAK_KEY 0x1000000000ULL
#define SSL_CERTERR_UNSAFE_DIGEST 0x2000000000ULL
#define SSL_CERTERR_OLD_VERSION 0x4000000000ULL
#define SSL_CERTERR_NO_SERVER_AUTH 0x8000000000ULL
#define SSL_CERTERR_UNSPECIFIED 0x8000000000000000ULL

typedef struct SslSigAlgPair {
   uint32_t signatureNid;
   uint32_t hashNid;  // 0: any hash
} SslSigAlgPair;

struct SslVerifyParams {
   char hostName[512];                // empty: no host check passes
   char expectedCert[2104];           // PEM of the one certificate to accept (pin), or empty
   char expectedThumbprint[192];      // pin by thumbprint; its length selects the digest
   const char *const *trustedCerts;   // when given, the context's store is replaced by these
   int trustedCertCount;
   uint8_t crlCheck;
   uint8_t revocationRecheck;
   uint8_t extendedCrlChecks;
   uint8_t crlRequired;
   uint32_t crlMode;
   uint32_t verifyMode;
   uint32_t thumbprintType;           // out
   uint8_t checkSignatureAlgorithms;
   char appProtocol[35];              // offered by ALPN after "http/1.1"; empty: no ALPN
   SslSigAlgPair sigAlgs[SSL_VERIFY_MAX_SIG_ALGS];
   uint32_t sigAlgCount;
   char computedThumbprint[192];      // out
   uint8_t proceed;                   // out
   uint32_t outcome;                  // out
   uint8_t selfSigned;                // out
   char errorText[SSL_VERIFY_ERROR_TEXT_SIZE];  // out
   uint64_t errorFlags;               // out
   uint32_t state;                    // of the verification callback; reset by SSL_SetupClient
};

typedef struct SslCertList {
   int count;
   char *certs[SSL_CERT_LIST_MAX];
} SslCertList;

/* The flags of an OpenSSL verification error, for the leaf or for another certificate of the chain. */
uint64_t SSL_CertErrorFlags(int opensslError, bool leaf);
/* Adds a problem: flags or'ed in; text appended within the 511 characters of the buffer. */
void SslAppendCertProblem(SslVerifyParams *params, const char *message, uint64_t flags);

/*
 * A client connection in connect state on the socket. Null params: the
 * connection gets its own (the host name, mode 0), so every client
 * connection is verified. The params must outlive the handshake.
 */
bool SSL_SetupClient(SslSocket *ssock, SslVerifyParams *params, const char *hostName, SSL_CTX *context);
/* One handshake step: 1 done (parameters detached), 0 wants to read or write, -1 failed (fatal). */
int SSL_ConnectStep(SslSocket *ssock);
/* Steps every 100 ms for at most 120 s; the parameters are detached in every case. */
bool SSL_ConnectBlocking(SslSocket *ssock);
bool SSL_ConnectAndVerifyWithContext(SslSocket *ssock, SslVerifyParams *params, const char *hostName,
                                     SSL_CTX *context);
bool SSL_ConnectAndVerify(SslSocket *ssock, SslVerifyParams *params, const char *hostName);
bool SSL_Connect(SslSocket *ssock, const char *hostName);
/* Common-name check of the peer (CN only; no caller in the system). */
bool SSL_CheckPeerCommonName(SslSocket *ssock, const char *hostName, bool allowSelfSigned);

/* The decision of the verification callback for one certificate: 1 go on, 0 fail. */
int SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SslVerifyParams *params);
/* The error flags of a certificate (see the module's own flags and SSL_CertErrorFlags). */
uint64_t SSL_GetCertErrors(X509_STORE_CTX *storeCtx, X509 *cert, const char *pemChain, const char *hostName,
                           const char *expectedThumbprint);
uint64_t SSL_CheckKeySizeAndAlgorithm(X509 *cert, const char *name);
bool SSLSplitCertList(const char *text, SslCertList *list);
void SslFreeCertList(SslCertList *list);

typedef int (*SslCertVerifyFn)(X509_STORE_CTX *storeCtx, X509 *cert, void *data);
/* Verifies peers of the context through callback, with the flags of the chain's failures accumulated. */
void SSL_SetVerifyCallback(SSL_CTX *context, SslCertVerifyFn callback, void *data);

void SSL_SetVerificationOverride(int value);
int SSL_GetVerificationOverride(void);
bool SSL_IsVerificationEnforced(void);

bool SSL_CheckHostName(X509 *cert, const char *hostName);
bool SSL_CheckIpAddress(X509 *cert, const char *address);

/* The revocation check installed on client stores with CRL checking (sslCrl.cpp). */
int SslCheckRevocation(X509_STORE_CTX *storeCtx);
/* The parameters attached to the store context's connection, or null. */
SslVerifyParams *SslParamsOfStore(X509_STORE_CTX *storeCtx);

#endif
