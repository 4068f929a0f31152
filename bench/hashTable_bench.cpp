#include <benchmark/benchmark.h>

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

static void
FindOurs(benchmark::State &state, int32_t keyType)
{
   std::vector<std::string> names = KeyNames(static_cast<int>(state.range(0)));
   HashTable *table = HashTable_Alloc(512, keyType, nullptr);
   for (size_t i = 0; i < names.size(); i++) {
      HashTable_Add(table, names[i].c_str(), reinterpret_cast<void *>(i + 1));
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
   if (state.range(0) <= 100) {
      state.counters["target"] = 1.5;
   }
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

static void
FindRef(benchmark::State &state)
{
   std::vector<std::string> names = KeyNames(static_cast<int>(state.range(0)));
   std::unordered_map<std::string, void *> map;
   map.reserve(512);
   for (size_t i = 0; i < names.size(); i++) {
      map.emplace(names[i], reinterpret_cast<void *>(i + 1));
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
   FindRef(state);
}

static void
BM_FindCaseless_Ref(benchmark::State &state)
{
   FindRef(state);
}

BENCHMARK(BM_FindString_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindString_Ref)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindCaseless_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_FindCaseless_Ref)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
