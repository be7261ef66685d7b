// Resident memory and CPU time of an engine that runs (state 4) on a sync
// folder of many files in step with its snapshot, with nothing changing.
//   idle_engine [files] [seconds] [relay socket]   (defaults 10000, 600, none)
// The test sync service runs as a program of its own, so the figures are
// the engine's alone. Given the socket of a running evtrelayd the relay
// watcher runs, else the polling watcher; the
// synchronizers are the test stand-ins (the remote side does nothing).
// Settings come from the environment too (SYNC_LOCALSCANINTERVAL=0: the
// polling watcher scans once only, which is what an idle relay costs).
// IDLE_ENGINE_EXIT_AT_IDLE=1 ends the process at the end of the idle period
// without releasing anything, so that a heap profiler's "leaked" figure is
// what the idle engine holds (heaptrack -o out idle_engine 10000 2).

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "daemon/engine/daemon.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "tests/engine/engine_test_util.h"
#include "tests/service/test_service.h"
#include "voveri/config.h"

namespace {

double cpuSeconds()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The engine's states as they are posted; the interface's other
// notifications are not kept (a recorder of all of them would grow with the
// tree and be counted as the engine's memory).
class StateListener {
public:
    StateListener()
    {
        m_id = Sync::NotificationCenter::getInstance()->addListener(
            [this](const Sync::Notification& n, int) {
                if (n.type != Sync::NotificationType::APP_STATE)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_states.push_back(n.code);
                m_changed.notify_all();
            },
            Sync::NotificationType::APP_STATE);
    }
    ~StateListener() { Sync::NotificationCenter::getInstance()->removeListener(m_id); }
    bool waitFor(int state)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(10), [&] {
            return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
        });
    }

private:
    int m_id;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_states;
};

double heapInUseMiB()
{
    struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double residentMiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
    const int perFolder = 100;

    boost::filesystem::path dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("idle-engine-%%%%%%");
    boost::filesystem::path sync = dir / "Lumora";
    boost::filesystem::create_directories(sync);
    Voveri::Config::loadFromEnvironment();
    Voveri::Config::lookup("sync.relaysocketpath")->fromString(argc > 3 ? std::string(argv[3]) : (dir / "no-relay").string());

    LmrTest::TestService::Options options;
    options.subprocess = true;
    LmrTest::TestService service(options);
    service.start();
    std::string rootId = service.item("").id;

    // The folder and its snapshot are made by a child process, so that what
    // making them cost stays out of the engine's figures.
    pid_t maker = ::fork();
    if (maker < 0) {
        std::perror("fork");
        return 1;
    }
    if (maker == 0) {
        Sync::SQLiteSnapshot snapshot((dir / "state.dat").string(), "bench");
        snapshot.setRootPath(sync.string());
        snapshot.setDirectoryInfo(sync.string(), rootId, service.serviceRootUrl(), "");
        for (int i = 0; i < files; ++i) {
            boost::filesystem::path folder = sync / ("folder-" + std::to_string(i / perFolder));
            if (i % perFolder == 0) {
                boost::filesystem::create_directories(folder);
                snapshot.setDirectoryInfo(folder.string(), "folder-uuid-" + std::to_string(i / perFolder),
                                          service.serviceRootUrl(), "");
            }
            boost::filesystem::path file = folder / ("file-" + std::to_string(i) + ".txt");
            std::ofstream(file.string()) << "content " << i;
            struct stat st;
            ::stat(file.c_str(), &st);
            Sync::Snapshot::FileInfo info;
            info.size = st.st_size;
            info.mtime = st.st_mtime;
            info.uuid = "file-uuid-" + std::to_string(i);
            snapshot.setFileInfo(file.string(), &info, true);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "making the sync folder failed\n";
        return 1;
    }

    EngineTest::StandIns standIns;
    StateListener notes;
    boost::shared_ptr<Sync::IDaemon> engine = Sync::createDaemon(standIns.components());
    engine->setLumoraSuiteTokenInfo(service.token(), service.baseUrl(), "bench", service.caPem());
    engine->setSnapshotPath(Sync::fs::Path((dir / "state.dat").string()));
    engine->authenticate(false);
    if (!notes.waitFor(2)) {
        std::cerr << "sign-in failed\n";
        return 1;
    }
    engine->setSyncFolderPath(Sync::fs::Path(sync.string()));
    engine->start();
    if (!notes.waitFor(4)) {
        std::cerr << "start failed\n";
        return 1;
    }
    // Let the first full scan settle, and the first pass of the periodic
    // tasks (30 s after the start) return the start-up's freed memory.
    std::this_thread::sleep_for(std::chrono::seconds(40));

    double cpu0 = cpuSeconds(), rss0 = residentMiB(), heap0 = heapInUseMiB();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu1 = cpuSeconds(), rss1 = residentMiB(), heap1 = heapInUseMiB();
    int state = engine->getState();
    if (std::getenv("IDLE_ENGINE_EXIT_AT_IDLE")) {
        // For heap profilers: what is still allocated now is what the idle
        // engine holds.
        std::printf("heap in use at idle: %.1f MiB\n", heap1);
        std::fflush(nullptr);
        service.stop();
        ::_exit(0);
    }
    engine->stop();
    service.stop();
    boost::filesystem::remove_all(dir);

    double cpu = cpu1 - cpu0;
    std::printf("files %d, idle %d s, state %d, watcher: %s\n", files, seconds, state, argc > 3 ? "relay" : "polling");
    std::printf("resident memory: %.1f MiB at the start of the idle period, %.1f MiB at its end\n", rss0, rss1);
    std::printf("heap in use: %.1f MiB at the start, %.1f MiB at the end\n", heap0, heap1);
    std::printf("CPU: %.2f s over %d s = %.3f %% of one core\n", cpu, seconds, 100.0 * cpu / seconds);
    return state == Sync::IDaemon::kStateRunning ? 0 : 1;
}
