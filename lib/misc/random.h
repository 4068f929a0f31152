/*
 * Random numbers: bytes from the kernel's random device for anything that must
 * not be guessed, and three cheap deterministic generators (TT800, PCG32 and
 * the Park-Miller minimal standard) that must not be used for secrets. A
 * generator state must not be stepped by two threads at once.
 */
#ifndef QV_MISC_RANDOM_H
#define QV_MISC_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#define RANDOM_DEVICE_PATH "/dev/urandom"

/* Fills count bytes from RANDOM_DEVICE_PATH; false when the device cannot be opened or read. */
bool RandomBytesPosix(size_t count, void *destination);

struct Tt800State {
   uint32_t x[25];
   int32_t i;
   int32_t j;
};

/* A new generator (free with free); ends the process when memory runs out. */
Tt800State *Random_Tt800New(uint32_t seed);
uint32_t Random_Tt800Next(Tt800State *state);

/* The stream form of PCG32: a state word and an odd increment that picks the stream. */
struct Pcg32State {
   uint64_t state;
   uint64_t inc;
};

void Pcg32_Seed(Pcg32State *rng, uint64_t initialState, uint64_t sequence);
uint32_t Pcg32_Next(Pcg32State *rng);
/* Two consecutive values, the first in the high half. */
uint64_t Pcg32_Next64(Pcg32State *rng);
/* The same on a lone state word whose address is its stream. */
uint32_t Pcg32_NextUnique(uint64_t *state);
uint64_t Pcg32_Next64Unique(uint64_t *state);

/* 16807 * seed mod (2^31 - 1), for a seed in 1 .. 2^31 - 2. */
uint32_t Random_MinStdNext(uint32_t seed);

#endif
