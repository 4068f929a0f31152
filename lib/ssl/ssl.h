/*
 * The TLS module over OpenSSL: the library's start (with its version gate),
 * the TLS settings of the configuration that shape the default client and
 * server contexts, and SslSocket, the record every asynchronous socket reads
 * and writes through, with or without TLS.
 *
 * Failures are never OpenSSL codes: functions answer false, null or -1 with
 * errno, and the details go to the system log through the error queue
 * (SSL_LogErrors). Start-up failures end the process through the panic
 * routine. The state functions take the state lock "sslStateLock"; the
 * SslSocket functions take none (one socket is used by one thread at a time).
 * OpenSSL writes TLS records with write(2): a process that uses TLS sockets
 * ignores SIGPIPE, or a peer that goes away ends it.
 */
#ifndef QV_SSL_SSL_H
#define QV_SSL_SSL_H

#include <stddef.h>
#include <stdint.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct SslSocket SslSocket;
/* Client-side verification parameters and results: ssl/sslVerify.h. */
typedef struct SslVerifyParams SslVerifyParams;

/* The state lock's rank. */
#define SSL_STATE_LOCK_RANK 0xf0007085u

/* Option bits every default context starts from before the listed protocols are allowed. */
#define SSL_DEFAULT_PROTOCOL_DISABLE_BITS 0x3e000000L
/* Option bits every default context carries (server preference, no compression, no tickets, no empty fragments). */
#define SSL_DEFAULT_EXTRA_OPTION_BITS 0x424800L

/* The default server certificate and key (PEM). */
#define SSL_DEFAULT_CERT_PATH "/etc/quorvane/ssl/sorn.crt"
#define SSL_DEFAULT_KEY_PATH "/etc/quorvane/ssl/sorn.key"

/* The settings of one side, read once from "tls.protocols", "tls.ciphers", "tls.ciphersuites" and "tls.curves". */
typedef struct TlsSettings {
   char *protocols;
   char *ciphers;       // TLS 1.2 and below
   char *cipherSuites;  // TLS 1.3
   char *curves;
   int minVersion;      // lowest listed protocol (0x0300 .. 0x0303), 0 when none was recognised; for the log
   int maxVersion;
   long options;        // OpenSSL option bits the contexts get
} TlsSettings;

/*
 * The lowest OpenSSL run-time version SSL_InitLibrary accepts, in OpenSSL's
 * version-number form. A build setting (QV_OPENSSL_MIN_VERSION), kept in its
 * own small source so that one program can be linked with another value.
 */
unsigned long SSL_MinimumLibraryVersion(void);
/* Ends the process with status 255, printing nothing, when OpenSSL's run-time version is below minimum. */
void SSL_CheckLibraryVersion(unsigned long minimum);

/* Starts OpenSSL and builds the default contexts once; the arguments are ignored. Ends the process on failure. */
void SSL_InitLibrary(const char *unused1, int unused2, int unused3);
void SSL_ExitLibrary(void);
bool SSL_IsLibraryInitialised(void);
void SSL_SetStateLocked(bool lock);
bool SSL_IsStateLockHeld(void);

/* The contexts made at start-up; owned by the module. */
SSL_CTX *SSL_GetDefaultClientContext(void);
SSL_CTX *SSL_GetDefaultServerContext(void);
/* New contexts built as the defaults are; the caller frees them with SSL_FreeContext. */
SSL_CTX *SSL_NewDefaultServerContext(void);
SSL_CTX *SSL_NewDefaultClientContext(void);
void SSL_FreeContext(SSL_CTX *context);
bool SSL_LoadVerifyLocations(SSL_CTX *context, const char *file, const char *directory);

/* New copies of the default certificate and key paths (each output optional; the caller frees them). */
void SSL_GetDefaultCertPaths(char **certPath, char **keyPath);
/* Points the default certificate and key elsewhere (null keeps that path); for tests and tools. */
void SSL_SetDefaultCertPaths(const char *certPath, const char *keyPath);

/* The side's settings, created (and logged) on first use; owned by the module. */
const TlsSettings *SSL_GetServerSettings(void);
const TlsSettings *SSL_GetClientSettings(void);
/* Reads and logs a new settings record for a side; the caller frees it with SSL_FreeTlsSettings. */
TlsSettings *SSL_NewTlsSettings(bool server);
void SSL_FreeTlsSettings(TlsSettings *settings);

/*
 * Loads the default certificate and key into the context and checks that
 * they match, with root as the effective user while the files are read (the
 * previous user is back on every path).
 */
bool SSL_LoadDefaultServerCert(SSL_CTX *context);

/* A new certificate store from a list of PEM certificates replaces the context's store. */
void SSL_SetCertStoreFromPemList(SSL_CTX *context, const char *const *pemList, int count);

/* Lists the OpenSSL error queue, oldest first, emptying it: level 3 logs warnings, any other level information. */
void SSL_LogErrors(int level);

/* --- TLS sockets --- */

/* A new record over the descriptor; TLS is not set up. */
SslSocket *SSL_WrapSocket(int fd, bool closeOnFree);
/* The socket now owns its descriptor. */
void SSL_SetCloseOnFree(SslSocket *ssock);
int SSL_GetSocketFd(const SslSocket *ssock);
bool SSL_IsEncrypted(const SslSocket *ssock);
/* Shuts TLS down once when it is active, closes an owned descriptor (its result is answered) and frees the record. */
int SSL_FreeSocket(SslSocket *ssock);

/*
 * Read and write through TLS when it is set up, else straight on the
 * descriptor. The byte count, 0 when the peer closed (for TLS: its close
 * notification), or -1 with errno: EAGAIN when TLS or the socket must wait,
 * EPERM when the socket's TLS failed before, ECONNRESET (or the system
 * call's own errno) for any other TLS failure, so a broken connection never
 * reads as "no data yet".
 */
ptrdiff_t SSL_ReadData(SslSocket *ssock, void *buffer, size_t size);
ptrdiff_t SSL_WriteData(SslSocket *ssock, const void *data, size_t size);
/* As SSL_ReadData; without TLS a descriptor passed with the data (SCM_RIGHTS) goes to *fd (else -1). */
ptrdiff_t SSL_RecvWithFd(SslSocket *ssock, void *buffer, size_t size, int *fd);
/* Bytes TLS has decoded and not handed out yet (0 without TLS). */
int SSL_PendingBytes(const SslSocket *ssock);
/*
 * True when a read may hand out bytes without the descriptor turning
 * readable again: TLS holds decoded bytes, or records it read ahead from the
 * descriptor and has not decoded yet. False without TLS, and after a read
 * that found what TLS holds to be only part of a record (waiting for the
 * descriptor is then right). A caller that waits on the descriptor while
 * this is true may wait for bytes that already arrived.
 */
bool SSL_HasPendingData(const SslSocket *ssock);

/* Server side: a connection in accept state on the socket; loads the default certificate for the default context. */
bool SSL_SetupServer(SslSocket *ssock, SSL_CTX *context);
/*
 * One handshake step: 1 done, 0 wants to read or write (SSL_WantsRead tells
 * which), -1 failed (the socket is fatal). Any peer can make an accept fail,
 * so the error lines of failed accepts are counted once the first is written
 * (object/repeatedLogLine.h); SSL_FlushRepeatedLogLines writes a count that
 * is due.
 */
int SSL_AcceptStep(SslSocket *ssock);
void SSL_FlushRepeatedLogLines(void);
bool SSL_AcceptWithContext(SslSocket *ssock, SSL_CTX *context);
bool SSL_AcceptDefault(SslSocket *ssock);
/* Finishes a started handshake, sleeping 100 ms between steps; true when it completed. */
bool SSL_FinishAcceptBlocking(SslSocket *ssock);

/* True when the last handshake failed because no application protocol was agreed. */
bool SSL_NoAppProtocolFailure(const SslSocket *ssock);

bool SSL_WantsRead(const SslSocket *ssock);
bool SSL_WantsWrite(const SslSocket *ssock);
int SSL_GetWantState(const SslSocket *ssock);
long SSL_SetModeBits(SslSocket *ssock, long modeBits);
/* OpenSSL's error class of the socket's last operation (0 none, 2 wants read, 3 wants write, ...). */
int SSL_GetLastTlsError(const SslSocket *ssock);

/* Small helpers. */
bool SSL_IsNotIpLiteral(const char *text);
bool SSL_IsAbsolutePath(const char *path);

#include "ssl/sslVerify.h"

#endif
