/*
 * Certificates of the TLS module: PEM and DER conversion, the subject's
 * common name, thumbprints ("AB:CD:..." upper-case hexadecimal of a digest
 * of the DER form) and the built-in TLS profiles. Failures log and answer
 * false or null; returned records and strings belong to the caller.
 */
#ifndef QV_SSL_SSLCERT_H
#define QV_SSL_SSLCERT_H

#include <stddef.h>

typedef struct x509_st X509;
typedef struct bio_st BIO;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct DynBuf DynBuf;

/* Digests of thumbprints. */
typedef enum SslThumbprintType {
   SSL_THUMBPRINT_SHA1 = 0,
   SSL_THUMBPRINT_SHA224 = 1,
   SSL_THUMBPRINT_SHA256 = 2,
   SSL_THUMBPRINT_SHA384 = 3,
   SSL_THUMBPRINT_SHA512 = 4,
} SslThumbprintType;

/* Room a digest name needs in SSL_ThumbprintTypeName's buffer. */
#define SSL_DIGEST_NAME_SIZE 16
/* Room of a SHA-1 thumbprint text in a DER record. */
#define SSL_DER_THUMBPRINT_SIZE 192

/* A certificate in DER form with its SHA-1 thumbprint. */
typedef struct SslDerCert {
   size_t length;
   unsigned char *der;
   char thumbprint[SSL_DER_THUMBPRINT_SIZE];
} SslDerCert;

X509 *SSL_PemToX509(const char *pem);
BIO *SSL_NewMemoryBuffer(const void *bytes, size_t length);
BIO *SSL_OpenFileBuffer(const char *utf8Path, const char *mode);
char *SSL_GetCommonName(const char *pem);

bool SSL_ThumbprintTypeName(int type, char *buffer, size_t size);
bool SSL_ThumbprintTypeFromName(const char *name, int *type);
/* The thumbprint into output, which must hold 3 characters per digest byte; the rest is zero-filled. */
bool SSL_GetCertThumbprint(X509 *cert, const char *digestName, char *output, size_t size);
bool SSL_GetCertSha1Thumbprint(X509 *cert, char *output, size_t size);
bool SSL_GetContextCertThumbprint(SSL_CTX *context, char *output, size_t size, int type);
bool SSL_GetPemThumbprint(const char *pem, const char *digestName, char *output, size_t size);
/* The digest follows from the text's length (59 sha1, 83 sha224, 95 sha256, 143 sha384, 191 sha512). */
bool SSL_PemMatchesThumbprint(const char *pem, const char *thumbprint);

SslDerCert *SSL_GetDERCert(X509 *cert);
SslDerCert *SSL_CopyDerCert(const SslDerCert *cert);
void SSL_FreeDerCert(SslDerCert *cert);
bool SSL_AppendDerAsPem(const unsigned char *der, size_t length, DynBuf *out);
bool SSL_AppendContextCertAsPem(SSL_CTX *context, DynBuf *out);

/* Which availability flag of a profile a listing or lookup goes by. */
typedef enum TlsProfileFlag { TLS_PROFILE_FLAG_A = 0, TLS_PROFILE_FLAG_B = 1 } TlsProfileFlag;

typedef struct TlsProfile {
   const char *name;
   const char *description;
   const char *protocols;
   const char *ciphers;
   const char *cipherSuites;
   const char *curves;
   bool flagA;
   bool flagB;
} TlsProfile;

/* Names and descriptions of the profiles with the flag, in table order; the caller frees the two arrays only. */
void SSL_ListTlsProfiles(TlsProfileFlag flag, const char ***names, const char ***descriptions, int *count);
/* The profile of that name (any case) with the flag; "MANUAL" and unknown names give null. */
const TlsProfile *SSL_FindTlsProfile(const char *name, TlsProfileFlag flag);

#endif
