#include "misc/posixInt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "misc/hashTable.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "unicode/unicodeSimpleBase.h"

/* Runs a conversion with errno kept; a null input stays null, a failed one gives ERANGE. */
template <typename In, typename Out, typename Convert>
static bool
PosixConvert(In in, Out *out, Convert convert)
{
   int savedErrno = errno;
   *out = nullptr;
   if (in == nullptr) {
      return true;
   }
   *out = convert(in);
   if (*out == nullptr) {
      errno = ERANGE;
      return false;
   }
   errno = savedErrno;
   return true;
}

bool
PosixConvertToCurrent(const char *text, char **out)
{
   return PosixConvert(text, out, [](const char *t) {
      return static_cast<char *>(Unicode_ToEncodingAlloc(t, STRING_ENCODING_DEFAULT));
   });
}

bool
PosixConvertListToCurrent(char *const *list, char ***out)
{
   return PosixConvert(list, out, [](char *const *l) {
      return reinterpret_cast<char **>(Unicode_ListToEncoding(l, -1, STRING_ENCODING_DEFAULT));
   });
}

char *
PosixConvertFromCurrent(const char *text)
{
   int savedErrno = errno;
   char *result = Unicode_AllocWithLength(text, -1, STRING_ENCODING_DEFAULT);
   errno = savedErrno;
   return result;
}

void
PosixFree(void *block)
{
   int savedErrno = errno;
   free(block);
   errno = savedErrno;
}

void
PosixFreeList(char **list)
{
   if (list == nullptr) {
      return;
   }
   int savedErrno = errno;
   for (char **p = list; *p != nullptr; p++) {
      free(*p);
   }
   free(list);
   errno = savedErrno;
}

/*
 * One variable's values. Every value ever handed out is kept on the list, so
 * a caller (or another thread) may hold any of them for as long as the process
 * lives; a variable that flips between values reuses the kept copies, so the
 * list grows only with the distinct values seen.
 */
struct PosixEnvValue {
   char *text;
   PosixEnvValue *next;
};

struct PosixEnvEntry {
   std::atomic<const char *> current;
   std::atomic<PosixEnvValue *> values;
};

static const uint32_t kPosixEnvBuckets = 128;

static HashTable *xEnvCache;

void
PosixEnvFree(void *entry)
{
   (void)entry;
   NOT_REACHED();
}

static const char *
PosixEnvFindKept(PosixEnvEntry *entry, const char *value)
{
   for (PosixEnvValue *v = entry->values.load(std::memory_order_acquire); v != nullptr; v = v->next) {
      if (strcmp(v->text, value) == 0) {
         return v->text;
      }
   }
   return nullptr;
}

static void
PosixEnvKeep(PosixEnvEntry *entry, PosixEnvValue *node)
{
   PosixEnvValue *head = entry->values.load(std::memory_order_acquire);
   do {
      node->next = head;
   } while (!entry->values.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
}

const char *
PosixEnvCacheIntern(const char *name, char *value)
{
   HashTable *cache = HashTable_CreateOnce(&xEnvCache, kPosixEnvBuckets,
                                           HashTableKey_String | HashTableFlag_Atomic | HashTableFlag_CopyKeys,
                                           PosixEnvFree);
   for (;;) {
      void *found = nullptr;
      if (HashTable_Find(cache, name, &found)) {
         PosixEnvEntry *entry = static_cast<PosixEnvEntry *>(found);
         const char *current = entry->current.load(std::memory_order_acquire);
         if (strcmp(current, value) == 0) {
            PosixFree(value);
            return current;
         }
         const char *kept = PosixEnvFindKept(entry, value);
         if (kept != nullptr) {
            PosixFree(value);
         } else {
            // Two threads may both keep a new value; the spare copy costs memory, never safety.
            PosixEnvValue *node = static_cast<PosixEnvValue *>(Util_MallocOrDie(sizeof *node));
            node->text = value;
            PosixEnvKeep(entry, node);
            kept = value;
         }
         entry->current.store(kept, std::memory_order_release);
         return kept;
      }

      PosixEnvValue *node = static_cast<PosixEnvValue *>(Util_MallocOrDie(sizeof *node));
      node->text = value;
      node->next = nullptr;
      PosixEnvEntry *entry = new (Util_MallocOrDie(sizeof(PosixEnvEntry))) PosixEnvEntry;
      entry->current.store(value, std::memory_order_relaxed);
      entry->values.store(node, std::memory_order_relaxed);
      if (HashTable_Add(cache, name, entry)) {
         return value;
      }
      // Another thread added the name first: drop the entry, keep the value, and look again.
      entry->~PosixEnvEntry();
      PosixFree(entry);
      PosixFree(node);
   }
}
