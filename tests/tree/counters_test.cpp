/*
 * Checks a counter that reports through a callback and a value holder that signals its changes.
 * The counter tests drive the count directly and through scoped helpers, then compare the reported
 * values. The property tests count signals for optional and plain values, and one reads a property
 * while another thread writes it.
 */
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "daemon/core/metadata_operation.h"
#include "daemon/core/property.h"

using namespace Sync;

TEST(MetadataOperation, ReportsOnlyLeavingAndReturningToZero)
{
    MetadataOperation::ptr counter = MetadataOperation::create();
    std::vector<unsigned long> told;
    // This raises the count to 1 unheard, so the drop to 0 below is the first thing the callback
    // sees.
    counter->adjustCount(true);  // no callback yet: only counted
    counter->setCallback([&](unsigned long n) { told.push_back(n); });
    counter->adjustCount(false);
    EXPECT_EQ((std::vector<unsigned long>{0}), told);

    told.clear();
    {
        MetadataOperationHelp outer(counter);
        // Going 0 to 1 reports 1, the steps 1 to 2 and 2 to 1 are silent, and 1 to 0 reports 0.
        MetadataOperationHelp inner(counter);
        EXPECT_EQ(2, counter->count());
    }
    EXPECT_EQ((std::vector<unsigned long>{1, 0}), told);
}

TEST(Property, SignalsOnlyRealChanges)
{
    Property<boost::optional<unsigned long long> > p;
    int signals = 0;
    p.changed.connect([&] { ++signals; });

    EXPECT_FALSE(p.reset());  // empty stays silent
    EXPECT_TRUE(p.set(0ull));  // an empty property always takes the value
    EXPECT_FALSE(p.set(0ull));
    EXPECT_TRUE(p.set(5ull));
    EXPECT_EQ(5ull, *p.value());
    EXPECT_TRUE(p.reset());  // holding 0 or any value: emptied, one signal
    EXPECT_FALSE(p.value());
    // One signal each for setting 0, setting 5 and the reset.
    EXPECT_EQ(3, signals);

    Property<unsigned long long> n;
    int nSignals = 0;
    n.changed.connect([&] { ++nSignals; });
    n.assign(0);  // assign signals even without a change
    EXPECT_FALSE(n.set(0));
    EXPECT_EQ(1, nSignals);
}

TEST(Property, ReadFromAnotherThreadWhileWritten)
{
    Property<boost::optional<unsigned long long> > p;
    std::thread reader([&] {
        unsigned long long last = 0;
        for (int i = 0; i < 20000; ++i) {
            boost::optional<unsigned long long> v = p.value();
            if (v) {
                // The writer only counts upward, so a value below the last one read would mean a
                // stale or torn read.
                EXPECT_GE(*v, last);
                last = *v;
            }
        }
    });
    for (unsigned long long i = 1; i <= 20000; ++i)
        p.set(i);
    // The reader uses p by reference, so it must end before p goes out of scope.
    reader.join();
    EXPECT_EQ(20000ull, *p.value());
}
