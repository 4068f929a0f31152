/*
 * Client TLS connections and the checks of the server's certificate.
 */
#include "ssl/sslVerify.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "ssl/ssl.h"
#include "ssl/sslCert.h"
#include "ssl/sslInt.h"

/* State bits of the verification callback. */
#define VSTATE_STARTED 0x1u
// Set by SslVerifyStart without a check; only the revocation recheck in SSL_VerifyCbHelper clears
// or restores it.
#define VSTATE_CHAIN_GOOD 0x2u
// The one bit that counts against the certificate. Once set it stays for the rest of the
// verification, since state is reset only by SSL_SetupClient.
#define VSTATE_OPENSSL_FAILED 0x4u
#define VSTATE_VERSION_OK 0x8u
#define VSTATE_USAGE_OK 0x10u
#define VSTATE_SIG_OK 0x20u
// The leaf equals the expected certificate or has the expected thumbprint.
#define VSTATE_PIN 0x40u
#define VSTATE_HOST 0x80u

// The blocking connect sleeps this long, a tenth of a second, between handshake steps, and it
// starts no further step once the limit below is reached.
#define CONNECT_STEP_MICROS (100 * 1000)
#define CONNECT_LIMIT_SECONDS 120

// 0 enforces verification; every other value lets rejected certificates through, with a warning in
// SSL_VerifyCbHelper and without one in SSL_GetCertErrors.
static int sslVerificationOverride;

/* The callback record of SSL_SetVerifyCallback, kept on the context's store. */
typedef struct SslStoreRecord {
   SslCertVerifyFn callback;
   void *data;
   // Set just before the callback runs, so that a nested verification step cannot run it a second
   // time.
   bool done;
   // Errors that OpenSSL reported along the chain, gathered by SslStoreVerifyCallback and merged
   // into the result by SSL_GetCertErrors.
   uint64_t flags;
} SslStoreRecord;

void
SSL_SetVerificationOverride(int value)
{
   sslVerificationOverride = value;
}

int
SSL_GetVerificationOverride(void)
{
   return sslVerificationOverride;
}

bool
SSL_IsVerificationEnforced(void)
{
   return sslVerificationOverride == 0;
}

// Maps an OpenSSL verify error to a flag. Where leaf matters, the leaf's flag is the chain's flag
// shifted left by 20 bits (0x80 becomes 0x8000000), except for codes 34 and 36, which have a pair
// of their own. Codes 17, 18 and 50 give the same flag at any depth.
uint64_t
SSL_CertErrorFlags(int e, bool leaf)
{
   switch (e) {
   case 0:
      return 0;
   case 1:
      return SSL_CERTERR_UNSPECIFIED;
   case 2: case 19: case 20:
      return leaf ? 0x8000000ULL : 0x80ULL;
   case 3: case 5: case 33: case 44:
      return leaf ? 0x10000000ULL : 0x100ULL;
   case 4: case 6: case 7: case 8: case 21: case 22: case 32: case 35: case 39:
      return leaf ? 0x2000000ULL : 0x20ULL;
   case 9: case 10: case 11: case 12:
      return leaf ? 0x400000ULL : 0x4ULL;
   case 13: case 14: case 15: case 16: case 26: case 29: case 30: case 31: case 37: case 38: case 40: case 79:
      return leaf ? 0x4000000ULL : 0x40ULL;
   case 17: case 50:
      return 0x800000000ULL;
   case 18:
      return 1;
   case 23:
      return leaf ? 0x1000000ULL : 0x10ULL;
   case 25:
      return leaf ? 0x20000000ULL : 0x200ULL;
   case 27: case 28:
      return leaf ? 0x40000000ULL : 0x400ULL;
   case 34: case 36:
      return leaf ? 0x10000000000ULL : 0x200000ULL;
   default:
      // A code from 0 to 94 without a case adds no flag; only numbers outside that range count as
      // unspecified.
      return e > 94 || e < 0 ? SSL_CERTERR_UNSPECIFIED : 0;
   }
}

// Adds the flags in any case, but the message only while there is room. An empty text first gets
// the 47-character heading, then a 4-character bullet, so the first message starts at offset 51
// and is cut after 460 characters.
void
SslAppendCertProblem(SslVerifyParams *params, const char *message, uint64_t flags)
{
   params->errorFlags |= flags;
   char *text = params->errorText;
   const size_t limit = SSL_VERIFY_ERROR_TEXT_SIZE - 1;  // 511 characters and the NUL
   size_t used = strnlen(text, limit);
   if (used >= limit - 1) {
      return;
   }
   if (used == 0) {
      snprintf(text, limit + 1, "%s", "The remote host certificate has these problems:");
      used = strlen(text);
   }
   if (limit - used > 4) {
      snprintf(text + used, limit + 1 - used, "\n\n* ");
      used = strlen(text);
   }
   snprintf(text + used, limit + 1 - used, "%s", message);
}

/* --- small checks --- */

bool
SSL_CheckHostName(X509 *cert, const char *hostName)
{
   // X509_check_host returns 0 for no match and a negative number for an error, so comparing with
   // 1 makes both a mismatch. The length 0 tells it to measure the name itself.
   return cert != nullptr && hostName != nullptr && X509_check_host(cert, hostName, 0, 0, nullptr) == 1;
}

bool
SSL_CheckIpAddress(X509 *cert, const char *address)
{
   return cert != nullptr && address != nullptr && X509_check_ip_asc(cert, address, 0) == 1;
}

// The built chain has the leaf at index 0. Before a chain exists, the certificate given for
// verification takes its place. The result is borrowed from the store context and must not be
// freed.
static X509 *
SslLeafCertificate(X509_STORE_CTX *storeCtx)
{
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   if (chain != nullptr && sk_X509_num(chain) > 0) {
      return sk_X509_value(chain, 0);
   }
   return X509_STORE_CTX_get0_cert(storeCtx);
}

static bool
SslCheckLeafVersion(X509 *cert, SslVerifyParams *params)
{
   // A version 3 certificate reports 2 here, so 0 and 1 are the versions refused.
   if (X509_get_version(cert) >= 2) {  // OpenSSL counts from 0
      return true;
   }
   SslAppendCertProblem(params, "Certificate with insecure version less than 3", SSL_CERTERR_OLD_VERSION);
   return false;
}

/* Adds the store context's current error as a problem; true when there is none. */
static bool
SslRecordStoreError(X509_STORE_CTX *storeCtx, SslVerifyParams *params)
{
   int error = X509_STORE_CTX_get_error(storeCtx);
   if (error == X509_V_OK) {
      return true;
   }
   SslAppendCertProblem(params, X509_verify_cert_error_string(error), SSL_CertErrorFlags(error, true));
   return false;
}

static bool
HasServerAuthUsage(X509 *cert)
{
   uint32_t flags = X509_get_extension_flags(cert);
   if ((flags & EXFLAG_XKUSAGE) == 0) {
      return true;  // no extended key usage extension: any use
   }
   // With the extension present, the server purpose must be listed in it.
   return (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

// Finds the digest from the length of its colon text, which is 3 * bytes - 1: SHA-256 has 32
// bytes, so 95 characters. Any other length, an empty text included, means SHA-1, whose text has
// 59.
static const char *
DigestForThumbprint(size_t length)
{
   switch (length) {
   case 83:
      return "sha224";
   case 95:
      return "sha256";
   case 143:
      return "sha384";
   case 191:
      return "sha512";
   default:
      return "sha1";
   }
}

static bool
ThumbprintMatches(X509 *cert, const char *expected)
{
   size_t length = strnlen(expected, 192);
   // An empty expectation must never match; without this test the length 0 would simply select
   // SHA-1.
   if (length == 0) {
      return false;
   }
   // 192 holds the longest text, SHA-512 with 191 characters, and its NUL.
   char computed[192] = {};
   if (!SSL_GetCertThumbprint(cert, DigestForThumbprint(length), computed, sizeof computed)) {
      return false;
   }
   // Case is ignored, so thumbprints written with lower-case digits match as well.
   return strncasecmp(computed, expected, 192) == 0;
}

// Looks for the certificate's signature algorithm among the configured pairs. The hash is filled
// in only for RSA-PSS, whose NID does not name one; for other algorithms it stays 0. So
// sha256WithRSAEncryption matches a pair with hash 0, while RSA-PSS with SHA-256 needs a pair that
// names SHA-256.
static bool
SslCheckSignatureAlgorithm(X509 *cert, const SslVerifyParams *params)
{
   int pkeyNid = X509_get_signature_nid(cert);
   if (pkeyNid == NID_undef) {
      Log_Warning("SSL: Unable to retrieve certificate signature NID");
      SSL_LogErrors(3);
      return false;
   }
   int hashNid = 0;
   if (pkeyNid == NID_rsassaPss) {
      int mdNid = 0;
      if (X509_get_signature_info(cert, &mdNid, nullptr, nullptr, nullptr) != 1) {
         Log_Warning("SSL: Unable to retrieve RSA-PSS certificate signature hash NID");
         return false;
      }
      hashNid = mdNid;
   }
   // The second bound keeps the loop inside the fixed array when the count given is larger.
   for (uint32_t i = 0; i < params->sigAlgCount && i < SSL_VERIFY_MAX_SIG_ALGS; i++) {
      const SslSigAlgPair &pair = params->sigAlgs[i];
      if ((int)pair.signatureNid != pkeyNid) {
         continue;
      }
      if ((int)pair.hashNid == hashNid) {
         return true;
      }
      // An RSA-PSS entry without a hash does not match. The search goes on, since a later pair may
      // name the right hash.
      if (pair.hashNid == 0 && hashNid != 0) {
         Log_Warning("SSL: Server certificate signature algorithm requires a hash check, but no hash is configured "
                     "(pkeyNid: %d, hashNid: %d)",
                     pkeyNid, hashNid);
      }
   }
   const char *name = OBJ_nid2sn(pkeyNid);
   Log_Warning("SSL: Invalid server certificate signature algorithm %s (pkeyNid: %d, hashNid: %d)",
               name != nullptr ? name : "<unknown>", pkeyNid, hashNid);
   return false;
}

/* --- the verification callback --- */

static void
SslVerifyStart(X509_STORE_CTX *storeCtx, SslVerifyParams *params)
{
   X509 *cert = SslLeafCertificate(storeCtx);
   VERIFY(cert != nullptr);
   // The leaf is hashed with the digest that the expected thumbprint's length points to; otherwise
   // the two texts could not be compared further down.
   const char *digest = DigestForThumbprint(strnlen(params->expectedThumbprint, 192));
   memset(params->computedThumbprint, 0, sizeof params->computedThumbprint);
   VERIFY(SSL_GetCertThumbprint(cert, digest, params->computedThumbprint, sizeof params->computedThumbprint));
   int type = SSL_THUMBPRINT_SHA1;
   VERIFY(SSL_ThumbprintTypeFromName(digest, &type));
   params->thumbprintType = (uint32_t)type;
   params->proceed = 0;
   params->outcome = SSL_OUTCOME_REJECTED;
   // The results of an earlier verification must be cleared before the checks below, because they
   // append to this text and these flags.
   params->errorText[0] = '\0';
   params->errorFlags = 0;
   // Only the two names are compared; no signature is checked for this field.
   params->selfSigned = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 ? 1 : 0;

   uint32_t state = VSTATE_STARTED;
   // The expected name may be a DNS name or an IP address, and either match is enough. With an
   // empty name no problem is noted, but the host bit stays clear, so the outcomes that need it
   // cannot be reached.
   if (params->hostName[0] != '\0') {
      if (SSL_CheckHostName(cert, params->hostName) || SSL_CheckIpAddress(cert, params->hostName)) {
         state |= VSTATE_HOST;
      } else {
         SslAppendCertProblem(params, "Host name does not match the subject name(s) in certificate.",
                              SSL_CERTERR_HOST_MISMATCH);
      }
   }
   // An expected certificate takes precedence: when it does not parse or differs, the pin fails
   // and the expected thumbprint is not tried.
   if (params->expectedCert[0] != '\0') {
      X509 *expected = SSL_PemToX509(params->expectedCert);
      if (expected != nullptr && X509_cmp(expected, cert) == 0) {
         state |= VSTATE_PIN;
      }
      X509_free(expected);
   } else if (params->expectedThumbprint[0] != '\0' &&
              strncasecmp(params->computedThumbprint, params->expectedThumbprint, 192) == 0) {
      state |= VSTATE_PIN;
   }
   if (SslCheckLeafVersion(cert, params)) {
      state |= VSTATE_VERSION_OK;
   }
   uint32_t mode = params->verifyMode;
   // Only these modes look at the extended key usage; the others get the bit without a check,
   // since the decision in SSL_VerifyCbHelper asks for it in every mode.
   if (mode == 0 || mode == 3 || mode == 4) {
      if (HasServerAuthUsage(cert)) {
         state |= VSTATE_USAGE_OK;
      } else {
         SslAppendCertProblem(params, "Invalid certificate usage. Non server auth key usage.",
                              SSL_CERTERR_NO_SERVER_AUTH);
      }
   } else {
      state |= VSTATE_USAGE_OK;
   }
   // A missing request or an empty list of algorithms counts as passed.
   if (!params->checkSignatureAlgorithms || params->sigAlgCount == 0 || SslCheckSignatureAlgorithm(cert, params)) {
      state |= VSTATE_SIG_OK;
   }
   state |= VSTATE_CHAIN_GOOD;
   params->state = state;
}

// Returns 1 so that the handshake goes on, and drops the problems noted so far, since the
// certificate was accepted. The proceed value is separate: a pinned certificate may be accepted
// while proceed is 0 because another check failed.
static int
SslAccept(SslVerifyParams *params, uint32_t outcome, bool proceed)
{
   params->proceed = proceed ? 1 : 0;
   params->outcome = outcome;
   ERR_clear_error();
   params->errorText[0] = '\0';
   params->errorFlags = 0;
   return 1;
}

// Decides on the server's certificate; 1 lets OpenSSL go on and 0 ends the handshake. OpenSSL may
// call it several times in one verification, so the leaf is examined once, the findings stay in
// params->state, and each call decides again from those bits.
int
SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SslVerifyParams *params)
{
   if ((params->state & VSTATE_STARTED) == 0) {
      SslVerifyStart(storeCtx, params);
   } else if (params->crlCheck && params->revocationRecheck) {
      // On a later call with revocation recheck, a revoked certificate or a missing CRL takes the
      // chain bit away, and any other result gives it back.
      int error = X509_STORE_CTX_get_error(storeCtx);
      if (error == X509_V_ERR_CERT_REVOKED || error == X509_V_ERR_UNABLE_TO_GET_CRL) {
         SslAppendCertProblem(params, X509_verify_cert_error_string(error), SSL_CertErrorFlags(error, true));
         params->state &= ~VSTATE_CHAIN_GOOD;
      } else {
         params->state |= VSTATE_CHAIN_GOOD;
      }
   }
   // Only the first OpenSSL error is added to the text; after that the bit is set and this test is
   // skipped.
   if ((params->state & VSTATE_OPENSSL_FAILED) == 0 && !SslRecordStoreError(storeCtx, params)) {
      params->state |= VSTATE_OPENSSL_FAILED;
   }

   uint32_t s = params->state;
   bool pin = (s & VSTATE_PIN) != 0;
   bool sig = (s & VSTATE_SIG_OK) != 0;
   bool ok = (s & VSTATE_CHAIN_GOOD) != 0;
   bool host = (s & VSTATE_HOST) != 0;
   // What a certificate needs apart from host, pin, signature algorithm and chain bits, which the
   // modes below combine in their own ways.
   bool acceptable = (s & VSTATE_OPENSSL_FAILED) == 0 && (s & VSTATE_VERSION_OK) != 0 && (s & VSTATE_USAGE_OK) != 0;
   switch (params->verifyMode) {
   case SSL_VERIFY_MODE_STANDARD_ONLY:
      if (acceptable && host && sig && ok) {
         return SslAccept(params, SSL_OUTCOME_STANDARD, true);
      }
      break;
   case SSL_VERIFY_MODE_PIN_AND_STANDARD:
      if (acceptable && pin && sig && host && ok) {
         return SslAccept(params, SSL_OUTCOME_PIN_AND_STANDARD, true);
      }
      break;
   case SSL_VERIFY_MODE_PIN_ONLY:
      if (pin) {
         // A pin match is enough for acceptance here. For example, a pinned self-signed
         // certificate that OpenSSL reports with error 18 returns 1 with the pin outcome, but
         // proceed is 0.
         return SslAccept(params, SSL_OUTCOME_PIN, acceptable && sig && ok);
      }
      break;
   default:
      // The pin is tried first, so a certificate that meets both conditions is recorded as
      // accepted by its pin.
      if (pin && sig) {
         return SslAccept(params, SSL_OUTCOME_PIN, acceptable && ok);
      }
      if (acceptable && host && sig && ok) {
         return SslAccept(params, SSL_OUTCOME_STANDARD, true);
      }
      break;
   }
   params->proceed = acceptable && sig && ok ? 1 : 0;
   params->outcome = SSL_OUTCOME_REJECTED;
   // OpenSSL's error queue is per thread; entries left in it could be taken for errors of the next
   // TLS operation.
   ERR_clear_error();
   // This mode lets the connection go on in every case and leaves the problem text and flags for
   // the caller to read.
   if (params->verifyMode == SSL_VERIFY_MODE_RECORD_ONLY) {
      params->outcome = SSL_OUTCOME_RECORDED;
      return 1;
   }
   // Tested after all ways to accept, so the override outcome marks only certificates that would
   // have been refused.
   if (sslVerificationOverride != 0) {
      Log_Warning("%s: Certificate verification is disabled, so connection will proceed despite the error\n",
                  "SSL_VerifyCbHelper");
      params->outcome = SSL_OUTCOME_OVERRIDE;
      return 1;
   }
   return 0;
}

// Goes from the store context to its TLS connection and on to the parameters attached by
// SSL_SetupClient. The result is null when the verification does not belong to a connection or
// nothing is attached.
SslVerifyParams *
SslParamsOfStore(X509_STORE_CTX *storeCtx)
{
   SSL *conn = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
   if (conn == nullptr) {
      return nullptr;
   }
   return static_cast<SslVerifyParams *>(SSL_get_ex_data(conn, SSL_GetConnectionIndex()));
}

static int
SslVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
   (void)preverifyOk;  // the helper reads OpenSSL's verdict from the store context
   SslVerifyParams *params = SslParamsOfStore(storeCtx);
   VERIFY(params != nullptr);
   return SSL_VerifyCbHelper(storeCtx, params);
}

/* --- client connections --- */

static void
SslDetachParams(SslSocket *ssock)
{
   // The parameters may belong to the caller and be freed after the connect, so the connection
   // must not keep the pointer.
   if (ssock->conn != nullptr) {
      SSL_set_ex_data(ssock->conn, SSL_GetConnectionIndex(), nullptr);
   }
}

// Always returns false, so that a failing set-up step can return its result directly.
static bool
SslClientFails(SslSocket *ssock)
{
   if (ssock->conn != nullptr) {
      SslDetachParams(ssock);
   }
   ssock->fatal = true;
   return false;
}

// Prepares the connection but sends nothing; SSL_ConnectStep or SSL_ConnectBlocking runs the
// handshake. The params must stay valid until they are detached, since the verification callback
// writes its verdict into them.
bool
SSL_SetupClient(SslSocket *ssock, SslVerifyParams *params, const char *hostName, SSL_CTX *context)
{
   VERIFY(SSL_IsLibraryInitialised());
   if (!SslNewConnection(ssock, context, false)) {
      Log_Warning("Error creating sslCnx from ctx\n");
      return false;
   }
   // The server name extension carries DNS names only, so an IP literal is not sent.
   if (hostName != nullptr && SSL_IsNotIpLiteral(hostName) && SSL_set_tlsext_host_name(ssock->conn, hostName) != 1) {
      SSL_LogErrors(3);
      Log_Warning("Cannot set SNI hostname \"%s\"\n", hostName);
      return SslClientFails(ssock);
   }
   if (params == nullptr) {
      // A socket set up before may still own a block; it is freed before the new one replaces it.
      // The new block is all zero, apart from the host name filled in below.
      free(ssock->ownParams);
      ssock->ownParams = static_cast<SslVerifyParams *>(Util_CallocOrDie(1, sizeof(SslVerifyParams)));
      params = ssock->ownParams;
      if (hostName != nullptr) {
         snprintf(params->hostName, sizeof params->hostName, "%s", hostName);
      }
   }
   // Clears the started bit, so the first callback examines the leaf afresh even when the caller
   // uses the same parameters again.
   params->state = 0;
   SSL_CTX *ctx = SSL_get_SSL_CTX(ssock->conn);
   if (params->trustedCerts != nullptr) {
      SSL_SetCertStoreFromPemList(ctx, params->trustedCerts, params->trustedCertCount);
   }
   if (params->crlCheck) {
      // The hook is set on the context's store, which connections made from the same context
      // share.
      X509_STORE_set_check_revocation(SSL_CTX_get_cert_store(ctx), SslCheckRevocation);
      // A value in the configuration replaces the caller's setting; without one the caller's value
      // stays.
      if (!Config_IsUnsetFmt("%s", "ssl.crl.required")) {
         params->crlRequired = Config_GetBoolFmt(false, "%s", "ssl.crl.required") ? 1 : 0;
      }
      if (!Config_IsUnsetFmt("%s", "ssl.crl.mode")) {
         char *mode = Config_GetStringFmt("default", "%s", "ssl.crl.mode");
         // Any text other than "off" and "strict" means lenient, and so does a mode that neither
         // the configuration nor the caller has set.
         params->crlMode = mode != nullptr && strcmp(mode, "off") == 0      ? SSL_CRL_MODE_OFF
                           : mode != nullptr && strcmp(mode, "strict") == 0 ? SSL_CRL_MODE_STRICT
                                                                            : SSL_CRL_MODE_LENIENT;
         free(mode);
      } else if (params->crlMode == SSL_CRL_MODE_UNSET) {
         params->crlMode = SSL_CRL_MODE_LENIENT;
      }
   }
   size_t alpnLength = strnlen(params->appProtocol, sizeof params->appProtocol);
   if (alpnLength >= 32) {
      Log_Warning("SSL: ALPN too long (%u), ignored", (unsigned)alpnLength);
   } else if (alpnLength > 0) {
      // ALPN names are sent as a length byte followed by the characters. The room is for
      // "http/1.1" and one name of up to 31 characters; with "h2" the list is 8, "http/1.1", 2,
      // "h2", which makes 12 bytes.
      unsigned char list[1 + 8 + 1 + 31];
      list[0] = 8;
      memcpy(list + 1, "http/1.1", 8);
      list[9] = static_cast<unsigned char>(alpnLength);
      memcpy(list + 10, params->appProtocol, alpnLength);
      (void)SSL_set_alpn_protos(ssock->conn, list, static_cast<unsigned>(10 + alpnLength));
   }
   // Must happen before the first handshake step, because SslVerifyCallback requires the
   // parameters to be attached.
   SSL_set_ex_data(ssock->conn, SSL_GetConnectionIndex(), params);
   SSL_set_verify(ssock->conn, SSL_VERIFY_PEER, SslVerifyCallback);
   ssock->encrypted = true;
   return true;
}

// Runs one handshake step and detaches the parameters on success. While it returns 0 they stay
// attached, as a later step may still run the verification callback.
int
SSL_ConnectStep(SslSocket *ssock)
{
   int step = SslHandshakeStep(ssock, false);
   if (step == 1) {
      SslDetachParams(ssock);
   }
   return step;
}

bool
SSL_ConnectBlocking(SslSocket *ssock)
{
   time_t start = time(nullptr);
   int step;
   // The limit is tested after a step that wants to wait, so at least one step is made. Running
   // out of time leaves step at 0, which counts as a failure below.
   while ((step = SSL_ConnectStep(ssock)) == 0 && time(nullptr) - start < CONNECT_LIMIT_SECONDS) {
      usleep(CONNECT_STEP_MICROS);
   }
   // Covers failure and time-out; after a success the step has already detached them, and doing it
   // again changes nothing.
   SslDetachParams(ssock);
   if (step != 1) {
      SSL_LogErrors(3);
      Log_Warning("SSL: connect failed (%d)\n", ssock->lastTlsError);
      ssock->fatal = true;
      return false;
   }
   return true;
}

bool
SSL_ConnectAndVerifyWithContext(SslSocket *ssock, SslVerifyParams *params, const char *hostName, SSL_CTX *context)
{
   return SSL_SetupClient(ssock, params, hostName, context) && SSL_ConnectBlocking(ssock);
}

bool
SSL_ConnectAndVerify(SslSocket *ssock, SslVerifyParams *params, const char *hostName)
{
   return SSL_ConnectAndVerifyWithContext(ssock, params, hostName, SSL_GetDefaultClientContext());
}

// Without caller parameters the socket gets a zeroed set of its own, with hostName as the name to
// check.
bool
SSL_Connect(SslSocket *ssock, const char *hostName)
{
   return SSL_ConnectAndVerify(ssock, nullptr, hostName);
}

// Checks a finished handshake by the subject's common name alone: equal but for case, with no
// wildcards and no alternative names. allowSelfSigned forgives just the two self-signed results;
// any other verification error fails.
bool
SSL_CheckPeerCommonName(SslSocket *ssock, const char *hostName, bool allowSelfSigned)
{
   long result = SSL_get_verify_result(ssock->conn);
   if (result != X509_V_OK) {
      if (allowSelfSigned && (result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
         Log_Warning("SSL: Self signed certificate in chain\n");
      } else {
         Log_Warning("SSL: Peer certificate does not verify (%ld)\n", result);
         return false;
      }
   }
   // This call returns a reference of its own, which is freed at the end. The common name text
   // points into the certificate, so it is used only before that.
   X509 *peer = SSL_get1_peer_certificate(ssock->conn);
   if (peer == nullptr) {
      Log_Warning("SSL: Could not get the peer certificate\n");
      return false;
   }
   bool ok = false;
   X509_NAME *subject = X509_get_subject_name(peer);
   // Searching from -1 finds the first common name; further ones are ignored.
   int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
   ASN1_STRING *cn = index >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)) : nullptr;
   if (cn == nullptr) {
      Log_Warning("SSL: common name not found in peer certificate\n");
   } else {
      const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(cn));
      unsigned length = static_cast<unsigned>(ASN1_STRING_length(cn));
      // A NUL inside the name would end the comparison early: "a.com", a NUL and "b" have length 7
      // but compare as the 5 characters "a.com". Such names are refused.
      if (strlen(text) != length) {
         Log_Warning("SSL: Peer certificate with embedded NUL in the CN rejected: CN is \"%s\", but length is %u\n",
                     text, length);
      } else if (hostName == nullptr || strcasecmp(text, hostName) != 0) {
         Log_Warning("SSL: Peer common name does not match host (%s != %s)!\n", text,
                     hostName != nullptr ? hostName : "<NULL>");
      } else {
         ok = true;
      }
   }
   X509_free(peer);
   return ok;
}

/* --- certificate errors --- */

uint64_t
SSL_CheckKeySizeAndAlgorithm(X509 *cert, const char *name)
{
   static const char function[] = "SSL_CheckKeySizeAndAlgorithm";
   // Borrowed from the certificate, so it is not freed here.
   EVP_PKEY *key = X509_get0_pubkey(cert);
   if (key == nullptr) {
      Log_Warning("%s: Failed to get EVP_PKEY from X509 cert for '%s'.\n", function, name);
      return SSL_CERTERR_INTERNAL;
   }
   uint64_t flags = 0;
   int type = EVP_PKEY_get_base_id(key);
   int bits = EVP_PKEY_get_bits(key);
   if (type == EVP_PKEY_RSA || type == EVP_PKEY_DSA) {
      // The limit itself passes: 2048 bits are accepted and 2047 are flagged. For elliptic curves
      // the same holds at 224.
      if (bits < 2048) {
         Log_Warning("%s: Certificate for '%s' uses weak RSA/DSA pkey (length=%d)\n", function, name, bits);
         flags |= SSL_CERTERR_WEAK_KEY;
      }
   } else if (type == EVP_PKEY_EC) {
      if (bits < 224) {
         Log_Warning("%s: Certificate for '%s' uses weak ECC pkey (length=%d)\n", function, name, bits);
         flags |= SSL_CERTERR_WEAK_KEY;
      }
   } else {
      // Any other key type is flagged whatever its size, Ed25519 for example.
      Log_Warning("%s: Certificate for '%s' uses unsafe signature algorithm (NID=%d)\n", function, name, type);
      flags |= SSL_CERTERR_BAD_KEY_TYPE;
   }
   int nid = X509_get_signature_nid(cert);
   // The ranges rely on OpenSSL numbering these algorithms in a row: RSA with SHA-256, 384, 512
   // and 224, and ECDSA with SHA-224 to SHA-512.
   bool safe = (nid >= NID_sha256WithRSAEncryption && nid <= NID_sha224WithRSAEncryption) ||
               (nid >= NID_ecdsa_with_SHA224 && nid <= NID_ecdsa_with_SHA512) || nid == NID_dsa_with_SHA224 ||
               nid == NID_dsa_with_SHA256;
   if (!safe) {
      Log_Warning("%s: Certificate for '%s' uses unsafe digest algorithm (NID=%d)\n", function, name, nid);
      flags |= SSL_CERTERR_UNSAFE_DIGEST;
   }
   return flags;
}

// Copies each PEM block into a string of its own, which the caller releases with SslFreeCertList;
// text between the blocks is skipped. A null or empty text gives an empty list and true. After
// false the list is empty again.
bool
SSLSplitCertList(const char *text, SslCertList *list)
{
   static const char begin[] = "-----BEGIN CERTIFICATE-----";
   static const char end[] = "-----END CERTIFICATE-----";
   list->count = 0;
   const char *at = text;
   while (at != nullptr && (at = strstr(at, begin)) != nullptr) {
      // Reaching the limit is not a failure: the certificates gathered so far are kept and the
      // result is still true.
      if (list->count == SSL_CERT_LIST_MAX) {
         Log_Warning("%s: Maximum certificate count (%d) reached; not parsing further certificates\n",
                     "SSLSplitCertList", SSL_CERT_LIST_MAX);
         break;
      }
      const char *stop = strstr(at, end);
      if (stop == nullptr) {
         Log_Warning("%s: Unmatched BEGIN CERTIFICATE while parsing certificate list\n", "SSLSplitCertList");
         SslFreeCertList(list);
         return false;
      }
      // Moves past the end marker, so the copy includes it and the next search starts behind this
      // block.
      stop += sizeof end - 1;
      size_t length = static_cast<size_t>(stop - at);
      // Two bytes more than the block, for the line feed and the NUL.
      char *copy = static_cast<char *>(malloc(length + 2));
      if (copy == nullptr) {
         Log_Warning("%s: Failed to allocate memory\n", "SSLSplitCertList");
         SslFreeCertList(list);
         return false;
      }
      memcpy(copy, at, length);
      copy[length] = '\n';
      copy[length + 1] = '\0';
      list->certs[list->count++] = copy;
      at = stop;
   }
   return true;
}

// Also resets the pointers and the count, so a second call on the same list does nothing.
void
SslFreeCertList(SslCertList *list)
{
   for (int i = 0; i < list->count; i++) {
      free(list->certs[i]);
      list->certs[i] = nullptr;
   }
   list->count = 0;
}

static SslStoreRecord *
StoreRecordOf(X509_STORE_CTX *storeCtx)
{
   X509_STORE *store = X509_STORE_CTX_get0_store(storeCtx);
   return store != nullptr ? static_cast<SslStoreRecord *>(X509_STORE_get_ex_data(store, SslStoreIndex())) : nullptr;
}

static void
DetachStoreRecord(X509_STORE_CTX *storeCtx)
{
   X509_STORE *store = X509_STORE_CTX_get0_store(storeCtx);
   SslStoreRecord *record = StoreRecordOf(storeCtx);
   if (record != nullptr) {
      // The store must forget the record before it is freed, otherwise a later StoreRecordOf would
      // return a dangling pointer.
      X509_STORE_set_ex_data(store, SslStoreIndex(), nullptr);
      free(record);
   }
}

/* Verifies cert against a store of the chain text's certificates; the mapped flags. */
static uint64_t
SslVerifyAgainstPemChain(X509_STORE_CTX *storeCtx, X509 *cert, const char *pemChain)
{
   SslCertList list;
   if (!SSLSplitCertList(pemChain, &list)) {
      Log_Warning("SSL: Failed to split certificate string.\n");
      return SSL_CERTERR_INTERNAL;
   }
   uint64_t flags = 0;
   X509_STORE *store = X509_STORE_new();
   X509_STORE_CTX *verifyCtx = X509_STORE_CTX_new();
   for (int i = 0; store != nullptr && i < list.count; i++) {
      BIO *bio = BIO_new_mem_buf(list.certs[i], -1);
      if (bio == nullptr) {
         flags |= SSL_CERTERR_INTERNAL;
         break;
      }
      X509 *one = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      // A block that does not parse is skipped without a flag; its absence shows only if the
      // verification below needs it.
      if (one != nullptr) {
         X509_STORE_add_cert(store, one);
         // The store holds its own reference to the certificate, so this one is given back.
         X509_free(one);
      }
   }
   // The certificates of the peer's chain serve only to build a path; trust comes from the new
   // store alone.
   if (store == nullptr || verifyCtx == nullptr ||
       X509_STORE_CTX_init(verifyCtx, store, cert, X509_STORE_CTX_get0_chain(storeCtx)) != 1) {
      flags |= SSL_CERTERR_INTERNAL;
   } else if (X509_verify_cert(verifyCtx) != 1) {
      // Depth 0 is the leaf, which selects the leaf's flag instead of the chain's.
      flags |= SSL_CertErrorFlags(X509_STORE_CTX_get_error(verifyCtx),
                                  X509_STORE_CTX_get_error_depth(verifyCtx) == 0);
   }
   ERR_clear_error();
   X509_STORE_CTX_free(verifyCtx);
   X509_STORE_free(store);
   SslFreeCertList(&list);
   return flags;
}

// Collects the flags of everything wrong with a certificate; 0 means nothing was found. Meant to
// be called from the callback given to SSL_SetVerifyCallback, as it needs that call's record on
// the store. The override or a matching thumbprint ends it with 0 before any check.
uint64_t
SSL_GetCertErrors(X509_STORE_CTX *storeCtx, X509 *cert, const char *pemChain, const char *hostName,
                  const char *expectedThumbprint)
{
   static const char function[] = "SSL_GetCertErrors";
   if (cert == nullptr || hostName == nullptr || storeCtx == nullptr) {
      Log_Warning("%s: Invalid parameter.\n", function);
      return SSL_CERTERR_UNSPECIFIED;
   }
   SslStoreRecord *record = StoreRecordOf(storeCtx);
   VERIFY(record != nullptr);
   if (sslVerificationOverride != 0) {
      return 0;
   }
   if (expectedThumbprint != nullptr && ThumbprintMatches(cert, expectedThumbprint)) {
      return 0;
   }
   uint64_t flags = 0;
   long version = X509_get_version(cert);
   if (version != 2) {
      Log_Warning("%s: X509 certificate for '%s' has version %ld (0x%lx)\n", function, hostName, version + 1,
                  version);
      flags |= SSL_CERTERR_OLD_VERSION;
   }
   flags |= SSL_CheckKeySizeAndAlgorithm(cert, hostName);
   if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0) {
      flags |= SSL_CERTERR_SELF_SIGNED;
   }
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   int length = chain != nullptr ? sk_X509_num(chain) : 0;
   // Looks at the certificates between the leaf and the last one: a chain of 4 checks indexes 1
   // and 2, and a chain of 2 checks none.
   for (int i = 1; length >= 3 && i < length - 1; i++) {
      X509 *middle = sk_X509_value(chain, i);
      if (X509_check_ca(middle) == 0) {
         flags |= SSL_CERTERR_CHAIN_NOT_CA;
      }
      // Key usage is judged only when the extension is present; without it the certificate is not
      // limited in this respect.
      if ((X509_get_extension_flags(middle) & EXFLAG_KUSAGE) != 0 &&
          (X509_get_key_usage(middle) & KU_KEY_CERT_SIGN) == 0) {
         flags |= SSL_CERTERR_CHAIN_NO_CERTSIGN;
      }
   }
   if (!HasServerAuthUsage(cert)) {
      flags |= SSL_CERTERR_NO_SERVER_AUTH;
   }
   if (!SSL_CheckHostName(cert, hostName) && !SSL_CheckIpAddress(cert, hostName)) {
      flags |= SSL_CERTERR_HOST_MISMATCH;
   }
   if (pemChain != nullptr) {
      // With a chain text, the verification against that chain stands in for the errors gathered
      // in the record, which are not merged.
      return flags | SslVerifyAgainstPemChain(storeCtx, cert, pemChain);
   }
   flags |= record->flags;
   if (record->flags != 0) {
      Log_Info("%s: OpenSSL internal validation failed! state->errors is %lu\n", function,
               (unsigned long)record->flags);
   }
   // Frees the record, so its flags must be read before this line.
   DetachStoreRecord(storeCtx);
   return flags;
}

// Gathers chain errors in the record and lets OpenSSL continue, so that the caller's callback is
// asked at the leaf and sees all of them together.
static int
SslStoreVerifyCallback(int verdict, X509_STORE_CTX *storeCtx)
{
   SslStoreRecord *record = StoreRecordOf(storeCtx);
   if (record == nullptr) {
      return 1;
   }
   VERIFY((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(storeCtx)) & X509_V_FLAG_POLICY_CHECK) == 0);
   int depth = X509_STORE_CTX_get_error_depth(storeCtx);
   if (verdict != 1 || depth > 0) {
      // A good certificate above the leaf needs no record; OpenSSL goes on towards depth 0.
      if (verdict == 1) {
         return 1;
      }
      int error = X509_STORE_CTX_get_error(storeCtx);
      // Each error gathered here is reset and answered with 1, so verification continues. The
      // exception is an unverifiable leaf signature at depth 0: it is recorded too, but control
      // falls through and the callback is asked at once.
      if (error != X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || depth > 0) {
         record->flags |= SSL_CertErrorFlags(error, depth == 0);
         X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
         return 1;
      }
      record->flags |= SSL_CertErrorFlags(error, true);
      X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
   }
   if (record->done) {
      return verdict;
   }
   record->done = true;
   // The answer becomes the verdict of the verification, so 0 refuses the certificate.
   int answer = record->callback(storeCtx, X509_STORE_CTX_get_current_cert(storeCtx), record->data);
   DetachStoreRecord(storeCtx);  // the callback may have taken it already
   return answer;
}

// Sets the context up for one certificate decision by callback. The record is owned by the store
// until DetachStoreRecord frees it; data is only passed on to the callback and is never freed
// here.
void
SSL_SetVerifyCallback(SSL_CTX *context, SslCertVerifyFn callback, void *data)
{
   SSL_LoadVerifyLocations(context, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs");
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, SslStoreVerifyCallback);
   SslStoreRecord *record = static_cast<SslStoreRecord *>(Util_CallocOrDie(1, sizeof *record));
   record->callback = callback;
   record->data = data;
   X509_STORE *store = SSL_CTX_get_cert_store(context);
   // A record left from an earlier call is freed before it is replaced; with none there, free gets
   // null and does nothing.
   free(X509_STORE_get_ex_data(store, SslStoreIndex()));
   X509_STORE_set_ex_data(store, SslStoreIndex(), record);
}
