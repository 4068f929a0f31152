/*
 * Chained hash table with a fixed number of buckets (a power of two, chosen at
 * creation and never changed: size it for the load). Keys are strings
 * (compared exactly or without regard to case) or pointer-sized integers; each
 * holds one pointer-sized value. New entries go to the head of their chain.
 *
 * Keys are passed as pointers: the string itself, or the integer cast to a
 * pointer for HashTableKey_Integer. With HashTableFlag_CopyKeys the table
 * keeps its own copies of string keys; otherwise the caller's keys must
 * outlive their entries.
 *
 * When a free function is given, the table calls it on a value it drops
 * (removal, replacement, clearing), never on a value it is handed back.
 *
 * Caseless keys hash and compare through the current locale's single-byte
 * lower-case mapping: under a locale whose mapping differs (tr_TR maps 'I' to
 * itself) keys with I and i are different keys, and a table filled under one
 * locale must be read under a locale with the same mapping.
 *
 * Concurrency: plain tables have no synchronisation. Atomic tables
 * (HashTableFlag_Atomic) allow Find, Add, FindOrAdd, Put and SwapIfEqual from
 * any number of threads without a lock; removal, RemoveAll, Walk and the list
 * operations must not run beside writers, even on atomic tables.
 *
 * Allocation failures end the process; absent keys give false, never errors.
 */
#ifndef QV_MISC_HASHTABLE_H
#define QV_MISC_HASHTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

typedef enum HashTableKeyType {
   HashTableKey_String = 0,
   HashTableKey_Caseless = 1,
   HashTableKey_Integer = 2,
} HashTableKeyType;

/* Or'ed into the key type given at creation. */
enum {
   HashTableFlag_Atomic = 8,
   HashTableFlag_CopyKeys = 16,  // string key types only
};

typedef void (*HashTableFreeEntryFn)(void *value);
/* A non-zero answer stops the walk. */
typedef int (*HashTableWalkFn)(const void *key, void *value, void *clientData);

typedef struct HashTableEntry {
   struct HashTableEntry *next;
   const void *key;
   std::atomic<void *> value;
   uint32_t hash;  // the key's hash before folding: a chain walk compares keys only where it matches
} HashTableEntry;

typedef struct HashTable {
   uint32_t numBuckets;
   int32_t bucketBits;
   uint32_t keyType;
   bool atomic;
   bool copyKeys;
   HashTableFreeEntryFn freeValue;
   std::atomic<HashTableEntry *> *buckets;
   std::atomic<uint64_t> numElements;
} HashTable;

/*
 * numBuckets must be a power of two; another count ends the process with
 * "HashTable_Alloc only takes powers of 2 \n", and 0 with a VERIFY (a table
 * without buckets could hold nothing). One bucket makes a single chain.
 */
HashTable *HashTable_Alloc(uint32_t numBuckets, int32_t keyType, HashTableFreeEntryFn freeValue);

/*
 * The table at *shared, creating and installing one by compare-and-swap when
 * it holds null; a racing loser's table is destroyed. Every caller gets the
 * same table, so shared tables are best always reached through this call.
 */
HashTable *HashTable_CreateOnce(HashTable **shared, uint32_t numBuckets, int32_t keyType,
                                HashTableFreeEntryFn freeValue);

/* Removes every entry as RemoveAll, then frees the table. Null is ignored. */
void HashTable_Destroy(HashTable *table);
void HashTable_RemoveAll(HashTable *table);

/* value may be null. */
bool HashTable_Find(const HashTable *table, const void *key, void **value);

/*
 * Unlinks the key's entry. With a value address the value goes to the caller
 * unfreed; without one it is passed to the free function. False when absent.
 */
bool HashTable_Take(HashTable *table, const void *key, void **value);
bool HashTable_Remove(HashTable *table, const void *key);

/*
 * Stores newValue when the key's value equals expected, freeing the old value
 * (unless it is newValue itself). False when absent or different.
 */
bool HashTable_SwapIfEqual(HashTable *table, const void *key, void *expected, void *newValue);

/* True when the key was new; a present key keeps its value (the given one is not freed). */
bool HashTable_Add(HashTable *table, const void *key, void *value);

/* The stored value when the key was present, else inserts and answers value. */
void *HashTable_FindOrAdd(HashTable *table, const void *key, void *value);

/*
 * False when the key was new; true when it was present, its old value then
 * freed (unless it is the new value itself) and replaced.
 */
bool HashTable_Put(HashTable *table, const void *key, void *value);

uint64_t HashTable_Count(const HashTable *table);

/* Calls walkFn on each entry in bucket and chain order; answers the first non-zero result, else 0. */
int HashTable_Walk(const HashTable *table, HashTableWalkFn walkFn, void *clientData);

/*
 * A new array (free it) of the keys or values in walk order, and its length;
 * null and 0 for an empty table.
 */
void HashTable_ListKeys(const HashTable *table, const void ***keys, size_t *count);
void HashTable_ListValues(const HashTable *table, void ***values, size_t *count);

#endif
