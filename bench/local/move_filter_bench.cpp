// A burst of 100k item events through the move filter (quiet time 0) into a
// counting sink: events per second from the first handleEvent to the last
// delivery. Half of the burst are moves, so the split and recombination path
// is measured too.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "daemon/local/move_filter.h"
#include "voveri/config.h"
#include "voveri/iomanager.h"
#include "voveri/log.h"

namespace {

// End of the chain behind the filter. Events can arrive on an IOManager thread while the benchmark
// thread sits in waitFor(), so the count is guarded by the mutex.
class CountingSink : public Sync::EventSink {
public:
    void handleEvent(const Sync::LocalEvent& e) override
    {
        // Relies on the order of the enum: types below ItemChanged are neither counted nor wake
        // the waiter.
        if (e.type < Sync::LocalEvent::ItemChanged)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    void waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The test is >= because several events may be counted before the waiter gets to run.
        changed.wait(lock, [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
};

Sync::LocalEvent item(Sync::LocalEvent::EventType type, const std::string& path,
                      const std::string& newPath = "")
{
    Sync::LocalEvent e;
    e.type = type;
    e.kind = Sync::LocalEvent::File;
    e.path = path;
    e.newPath = newPath;
    return e;
}

void BM_MoveFilterBurst(benchmark::State& state)
{
    Voveri::Log::setLevel("", Voveri::Log::WARN);
    Voveri::Config::lookup("tarvik.movequiescetime")->fromString("0");
    const int n = static_cast<int>(state.range(0));
    boost::shared_ptr<Voveri::IOManager> io = boost::make_shared<Voveri::IOManager>(static_cast<size_t>(state.range(1)));
    std::vector<Sync::LocalEvent> burst;
    size_t expected = 0;
    for (int i = 0; i < n; ++i) {
        std::string p = "/sync/folder" + std::to_string(i % 100) + "/file_" + std::to_string(i);
        // Odd numbers become moves, so 100,000 events hold 50,000 of them. For i = 101 the path is
        // /sync/folder1/file_101, moved to the same name with ".moved" added.
        if (i % 2) {
            burst.push_back(item(Sync::LocalEvent::ItemMoved, p, p + ".moved"));
        } else {
            burst.push_back(item(Sync::LocalEvent::ItemChanged, p));
        }
        // A move adds one, not two: its halves must reach the sink joined again for the count to
        // fit.
        ++expected;
    }
    // A new filter and sink for each iteration, so the count starts from zero and no state carries
    // over.
    for (auto _ : state) {
        Sync::MoveFilter::ptr filter = boost::make_shared<Sync::MoveFilter>(
            io, Sync::LocalSnapshotSource::ptr(), Sync::fs::Path("/sync"),
            [](const std::string&) { return std::string(); });
        boost::shared_ptr<CountingSink> sink = boost::make_shared<CountingSink>();
        filter->setSink(sink);
        std::promise<void> fed;
        // The filter is fed from the IOManager. The lambda holds references to locals of this
        // loop, so the wait on `fed` must come before they go out of scope.
        io->schedule([&] {
            Sync::LocalEvent start;
            start.type = Sync::LocalEvent::StartEvent;
            filter->handleEvent(start);
            for (const Sync::LocalEvent& e : burst)
                filter->handleEvent(e);
            fed.set_value();
        });
        fed.get_future().wait();
        // `fed` only says that the burst went in; the time ends when the last delivery has come
        // out.
        sink->waitFor(expected);
        state.PauseTiming();
        std::promise<void> stopped;
        // The stop also runs on the IOManager, outside the measured time, and is waited for
        // because the filter is destroyed at the end of the iteration.
        io->schedule([&] {
            Sync::LocalEvent stop;
            stop.type = Sync::LocalEvent::StopEvent;
            filter->handleEvent(stop);
            stopped.set_value();
        });
        stopped.get_future().wait();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    io->stop();
}

// The first argument is the number of events, the second goes to the IOManager's constructor.
BENCHMARK(BM_MoveFilterBurst)->Args({100000, 1})->Args({100000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
