// Runs a function on a fiber of an IOManager and waits for its result: the
// relay watcher's start and stop take fiber locks and wait on fiber events.
#pragma once

#include <future>
#include <memory>

#include "voveri/iomanager.h"

namespace RelayTest {

template <class F>
auto onFiber(Voveri::IOManager& io, F fn) -> decltype(fn())
{
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(fn);
    auto result = task->get_future();
    io.schedule([task] { (*task)(); });
    return result.get();
}

}  // namespace RelayTest
