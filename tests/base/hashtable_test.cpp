// The hash table: bucket folding, the bucket counts that used to loop or
// shift by all ones, case-less keys, Take against Remove, visiting, and the
// lock-free shared table under concurrent use.

#include "hashtable/hashtable.h"
#include "hashtable/hashtableInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Values released through RecordFree, in order of release. The list is shared by the whole
// program, so a test that reads it must clear it first.
std::vector<void *> freed;
void RecordFree(void *v) { freed.push_back(v); }

// Makes a pointer-sized key or value out of a number. The results are compared but never
// dereferenced.
void *P(uintptr_t v) { return reinterpret_cast<void *>(v); }

}  // namespace

TEST(HashTable, FoldsTextKeyIntoItsBucket) {
    // "a" hashes to 0xC20 (rotate-left-5 of 0x61); folded to 16 buckets:
    // 0xC2, then 0xE.
    HashTable *ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
    // The low digit 0 of 0xC20 combines with 0xC2 to 0xC2, then 2 with 0xC to 0xE, which is 14.
    EXPECT_EQ(HashTableBucket(ht, "a"), 14u);
    HashTable_Destroy(ht);

    ht = HashTable_Alloc(4096, HASH_INT_KEY, nullptr);
    // The keys include zero and one wider than 32 bits; each must still land below the bucket
    // count.
    for (uintptr_t k : {0ul, 1ul, 0xFFFFFFFFul, 0x123456789ABCul})
        EXPECT_LT(HashTableBucket(ht, P(k)), 4096u);
    HashTable_Destroy(ht);
}

TEST(HashTable, SmallBucketCountsWork) {
    // One bucket folds with a zero mask; none keeps one bucket.
    for (uint32_t n : {0u, 1u, 2u}) {
        // The table has to copy its keys, because each key text below dies at the end of its loop
        // pass.
        HashTable *ht = HashTable_Alloc(n, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
        for (int i = 0; i < 50; i++) {
            std::string k = "key" + std::to_string(i);
            // Values start at 1, so no stored value is null and "key33" holds 34.
            ASSERT_TRUE(HashTable_Add(ht, k.c_str(), P(i + 1))) << n << " " << k;
        }
        EXPECT_EQ(HashTable_Count(ht), 50u);
        void *v = nullptr;
        ASSERT_TRUE(HashTable_Find(ht, "key33", &v));
        EXPECT_EQ(v, P(34));
        // The keys end at "key49", so this is the first absent one. The value pointer may be null
        // when only presence matters.
        EXPECT_FALSE(HashTable_Find(ht, "key50", nullptr));
        HashTable_Destroy(ht);
    }
}

TEST(HashTableDeath, BucketCountNotAPowerOfTwoPanics) {
    // In this style the test program is started anew for the dying child instead of going on from
    // a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zero core limit keeps the expected abort from leaving a core file. The hard limit drops
    // too, so an unprivileged process cannot raise it again for later tests.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
    EXPECT_DEATH(HashTable_Alloc(100, HASH_STRING_KEY, nullptr), "HashTable_Alloc only takes powers of 2 ");
}

TEST(HashTable, CaseLessKeys) {
    HashTable *ht = HashTable_Alloc(512, HASH_ISTRING_KEY, nullptr);
    EXPECT_TRUE(HashTable_Add(ht, "Key", P(1)));
    // The two spellings are one key, so the second Add is refused and the first value stays.
    EXPECT_FALSE(HashTable_Add(ht, "KEY", P(2)));
    void *v = nullptr;
    ASSERT_TRUE(HashTable_Find(ht, "key", &v));
    EXPECT_EQ(v, P(1));
    // FindOrAdd returns the value that is in the table afterwards: the old 1 for "kEy", the
    // offered 4 for the new "other".
    EXPECT_EQ(HashTable_FindOrAdd(ht, "kEy", P(3)), P(1));
    EXPECT_EQ(HashTable_FindOrAdd(ht, "other", P(4)), P(4));
    EXPECT_EQ(HashTable_Count(ht), 2u);
    HashTable_Destroy(ht);

    // Case matters in a plain text table.
    ht = HashTable_Alloc(512, HASH_STRING_KEY, nullptr);
    // The keys are string literals, which outlive the table, so this one need not copy them.
    EXPECT_TRUE(HashTable_Add(ht, "Key", P(1)));
    EXPECT_TRUE(HashTable_Add(ht, "KEY", P(2)));
    EXPECT_FALSE(HashTable_Find(ht, "key", nullptr));
    HashTable_Destroy(ht);
}

TEST(HashTable, TakeHandsBackRemoveReleases) {
    // Drops what an earlier run may have recorded, since the checks below compare the whole list.
    freed.clear();
    HashTable *ht = HashTable_Alloc(8, HASH_INT_KEY, RecordFree);
    HashTable_Add(ht, P(1), P(101));
    HashTable_Add(ht, P(2), P(102));
    HashTable_Add(ht, P(3), P(103));

    void *v = nullptr;
    // Take passes the value to the caller, so the table's free function must not see it.
    EXPECT_TRUE(HashTable_Take(ht, P(1), &v));
    EXPECT_EQ(v, P(101));
    EXPECT_TRUE(freed.empty());

    EXPECT_TRUE(HashTable_Remove(ht, P(2)));
    EXPECT_EQ(freed, std::vector<void *>{P(102)});
    EXPECT_FALSE(HashTable_Remove(ht, P(2)));
    // Of the three keys, 1 was taken and 2 removed, which leaves 3.
    EXPECT_EQ(HashTable_Count(ht), 1u);

    // Set releases the value it replaces; CompareAndSet only on a match.
    EXPECT_FALSE(HashTable_Set(ht, P(4), P(104)));
    // TRUE says that the key already had a value; that value, 104, is released.
    EXPECT_TRUE(HashTable_Set(ht, P(4), P(204)));
    EXPECT_EQ(freed.back(), P(104));
    // The expected value comes before the new one. 999 is not what is stored, so nothing changes;
    // 204 is, so 304 replaces it and 204 is released.
    EXPECT_FALSE(HashTable_CompareAndSet(ht, P(4), P(999), P(304)));
    EXPECT_TRUE(HashTable_CompareAndSet(ht, P(4), P(204), P(304)));
    EXPECT_EQ(freed.back(), P(204));

    HashTable_RemoveAll(ht);
    EXPECT_EQ(HashTable_Count(ht), 0u);
    // Compared as a set because the order in which RemoveAll visits the entries is not fixed here.
    // 101 is missing since Take had handed it out.
    EXPECT_EQ(std::set<void *>(freed.begin(), freed.end()), (std::set<void *>{P(102), P(104), P(204), P(103), P(304)}));
    HashTable_Destroy(ht);
}

TEST(HashTable, KeysValuesAndVisit) {
    HashTable *ht = HashTable_Alloc(16, HASH_INT_KEY, nullptr);
    const void **keys = nullptr;
    // Starts at 99 to show that an empty table writes a count of 0.
    size_t n = 99;
    HashTable_Keys(ht, &keys, &n);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(n, 0u);
    for (uintptr_t i = 1; i <= 10; i++)
        HashTable_Add(ht, P(i), P(i * 10));
    HashTable_Keys(ht, &keys, &n);
    ASSERT_EQ(n, 10u);
    void **values = nullptr;
    size_t nv = 0;
    HashTable_Values(ht, &values, &nv);
    ASSERT_EQ(nv, 10u);
    for (size_t i = 0; i < n; i++)  // same bucket and chain order
        EXPECT_EQ(values[i], P(reinterpret_cast<uintptr_t>(keys[i]) * 10));
    // The two arrays belong to the caller.
    free(keys);
    free(values);

    int calls = 0;
    struct Ctx {
        int *calls;
    } ctx = {&calls};
    // A result other than 0 ends the visit and becomes the result of HashTable_Visit: the third
    // call returns 5, so seven of the ten entries are not visited. The lambda captures nothing, so
    // that it converts to a plain function pointer; the counter travels through the data argument.
    auto cb = [](const void *, void *, void *data) -> int {
        int *c = static_cast<Ctx *>(data)->calls;
        return ++*c == 3 ? 5 : 0;
    };
    EXPECT_EQ(HashTable_Visit(ht, cb, &ctx), 5);
    EXPECT_EQ(calls, 3);
    HashTable_Destroy(ht);
}

TEST(HashTable, SharedTableRace) {
    // Threads racing to create the shared table all get the one installed,
    // then insert concurrently without a lock.
    static HashTable *volatile slot = nullptr;
    const int nThreads = 8;
    const int perThread = 500;
    std::atomic<int> ready{0};
    std::vector<HashTable *> got(nThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        // The thread number is captured by value because the loop goes on changing t. Each thread
        // writes only its own element of got, so no lock is needed there.
        threads.emplace_back([&, t] {
            ready++;
            // Spins until all eight threads have started, so that their calls to create the table
            // overlap.
            while (ready.load() < nThreads) {
            }
            HashTable *ht = HashTable_AllocShared(&slot, 64, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
            got[t] = ht;
            for (int i = 0; i < perThread; i++) {
                // The key ranges do not meet: thread 0 uses 1 to 500 and thread 7 uses 3501 to
                // 4000. All stay below the shared keys, which start at 1000000.
                uintptr_t k = uintptr_t(t) * perThread + i + 1;
                HashTable_Add(ht, P(k), P(k));
                // Every thread also offers the same few keys: one wins each.
                HashTable_FindOrAdd(ht, P(1000000 + i % 10), P(t + 1));
            }
        });
    }
    // Joining comes before got and the table are read, so the checks see each thread's finished
    // work.
    for (auto &th : threads)
        th.join();
    for (int t = 1; t < nThreads; t++)
        EXPECT_EQ(got[t], got[0]);
    HashTable *ht = got[0];
    // 8 * 500 own keys plus the 10 shared ones, 4010 in all; a lost or doubled insert would change
    // the count.
    EXPECT_EQ(HashTable_Count(ht), uint64_t(nThreads * perThread + 10));
    for (uintptr_t k = 1; k <= uintptr_t(nThreads * perThread); k++) {
        void *v = nullptr;
        ASSERT_TRUE(HashTable_Find(ht, P(k), &v)) << k;
        EXPECT_EQ(v, P(k));
    }
    HashTable_Destroy(ht);
}
