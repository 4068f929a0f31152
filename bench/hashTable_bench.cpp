#include <benchmark/benchmark.h>
#include <ctype.h>
#include <stdint.h>
#include <strings.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "misc/hashTable.h"

/* Names shaped like configuration keys, the tables' common load. */
static std::vector<std::string>
KeyNames(int count)
{
   std::vector<std::string> names;
   for (int i = 0; i < count; i++) {
      names.push_back("mks.section" + std::to_string(i % 17) + ".option" + std::to_string(i));
   }
   return names;
}

/* The name in capitals: a caseless table must find it as the name itself. */
static std::string
Capitals(const std::string &name)
{
   std::string upper = name;
   for (char &c : upper) {
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
   }
   return upper;
}

/*
 * Each table is sized for its load the way its users size it: ours keeps the
 * bucket count it is created with, so it gets the smallest power of two that
 * holds the keys at one per bucket; the reference grows on its own and is told
 * the count.
 */
static uint32_t
BucketsForLoad(size_t count)
{
   uint32_t buckets = 1;
   while (buckets < count) {
      buckets *= 2;
   }
   return buckets;
}

static void
FindOurs(benchmark::State &state, int32_t keyType)
{
   std::vector<std::string> names = KeyNames(static_cast<int>(state.range(0)));
   HashTable *table = HashTable_Alloc(BucketsForLoad(names.size()), keyType, nullptr);
   for (size_t i = 0; i < names.size(); i++) {
      HashTable_Add(table, names[i].c_str(), reinterpret_cast<void *>(i + 1));
   }
   void *found;
   if (keyType == HashTableKey_Caseless && !HashTable_Find(table, Capitals(names[0]).c_str(), &found)) {
      state.SkipWithError("the caseless table does not fold case");
   }
   size_t next = 0;
   for (auto _ : state) {
      void *value;
      bool found = HashTable_Find(table, names[next].c_str(), &value);
      benchmark::DoNotOptimize(found);
      benchmark::DoNotOptimize(value);
      next = next + 1 == names.size() ? 0 : next + 1;
   }
   HashTable_Destroy(table);
   state.counters["target"] = 1.5;
}

static void
BM_FindString_Ours(benchmark::State &state)
{
   FindOurs(state, HashTableKey_String);
}

static void
BM_FindCaseless_Ours(benchmark::State &state)
{
   FindOurs(state, HashTableKey_Caseless);
}

/* The byte folding a caseless std::unordered_map needs: tolower() once per byte value, then a table. */
static const unsigned char *
FoldTable()
{
   static const std::array<unsigned char, 256> table = [] {
      std::array<unsigned char, 256> made;
      for (int c = 0; c < 256; c++) {
         made[c] = static_cast<unsigned char>(tolower(c));
      }
      return made;
   }();
   return table.data();
}

/* FNV-1a over the folded bytes. */
struct CaselessHash {
   size_t operator()(const std::string &key) const
   {
      const unsigned char *fold = FoldTable();
      uint64_t h = 14695981039346656037ull;
      for (unsigned char c : key) {
         h = (h ^ fold[c]) * 1099511628211ull;
      }
      return static_cast<size_t>(h);
   }
};

struct CaselessEqual {
   bool operator()(const std::string &a, const std::string &b) const
   {
      return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
   }
};

template <class Map>
static void
FindRef(benchmark::State &state, bool caseless)
{
   std::vector<std::string> names = KeyNames(static_cast<int>(state.range(0)));
   Map map;
   map.reserve(names.size());
   for (size_t i = 0; i < names.size(); i++) {
      map.emplace(names[i], reinterpret_cast<void *>(i + 1));
   }
   if (caseless && map.find(Capitals(names[0])) == map.end()) {
      state.SkipWithError("the caseless map does not fold case");
   }
   size_t next = 0;
   for (auto _ : state) {
      auto it = map.find(names[next]);
      benchmark::DoNotOptimize(it);
      next = next + 1 == names.size() ? 0 : next + 1;
   }
}

static void
BM_FindString_Ref(benchmark::State &state)
{
   FindRef<std::unordered_map<std::string, void *>>(state, false);
}

static void
BM_FindCaseless_Ref(benchmark::State &state)
{
   FindRef<std::unordered_map<std::string, void *, CaselessHash, CaselessEqual>>(state, true);
}

BENCHMARK(BM_FindString_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindString_Ref)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindCaseless_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindCaseless_Ref)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
