/*
 * Exercises the dictionary's name index on its own, with entries that carry nothing but a name.
 * Add hashes a name and offers the entry, and what comes back is either that entry or the one
 * already held under an equal name. One test fixes what counts as equal, and the other runs random
 * adds, removals and lookups beside a std::map that holds the expected answer.
 */
#include "user/dictionary_index.h"

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "user/dictionary.h"

namespace {

/* An entry as the index sees it: only the name matters. */
struct FakeEntry {
   explicit FakeEntry(const std::string &n) : name(n)
   {
      memset(&entry, 0, sizeof entry);
      // The pointer leads into this object's own string, so a FakeEntry must not be copied or
      // moved once built.
      entry.name = &name[0];
   }
   std::string name;
   DictionaryEntry entry;
};

DictionaryEntry *
Add(DictionaryIndex *index, FakeEntry *fake)
{
   size_t length = fake->name.size();
   return DictionaryIndex_FindOrAdd(index, &fake->entry, length,
                                    DictionaryIndex_Hash(index, fake->name.c_str(), length));
}

DictionaryEntry *
Find(const DictionaryIndex *index, const std::string &name)
{
   return DictionaryIndex_Find(index, name.c_str(), name.size());
}

std::string
Lower(std::string text)
{
   for (char &c : text) {
      c = (char)tolower((unsigned char)c);
   }
   return text;
}

}  // namespace

TEST(DictionaryIndex, NamesAreFoundWithoutRegardToCaseUnlessCaseSensitive)
{
   for (bool caseSensitive : {false, true}) {
      SCOPED_TRACE(caseSensitive ? "case-sensitive" : "caseless");
      DictionaryIndex index;
      DictionaryIndex_Init(&index, 16, caseSensitive);
      FakeEntry first("Log.FileName");
      FakeEntry again("log.filename");
      FakeEntry prefix("Log.File");
      EXPECT_EQ(&first.entry, Add(&index, &first));
      // Caseless, the second add inserts nothing and hands back the first entry.
      EXPECT_EQ(caseSensitive ? &again.entry : &first.entry, Add(&index, &again));
      EXPECT_EQ(&prefix.entry, Add(&index, &prefix));
      EXPECT_EQ(caseSensitive ? nullptr : &first.entry, Find(&index, "LOG.FILENAME"));
      EXPECT_EQ(&first.entry, Find(&index, "Log.FileName"));
      EXPECT_EQ(&prefix.entry, Find(&index, "Log.File"));
      // One character short and one too long: sharing a prefix with a held name is not a match.
      EXPECT_EQ(nullptr, Find(&index, "Log.FileNam"));
      EXPECT_EQ(nullptr, Find(&index, "Log.FileNames"));
      DictionaryIndex_Clear(&index);
      EXPECT_EQ(nullptr, Find(&index, "Log.File"));
   }
}

TEST(DictionaryIndex, AddsFindsAndRemovesAsAMapWouldThroughGrowthAndClusters)
{
   // A small first table and names that share long prefixes: the index grows several times, and removals
   // happen inside runs of occupied slots, where a later member must still be found.
   std::mt19937 random(7);
   DictionaryIndex index;
   DictionaryIndex_Init(&index, 16, false);
   // Holds the entries by pointer so that their addresses stay put while the vector grows, and
   // keeps them until the index is cleared.
   std::vector<std::unique_ptr<FakeEntry>> made;
   std::map<std::string, DictionaryEntry *> oracle;
   for (int step = 0; step < 20000; step++) {
      std::string name = "group.option." + std::to_string(random() % 3000);
      if (random() % 2) {
         name = Lower(name);
      } else {
         name[0] = 'G';
      }
      std::string key = Lower(name);
      auto known = oracle.find(key);
      // A known name is removed about one time in three. Otherwise it is added again, which must
      // answer the entry from the first add.
      if (random() % 3 == 0 && known != oracle.end()) {
         DictionaryIndex_Remove(&index, known->second);
         oracle.erase(known);
      } else {
         made.push_back(std::make_unique<FakeEntry>(name));
         DictionaryEntry *answer = Add(&index, made.back().get());
         if (known != oracle.end()) {
            ASSERT_EQ(known->second, answer) << name;
         } else {
            ASSERT_EQ(&made.back()->entry, answer) << name;
            oracle[key] = answer;
         }
      }
      // The sweep asks for all 3000 names, so names that are absent or were removed must give null
      // too.
      if (step % 1000 == 0) {
         for (int i = 0; i < 3000; i++) {
            std::string probe = "GROUP.OPTION." + std::to_string(i);
            auto expected = oracle.find(Lower(probe));
            ASSERT_EQ(expected != oracle.end() ? expected->second : nullptr, Find(&index, probe)) << probe;
         }
      }
   }
   EXPECT_EQ(oracle.size(), index.count);
   EXPECT_GT(index.capacity, 16u);
   DictionaryIndex_Clear(&index);
}
