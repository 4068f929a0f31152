/*
 * Fills buffers from the kernel's random device and steps three deterministic generators whose
 * whole state lives with the caller. The device reader opens and closes its own descriptor on each
 * call and keeps nothing between calls. A TT800 or PCG32 state must be set up before it is
 * stepped, and equal states then give equal sequences. The 64-bit PCG32 forms are two 32-bit
 * steps, and both stream forms share one step function, differing only in where the increment
 * comes from.
 */
#include "misc/random.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/err.h"
#include "misc/utilMem.h"

// Reads until count bytes have arrived, since one read may deliver fewer. After false, the start
// of destination may already be overwritten. A count of 0 still opens the device, so it can fail
// too.
bool
RandomBytesPosix(size_t count, void *destination)
{
   static const char *const name = "RandomBytesPosix";
   int fd = open(RANDOM_DEVICE_PATH, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log_Info("%s: failed to open %s: %s\n", name, RANDOM_DEVICE_PATH, Err_ErrnoToText(errno));
      return false;
   }
   uint8_t *out = (uint8_t *)destination;
   size_t missing = count;
   bool ok = true;
   while (missing > 0) {
      ssize_t got = read(fd, out, missing);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      // Without this exit a device that reports end of file would keep the loop running forever,
      // as missing would not shrink.
      if (got == 0) {
         Log_Info("%s: zero length read while reading from %s\n", name, RANDOM_DEVICE_PATH);
         ok = false;
         break;
      }
      if (got < 0) {
         Log_Info("%s: %zu byte read failed while reading from %s: %s\n", name, missing, RANDOM_DEVICE_PATH,
                  Err_ErrnoToText(errno));
         ok = false;
         break;
      }
      out += got;
      missing -= (size_t)got;
   }
   // A failed close does not take back bytes already delivered.
   if (close(fd) != 0) {
      Log_Info("%s: failed to close %s: %s\n", name, RANDOM_DEVICE_PATH, Err_ErrnoToText(errno));
   }
   return ok;
}

/* The initial vector published with TT800 by Matsumoto and Kurita. */
static const uint32_t kTt800Initial[25] = {
   0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23,
   0x24A590AD, 0x69E4B5EF, 0xBF456141, 0x96BC1B7B, 0xA7BDF825,
   0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD, 0xFFDC8A9F,
   0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9,
   0x512C0C03, 0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

Tt800State *
Random_Tt800New(uint32_t seed)
{
   Tt800State *state = (Tt800State *)Util_MallocOrDie(sizeof *state);
   for (int k = 0; k < 25; k++) {
      state->x[k] = kTt800Initial[k] ^ seed;
   }
   // The first step moves these to 0 and 7. Both advance together and wrap after 24, so j stays 7
   // ahead of i modulo 25.
   state->i = 24;
   state->j = 6;
   return state;
}

uint32_t
Random_Tt800Next(Tt800State *state)
{
   int32_t i = state->i == 24 ? 0 : state->i + 1;
   int32_t j = state->j == 24 ? 0 : state->j + 1;
   state->i = i;
   state->j = j;
   uint32_t xi = state->x[i];
   uint32_t y = (xi >> 1) ^ state->x[j] ^ ((xi & 1) ? 0x8EBFD028u : 0);
   state->x[i == 24 ? 0 : i + 1] = y;
   // These shifts alter only the returned value; the stored word was written before them.
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   y ^= y >> 16;
   return y;
}

static const uint64_t kPcgMultiplier = 0x5851F42D4C957F2DULL;

static inline uint32_t
PcgStep(uint64_t *state, uint64_t inc)
{
   uint64_t old = *state;
   *state = old * kPcgMultiplier + inc;
   // The output comes from the state before the step: bits 27 to 58 of the mixed word are kept,
   // and the top five bits choose the rotation.
   uint32_t xorshifted = (uint32_t)(((old >> 18) ^ old) >> 27);
   uint32_t rot = (uint32_t)(old >> 59);
   // The mask covers rot 0, where a shift by 32 would be undefined; both halves are then the
   // unrotated value.
   return xorshifted >> rot | xorshifted << ((32 - rot) & 31);
}

static inline uint64_t
UniqueIncrement(const uint64_t *state)
{
   // The increment must be odd for the full period. Moving the state word to another address
   // changes its sequence.
   return (uint64_t)(uintptr_t)state | 1;
}

void
Pcg32_Seed(Pcg32State *rng, uint64_t initialState, uint64_t sequence)
{
   // Sequence 1 gives increment 3. The shift drops the top bit, so sequences that differ only
   // there share a stream.
   rng->inc = sequence << 1 | 1;
   rng->state = (initialState + rng->inc) * kPcgMultiplier + rng->inc;
}

uint32_t
Pcg32_Next(Pcg32State *rng)
{
   return PcgStep(&rng->state, rng->inc);
}

uint64_t
Pcg32_Next64(Pcg32State *rng)
{
   // A statement of its own fixes the order; two calls in one expression could run either way
   // round.
   uint64_t high = Pcg32_Next(rng);
   return high << 32 | Pcg32_Next(rng);
}

uint32_t
Pcg32_NextUnique(uint64_t *state)
{
   return PcgStep(state, UniqueIncrement(state));
}

uint64_t
Pcg32_Next64Unique(uint64_t *state)
{
   uint64_t high = Pcg32_NextUnique(state);
   return high << 32 | Pcg32_NextUnique(state);
}

uint32_t
Random_MinStdNext(uint32_t seed)
{
   // The product needs 64 bits. Seed 1 gives 16807, which gives 282475249; seed 0 would stay 0
   // forever.
   return (uint32_t)((uint64_t)seed * 16807 % 2147483647);
}
