/*
 * Checksums and hashes over the caller's memory: XOR checksums of 32-bit
 * words, the djb2 string hash and CRC-32. Lengths are signed byte counts; a
 * length of 0 or less gives 0. All of them may be used from any thread.
 */
#ifndef QV_MISC_CHECKSUM_H
#define QV_MISC_CHECKSUM_H

#include <stdint.h>
#include <sys/uio.h>

/* XOR of the length / 4 words (length a multiple of 4), read in host order. */
uint32_t Checksum_XorWords(const uint32_t *words, int32_t length);
/* XOR of the bytes read as little-endian 32-bit words, the last partial word zero-filled. */
uint32_t Checksum_XorBytes(const void *bytes, int32_t length);
/* Checksum_XorBytes of the pieces as if they were one buffer. */
uint32_t Checksum_XorIov(const struct iovec *pieces, int32_t pieceCount);

/* h = 5381, then h = h * 33 + c for each character taken signed (32-bit wrap). */
uint32_t Hash_Djb2(const char *text);

/*
 * CRC-32 of ISO-HDLC / IEEE 802.3 (reflected polynomial 0xEDB88320, initial
 * value 0xFFFFFFFF, final complement): the check value of "123456789" is
 * 0xCBF43926.
 */
uint32_t Crc32_Compute(const void *bytes, int32_t length);

#endif
