/*
 * The spare blocks are a stack of their own first words. A taker empties the
 * whole stack with one exchange and puts the rest back, so no pop ever reads
 * a link that another thread may be changing (the ABA hazard of a plain
 * lock-free pop); a thread that finds the stack momentarily taken allocates.
 */
#include "user/dictionary_blocks.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "misc/utilMem.h"
#include "public/sanitizerBuild.h"

#if QV_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define QV_POISON(start, size) ASAN_POISON_MEMORY_REGION(start, size)
#define QV_UNPOISON(start, size) ASAN_UNPOISON_MEMORY_REGION(start, size)
#else
#define QV_POISON(start, size) ((void)(start), (void)(size))
#define QV_UNPOISON(start, size) ((void)(start), (void)(size))
#endif

namespace {

struct SpareBlock {
   SpareBlock *next;
};

const size_t kSpareMaxBlocks = DICTIONARY_BLOCKS_SPARE_MAX / DICTIONARY_BLOCK_SIZE;

std::atomic<SpareBlock *> gSpare{nullptr};
std::atomic<size_t> gSpareCount{0};

/* Pushes the chain first..last (linked through next) onto the stack. */
void
PushChain(SpareBlock *first, SpareBlock *last)
{
   SpareBlock *head = gSpare.load(std::memory_order_relaxed);
   do {
      last->next = head;
   } while (!gSpare.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

/* Puts a chain taken off the stack back; walks it only when others pushed meanwhile. */
void
PutBack(SpareBlock *chain)
{
   SpareBlock *expected = nullptr;
   if (gSpare.compare_exchange_strong(expected, chain, std::memory_order_release, std::memory_order_relaxed)) {
      return;
   }
   SpareBlock *last = chain;
   while (last->next != nullptr) {
      last = last->next;
   }
   PushChain(chain, last);
}

}  // namespace

void *
DictionaryBlocks_Take(void)
{
   SpareBlock *block = gSpare.exchange(nullptr, std::memory_order_acquire);
   if (block == nullptr) {
      return Util_MallocOrDie(DICTIONARY_BLOCK_SIZE);
   }
   if (block->next != nullptr) {
      PutBack(block->next);
   }
   gSpareCount.fetch_sub(1, std::memory_order_relaxed);
   QV_UNPOISON(block, DICTIONARY_BLOCK_SIZE);
   return block;
}

void
DictionaryBlocks_Give(void *block, size_t used)
{
   explicit_bzero(block, used);
   if (gSpareCount.fetch_add(1, std::memory_order_relaxed) >= kSpareMaxBlocks) {
      gSpareCount.fetch_sub(1, std::memory_order_relaxed);
      free(block);
      return;
   }
   SpareBlock *spare = (SpareBlock *)block;
   // Only the link stays readable: a stale pointer into a released dictionary still trips the sanitizer.
   QV_POISON((char *)block + sizeof *spare, DICTIONARY_BLOCK_SIZE - sizeof *spare);
   PushChain(spare, spare);
}

size_t
DictionaryBlocks_SpareCount(void)
{
   return gSpareCount.load(std::memory_order_relaxed);
}
