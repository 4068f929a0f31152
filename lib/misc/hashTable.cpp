#include "misc/hashTable.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "misc/panicRoutine.h"
#include "misc/utilMem.h"
#include "public/verify.h"

/*
 * Plain tables still store through std::atomic, but relaxed: that compiles to
 * ordinary loads and stores. Atomic tables publish entries with release and
 * read chain heads and values with acquire, so an entry is seen fully built.
 */
static inline std::memory_order
LoadOrder(const HashTable *table)
{
   return table->atomic ? std::memory_order_acquire : std::memory_order_relaxed;
}

static inline bool
IsStringKeyType(uint32_t keyType)
{
   return keyType == HashTableKey_String || keyType == HashTableKey_Caseless;
}

static inline uint32_t
Rotl(uint32_t value, int bits)
{
   return (value << bits) | (value >> (32 - bits));
}

/*
 * h = rotl(h ^ c, 5) for each byte c (mapped) up to the terminator. Rotation
 * distributes over XOR, so four bytes fold in as
 * rotl(h, 20) ^ rotl(c0, 20) ^ rotl(c1, 15) ^ rotl(c2, 10) ^ rotl(c3, 5),
 * which keeps the chain through h two operations long per four bytes.
 */
template <typename Map>
static inline uint32_t
HashTableHashBytes(const unsigned char *p, Map map)
{
   uint32_t h = 0;
   for (;; p += 4) {
      uint32_t c0 = map(p[0]);
      if (c0 == 0) {
         return h;
      }
      uint32_t c1 = map(p[1]);
      if (c1 == 0) {
         return Rotl(h ^ c0, 5);
      }
      uint32_t c2 = map(p[2]);
      if (c2 == 0) {
         return Rotl(h, 10) ^ Rotl(c0, 10) ^ Rotl(c1, 5);
      }
      uint32_t c3 = map(p[3]);
      if (c3 == 0) {
         return Rotl(h, 15) ^ Rotl(c0, 15) ^ Rotl(c1, 10) ^ Rotl(c2, 5);
      }
      h = Rotl(h, 20) ^ Rotl(c0, 20) ^ Rotl(c1, 15) ^ Rotl(c2, 10) ^ Rotl(c3, 5);
   }
}

/*
 * The key's hash before it is folded into the bucket range; entries keep it so
 * that a chain walk compares strings only where the full hashes agree. The
 * lookup path is inlined whole: for short keys the calls between its steps
 * cost as much as a step.
 */
static inline __attribute__((always_inline)) uint32_t
HashTableHash(const HashTable *table, const void *key)
{
   const unsigned char *bytes = static_cast<const unsigned char *>(key);
   switch (table->keyType) {
   case HashTableKey_String:
      return HashTableHashBytes(bytes, [](unsigned char c) { return static_cast<uint32_t>(c); });
   case HashTableKey_Caseless: {
      // The table tolower() itself reads; fetched once per key, not per byte.
      const int32_t *lower = *__ctype_tolower_loc();
      return HashTableHashBytes(bytes, [lower](unsigned char c) { return static_cast<uint32_t>(lower[c]); });
   }
   case HashTableKey_Integer: {
      uint64_t k = reinterpret_cast<uintptr_t>(key);
      return static_cast<uint32_t>((k >> 32) ^ k) * 48271u;
   }
   default:
      NOT_REACHED();
   }
}

static inline __attribute__((always_inline)) uint32_t
HashTableBucketIndex(const HashTable *table, uint32_t hash)
{
   if (table->bucketBits == 0) {
      return 0;  // the fold below would never end with a mask of 0
   }
   uint32_t mask = (1u << table->bucketBits) - 1;
   while (hash > mask) {
      hash = (hash & mask) ^ (hash >> table->bucketBits);
   }
   return hash;
}

/*
 * strcasecmp's equality, through the very table the hash reads, so that keys
 * that compare equal always share a bucket (sanitizer runtimes replace
 * strcasecmp with an ASCII-only one).
 */
static inline __attribute__((always_inline)) bool
HashTableCaselessEqual(const unsigned char *a, const unsigned char *b)
{
   if (strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0) {
      return true;  // the common case, at the library's speed
   }
   const int32_t *lower = *__ctype_tolower_loc();
   for (;; a++, b++) {
      int32_t ca = lower[*a];
      if (ca != lower[*b]) {
         return false;
      }
      if (ca == 0) {
         return true;
      }
   }
}

static inline __attribute__((always_inline)) bool
HashTableKeysEqual(const HashTable *table, const void *a, const void *b)
{
   switch (table->keyType) {
   case HashTableKey_String:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HashTableKey_Caseless:
      return HashTableCaselessEqual(static_cast<const unsigned char *>(a),
                                    static_cast<const unsigned char *>(b));
   case HashTableKey_Integer:
      return a == b;
   default:
      NOT_REACHED();
   }
}

static inline __attribute__((always_inline)) HashTableEntry *
HashTableFindInChain(const HashTable *table, HashTableEntry *head, const void *key, uint32_t hash)
{
   for (HashTableEntry *entry = head; entry != nullptr; entry = entry->next) {
      if (entry->hash == hash && HashTableKeysEqual(table, entry->key, key)) {
         return entry;
      }
   }
   return nullptr;
}

static inline __attribute__((always_inline)) HashTableEntry *
HashTableLookup(const HashTable *table, const void *key)
{
   uint32_t hash = HashTableHash(table, key);
   std::atomic<HashTableEntry *> &bucket = table->buckets[HashTableBucketIndex(table, hash)];
   return HashTableFindInChain(table, bucket.load(LoadOrder(table)), key, hash);
}

static void
HashTableFreeEntry(const HashTable *table, HashTableEntry *entry)
{
   if (table->copyKeys) {
      free(const_cast<void *>(entry->key));
   }
   free(entry);
}

/*
 * The insertion step of Add, FindOrAdd and Put: the existing entry for the
 * key, or null once a new entry holding value is linked in.
 */
static HashTableEntry *
HashTableInsert(HashTable *table, const void *key, void *value)
{
   uint32_t hash = HashTableHash(table, key);
   std::atomic<HashTableEntry *> &bucket = table->buckets[HashTableBucketIndex(table, hash)];
   HashTableEntry *prepared = nullptr;

   HashTableEntry *head = bucket.load(LoadOrder(table));
   for (;;) {
      HashTableEntry *found = HashTableFindInChain(table, head, key, hash);
      if (found != nullptr) {
         if (prepared != nullptr) {
            HashTableFreeEntry(table, prepared);
         }
         return found;
      }
      if (prepared == nullptr) {
         prepared = static_cast<HashTableEntry *>(Util_MallocOrDie(sizeof *prepared));
         prepared->key = table->copyKeys ? Util_StrdupOrDie(static_cast<const char *>(key)) : key;
         prepared->hash = hash;
         new (&prepared->value) std::atomic<void *>(value);
      }
      prepared->next = head;
      if (!table->atomic) {
         bucket.store(prepared, std::memory_order_relaxed);
         break;
      }
      // A failed exchange reloads head; the chain is searched again from it.
      if (bucket.compare_exchange_weak(head, prepared, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
         break;
      }
   }

   if (table->atomic) {
      table->numElements.fetch_add(1, std::memory_order_relaxed);
   } else {
      table->numElements.store(table->numElements.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
   }
   return nullptr;
}

/* Drops a replaced value, unless the caller stored the very same pointer again. */
static void
HashTableFreeReplaced(const HashTable *table, void *old, void *replacement)
{
   if (table->freeValue != nullptr && old != replacement) {
      table->freeValue(old);
   }
}

HashTable *
HashTable_Alloc(uint32_t numBuckets, int32_t keyType, HashTableFreeEntryFn freeValue)
{
   if ((numBuckets & (numBuckets - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   VERIFY(numBuckets != 0);

   HashTable *table = static_cast<HashTable *>(Util_MallocOrDie(sizeof *table));
   table->numBuckets = numBuckets;
   table->bucketBits = __builtin_ctz(numBuckets);
   table->keyType = static_cast<uint32_t>(keyType) & 7;
   table->atomic = (keyType & HashTableFlag_Atomic) != 0;
   table->copyKeys = (keyType & HashTableFlag_CopyKeys) != 0 && IsStringKeyType(table->keyType);
   table->freeValue = freeValue;
   table->buckets = static_cast<std::atomic<HashTableEntry *> *>(
      Util_MallocOrDie(numBuckets * sizeof table->buckets[0]));
   for (uint32_t i = 0; i < numBuckets; i++) {
      new (&table->buckets[i]) std::atomic<HashTableEntry *>(nullptr);
   }
   new (&table->numElements) std::atomic<uint64_t>(0);
   return table;
}

HashTable *
HashTable_CreateOnce(HashTable **shared, uint32_t numBuckets, int32_t keyType,
                     HashTableFreeEntryFn freeValue)
{
   HashTable *table = __atomic_load_n(shared, __ATOMIC_ACQUIRE);
   if (table != nullptr) {
      return table;
   }
   HashTable *created = HashTable_Alloc(numBuckets, keyType, freeValue);
   HashTable *expected = nullptr;
   if (__atomic_compare_exchange_n(shared, &expected, created, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
      return created;
   }
   HashTable_Destroy(created);
   return expected;
}

void
HashTable_RemoveAll(HashTable *table)
{
   table->numElements.store(0, std::memory_order_relaxed);
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      HashTableEntry *entry = table->buckets[i].load(std::memory_order_acquire);
      table->buckets[i].store(nullptr, std::memory_order_relaxed);
      while (entry != nullptr) {
         HashTableEntry *next = entry->next;
         if (table->freeValue != nullptr) {
            table->freeValue(entry->value.load(std::memory_order_relaxed));
         }
         HashTableFreeEntry(table, entry);
         entry = next;
      }
   }
}

void
HashTable_Destroy(HashTable *table)
{
   if (table == nullptr) {
      return;
   }
   HashTable_RemoveAll(table);
   free(table->buckets);
   free(table);
}

bool
HashTable_Find(const HashTable *table, const void *key, void **value)
{
   HashTableEntry *entry = HashTableLookup(table, key);
   if (entry == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = entry->value.load(LoadOrder(table));
   }
   return true;
}

bool
HashTable_Take(HashTable *table, const void *key, void **value)
{
   uint32_t hash = HashTableHash(table, key);
   uint32_t index = HashTableBucketIndex(table, hash);
   HashTableEntry *previous = nullptr;
   HashTableEntry *entry = table->buckets[index].load(std::memory_order_acquire);
   while (entry != nullptr && !(entry->hash == hash && HashTableKeysEqual(table, entry->key, key))) {
      previous = entry;
      entry = entry->next;
   }
   if (entry == nullptr) {
      return false;
   }
   if (previous == nullptr) {
      table->buckets[index].store(entry->next, std::memory_order_release);
   } else {
      previous->next = entry->next;
   }
   table->numElements.fetch_sub(1, std::memory_order_relaxed);

   void *stored = entry->value.load(std::memory_order_relaxed);
   HashTableFreeEntry(table, entry);
   if (value != nullptr) {
      *value = stored;
   } else if (table->freeValue != nullptr) {
      table->freeValue(stored);
   }
   return true;
}

bool
HashTable_Remove(HashTable *table, const void *key)
{
   return HashTable_Take(table, key, nullptr);
}

bool
HashTable_SwapIfEqual(HashTable *table, const void *key, void *expected, void *newValue)
{
   HashTableEntry *entry = HashTableLookup(table, key);
   if (entry == nullptr) {
      return false;
   }
   if (table->atomic) {
      void *old = expected;
      if (!entry->value.compare_exchange_strong(old, newValue, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
         return false;
      }
   } else {
      if (entry->value.load(std::memory_order_relaxed) != expected) {
         return false;
      }
      entry->value.store(newValue, std::memory_order_relaxed);
   }
   HashTableFreeReplaced(table, expected, newValue);
   return true;
}

bool
HashTable_Add(HashTable *table, const void *key, void *value)
{
   return HashTableInsert(table, key, value) == nullptr;
}

void *
HashTable_FindOrAdd(HashTable *table, const void *key, void *value)
{
   HashTableEntry *found = HashTableInsert(table, key, value);
   return found == nullptr ? value : found->value.load(LoadOrder(table));
}

bool
HashTable_Put(HashTable *table, const void *key, void *value)
{
   HashTableEntry *found = HashTableInsert(table, key, value);
   if (found == nullptr) {
      return false;
   }
   void *old;
   if (table->atomic) {
      old = found->value.exchange(value, std::memory_order_acq_rel);
   } else {
      old = found->value.load(std::memory_order_relaxed);
      found->value.store(value, std::memory_order_relaxed);
   }
   HashTableFreeReplaced(table, old, value);
   return true;
}

uint64_t
HashTable_Count(const HashTable *table)
{
   return table->numElements.load(std::memory_order_relaxed);
}

int
HashTable_Walk(const HashTable *table, HashTableWalkFn walkFn, void *clientData)
{
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      for (HashTableEntry *entry = table->buckets[i].load(LoadOrder(table)); entry != nullptr;
           entry = entry->next) {
         int result = walkFn(entry->key, entry->value.load(LoadOrder(table)), clientData);
         if (result != 0) {
            return result;
         }
      }
   }
   return 0;
}

/*
 * The array is sized by the count, and the copy stops at that length: the
 * count of an atomic table read beside inserters may lag behind its chains.
 */
template <typename Item, typename Pick>
static void
HashTableList(const HashTable *table, Item **items, size_t *count, Pick pick)
{
   size_t length = static_cast<size_t>(HashTable_Count(table));
   *items = nullptr;
   *count = 0;
   if (length == 0) {
      return;
   }
   Item *array = static_cast<Item *>(Util_MallocOrDie(length * sizeof(Item)));
   size_t filled = 0;
   for (uint32_t i = 0; i < table->numBuckets && filled < length; i++) {
      for (HashTableEntry *entry = table->buckets[i].load(LoadOrder(table));
           entry != nullptr && filled < length; entry = entry->next) {
         array[filled++] = pick(entry);
      }
   }
   *items = array;
   *count = filled;
}

void
HashTable_ListKeys(const HashTable *table, const void ***keys, size_t *count)
{
   HashTableList(table, keys, count, [](HashTableEntry *entry) { return entry->key; });
}

void
HashTable_ListValues(const HashTable *table, void ***values, size_t *count)
{
   HashTableList(table, values, count,
                 [&](HashTableEntry *entry) { return entry->value.load(LoadOrder(table)); });
}
