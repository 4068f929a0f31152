/*
 * FIPS mode of the TLS module: installing OpenSSL's FIPS provider from the
 * folder of the crypto library this process runs (with the module's
 * integrity MAC and an in-memory OpenSSL configuration), requesting FIPS for
 * the library start, and asking whether it is active.
 */
#ifndef QV_SSL_SSLFIPS_H
#define QV_SSL_SSLFIPS_H

#include <stddef.h>

/* The provider module's integrity key (a check value shared with the module, not a secret). */
#define SSL_FIPS_MODULE_KEY_SIZE 32
extern const unsigned char sslFipsModuleKey[SSL_FIPS_MODULE_KEY_SIZE];

/* Room of the MAC text: 32 bytes as "AB:" groups without the last ":", and a NUL. */
#define SSL_FIPS_MAC_TEXT_SIZE (3 * 32)

/*
 * Installs the FIPS provider; only before SSL_InitLibrary and only once (a
 * second call ends the process). True when everything succeeded; the seed
 * source is back at OpenSSL's default in every case.
 */
bool SSL_FIPSInstall(void);
/* Requests FIPS mode (for a library already started, switches now); ends the process when it cannot. */
void SSL_EnableFipsMode(void);
bool SSL_IsFipsModeActive(void);

/* HMAC-SHA256 of a file under the module key, as upper-case "AB:CD:..." text; false when unreadable. */
bool SSL_FipsModuleMac(const char *path, char *macText, size_t size);
/* The in-memory OpenSSL configuration for a module MAC; the caller frees it. */
char *SSL_FipsConfigText(const char *macText);

#endif
