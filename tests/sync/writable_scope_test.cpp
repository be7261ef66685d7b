// The scope guard that lifts a read-only state for one block.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/sync/writable_scope.h"

namespace {

// Uses lstat, so a link would be described itself, not its target. The 07777 mask drops the file
// type bits, which lets the result compare directly with octal modes such as 0644.
mode_t modeOf(const std::string& path)
{
    struct ::stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return st.st_mode & 07777;
}

class WritableScope : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/writable_scope.XXXXXX";
        // mkdtemp writes the generated name over the X characters, so tmpl has to be a writable
        // array.
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    // Modes are opened up first, because a test that stopped early can leave a read-only folder
    // that rm could not empty. The chmod results are ignored since "ro" is often gone already.
    void TearDown() override
    {
        ::chmod(dir.c_str(), 0700);
        ::chmod((dir + "/ro").c_str(), 0700);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string dir;
};

} // namespace

TEST_F(WritableScope, ChangesOnlyTheOwnerWriteBitAndPutsItBack)
{
    // Each row gives the mode before, within and after the block. With 0551 the guard adds only
    // 0200, giving 0751, and the group and other bits stay as they were.
    struct Case {
        const char* name;
        bool folder;
        mode_t mode;
        bool keep;        // the owner switches the restore off
        mode_t inside;    // mode within the block
        mode_t after;     // mode after it
    } cases[] = {
        {"read-only folder", true, 0555, false, 0755, 0555},
        {"read-only file", false, 0444, false, 0644, 0444},
        {"writable file", false, 0640, false, 0640, 0640},
        {"odd bits kept", true, 0551, false, 0751, 0551},
        {"restore switched off", false, 0444, true, 0644, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/ro";
        if (c.folder)
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        else
            std::ofstream(path) << "x";
        // The mode is set in a separate step because the umask filters the mode given at creation.
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        {
            Sync::MakeWritable guard{Sync::fs::Path(path)};
            EXPECT_EQ((c.mode & 0200) == 0, guard.m_wasReadOnly);
            EXPECT_EQ(c.inside, modeOf(path));
            // Set after construction and still honoured, so the guard reads m_keep when the block
            // ends. In the last row 0444 therefore stays at 0644.
            guard.m_keep = c.keep;
        }
        EXPECT_EQ(c.after, modeOf(path));
        ::chmod(path.c_str(), 0700);
        // Every case reuses the same path, so it must be free before the next one creates its
        // item.
        ASSERT_EQ(0, c.folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str()));
    }
}

TEST_F(WritableScope, NothingAtThePathDoesNothingAtEitherEnd)
{
    const std::string path = dir + "/missing";
    {
        Sync::MakeWritable guard{Sync::fs::Path(path)};
        EXPECT_FALSE(guard.m_item);
        EXPECT_FALSE(guard.m_wasReadOnly);
    }
    EXPECT_NE(0, ::access(path.c_str(), F_OK));

    // An item removed within the block is not recreated or touched.
    const std::string file = dir + "/gone";
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0444);
    {
        Sync::MakeWritable guard{Sync::fs::Path(file)};
        // The guard has already lifted the read-only mode here, so its destructor has a restore
        // pending for a path that no longer exists.
        ASSERT_EQ(0, ::unlink(file.c_str()));
    }
    EXPECT_NE(0, ::access(file.c_str(), F_OK));
}
