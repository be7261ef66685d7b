/*
 * Four threads write and read one shared snapshot at the same time, each in its own folder, to
 * check that no row is lost or mixed up. The folder rows are stored before the threads start, so
 * the folder count stays fixed while they run. Failures inside the threads go into an atomic
 * counter, which the main thread checks after joining them.
 */
#include "daemon/snapshot/sqlite_snapshot.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Operations from several threads at once are serialised by the snapshot
// itself: every write lands, reads never see a half-written row.
TEST(SnapshotConcurrency, ThreadsShareOneSnapshot)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array, and the path
    // is copied only afterwards.
    char tmpl[] = "/tmp/snapshot_threads.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string root = "/home/u/Lumora";
    {
        // Lives in an inner scope so that it is destroyed before its folder is deleted.
        Sync::SQLiteSnapshot snapshot(dir + "/state.dat", "alice");
        snapshot.setRootPath(root);
        snapshot.setDirectoryInfo(root, "root", "https://h/root", "");
        const int kThreads = 4, kFiles = 100;
        for (int t = 0; t < kThreads; ++t)
            snapshot.setDirectoryInfo(root + "/t" + std::to_string(t), "dir-" + std::to_string(t),
                                      "https://h/d", "");
        std::atomic<int> badReads(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kFiles; ++i) {
                    const std::string path =
                        root + "/t" + std::to_string(t) + "/f" + std::to_string(i);
                    Sync::Snapshot::FileInfo info;
                    info.size = i;
                    info.mtime = t;
                    info.stime = 1;
                    info.uuid = "u-" + std::to_string(t) + "-" + std::to_string(i);
                    info.url = "https://h/f";
                    snapshot.setFileInfo(path, &info, i % 2 == 0);
                    boost::shared_ptr<Sync::Snapshot::FileInfo> back =
                        snapshot.getFileInfo(path, false);
                    // The uuid is unique to thread and index, such as u-2-7, so a row from another
                    // thread would be noticed.
                    if (!back || back->uuid != info.uuid || back->size != i)
                        ++badReads;
                    int files = 0, folders = 0;
                    snapshot.getCounts(files, folders);
                    // The root and the four thread folders make 5; the file count is still
                    // changing, so it is not checked here.
                    if (folders != kThreads + 1)
                        ++badReads;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(0, badReads.load());
        int files = 0, folders = 0;
        EXPECT_TRUE(snapshot.getCounts(files, folders));
        EXPECT_EQ(kThreads * kFiles, files);
        // Children are looked up by the folder's uuid, not its path.
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(size_t(kFiles), snapshot.getChildren("dir-" + std::to_string(t)).size());
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

}  // namespace
