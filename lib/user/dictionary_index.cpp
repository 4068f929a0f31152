/*
 * The dictionary's name index: linear probing over slots that carry each
 * name's hash, with backward-shift removal so that no tombstones pile up.
 */
#include "user/dictionary_index.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "misc/utilMem.h"
#include "user/dictionary.h"

namespace {

// Finds, adds and removes entries by name. A name is hashed under the index's case rule to a
// nonzero 32-bit number; its low bits choose the first slot, and searches walk forward from there,
// wrapping at the end, until the entry or an empty slot turns up. The table is allocated on the
// first add and doubled before an add would pass the load limit, which keeps an empty slot to end
// those walks. Init comes before the other calls, and FindOrAdd expects the hash that
// DictionaryIndex_Hash gives.
const uint32_t kSmallestTable = 16;

/* The locale's single-byte lower-case table, the one tolower() reads. */
const int32_t *
LowerTable()
{
   return *__ctype_tolower_loc();
}

uint64_t
Mix(uint64_t h)
{
   // The slot mask and the cut to 32 bits both keep low bits, so the shifts bring the high half
   // down into them.
   h ^= h >> 33;
   h *= 0xff51afd7ed558ccdULL;
   h ^= h >> 33;
   return h;
}

/*
 * Folds eight bytes at a time so that names sharing a long prefix (the usual
 * "group.option123") still spread over the table.
 */
template <typename Map>
uint32_t
HashBytes(const unsigned char *p, size_t length, Map map)
{
   uint64_t h = 0x9E3779B97F4A7C15ULL ^ length;
   while (length >= 8) {
      uint64_t word = 0;
      for (int i = 0; i < 8; i++) {
         word |= (uint64_t)map(p[i]) << (8 * i);
      }
      h = (h ^ word) * 0xc4ceb9fe1a85ec53ULL;
      h ^= h >> 29;
      p += 8;
      length -= 8;
   }
   uint64_t word = 0;
   for (size_t i = 0; i < length; i++) {
      word |= (uint64_t)map(p[i]) << (8 * i);
   }
   return (uint32_t)Mix(h ^ word);
}

uint32_t
HashName(const DictionaryIndex *index, const char *name, size_t length)
{
   const unsigned char *bytes = (const unsigned char *)name;
   uint32_t hash;
   if (index->caseSensitive) {
      hash = HashBytes(bytes, length, [](unsigned char c) { return c; });
   } else {
      const int32_t *lower = LowerTable();
      // Folding before hashing gives names that NameMatches holds equal the same hash; otherwise
      // "Name" and "name" would start at different slots.
      hash = HashBytes(bytes, length, [lower](unsigned char c) { return (unsigned char)lower[c]; });
   }
   return hash != 0 ? hash : 1;
}

/* Whether the entry's NUL-terminated name is the given length bytes under the index's rule. */
bool
NameMatches(const DictionaryIndex *index, const char *entryName, const char *name, size_t length)
{
   if (index->caseSensitive) {
      return memcmp(entryName, name, length) == 0 && entryName[length] == '\0';
   }
   const int32_t *lower = LowerTable();
   const unsigned char *a = (const unsigned char *)entryName;
   const unsigned char *b = (const unsigned char *)name;
   for (size_t i = 0; i < length; i++) {
      if (a[i] != b[i] && (a[i] == '\0' || lower[a[i]] != lower[b[i]])) {
         return false;
      }
   }
   return a[length] == '\0';
}

void
Rehash(DictionaryIndex *index, uint32_t capacity)
{
   uint32_t *hashes = (uint32_t *)Util_CallocOrDie(capacity, sizeof *hashes);
   DictionaryEntry **entries = (DictionaryEntry **)Util_MallocOrDie(capacity * sizeof *entries);
   uint32_t mask = capacity - 1;
   for (uint32_t i = 0; i < index->capacity; i++) {
      uint32_t hash = index->hashes[i];
      if (hash != 0) {
         uint32_t j = hash & mask;
         // The entries are already distinct, so the stored hashes are enough to place them and no
         // name is read. On the first call the old capacity is 0 and nothing is moved.
         while (hashes[j] != 0) {
            j = (j + 1) & mask;
         }
         hashes[j] = hash;
         entries[j] = index->entries[i];
      }
   }
   free(index->hashes);
   free(index->entries);
   index->hashes = hashes;
   index->entries = entries;
   index->capacity = capacity;
}

bool
OverLoad(uint64_t entries, uint64_t capacity)
{
   // Cross-multiplied in 64 bits to avoid division and overflow. With 16 slots, 12 entries give 48
   // > 48, false; a thirteenth gives 52 > 48 and the table doubles.
   return entries * DICTIONARY_INDEX_MAX_LOAD_DEN > capacity * DICTIONARY_INDEX_MAX_LOAD_NUM;
}

}  // namespace

void
DictionaryIndex_Init(DictionaryIndex *index, uint32_t minCapacity, bool caseSensitive)
{
   index->hashes = nullptr;
   index->entries = nullptr;
   index->capacity = 0;
   index->count = 0;
   uint32_t rounded = kSmallestTable;
   // A request for 100 goes 16, 32, 64, 128. Doubling stops at 2^30, so the value cannot wrap to
   // 0.
   while (rounded < minCapacity && rounded < (1u << 30)) {
      rounded *= 2;
   }
   index->minCapacity = rounded;
   index->caseSensitive = caseSensitive;
}

void
DictionaryIndex_Clear(DictionaryIndex *index)
{
   free(index->hashes);
   free(index->entries);
   index->hashes = nullptr;
   index->entries = nullptr;
   index->capacity = 0;
   index->count = 0;
}

uint32_t
DictionaryIndex_Hash(const DictionaryIndex *index, const char *name, size_t length)
{
   return HashName(index, name, length);
}

void
DictionaryIndex_Prefetch(const DictionaryIndex *index, uint32_t hash)
{
   if (index->capacity != 0) {
      __builtin_prefetch(&index->hashes[hash & (index->capacity - 1)]);
   }
}

DictionaryEntry *
DictionaryIndex_Find(const DictionaryIndex *index, const char *name, size_t length)
{
   // Also covers the table that is not allocated yet, where the mask and the arrays would be
   // unusable.
   if (index->count == 0) {
      return nullptr;
   }
   uint32_t hash = HashName(index, name, length);
   uint32_t mask = index->capacity - 1;
   for (uint32_t i = hash & mask; index->hashes[i] != 0; i = (i + 1) & mask) {
      if (index->hashes[i] == hash && NameMatches(index, index->entries[i]->name, name, length)) {
         return index->entries[i];
      }
   }
   return nullptr;
}

DictionaryEntry *
DictionaryIndex_FindOrAdd(DictionaryIndex *index, DictionaryEntry *entry, size_t nameLength, uint32_t hash)
{
   if (index->capacity == 0) {
      Rehash(index, index->minCapacity);
   } else if (OverLoad((uint64_t)index->count + 1, index->capacity)) {
      Rehash(index, index->capacity * 2);
   }
   uint32_t mask = index->capacity - 1;
   uint32_t i = hash & mask;
   for (; index->hashes[i] != 0; i = (i + 1) & mask) {
      if (index->hashes[i] == hash && NameMatches(index, index->entries[i]->name, entry->name, nameLength)) {
         return index->entries[i];
      }
   }
   index->hashes[i] = hash;
   index->entries[i] = entry;
   // Kept in the entry so that DictionaryIndex_Remove can start at the right slot without hashing
   // the name again.
   entry->indexHash = hash;
   index->count++;
   return entry;
}

void
DictionaryIndex_Remove(DictionaryIndex *index, const DictionaryEntry *entry)
{
   if (index->count == 0) {
      return;
   }
   uint32_t mask = index->capacity - 1;
   uint32_t hole = entry->indexHash & mask;
   for (;; hole = (hole + 1) & mask) {
      if (index->hashes[hole] == 0) {
         return;
      }
      if (index->hashes[hole] == entry->indexHash && index->entries[hole] == entry) {
         break;
      }
   }
   // Pull later members of the run back into the hole where their probe path passes it.
   for (uint32_t j = (hole + 1) & mask; index->hashes[j] != 0; j = (j + 1) & mask) {
      uint32_t home = index->hashes[j] & mask;
      // Compares the member's distance from its home slot with its distance from the hole, modulo
      // the capacity. With the hole at 3 and a member at 5, home 2 gives 3 >= 2 and it moves; home
      // 4 gives 1 >= 2 and it stays, because a search starting at 4 would miss it in slot 3.
      if (((j - home) & mask) >= ((j - hole) & mask)) {
         index->hashes[hole] = index->hashes[j];
         index->entries[hole] = index->entries[j];
         hole = j;
      }
   }
   // After the moves this is the last slot vacated. Its entry pointer may stay behind, as it is
   // read only beside a nonzero hash.
   index->hashes[hole] = 0;
   index->count--;
}
