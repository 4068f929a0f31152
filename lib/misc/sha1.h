/*
 * SHA-1 (FIPS 180-1) over a caller-owned context: Sha1_Start, any number of
 * Sha1_Feed calls, then Sha1_Finish. Nothing here fails or allocates.
 */
#ifndef QV_MISC_SHA1_H
#define QV_MISC_SHA1_H

#include <stddef.h>
#include <stdint.h>

#define SHA1_HASH_LEN 20
#define SHA1_BLOCK_LEN 64

struct Sha1Context {
   uint32_t state[5];
   uint32_t count[2];  // message length in bits, low word first
   uint8_t buffer[SHA1_BLOCK_LEN];
};

void Sha1_Start(Sha1Context *context);
void Sha1_Feed(Sha1Context *context, const void *bytes, size_t length);
/* Writes the digest and clears the whole context to zeros. */
void Sha1_Finish(uint8_t digest[SHA1_HASH_LEN], Sha1Context *context);
/* The same with the web server's argument order. */
inline void Sha1_Finish(Sha1Context *context, uint8_t digest[SHA1_HASH_LEN]) { Sha1_Finish(digest, context); }

/* Compresses blockCount whole 64-byte blocks into the state; the count is not touched. */
void Sha1_Transform(Sha1Context *context, const uint8_t *blocks, size_t blockCount);

/*
 * The processor's SHA instructions are used where present; tests turn them
 * off to check the portable code on such machines. Both give the same digests.
 */
void Sha1_AllowAcceleration(bool allowed);

#endif
