/*
 * Runs DeleteCache, a folder that keeps deleted files under their hashes, against a real temporary
 * directory. The fixture makes the directory and saves three process-wide settings, which it puts
 * back after each test. Files enter either through add, which moves and restamps them, or by being
 * written straight into the cache folder with a chosen age. The second way lets the cleanup tests
 * check expiry, the size limit and the minimum age without waiting.
 */
#include "daemon/local/delete_cache.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "voveri/config.h"

namespace bfs = boost::filesystem;
using Sync::DeleteCache;

namespace {

// Pads the number on the left with 'a' to 64 characters, so 12 becomes 62 letters followed by
// "12". Digits and 'a' are both hexadecimal, so any non-negative number gives a valid and distinct
// hash.
std::string hashOf(int n)
{
    std::string h = std::to_string(n);
    return std::string(64 - h.size(), 'a') + h;
}

class DeleteCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = bfs::temp_directory_path() / bfs::unique_path("lmr-delcache-%%%%-%%%%");
        bfs::create_directories(m_dir);
        // The path is only computed here. The folder does not exist until a DeleteCache is
        // constructed, so tests build the cache before they place files in it.
        m_cacheDir = m_dir / "cache";
        saved[0] = Voveri::Config::lookup("sync.deletecachesize")->toString();
        saved[1] = Voveri::Config::lookup("sync.deletecacheexpiry")->toString();
        saved[2] = Voveri::Config::lookup("sync.deletecachemin")->toString();
    }
    // The settings are shared by the whole process, so each goes back under the same index it was
    // saved in. Otherwise the small limits of one case would reach later tests.
    void TearDown() override
    {
        Voveri::Config::lookup("sync.deletecachesize")->fromString(saved[0]);
        Voveri::Config::lookup("sync.deletecacheexpiry")->fromString(saved[1]);
        Voveri::Config::lookup("sync.deletecachemin")->fromString(saved[2]);
        bfs::remove_all(m_dir);
    }

    // Creates the file or replaces its contents. The stream is closed by the time the caller has
    // the result, so a following setAge is not undone by a late write.
    std::string makeFile(const bfs::path& path, size_t size)
    {
        std::ofstream out(path.string(), std::ios::binary);
        out << std::string(size, 'x');
        return path.string();
    }
    // Moves both file times into the past. Call it after the last write to the file, since writing
    // sets the modification time to now again.
    static void setAge(const bfs::path& path, long long ageSeconds)
    {
        struct utimbuf times;
        times.actime = times.modtime = std::time(nullptr) - ageSeconds;
        ASSERT_EQ(0, utime(path.c_str(), &times));
    }
    // Lists everything in the folder, subfolders included, as a sorted set, so comparisons do not
    // depend on the listing order. The cache folder must exist.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (bfs::directory_iterator it(m_cacheDir), end; it != end; ++it)
            names.insert(it->path().filename().string());
        return names;
    }

    bfs::path m_dir;
    bfs::path m_cacheDir;
    std::string saved[3];
};

TEST_F(DeleteCacheTest, AddFindContainsRemove)
{
    DeleteCache cache(Sync::fs::Path(m_cacheDir.string()));
    ASSERT_TRUE(bfs::is_directory(m_cacheDir));
    const std::string hash = hashOf(1);

    std::string source = makeFile(m_dir / "doc.txt", 10);
    // The source is made old on purpose. With a fresh file, the check below for a recent time
    // would pass even if add kept the source's own time.
    setAge(source, 100000);
    ASSERT_TRUE(cache.add(source, hash));
    EXPECT_FALSE(bfs::exists(source));
    std::string found;
    ASSERT_TRUE(cache.find(hash, found));
    EXPECT_EQ((m_cacheDir / hash).string(), found);
    EXPECT_TRUE(cache.contains(hash));
    // The entry is stamped with the time it was added.
    EXPECT_LE(std::time(nullptr) - bfs::last_write_time(found), 5);

    // A second file under the same hash replaces the entry.
    std::string other = makeFile(m_dir / "other.txt", 3);
    ASSERT_TRUE(cache.add(other, hash));
    // `found` still names the entry because the hash is the same. The size of 3 is that of the
    // second file, against 10 for the first.
    EXPECT_EQ(3u, bfs::file_size(found));

    // A missing file, or an empty hash, is refused.
    EXPECT_FALSE(cache.add((m_dir / "missing").string(), hashOf(2)));
    EXPECT_FALSE(cache.add(makeFile(m_dir / "x", 1), ""));
    EXPECT_FALSE(cache.find("", found));
    EXPECT_FALSE(cache.contains(hashOf(2)));

    cache.remove(hash);
    EXPECT_FALSE(cache.contains(hash));
    EXPECT_TRUE(entries().empty());
}

// Tries strings that are not 64 hexadecimal characters on each operation. add must leave the
// source in place, find must leave its output empty, and remove must not touch the file beside the
// cache.
TEST_F(DeleteCacheTest, HostileHashesNeverLeaveTheCache)
{
    DeleteCache cache(Sync::fs::Path(m_cacheDir.string()));
    // A file beside the cache that a crafted hash could reach.
    const std::string victimName = std::string(61, 'b');
    std::string victim = makeFile(m_dir / victimName, 4);
    const char* hostile[] = {
        "../../x",
        "../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",  // 64, reaches victim
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 63
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 65
        "gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // not hex
        "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    };
    for (const char* h : hostile) {
        SCOPED_TRACE(h);
        std::string source = makeFile(m_dir / "payload", 2);
        EXPECT_FALSE(cache.add(source, h));
        EXPECT_TRUE(bfs::exists(source));
        std::string found;
        EXPECT_FALSE(cache.find(h, found));
        EXPECT_TRUE(found.empty());
        EXPECT_FALSE(cache.contains(h));
        // remove returns nothing to check, so its effect is judged by whether the neighbouring
        // file survives.
        cache.remove(h);
        EXPECT_TRUE(bfs::exists(victim));
    }
    EXPECT_TRUE(entries().empty());
    // Upper-case hexadecimal is a hash too.
    std::string upper(64, 'A');
    EXPECT_TRUE(cache.add(makeFile(m_dir / "payload", 2), upper));
    EXPECT_TRUE(cache.contains(upper));
}

// One row of the cleanup table. Entry number i is stored under hashOf(i), which is how the indexes
// in `kept` find their files.
struct CleanupCase {
    const char* name;
    long long maxSize;
    std::vector<std::pair<long long, size_t> > entries;  // age in seconds, size
    std::set<int> kept;                                 // indexes of entries that stay
    bool onlyCount;  // equal ages: which ones go depends on the listing order
};

class DeleteCacheCleanup : public DeleteCacheTest,
                           public ::testing::WithParamInterface<CleanupCase> {};

// Sets the limits, fills the folder by hand, runs one cleanup and compares what is left. The
// limits are in place before the cache is built, whenever it reads them.
TEST_P(DeleteCacheCleanup, KeepsWhatTheLimitsAllow)
{
    const CleanupCase& c = GetParam();
    Voveri::Config::lookup("sync.deletecachesize")->fromString(std::to_string(c.maxSize));
    // In seconds, 259200 is 3 days and 900 is 15 minutes. An entry of 4 days therefore expires,
    // one of 2 days does not, and one of 5 minutes is too young to be trimmed.
    Voveri::Config::lookup("sync.deletecacheexpiry")->fromString("259200");
    Voveri::Config::lookup("sync.deletecachemin")->fromString("900");
    DeleteCache cache(Sync::fs::Path(m_cacheDir.string()));
    for (size_t i = 0; i < c.entries.size(); ++i) {
        // The entries bypass add, which would stamp them with the current time and lose the ages
        // from the table.
        bfs::path p = m_cacheDir / hashOf(static_cast<int>(i));
        makeFile(p, c.entries[i].second);
        setAge(p, c.entries[i].first);
    }
    cache.cleanup();
    std::set<std::string> expected;
    for (int i : c.kept)
        expected.insert(hashOf(i));
    if (c.onlyCount)
        EXPECT_EQ(expected.size(), entries().size());
    else
        EXPECT_EQ(expected, entries());
}

const long long kMin = 60, kHour = 3600, kDay = 86400;

// At the limit, 500 + 500 = 1000 is not over 1000, so both stay. The young entries total 3000
// against 1024 but are all under 15 minutes old, so the minimum age wins over the size. With equal
// times, 2000 falls to 1500 and then to 1000, so two remain.
INSTANTIATE_TEST_SUITE_P(
    Table, DeleteCacheCleanup,
    ::testing::Values(
        CleanupCase{"expired_whatever_the_size", 1 << 20, {{4 * kDay, 10}, {kHour, 10}}, {1}, false},
        // 2000 units over a 1024 limit: the two oldest go, the total falls to 1000.
        CleanupCase{"trimmed_oldest_first",
                    1024,
                    {{10 * kMin, 500}, {kHour, 500}, {2 * kHour, 500}, {3 * kHour, 500}},
                    {0, 1},
                    false},
        CleanupCase{"exactly_at_the_limit", 1000, {{kHour, 500}, {2 * kDay, 500}}, {0, 1}, false},
        CleanupCase{"all_younger_than_the_minimum",
                    1024,
                    {{kMin, 1000}, {2 * kMin, 1000}, {5 * kMin, 1000}},
                    {0, 1, 2},
                    false},
        // Equal write times are kept apart: enough of them go to meet the limit.
        CleanupCase{"equal_write_times",
                    1024,
                    {{kHour, 500}, {kHour, 500}, {kHour, 500}, {kHour, 500}},
                    {2, 3},
                    true}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return info.param.name; });

// Everything placed here is 10 days old, so age alone would condemn it all. The text file survives
// because its name is not a hash, and the folder survives although its name looks like one.
TEST_F(DeleteCacheTest, CleanupLeavesOtherEntriesAndHonoursStop)
{
    DeleteCache cache(Sync::fs::Path(m_cacheDir.string()));
    bfs::path old = m_cacheDir / hashOf(1);
    makeFile(old, 5);
    setAge(old, 10 * kDay);
    bfs::path stray = m_cacheDir / "notes.txt";
    makeFile(stray, 5);
    setAge(stray, 10 * kDay);
    bfs::create_directory(m_cacheDir / std::string(64, 'c'));
    setAge(m_cacheDir / std::string(64, 'c'), 10 * kDay);

    // The callback asks to stop from the start, so the expired entry must still be there. This has
    // to run before the full cleanup, which removes it.
    cache.cleanup([] { return true; });
    EXPECT_TRUE(bfs::exists(old));

    cache.cleanup();
    EXPECT_FALSE(bfs::exists(old));
    EXPECT_TRUE(bfs::exists(stray));
    EXPECT_TRUE(bfs::is_directory(m_cacheDir / std::string(64, 'c')));
}

TEST_F(DeleteCacheTest, ConstructorFailsWhenNoFolderCanBeMade)
{
    // A regular file stands where a parent folder would be needed, so the cache folder cannot be
    // created and the constructor throws.
    makeFile(m_dir / "blocker", 1);
    EXPECT_THROW(DeleteCache(Sync::fs::Path((m_dir / "blocker" / "cache").string())),
                 std::runtime_error);
}

}  // namespace
