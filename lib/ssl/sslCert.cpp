/*
 * Certificates, thumbprints and TLS profiles of the TLS module.
 */
#include "ssl/sslCert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/utilMem.h"
#include "public/dynbuf.h"
#include "public/verify.h"
#include "ssl/ssl.h"

// Converts certificates between PEM, OpenSSL objects and DER records, derives digest thumbprints
// from them, and looks up built-in TLS profiles. PEM input passes through SSL_PemToX509, and the
// thumbprint helpers all end in SSL_GetCertThumbprint, so the text format is decided in one place.
// Certificates parsed here are freed here, while those taken from an SSL_CTX are borrowed and must
// not be freed. The code keeps no mutable state; its tables are constant.
static const char *const kDigestNames[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};

// Entries are filled by position, so a change to the field order of TlsProfile must be repeated
// here. The last two values are flagA and flagB: NIST_2024 has only flagA, the other two have
// both.
static const TlsProfile kTlsProfiles[] = {
   {"COMPATIBLE",
    "A TLS profile that is compatible across all supported products and versions. This is the default profile.",
    "tls1.2,tls1.3", "ECDHE+AESGCM:ECDHE+AES", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384",
    "prime256v1:secp384r1:secp521r1", true, true},
   {"NIST_2024",
    "A more restrictive TLS profile that meets NIST 2024 standards by allowing only AES-GCM ciphers",
    "tls1.2,tls1.3", "ECDHE+AESGCM", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384",
    "prime256v1:secp384r1:secp521r1", true, false},
   {"MANUAL",
    "A TLS profile that allows parameters to be specified manually at the host level and, in some cases, at the "
    "service level",
    nullptr, nullptr, nullptr, nullptr, true, true},
};

// Reads the first certificate of a null-terminated PEM text; the caller frees the result with
// X509_free.
X509 *
SSL_PemToX509(const char *pem)
{
   // Length -1 makes OpenSSL take strlen of the text. The BIO reads the caller's memory in place,
   // so pem must stay valid until BIO_free.
   BIO *bio = BIO_new_mem_buf(pem, -1);
   if (bio == nullptr) {
      Log_Info("SSL: Failed to create BIO.\n");
      SSL_LogErrors(5);
      return nullptr;
   }
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   if (cert == nullptr) {
      Log_Info("SSL: Invalid certificate.\n");
      SSL_LogErrors(5);
   }
   return cert;
}

// Null bytes or a zero length give an empty buffer to write into, not a failure. The caller frees
// the BIO.
BIO *
SSL_NewMemoryBuffer(const void *bytes, size_t length)
{
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      Log_Info("Create BIO failed.\n");
      return nullptr;
   }
   // BIO_write counts in int, so the length has to fit one; a short write is treated as a failure
   // and the BIO is released.
   if (bytes != nullptr && length > 0 && BIO_write(bio, bytes, static_cast<int>(length)) != static_cast<int>(length)) {
      Log_Info("Unable to write to BIO.\n");
      BIO_free(bio);
      return nullptr;
   }
   return bio;
}

BIO *
SSL_OpenFileBuffer(const char *utf8Path, const char *mode)
{
   char *local = nullptr;
   if (!CodeSet_Utf8ToLocal(utf8Path, strlen(utf8Path), &local, nullptr)) {
      return nullptr;  // the UTF-16 path form does not exist on this platform
   }
   BIO *bio = BIO_new_file(local, mode);
   free(local);
   return bio;
}

// Gives a heap copy that the caller frees, or null when the PEM is invalid or the name is absent
// or empty. Names longer than 255 bytes are cut to fit the local buffer.
char *
SSL_GetCommonName(const char *pem)
{
   X509 *cert = SSL_PemToX509(pem);
   char *name = nullptr;
   if (cert != nullptr) {
      char text[256];
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text) > 0) {
         name = Util_StrdupOrDie(text);
      }
      X509_free(cert);
   }
   if (name == nullptr) {
      Log_Info("SSL: common name not found in certificate\n");
   }
   return name;
}

// The type is an index into kDigestNames, so that array must keep the order of SslThumbprintType;
// 2, for example, gives "sha256".
bool
SSL_ThumbprintTypeName(int type, char *buffer, size_t size)
{
   VERIFY(size >= SSL_DIGEST_NAME_SIZE);
   if (type < 0 || type >= static_cast<int>(sizeof kDigestNames / sizeof kDigestNames[0])) {
      Log_Info("SSL Error: Invalid thumbprint type:%d\n", type);
      return false;
   }
   snprintf(buffer, size, "%s", kDigestNames[type]);
   return true;
}

// The comparison is case-sensitive: "sha256" gives 2, "SHA256" is rejected. On failure *type is
// left as it was.
bool
SSL_ThumbprintTypeFromName(const char *name, int *type)
{
   for (size_t i = 0; i < sizeof kDigestNames / sizeof kDigestNames[0]; i++) {
      if (strcmp(name, kDigestNames[i]) == 0) {
         *type = static_cast<int>(i);
         return true;
      }
   }
   Log_Info("SSL Error: Invalid digest name: [%s]\n", name);
   return false;
}

bool
SSL_GetCertThumbprint(X509 *cert, const char *digestName, char *output, size_t size)
{
   // Drops errors left by earlier OpenSSL calls, so that the code logged below belongs to this
   // one.
   ERR_clear_error();
   const EVP_MD *digest = EVP_get_digestbyname(digestName);
   if (digest == nullptr) {
      Log_Info("SSL Error(%ld): EVP_get_digestbyname failed for %s\n", (long)ERR_get_error(), digestName);
      return false;
   }
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int mdLength = 0;
   if (X509_digest(cert, digest, md, &mdLength) != 1) {
      Log_Info("SSL Error(%ld): x509_digest failed: No more memory?\n", (long)ERR_get_error());
      return false;
   }
   // Each byte takes two digits and a colon, and the last colon's place holds the terminator.
   // SHA-256 has 32 bytes, so 96 characters are needed for a text of 95.
   VERIFY(size >= 3 * static_cast<size_t>(mdLength));
   memset(output, 0, size);
   for (unsigned int i = 0; i < mdLength; i++) {
      snprintf(output + 3 * i, size - 3 * i, i + 1 < mdLength ? "%02X:" : "%02X", md[i]);
   }
   return true;
}

bool
SSL_GetCertSha1Thumbprint(X509 *cert, char *output, size_t size)
{
   return SSL_GetCertThumbprint(cert, "sha1", output, size);
}

// The certificate is borrowed from the context and is therefore not freed. A context without one
// gives false.
bool
SSL_GetContextCertThumbprint(SSL_CTX *context, char *output, size_t size, int type)
{
   char name[SSL_DIGEST_NAME_SIZE];
   X509 *cert = SSL_CTX_get0_certificate(context);
   return cert != nullptr && SSL_ThumbprintTypeName(type, name, sizeof name) &&
          SSL_GetCertThumbprint(cert, name, output, size);
}

bool
SSL_GetPemThumbprint(const char *pem, const char *digestName, char *output, size_t size)
{
   X509 *cert = SSL_PemToX509(pem);
   if (cert == nullptr) {
      return false;
   }
   bool ok = SSL_GetCertThumbprint(cert, digestName, output, size);
   X509_free(cert);
   return ok;
}

// The comparison is exact, so lower-case digits or separators other than colons do not match. A
// length outside the table gives false before the PEM is parsed.
bool
SSL_PemMatchesThumbprint(const char *pem, const char *thumbprint)
{
   // Lengths are 3 * digest bytes - 1: SHA-1 has 20 bytes, hence 59.
   static const struct {
      size_t length;
      const char *digest;
   } kByLength[] = {{59, "sha1"}, {83, "sha224"}, {95, "sha256"}, {143, "sha384"}, {191, "sha512"}};
   size_t length = strlen(thumbprint);
   for (const auto &row : kByLength) {
      if (row.length == length) {
         char computed[SSL_DER_THUMBPRINT_SIZE + 1];
         return SSL_GetPemThumbprint(pem, row.digest, computed, sizeof computed) && strcmp(computed, thumbprint) == 0;
      }
   }
   return false;
}

// Builds a record that the caller releases with SSL_FreeDerCert. The thumbprint comes first, so a
// failure there has only the record itself to free.
SslDerCert *
SSL_GetDERCert(X509 *cert)
{
   SslDerCert *record = static_cast<SslDerCert *>(Util_CallocOrDie(1, sizeof *record));
   if (!SSL_GetCertSha1Thumbprint(cert, record->thumbprint, sizeof record->thumbprint)) {
      Log_Warning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
      free(record);
      return nullptr;
   }
   // With a null target i2d_X509 only reports the encoded size, which sizes the allocation below.
   int length = i2d_X509(cert, nullptr);
   if (length <= 0) {
      free(record);
      return nullptr;
   }
   record->der = static_cast<unsigned char *>(Util_MallocOrDie(length));
   // i2d_X509 moves the pointer it is given past the written bytes; a separate cursor keeps
   // record->der at the start, where free needs it.
   unsigned char *cursor = record->der;
   i2d_X509(cert, &cursor);
   record->length = static_cast<size_t>(length);
   return record;
}

SslDerCert *
SSL_CopyDerCert(const SslDerCert *cert)
{
   if (cert == nullptr) {
      return nullptr;
   }
   SslDerCert *copy = static_cast<SslDerCert *>(Util_MallocOrDie(sizeof *copy));
   *copy = *cert;
   // The struct assignment above copied the pointer too, so the copy needs its own bytes or both
   // records would free the same block. At least one byte is requested, which avoids a zero-size
   // allocation.
   copy->der = static_cast<unsigned char *>(Util_MallocOrDie(cert->length > 0 ? cert->length : 1));
   memcpy(copy->der, cert->der, cert->length);
   return copy;
}

void
SSL_FreeDerCert(SslDerCert *cert)
{
   if (cert != nullptr) {
      free(cert->der);
      free(cert);
   }
}

// Writes the PEM into a memory BIO first and then appends it to out; cert stays with the caller.
static bool
AppendCertAsPem(X509 *cert, DynBuf *out)
{
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      Log_Info("SSL Error: Unable to create memory BIO\n");
      return false;
   }
   bool ok = false;
   if (PEM_write_bio_X509(bio, cert) != 1) {
      Log_Info("SSL Error: Unable to write certificate\n");
   } else {
      char *text = nullptr;
      // The text points into the BIO's own memory, so it has to be appended before BIO_free.
      long length = BIO_get_mem_data(bio, &text);
      ok = DynBuf_AppendBytes(out, text, static_cast<uint64_t>(length));
      if (!ok) {
         Log_Info("DynBuf Error: Unable to append to the buffer\n");
      }
   }
   BIO_free(bio);
   return ok;
}

bool
SSL_AppendDerAsPem(const unsigned char *der, size_t length, DynBuf *out)
{
   // d2i_X509 advances the pointer it gets, so it works on a copy.
   const unsigned char *cursor = der;
   X509 *cert = d2i_X509(nullptr, &cursor, static_cast<long>(length));
   if (cert == nullptr) {
      Log_Info("SSL Error: %lu. Unable to decode DER Cert to PEM Cert.\n", ERR_get_error());
      return false;
   }
   bool ok = AppendCertAsPem(cert, out);
   X509_free(cert);
   return ok;
}

bool
SSL_AppendContextCertAsPem(SSL_CTX *context, DynBuf *out)
{
   X509 *cert = SSL_CTX_get0_certificate(context);
   if (cert == nullptr) {
      Log_Info("SSL Error: %lu. Unable to get x509 certificate.\n", ERR_get_error());
      return false;
   }
   return AppendCertAsPem(cert, out);
}

static bool
ProfileHasFlag(const TlsProfile &profile, TlsProfileFlag flag)
{
   return flag == TLS_PROFILE_FLAG_A ? profile.flagA : profile.flagB;
}

// Both arrays have room for the whole table, whatever the flag. For TLS_PROFILE_FLAG_B the count
// is 2 (COMPATIBLE, MANUAL) and the third slot stays null. The strings belong to the constant
// table.
void
SSL_ListTlsProfiles(TlsProfileFlag flag, const char ***names, const char ***descriptions, int *count)
{
   const size_t total = sizeof kTlsProfiles / sizeof kTlsProfiles[0];
   *names = static_cast<const char **>(Util_CallocOrDie(total, sizeof **names));
   *descriptions = static_cast<const char **>(Util_CallocOrDie(total, sizeof **descriptions));
   *count = 0;
   for (const TlsProfile &profile : kTlsProfiles) {
      if (ProfileHasFlag(profile, flag)) {
         (*names)[*count] = profile.name;
         (*descriptions)[*count] = profile.description;
         (*count)++;
      }
   }
}

const TlsProfile *
SSL_FindTlsProfile(const char *name, TlsProfileFlag flag)
{
   // MANUAL has no parameters in the table, only null pointers, so it is answered with null here,
   // without the warning for unknown names.
   if (strcasecmp(name, "MANUAL") == 0) {
      return nullptr;
   }
   for (const TlsProfile &profile : kTlsProfiles) {
      if (ProfileHasFlag(profile, flag) && strcasecmp(profile.name, name) == 0) {
         // Points into the constant table; the caller must not free it.
         return &profile;
      }
   }
   Log_Warning("lib/ssl: Unknown profile name: %s\n", name);
   return nullptr;
}
