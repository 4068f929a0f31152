/*
 * Checks the hash table from its bucket layout up to its behaviour under threads. Values are small
 * numbers dressed as pointers, and CountingFree records in gFreed each value a table drops, which
 * lets the tests check ownership exactly. Answers are compared with simpler models: a linear scan
 * for key equality and a std::unordered_map for random sequences of operations. gFreed is shared
 * by the whole process, so tests that count drops clear it before they start.
 */
#include "misc/hashTable.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/testLocale.h"

// Turns a number into a value for the table. It points at nothing, so neither the tests nor a free
// function may dereference it.
static void *
V(uintptr_t n)
{
   return reinterpret_cast<void *>(n);
}

// The number itself is the key, carried in the pointer. Keys such as 0x100000000 need pointers of
// 64 bits to survive the cast.
static const void *
IntKey(uint64_t n)
{
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(n));
}

/* Counts the values the table drops, by value. */
static std::mutex gFreedLock;
// Maps a value to the number of times it was dropped. The lock guards it while tables call the
// free function from several threads.
static std::map<void *, int> gFreed;

static void
CountingFree(void *value)
{
   std::lock_guard<std::mutex> guard(gFreedLock);
   gFreed[value]++;
}

// Uses find instead of the index operator, so that asking does not add an entry and disturb the
// size of gFreed that ValueLifecycle checks.
static int
FreedCount(void *value)
{
   std::lock_guard<std::mutex> guard(gFreedLock);
   auto it = gFreed.find(value);
   return it == gFreed.end() ? 0 : it->second;
}

// Clears the counts first, since earlier tests in the same process may have dropped values with
// the same numbers.
class HashTableFreeTest : public ::testing::Test {
protected:
   void SetUp() override { gFreed.clear(); }
};


TEST(HashTable, BucketCountMustBeAPowerOfTwo)
{
   EXPECT_EQ("HashTable_Alloc only takes powers of 2 \n",
             PanicCapture_TextOf([] { HashTable_Alloc(3, HashTableKey_String, nullptr); }));
   // rfind with position 0 tests for a prefix, which leaves the rest of the message open. A count
   // of zero stops at an assertion and not at the message about powers of two.
   EXPECT_EQ(0u, PanicCapture_TextOf([] { HashTable_Alloc(0, HashTableKey_String, nullptr); })
                    .rfind("VERIFY lib/misc/hashTable:", 0));
   EXPECT_EQ(0u, PanicCapture_TextOf([] {
                    HashTable *t = HashTable_Alloc(8, 3, nullptr);  // no such key type
                    HashTable_Find(t, "k", nullptr);
                 }).rfind("NOT_REACHED lib/misc/hashTable:", 0));

   HashTable *table = HashTable_Alloc(1024, HashTableKey_String | 0x40, nullptr);  // unknown bits ignored
   EXPECT_EQ(1024u, table->numBuckets);
   // The logarithm of the bucket count: 1024 is 2 to the power of 10.
   EXPECT_EQ(10, table->bucketBits);
   EXPECT_EQ(static_cast<uint32_t>(HashTableKey_String), table->keyType);
   EXPECT_FALSE(table->atomic);
   EXPECT_FALSE(table->copyKeys);
   HashTable_Destroy(table);
   // Destroying a null table is allowed and does nothing.
   HashTable_Destroy(nullptr);

   // Copying applies to string keys only.
   table = HashTable_Alloc(4, HashTableKey_Integer | HashTableFlag_CopyKeys | HashTableFlag_Atomic, nullptr);
   EXPECT_FALSE(table->copyKeys);
   EXPECT_TRUE(table->atomic);
   HashTable_Destroy(table);
}

// One bucket means zero bucket bits, and a hash folded by zero bits would never get smaller. The
// test therefore runs in a child with a time limit, so that an endless loop shows up as a failure
// instead of stopping the whole run.
TEST(HashTable, SingleBucketTableIsOneChain)
{
   ChildResult r = RunInChild(
      [] {
         HashTable *table = HashTable_Alloc(1, HashTableKey_String, nullptr);
         for (const char *key : {"a", "b", "long key"}) {
            HashTable_Add(table, key, V(1));
         }
         bool ok = HashTable_Find(table, "b", nullptr) && HashTable_Count(table) == 3 &&
                   !HashTable_Find(table, "c", nullptr);
         HashTable_Destroy(table);
         _exit(ok ? 0 : 1);
      },
      ChildOptions{false, 10});
   EXPECT_FALSE(r.timedOut);
   EXPECT_EQ(0, r.exitStatus);
}

// Finds the chain that holds a key by comparing pointers, so it works for integer keys and for
// tables that keep the caller's pointer, but not for copied keys. It reads the buckets directly
// and answers -1 when the key is absent.
static int
BucketOf(const HashTable *table, const void *key)
{
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      for (HashTableEntry *e = table->buckets[i].load(); e != nullptr; e = e->next) {
         if (e->key == key) {
            return static_cast<int>(i);
         }
      }
   }
   return -1;
}

// A hash too large for the table is folded: the low 10 bits are combined by exclusive or with the
// rest, until the result is below 1024. For "a" the hash is 97 * 32 = 3104 = 3 * 1024 + 32, and 3
// ^ 32 = 35. The buckets are fixed numbers, so any change to the hash or the folding shows here.
TEST(HashTable, HashesFoldIntoTheBucketRange)
{
   struct StringCase {
      const char *key;
      int bucket;
   };
   static const StringCase strings[] = {
      {"", 0},            // hash 0
      {"\x01", 32},       // hash 32, below 1024: its own index
      {"a", 35},          // hash 3104: one fold
      {"abcdefgh", 850},  // hash 241365768: two folds
      {"Key", 548},
   };
   HashTable *table = HashTable_Alloc(1024, HashTableKey_String, nullptr);
   for (const StringCase &c : strings) {
      HashTable_Add(table, c.key, V(1));
      EXPECT_EQ(c.bucket, BucketOf(table, c.key)) << '"' << c.key << '"';
   }
   HashTable_Destroy(table);

   table = HashTable_Alloc(1024, HashTableKey_Caseless, nullptr);
   HashTable_Add(table, "KEY", V(1));
   // One away from the bucket of "Key" in the exact table above, so the two key types cannot be
   // confused.
   EXPECT_EQ(549, BucketOf(table, "KEY"));  // hashed as "key"
   HashTable_Destroy(table);

   struct IntCase {
      uint64_t key;
      int bucket;
   };
   // In this table key 1 hashes to 48271 = 47 * 1024 + 143, and 143 ^ 47 = 160.
   static const IntCase ints[] = {
      {0, 0},
      {1, 160},            // 48271
      {0x100000000, 160},  // the high half folds onto the low one
      {5, 544},
      {0x10000, 10},       // three folds
      {0x123456789, 363},
   };
   table = HashTable_Alloc(1024, HashTableKey_Integer, nullptr);
   for (const IntCase &c : ints) {
      // One more than the key, so that key 0 does not get a null value.
      HashTable_Add(table, IntKey(c.key), V(c.key + 1));
      EXPECT_EQ(c.bucket, BucketOf(table, IntKey(c.key))) << c.key;
   }
   void *value = nullptr;
   // Keys 1 and 0x100000000 share bucket 160, so it takes the whole key, not just its bucket, to
   // tell them apart.
   EXPECT_TRUE(HashTable_Find(table, IntKey(1), &value));
   EXPECT_EQ(V(2), value);
   EXPECT_TRUE(HashTable_Find(table, IntKey(0x100000000), &value));
   EXPECT_EQ(V(0x100000001), value);
   HashTable_Destroy(table);
}

// With a single bucket all the entries form one chain, and the listing shows its order: the newest
// key first and the oldest last. The listed arrays belong to the caller, who frees them.
TEST(HashTable, NewEntriesGoToTheChainHead)
{
   HashTable *table = HashTable_Alloc(1, HashTableKey_Integer, nullptr);
   for (uint64_t k = 1; k <= 4; k++) {
      HashTable_Add(table, IntKey(k), V(k * 10));
   }
   const void **keys;
   size_t count;
   HashTable_ListKeys(table, &keys, &count);
   ASSERT_EQ(4u, count);
   EXPECT_EQ(IntKey(4), keys[0]);
   EXPECT_EQ(IntKey(1), keys[3]);
   free(keys);
   void **values;
   HashTable_ListValues(table, &values, &count);
   ASSERT_EQ(4u, count);
   EXPECT_EQ(V(40), values[0]);
   free(values);
   HashTable_Destroy(table);
}

// Follows who owns a value through each operation. A value the table refuses stays with the
// caller, a replaced or removed one goes to the free function, and one that is taken goes back to
// the caller without being freed.
TEST_F(HashTableFreeTest, ValueLifecycle)
{
   HashTable *table = HashTable_Alloc(16, HashTableKey_String | HashTableFlag_CopyKeys, CountingFree);
   char key[] = "k";
   EXPECT_TRUE(HashTable_Add(table, key, V(1)));
   key[0] = 'x';  // the table holds its own copy
   EXPECT_TRUE(HashTable_Find(table, "k", nullptr));
   EXPECT_FALSE(HashTable_Find(table, "x", nullptr));

   EXPECT_FALSE(HashTable_Add(table, "k", V(2)));  // present: neither stored nor freed
   EXPECT_EQ(0, FreedCount(V(2)));
   // The key is present, so the stored value comes back and V(3) is neither stored nor freed.
   EXPECT_EQ(V(1), HashTable_FindOrAdd(table, "k", V(3)));
   EXPECT_EQ(V(4), HashTable_FindOrAdd(table, "n", V(4)));

   EXPECT_FALSE(HashTable_Put(table, "p", V(5)));
   EXPECT_TRUE(HashTable_Put(table, "p", V(6)));
   EXPECT_EQ(1, FreedCount(V(5)));
   EXPECT_TRUE(HashTable_Put(table, "p", V(6)));  // storing the same value again frees nothing
   EXPECT_EQ(0, FreedCount(V(6)));

   EXPECT_FALSE(HashTable_SwapIfEqual(table, "p", V(5), V(7)));  // stale
   EXPECT_FALSE(HashTable_SwapIfEqual(table, "absent", V(5), V(7)));
   void *value = nullptr;
   HashTable_Find(table, "p", &value);
   EXPECT_EQ(V(6), value);
   // The swap succeeds because the expected value is the stored one, but replacing a value with
   // itself must not free it.
   EXPECT_TRUE(HashTable_SwapIfEqual(table, "p", V(6), V(6)));
   EXPECT_EQ(0, FreedCount(V(6)));
   EXPECT_TRUE(HashTable_SwapIfEqual(table, "p", V(6), V(7)));
   EXPECT_EQ(1, FreedCount(V(6)));

   // Take hands the value over, so the count for V(7) stays at zero.
   EXPECT_TRUE(HashTable_Take(table, "p", &value));
   EXPECT_EQ(V(7), value);
   EXPECT_EQ(0, FreedCount(V(7)));
   EXPECT_FALSE(HashTable_Remove(table, "p"));
   EXPECT_TRUE(HashTable_Remove(table, "n"));
   EXPECT_EQ(1, FreedCount(V(4)));
   // "p" was taken and "n" removed, which leaves "k" alone.
   EXPECT_EQ(1u, HashTable_Count(table));

   HashTable_Add(table, "q", V(8));
   HashTable_RemoveAll(table);
   EXPECT_EQ(0u, HashTable_Count(table));
   EXPECT_EQ(1, FreedCount(V(1)));
   EXPECT_EQ(1, FreedCount(V(8)));
   EXPECT_FALSE(HashTable_Find(table, "k", nullptr));
   HashTable_Destroy(table);
   // The five dropped values are 5, 6, 4, 1 and 8. 2 and 3 were refused and 7 was taken, so they
   // do not appear.
   EXPECT_EQ(5u, gFreed.size());
}

// Counts its calls in the client data and answers 7 on the third, a number that can be told apart
// from the call count.
static int
StopAtThird(const void *, void *, void *clientData)
{
   int *calls = static_cast<int *>(clientData);
   return ++*calls == 3 ? 7 : 0;
}

TEST(HashTable, WalkStopsAtTheFirstNonZeroAnswer)
{
   HashTable *table = HashTable_Alloc(64, HashTableKey_Integer, nullptr);
   int calls = 0;
   EXPECT_EQ(0, HashTable_Walk(table, StopAtThird, &calls));
   EXPECT_EQ(0, calls);
   // Both start with values that are not an empty answer, so the call has to store null and 0
   // itself.
   const void **keys = reinterpret_cast<const void **>(1);
   size_t count = 99;
   HashTable_ListKeys(table, &keys, &count);
   EXPECT_EQ(nullptr, keys);
   EXPECT_EQ(0u, count);

   for (uint64_t k = 0; k < 5; k++) {
      HashTable_Add(table, IntKey(k), nullptr);
   }
   // The walk over the empty table made no calls, so counting starts at zero. Five entries are
   // stored, and the walk must end after the third and pass on its answer.
   EXPECT_EQ(7, HashTable_Walk(table, StopAtThird, &calls));
   EXPECT_EQ(3, calls);
   HashTable_Destroy(table);
}

TEST(HashTable, CaselessKeysKeepTheFirstForm)
{
   HashTable *table = HashTable_Alloc(128, HashTableKey_Caseless | HashTableFlag_CopyKeys, nullptr);
   EXPECT_TRUE(HashTable_Add(table, "Content-Type", V(1)));
   EXPECT_FALSE(HashTable_Add(table, "CONTENT-TYPE", V(2)));
   // Put replaces the value but leaves the stored key alone, which is why the listing still shows
   // the spelling that went in first.
   EXPECT_TRUE(HashTable_Put(table, "content-type", V(3)));
   const void **keys;
   size_t count;
   HashTable_ListKeys(table, &keys, &count);
   ASSERT_EQ(1u, count);
   EXPECT_STREQ("Content-Type", static_cast<const char *>(keys[0]));
   free(keys);
   void *value = nullptr;
   EXPECT_TRUE(HashTable_Find(table, "cOnTeNt-TyPe", &value));
   EXPECT_EQ(V(3), value);
   HashTable_Destroy(table);
}

/*
 * The caseless types follow the current locale. Under tr_TR the single-byte
 * mapping leaves 'I' alone (its lower case is the dotless i, not a byte), so
 * "ISO" and "iso" are two keys there while other letters still fold, and a key
 * with an I that went in under the C locale is not found under tr_TR, even
 * spelled the same: it hashes differently.
 */
TEST(HashTable, CaselessKeysFollowTheLocale)
{
   if (!TestLocale_Ensure("tr_TR.UTF-8")) {
      GTEST_SKIP() << "tr_TR.UTF-8 cannot be generated";
   }
   HashTable *before = HashTable_Alloc(128, HashTableKey_Caseless, nullptr);
   HashTable_Add(before, "ISO", V(1));
   HashTable_Add(before, "ABC", V(2));
   EXPECT_TRUE(HashTable_Find(before, "iso", nullptr));

   ScopedLocale turkish("tr_TR.UTF-8");
   ASSERT_TRUE(turkish.ok());
   // Confirms that the generated locale really maps 'I' to itself; the expectations below depend
   // on it.
   ASSERT_EQ('I', (*__ctype_tolower_loc())[static_cast<unsigned char>('I')]);
   EXPECT_FALSE(HashTable_Find(before, "ISO", nullptr));
   // No letter here is an I, so the hash is the same under both locales and the entry is still
   // found.
   EXPECT_TRUE(HashTable_Find(before, "abc", nullptr));
   HashTable_Destroy(before);

   HashTable *table = HashTable_Alloc(128, HashTableKey_Caseless, nullptr);
   EXPECT_TRUE(HashTable_Add(table, "ISO", V(1)));
   EXPECT_TRUE(HashTable_Find(table, "ISo", nullptr));
   EXPECT_FALSE(HashTable_Find(table, "iso", nullptr));
   EXPECT_TRUE(HashTable_Add(table, "iso", V(2)));
   EXPECT_TRUE(HashTable_Add(table, "ABC", V(3)));
   EXPECT_FALSE(HashTable_Add(table, "abc", V(4)));
   // "ISO", "iso" and "ABC" are three keys; "abc" was refused as equal to "ABC".
   EXPECT_EQ(3u, HashTable_Count(table));
   HashTable_Destroy(table);
}

/*
 * The hash turns by 5 bits a byte, so bytes 32 places apart land on the same
 * bits and swapping them keeps the whole 32-bit hash: such keys share their
 * chain and their hash, and only the key comparison tells them apart.
 */
TEST(HashTable, KeysWithTheSameHashStayApart)
{
   // The differing letters stand at positions 0 and 32. Over 32 bytes the hash turns by 160 bits,
   // five full turns of a 32-bit word, so the two letters act on the same bits and can change
   // places.
   const std::string first = "a" + std::string(31, '-') + "b";
   const std::string second = "b" + std::string(31, '-') + "a";
   for (int32_t keyType : {HashTableKey_String, HashTableKey_Caseless}) {
      SCOPED_TRACE(keyType);
      HashTable *table = HashTable_Alloc(1024, keyType, nullptr);
      EXPECT_TRUE(HashTable_Add(table, first.c_str(), V(1)));
      EXPECT_TRUE(HashTable_Add(table, second.c_str(), V(2)));
      ASSERT_EQ(BucketOf(table, first.c_str()), BucketOf(table, second.c_str()));
      // The second key went in last and heads the chain, with the first key right behind it. Their
      // stored hashes must be equal, or the test would not exercise the key comparison.
      ASSERT_EQ(table->buckets[BucketOf(table, first.c_str())].load()->hash,
                table->buckets[BucketOf(table, first.c_str())].load()->next->hash);
      void *value = nullptr;
      EXPECT_TRUE(HashTable_Find(table, first.c_str(), &value));
      EXPECT_EQ(V(1), value);
      EXPECT_TRUE(HashTable_Find(table, second.c_str(), &value));
      EXPECT_EQ(V(2), value);
      // Removing one of the two must unlink the entry with this very key, not the first entry with
      // a matching hash.
      EXPECT_TRUE(HashTable_Take(table, first.c_str(), &value));
      EXPECT_EQ(V(1), value);
      EXPECT_FALSE(HashTable_Find(table, first.c_str(), nullptr));
      EXPECT_TRUE(HashTable_Find(table, second.c_str(), nullptr));
      HashTable_Destroy(table);
   }
}

/* The first stored key equal to probe, by a plain scan: exact bytes, or bytes lowered with tolower(). */
static int
LinearFind(const std::vector<std::string> &stored, const std::string &probe, bool caseless)
{
   // Keys are kept in the order they were added, so the answer i also says which value the table
   // holds: V(i + 1).
   for (size_t i = 0; i < stored.size(); i++) {
      bool equal = stored[i].size() == probe.size();
      for (size_t j = 0; equal && j < probe.size(); j++) {
         // tolower is defined for unsigned char values and EOF, so a byte such as 0xC4 may not be
         // passed as a negative char.
         unsigned char a = static_cast<unsigned char>(stored[i][j]);
         unsigned char b = static_cast<unsigned char>(probe[j]);
         equal = caseless ? tolower(a) == tolower(b) : a == b;
      }
      if (equal) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

/*
 * Short keys from a few letters, capitals and Latin-1 letters among them, in
 * a table of four buckets (long chains): every Add and Find answers what a
 * scan of the keys added so far answers. Under a Latin-1 locale the
 * single-byte mapping folds "\xC4" (A with diaeresis) onto "\xE4"; under the C
 * locale only ASCII letters fold.
 */
TEST(HashTable, FindMatchesALinearSearch)
{
   const char alphabet[] = {'a', 'A', 'i', 'I', 'z', '-', '\xC4', '\xE4', '\xC9', '\xE9'};
   // The C locale comes first, so a machine that cannot generate the Latin-1 one still checks the
   // C half before it skips.
   for (const char *localeName : {"C", "en_US.ISO-8859-1"}) {
      bool latin1 = strcmp(localeName, "C") != 0;
      if (latin1 && !TestLocale_Ensure(localeName)) {
         GTEST_SKIP() << localeName << " cannot be generated";
      }
      ScopedLocale locale(localeName);
      ASSERT_TRUE(locale.ok()) << localeName;
      // Makes sure the locale took effect, since the expectations below differ for this very
      // letter.
      ASSERT_EQ(latin1 ? 0xE4 : 0xC4, tolower(0xC4)) << localeName;
      for (bool caseless : {false, true}) {
         SCOPED_TRACE(std::string(localeName) + (caseless ? " caseless" : " exact"));
         int32_t keyType = (caseless ? HashTableKey_Caseless : HashTableKey_String) | HashTableFlag_CopyKeys;
         HashTable *table = HashTable_Alloc(4, keyType, nullptr);
         std::vector<std::string> stored;
         // A fixed seed, so a failure comes back with the same keys on each run.
         std::mt19937 random(7);
         for (int step = 0; step < 3000; step++) {
            // Zero to three characters from ten letters make 1111 possible keys. With 3000 steps,
            // many are met again, the empty key among them.
            std::string key(random() % 4, ' ');
            for (char &c : key) {
               c = alphabet[random() % sizeof alphabet];
            }
            // Asked before the table is touched, so it describes the state in which Add or Find
            // has to answer.
            int expected = LinearFind(stored, key, caseless);
            if (step % 2 == 0) {
               // The value is the index the key is about to get in stored, plus one to keep it
               // from being null.
               ASSERT_EQ(expected < 0, HashTable_Add(table, key.c_str(), V(stored.size() + 1))) << '"' << key << '"';
               if (expected < 0) {
                  stored.push_back(key);
               }
            } else {
               void *value = nullptr;
               ASSERT_EQ(expected >= 0, HashTable_Find(table, key.c_str(), &value)) << '"' << key << '"';
               if (expected >= 0) {
                  ASSERT_EQ(V(expected + 1), value) << '"' << key << '"';
               }
            }
         }
         EXPECT_EQ(stored.size(), HashTable_Count(table));
         HashTable_Destroy(table);
      }
      HashTable *table = HashTable_Alloc(4, HashTableKey_Caseless, nullptr);
      HashTable_Add(table, "\xC4rger", V(1));
      // Matches only where the locale folds C4 onto E4. The next lookup keeps that byte as it is
      // and differs in ASCII letters alone, so it succeeds under both locales.
      EXPECT_EQ(latin1, HashTable_Find(table, "\xE4RGER", nullptr)) << localeName;
      EXPECT_TRUE(HashTable_Find(table, "\xC4rGER", nullptr)) << localeName;
      HashTable_Destroy(table);
   }
}

/* The key forms a model key stands for in each key type. */
struct KeyTypeCase {
   // Also becomes part of the test name, for which gtest accepts letters, digits and underscores.
   const char *name;
   // The key type together with the flags for copying keys and for atomic use.
   int32_t keyType;
};

/* gtest shows a case by its name rather than as the bytes of the struct, a pointer among them. */
static void
PrintTo(const KeyTypeCase &c, std::ostream *os)
{
   *os << c.name;
}

class HashTableModelTest : public ::testing::TestWithParam<KeyTypeCase> {
protected:
   void SetUp() override { gFreed.clear(); }
};

// Uses the current locale, as the caseless key types do, so the model and the table agree on which
// keys are equal.
static std::string
Lowered(const std::string &s)
{
   std::string out = s;
   for (char &c : out) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   return out;
}

/*
 * Random operations against std::unordered_map. Every value is a fresh
 * number, so the counting free function shows each value dropped exactly once
 * and only when the model drops it; storing a value over itself is included.
 */
TEST_P(HashTableModelTest, RandomOperationsMatchAMapModel)
{
   const int32_t keyType = GetParam().keyType;
   // The low three bits hold the key type and the flags lie above them.
   const uint32_t base = keyType & 7;
   const bool copyKeys = (keyType & HashTableFlag_CopyKeys) != 0;
   // The seed depends on the key type and flags, so each case has its own sequence, the same on
   // each run.
   std::mt19937_64 random(7 + keyType);

   // Key texts live for the whole test, so tables without copies may hold them.
   std::vector<std::string> texts;
   for (int i = 0; i < 60; i++) {
      // 37 and 1000 have no common factor, so the numbers differ for all 60 rounds: 0, 37, 74 and
      // so on. Each seventh text is replaced by up to two x, which repeats some texts at other
      // indexes.
      std::string text = "key" + std::to_string(i * 37 % 1000);
      if (i % 7 == 0) {
         text = std::string(i % 3, 'x');  // "" among them
      }
      texts.push_back(text);
      if (base == HashTableKey_Caseless) {
         // The upper-case twin gets an index of its own but the same model key, so operations on
         // either form must meet the same entry.
         std::string shouted = text;
         for (char &c : shouted) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         }
         texts.push_back(shouted);
      }
   }
   auto keyOf = [&](size_t i) -> const void * {
      if (base == HashTableKey_Integer) {
         return IntKey((static_cast<uint64_t>(i) << 33) | i);  // both halves take part in the hash
      }
      return texts[i].c_str();
   };
   // Gives equal strings exactly for those indexes whose keys the table must treat as one.
   auto modelKey = [&](size_t i) -> std::string {
      if (base == HashTableKey_Integer) {
         return std::to_string(i);
      }
      return base == HashTableKey_Caseless ? Lowered(texts[i]) : texts[i];
   };
   struct Stored {
      size_t keyIndex;  // the form inserted first
      void *value;
   };
   std::unordered_map<std::string, Stored> model;
   // What the table is expected to pass to its free function, with repeats kept so that the counts
   // can be compared at the end.
   std::multiset<void *> dropped;
   uintptr_t nextValue = 1;

   HashTable *table = HashTable_Alloc(8, keyType, CountingFree);
   for (int step = 0; step < 6000; step++) {
      size_t i = random() % texts.size();
      const void *key = keyOf(i);
      std::string mk = modelKey(i);
      auto it = model.find(mk);
      bool present = it != model.end();
      // Uses up a number at each step, even if the value ends up nowhere, so no number is handed
      // out twice.
      void *fresh = V(nextValue++);
      void *value = nullptr;
      switch (random() % 9) {
      case 0:
         ASSERT_EQ(!present, HashTable_Add(table, key, fresh));
         if (!present) {
            model[mk] = {i, fresh};
         }
         break;
      case 1:
         ASSERT_EQ(present ? it->second.value : fresh, HashTable_FindOrAdd(table, key, fresh));
         if (!present) {
            model[mk] = {i, fresh};
         }
         break;
      case 2: {
         // A third of the puts on a present key store its current value again, which must free
         // nothing.
         void *stored = present && random() % 3 == 0 ? it->second.value : fresh;
         ASSERT_EQ(present, HashTable_Put(table, key, stored));
         if (present) {
            if (it->second.value != stored) {
               dropped.insert(it->second.value);
            }
            // keyIndex stays as it is: a put replaces the value, while the table keeps the key it
            // had.
            it->second.value = stored;
         } else {
            model[mk] = {i, stored};
         }
         break;
      }
      case 3:
         ASSERT_EQ(present, HashTable_Take(table, key, &value));
         if (present) {
            // The value now belongs to the caller, so it is not added to dropped.
            ASSERT_EQ(it->second.value, value);
            model.erase(it);
         }
         break;
      case 4:
         ASSERT_EQ(present, HashTable_Remove(table, key));
         if (present) {
            dropped.insert(it->second.value);
            model.erase(it);
         }
         break;
      case 5: {
         int pick = random() % 3;
         // With pick 0, or for an absent key, the expected value is a number that 6000 steps
         // cannot reach, so the swap has to fail. Pick 1 swaps in a new value and pick 2 swaps the
         // current one for itself.
         void *expected = present && pick != 0 ? it->second.value : V(nextValue + 1000000);
         void *replacement = pick == 2 ? expected : fresh;
         bool swapped = HashTable_SwapIfEqual(table, key, expected, replacement);
         ASSERT_EQ(present && pick != 0, swapped);
         if (swapped) {
            if (replacement != expected) {
               dropped.insert(expected);
            }
            it->second.value = replacement;
         }
         break;
      }
      case 6:
      case 7:
         ASSERT_EQ(present, HashTable_Find(table, key, &value));
         if (present) {
            ASSERT_EQ(it->second.value, value);
         }
         break;
      case 8:
         // One step in about 450 empties the table, some 13 times in a run, which leaves it time
         // to fill up in between.
         if (random() % 50 == 0) {
            for (auto &entry : model) {
               dropped.insert(entry.second.value);
            }
            model.clear();
            HashTable_RemoveAll(table);
         }
         break;
      }
      ASSERT_EQ(model.size(), HashTable_Count(table));

      // Listing costs time in proportion to the table, so the full comparison runs at intervals
      // and once more after the last step.
      if (step % 500 == 0 || step == 5999) {
         const void **keys;
         void **values;
         size_t keyCount, valueCount;
         HashTable_ListKeys(table, &keys, &keyCount);
         HashTable_ListValues(table, &values, &valueCount);
         ASSERT_EQ(model.size(), keyCount);
         ASSERT_EQ(model.size(), valueCount);
         std::set<void *> listed(values, values + valueCount);
         for (size_t n = 0; n < keyCount; n++) {
            std::string mk2;
            if (base == HashTableKey_Integer) {
               // The index was placed in both halves of the key, and the low 32 bits give it back.
               mk2 = std::to_string(reinterpret_cast<uintptr_t>(keys[n]) & 0xFFFFFFFFu);
            } else {
               mk2 = base == HashTableKey_Caseless ? Lowered(static_cast<const char *>(keys[n]))
                                                  : static_cast<const char *>(keys[n]);
            }
            auto found = model.find(mk2);
            ASSERT_NE(model.end(), found);
            ASSERT_EQ(1u, listed.count(found->second.value));
            if (base != HashTableKey_Integer) {
               const void *first = keyOf(found->second.keyIndex);
               ASSERT_STREQ(static_cast<const char *>(first), static_cast<const char *>(keys[n]));
               // A table that copies its keys must show another address than the text it was
               // given, and one that does not must show that very address. Equal texts at other
               // indexes do not count.
               ASSERT_EQ(copyKeys, first != keys[n]);
            }
         }
         free(keys);
         free(values);
      }
   }

   for (auto &entry : model) {
      dropped.insert(entry.second.value);
   }
   HashTable_Destroy(table);
   std::map<void *, int> expected;
   for (void *v : dropped) {
      expected[v]++;
   }
   // Equal maps mean that nothing was dropped too often, too early and then again, or not at all,
   // including what Destroy had left to free.
   EXPECT_EQ(expected, gFreed);
}

static const KeyTypeCase kKeyTypes[] = {
   {"String", HashTableKey_String},
   {"StringCopy", HashTableKey_String | HashTableFlag_CopyKeys},
   {"Caseless", HashTableKey_Caseless},
   {"CaselessCopyAtomic", HashTableKey_Caseless | HashTableFlag_CopyKeys | HashTableFlag_Atomic},
   {"Integer", HashTableKey_Integer},
   {"IntegerAtomic", HashTableKey_Integer | HashTableFlag_Atomic},
   {"StringCopyAtomic", HashTableKey_String | HashTableFlag_CopyKeys | HashTableFlag_Atomic},
};

INSTANTIATE_TEST_SUITE_P(KeyTypes, HashTableModelTest, ::testing::ValuesIn(kKeyTypes),
                         [](const ::testing::TestParamInfo<KeyTypeCase> &info) { return info.param.name; });

// Thirty-two threads ask at once for a table behind the same null pointer. One table may win, all
// callers must get that one, and entries added through any of the answers must land in it.
TEST(HashTableConcurrency, RacingCreateOnceInstallsOneTable)
{
   for (int round = 0; round < 20; round++) {
      HashTable *shared = nullptr;
      std::vector<HashTable *> got(32);
      std::vector<std::thread> threads;
      std::atomic<bool> go{false};
      for (int t = 0; t < 32; t++) {
         threads.emplace_back([&, t] {
            // Holds the threads back until all have been started, so that they arrive at the call
            // close together.
            while (!go.load()) {
               std::this_thread::yield();
            }
            got[t] = HashTable_CreateOnce(&shared, 64, HashTableKey_Integer | HashTableFlag_Atomic, nullptr);
            // Each thread adds its own key, so the count of 32 below shows that no insertion was
            // lost.
            HashTable_Add(got[t], IntKey(t), V(t + 1));
         });
      }
      go = true;
      for (std::thread &thread : threads) {
         thread.join();
      }
      for (HashTable *table : got) {
         ASSERT_EQ(shared, table);
      }
      EXPECT_EQ(32u, HashTable_Count(shared));  // the losers' tables are freed (leak check)
      HashTable_Destroy(shared);
   }
}

TEST(HashTableConcurrency, ConcurrentFindOrAddKeepsOneEntryPerKey)
{
   HashTable *table = HashTable_Alloc(64, HashTableKey_String | HashTableFlag_Atomic | HashTableFlag_CopyKeys, nullptr);
   const int kThreads = 16;
   const int kKeys = 2000;  // about 30 a chain: many inserts race on one head
   std::vector<std::string> names;
   for (int k = 0; k < kKeys; k++) {
      names.push_back("name-" + std::to_string(k));
   }
   std::vector<std::vector<void *>> answers(kThreads, std::vector<void *>(kKeys));
   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         std::vector<int> order(kKeys);
         for (int k = 0; k < kKeys; k++) {
            order[k] = k;
         }
         // A different order for each thread, so that they meet on the same key at different
         // moments and race on different neighbours in a chain.
         std::shuffle(order.begin(), order.end(), std::mt19937(t));
         while (!go.load()) {
            std::this_thread::yield();
         }
         for (int k : order) {
            // Each thread offers its own value; all must see the winner's.
            answers[t][k] = HashTable_FindOrAdd(table, names[k].c_str(), V((k + 1) * 100 + t));
            void *seen = nullptr;
            // Nothing removes or replaces entries in this test, so a lookup right after the
            // insertion must find the same value.
            if (!HashTable_Find(table, names[k].c_str(), &seen) || seen != answers[t][k]) {
               ADD_FAILURE() << "lookup after insert differs for " << names[k];
            }
         }
      });
   }
   go = true;
   for (std::thread &thread : threads) {
      thread.join();
   }

   EXPECT_EQ(static_cast<uint64_t>(kKeys), HashTable_Count(table));
   const void **keys;
   size_t count;
   HashTable_ListKeys(table, &keys, &count);
   ASSERT_EQ(static_cast<size_t>(kKeys), count);
   // Duplicate entries would give a list of the right names with repeats; the set makes them
   // visible.
   std::set<std::string> distinct;
   for (size_t n = 0; n < count; n++) {
      distinct.insert(static_cast<const char *>(keys[n]));
   }
   free(keys);
   EXPECT_EQ(static_cast<size_t>(kKeys), distinct.size());
   for (int k = 0; k < kKeys; k++) {
      for (int t = 1; t < kThreads; t++) {
         // The values offered for a key differ by thread, so equal answers mean that all threads
         // saw one winner.
         ASSERT_EQ(answers[0][k], answers[t][k]) << names[k];
      }
   }
   HashTable_Destroy(table);
}

TEST(HashTableConcurrency, ConcurrentPutAndSwapFreeEachReplacedValueOnce)
{
   // This test does not use the fixture, so it clears the counts itself.
   gFreed.clear();
   HashTable *table = HashTable_Alloc(16, HashTableKey_Integer | HashTableFlag_Atomic, CountingFree);
   const int kThreads = 8;
   const int kRounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int r = 0; r < kRounds; r++) {
            // Rounds stay far below 1000000, so no two threads or rounds produce the same value,
            // and a count of two can only mean a double free.
            uintptr_t mine = static_cast<uintptr_t>(t) * 1000000 + r + 1;
            if (r % 2 == 0) {
               // An even round and the odd one after it use the same key of the four: rounds 0 and
               // 1 use key 0, rounds 2 and 3 key 1.
               HashTable_Put(table, IntKey(r / 2 % 4), V(mine));
            } else {
               void *current = nullptr;
               if (HashTable_Find(table, IntKey(r / 2 % 4), &current)) {
                  // Another thread may have replaced current in the meantime. Then the swap fails,
                  // and mine is neither stored nor freed, which the checks below allow.
                  HashTable_SwapIfEqual(table, IntKey(r / 2 % 4), current, V(mine));
               }
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Every value was dropped at most once, and the four survivors not at all.
   for (auto &entry : gFreed) {
      ASSERT_EQ(1, entry.second);
   }
   for (uint64_t k = 0; k < 4; k++) {
      void *value = nullptr;
      ASSERT_TRUE(HashTable_Find(table, IntKey(k), &value));
      EXPECT_EQ(0, FreedCount(value));
   }
   // Comes after the checks, because it passes the four remaining values to CountingFree as well.
   HashTable_Destroy(table);
}
