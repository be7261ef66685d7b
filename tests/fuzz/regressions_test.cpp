// Every committed seed and every input that once found a fault, fed through
// the fuzz targets' bodies in the ordinary build, so a fixed fault stays fixed.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {
// Test names and failure messages show the target's name.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace LmrFuzz

namespace {

namespace bfs = boost::filesystem;

std::vector<bfs::path> filesIn(const bfs::path& folder)
{
    std::vector<bfs::path> files;
    if (bfs::is_directory(folder))
        for (const bfs::directory_entry& e : bfs::directory_iterator(folder))
            if (bfs::is_regular_file(e.path()) && e.path().filename().string()[0] != '.')
                files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents(const bfs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FuzzInputs : public ::testing::TestWithParam<LmrFuzz::Target> {};

TEST_P(FuzzInputs, EverySeedAndRegressionRunsClean)
{
    const LmrFuzz::Target& target = GetParam();
    const bfs::path root(LMR_FUZZ_SOURCE_DIR);
    const std::vector<bfs::path> seeds = filesIn(root / "corpus" / target.name);
    // Each target ships seeds; a missing folder would silently test nothing.
    ASSERT_FALSE(seeds.empty()) << "no seeds for " << target.name;
    std::vector<bfs::path> all = seeds;
    for (const bfs::path& p : filesIn(root / "regressions" / target.name))
        all.push_back(p);
    for (const bfs::path& p : all) {
        SCOPED_TRACE(p.string());
        const std::string bytes = contents(p);
        EXPECT_EQ(0, target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}

std::vector<LmrFuzz::Target> allTargets()
{
    size_t n = 0;
    const LmrFuzz::Target* t = LmrFuzz::targets(n);
    return std::vector<LmrFuzz::Target>(t, t + n);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(allTargets()),
                         [](const ::testing::TestParamInfo<LmrFuzz::Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
