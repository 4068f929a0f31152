/*
 * The dictionary's name index: entries found by name, without regard to case
 * (through the current locale's single-byte lower-case mapping, as
 * strcasecmp compares) or exactly.
 *
 * An open-addressing table: the names' hashes in one array, probed alone
 * (sixteen to a cache line), and the entry addresses in another, read only
 * where a hash agrees. It doubles past DICTIONARY_INDEX_MAX_LOAD. The index
 * neither owns nor frees entries: it reads an entry's name and `indexHash`,
 * which it sets when the entry is added. A caseless index filled under one
 * locale must be read under a locale with the same lower-case mapping.
 *
 * No lock: the dictionary's owner serialises every call. Allocation failures
 * end the process.
 */
#ifndef QV_USER_DICTIONARY_INDEX_H
#define QV_USER_DICTIONARY_INDEX_H

#include <stddef.h>
#include <stdint.h>

struct DictionaryEntry;

/* The most entries per slot, as a fraction: more makes misses probe longer. */
#define DICTIONARY_INDEX_MAX_LOAD_NUM 3
#define DICTIONARY_INDEX_MAX_LOAD_DEN 4

typedef struct DictionaryIndex {
   uint32_t *hashes;                  // 0: empty slot (a hash of 0 is filed as 1); null until the first entry
   struct DictionaryEntry **entries;  // beside each used hash
   uint32_t capacity;                 // a power of two, or 0
   uint32_t count;
   uint32_t minCapacity;  // the size asked for at creation
   bool caseSensitive;
} DictionaryIndex;

/* minCapacity is the smallest table made on the first entry (rounded up to a power of two). */
void DictionaryIndex_Init(DictionaryIndex *index, uint32_t minCapacity, bool caseSensitive);
/* Drops every slot and the table's storage; the index stays usable. */
void DictionaryIndex_Clear(DictionaryIndex *index);

/* The hash the index files a name (length bytes, no NUL needed) under. */
uint32_t DictionaryIndex_Hash(const DictionaryIndex *index, const char *name, size_t length);
/*
 * Starts fetching the slot a hash leads to, so that a lookup made a little
 * later does not wait for memory. Only a hint.
 */
void DictionaryIndex_Prefetch(const DictionaryIndex *index, uint32_t hash);
/* The entry of that name (length bytes, no NUL needed), or null. */
struct DictionaryEntry *DictionaryIndex_Find(const DictionaryIndex *index, const char *name, size_t length);
/*
 * Adds the entry under its name (nameLength bytes, whose DictionaryIndex_Hash
 * is hash), or answers the entry already there, adding nothing.
 */
struct DictionaryEntry *DictionaryIndex_FindOrAdd(DictionaryIndex *index, struct DictionaryEntry *entry,
                                                  size_t nameLength, uint32_t hash);
/* Removes the entry itself (found by address); nothing when it is not there. */
void DictionaryIndex_Remove(DictionaryIndex *index, const struct DictionaryEntry *entry);

#endif
