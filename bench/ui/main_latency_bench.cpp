// How long an event posted from an engine thread waits for the main thread,
// with the main loop idle and while the file queue's counters change 100,000
// times a second (each change asking for a status update, which the wrapper
// coalesces into at most one pending hop). A probe thread posts a stamped
// closure every millisecond through the same hop the engine's notifications
// take; the main thread records how long each waited.
//
// The main loop blocks in its wait as the application's does. The paired
// benchmark alternates half-second idle and loaded windows and compares the
// pooled p99s (p99_ratio), so both sides meet the same machine.
//
// Counters: p50_us, p99_us, max_us of the probe's wait; changes_per_s the
// load reached; recomputations_per_turn and max_recomputations_per_turn of
// the status line per turn of the main loop (target: p99 at most 1.5 x idle,
// at most one recomputation per turn).
//
//   build/bench/ui/bench_ui_latency [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "daemon/file_queue/file_queue.h"
#include "daemon/tree/sync_tree.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/main_queue.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Window {
    std::vector<double> waitsUs;
    uint64_t changes = 0;
    double seconds = 0;
    uint64_t turns = 0;
    uint64_t recomputations = 0;
    uint64_t maxPerTurn = 0;
};

Window runWindow(Ui::AppController& controller, Sync::FileQueue& queue, bool load, double seconds)
{
    Window w;
    std::atomic<bool> stop{false};
    std::vector<double> waits;
    waits.reserve(static_cast<size_t>(seconds * 1100));

    // Turns of the main loop (each wake of the main-thread queue is one), and
    // the most status recomputations that one turn ran.
    const uint64_t recomputedBefore = controller.statusRecomputations();
    const uint64_t wakesBefore = Ui::MainQueue::instance().wakeCount();
    uint64_t lastWake = ~0ull, inThisTurn = 0;
    QMetaObject::Connection recompute = QObject::connect(
        controller.daemon(), &Ui::DaemonWrapper::countersChanged, [&] {
            const uint64_t wake = Ui::MainQueue::instance().wakeCount();
            inThisTurn = wake == lastWake ? inThisTurn + 1 : 1;
            lastWake = wake;
            w.maxPerTurn = std::max(w.maxPerTurn, inThisTurn);
        });

    std::thread probe([&] {
        Clock::time_point next = Clock::now();
        while (!stop.load()) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            const Clock::time_point posted = Clock::now();
            Ui::postToMain([posted, &waits] {
                waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
            });
        }
    });
    std::atomic<uint64_t> changes{0};
    std::thread writer([&] {
        if (!load)
            return;
        // 100 changes per millisecond, paced against the clock.
        Clock::time_point next = Clock::now();
        uint64_t i = 0;
        while (!stop.load()) {
            next += std::chrono::milliseconds(1);
            for (int k = 0; k < 100; ++k, ++i) {
                if (i % 2)
                    queue.bytesLeft.set(1000 + i);
                else
                    queue.transferCount.set(1 + (i / 2) % 3);
            }
            changes.fetch_add(100, std::memory_order_relaxed);
            std::this_thread::sleep_until(next);
        }
    });

    // The main loop as the application runs it: blocked in its wait until
    // an event comes.
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    stop.store(true);
    probe.join();
    writer.join();
    while (Ui::MainQueue::instance().pending())
        QCoreApplication::processEvents();
    QObject::disconnect(recompute);
    w.turns = Ui::MainQueue::instance().wakeCount() - wakesBefore;

    w.waitsUs = std::move(waits);
    w.changes = changes.load();
    w.seconds = timer.elapsed() / 1000.0;
    w.recomputations = controller.statusRecomputations() - recomputedBefore;
    return w;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

Ui::AppController& controller()
{
    static Ui::AppController* c = [] {
        Ui::AppController& ctl = Ui::AppController::theController();
        ctl.setUpDaemonWrapper();
        ctl.setUpStatusItem();
        ctl.setConnected(true);
        return &ctl;
    }();
    return *c;
}

boost::shared_ptr<Sync::FileQueue>& fileQueue()
{
    static boost::shared_ptr<Sync::FileQueue> queue = [] {
        auto q = boost::make_shared<Sync::FileQueue>(Sync::Connection::HttpConnectionPoolPtr());
        static Sync::NewSyncTree tree;
        controller().daemon()->installAdapters(q, tree.getRoot());
        return q;
    }();
    return queue;
}

void BM_MainThreadEventLatency(benchmark::State& state)
{
    Ui::AppController& c = controller();
    boost::shared_ptr<Sync::FileQueue> queue = fileQueue();
    const bool load = state.range(0) != 0;
    Window w;
    for (auto _ : state)
        w = runWindow(c, *queue, load, 3.0);
    state.counters["p50_us"] = percentile(w.waitsUs, 0.50);
    state.counters["p99_us"] = percentile(w.waitsUs, 0.99);
    state.counters["max_us"] = percentile(w.waitsUs, 1.0);
    state.counters["probes"] = static_cast<double>(w.waitsUs.size());
    state.counters["changes_per_s"] = w.changes / w.seconds;
    state.counters["recomputations_per_s"] = w.recomputations / w.seconds;
    state.counters["recomputations_per_turn"] = w.turns ? double(w.recomputations) / w.turns : 0;
    state.counters["max_recomputations_per_turn"] = static_cast<double>(w.maxPerTurn);
    state.SetLabel(load ? "counters changing 100k/s" : "idle loop");
}
BENCHMARK(BM_MainThreadEventLatency)->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Idle and loaded windows of half a second, alternating 12 times, pooled:
// the two sides meet the same machine (other programs' load drifts over a
// run, and a blocked thread's wake-up time with it).
void BM_MainThreadEventLatencyPaired(benchmark::State& state)
{
    Ui::AppController& c = controller();
    boost::shared_ptr<Sync::FileQueue> queue = fileQueue();
    std::vector<double> idle, loaded;
    uint64_t maxPerTurn = 0, recomputations = 0;
    double loadedSeconds = 0;
    for (auto _ : state) {
        for (int round = 0; round < 12; ++round) {
            Window a = runWindow(c, *queue, false, 0.5);
            Window b = runWindow(c, *queue, true, 0.5);
            idle.insert(idle.end(), a.waitsUs.begin(), a.waitsUs.end());
            loaded.insert(loaded.end(), b.waitsUs.begin(), b.waitsUs.end());
            maxPerTurn = std::max(maxPerTurn, b.maxPerTurn);
            recomputations += b.recomputations;
            loadedSeconds += b.seconds;
        }
    }
    const double idleP99 = percentile(idle, 0.99), loadedP99 = percentile(loaded, 0.99);
    state.counters["idle_p50_us"] = percentile(idle, 0.50);
    state.counters["idle_p99_us"] = idleP99;
    state.counters["load_p50_us"] = percentile(loaded, 0.50);
    state.counters["load_p99_us"] = loadedP99;
    state.counters["p99_ratio"] = idleP99 > 0 ? loadedP99 / idleP99 : 0;
    state.counters["recomputations_per_s"] = loadedSeconds > 0 ? recomputations / loadedSeconds : 0;
    state.counters["max_recomputations_per_turn"] = static_cast<double>(maxPerTurn);
    state.SetLabel("12 x (0.5 s idle, 0.5 s at 100k changes/s)");
}
BENCHMARK(BM_MainThreadEventLatencyPaired)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Ui::MainQueue::instance();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    controller().daemon()->shutdown();
    return 0;
}
