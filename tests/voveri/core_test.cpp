// Exceptions, settings and logging of the fiber kit.
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include "voveri/config.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace {

// Keeps the exception alive after the handler that caught it has ended, so it can be thrown again
// elsewhere.
struct StoredFailure {
    boost::exception_ptr failure;
};

// A function of its own so that the backtrace has a known frame: the test looks for this name in
// the description, so renaming it breaks the test.
void failDeep(StoredFailure& out)
{
    try {
        VOVERI_THROW(Voveri::FileNotFoundException(ENOENT, "/no/such"));
    } catch (...) {
        // Has to be called inside the handler, while the exception is still being handled.
        out.failure = boost::current_exception();
    }
}

TEST(Exception, RoundTripKeepsTypeAndLocation)
{
    StoredFailure stored;
    failDeep(stored);
    ASSERT_TRUE(stored.failure);
    try {
        boost::rethrow_exception(stored.failure);
        // Reached when the rethrow does not throw; without it the test would pass with none of the
        // checks below having run.
        FAIL() << "nothing thrown";
    } catch (const Voveri::FileNotFoundException& e) {
        EXPECT_EQ(ENOENT, e.error());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/no/such"));
        EXPECT_NE(nullptr, boost::get_error_info<boost::throw_file>(e));
        // ASSERT where a null pointer would leave nothing to check, as with the backtrace below,
        // which is dereferenced right after.
        ASSERT_NE(nullptr, boost::get_error_info<boost::throw_line>(e));
        const std::vector<void*>* bt = boost::get_error_info<Voveri::errinfo_backtrace>(e);
        ASSERT_NE(nullptr, bt);
        EXPECT_FALSE(bt->empty());
        // A captured backtrace holds at most 64 frames.
        EXPECT_LE(bt->size(), 64u);
        std::string text = Voveri::describe(e);
        EXPECT_NE(std::string::npos, text.find("Voveri::FileNotFoundException")) << text;
        // The colon after the file name checks that a position follows it, not just that the file
        // is mentioned.
        EXPECT_NE(std::string::npos, text.find("core_test.cpp:")) << text;
        EXPECT_NE(std::string::npos, text.find("failDeep")) << text;
    }
}

TEST(Exception, WithoutMessageNamesItsType)
{
    try {
        VOVERI_THROW(Voveri::Exception());
    } catch (const std::exception& e) {
        EXPECT_STREQ("Voveri::Exception", e.what());
    }
}

TEST(Exception, ErrnoMapping)
{
    // The table stores pointers because type_info objects cannot be copied; they live as long as
    // the program. Several codes share a type, such as ENOSPC and EDQUOT, while EIO has no class
    // of its own and falls back to NativeException.
    struct Case {
        int error;
        const std::type_info* type;
    } cases[] = {
        {ENOENT, &typeid(Voveri::FileNotFoundException)},
        {ENOSPC, &typeid(Voveri::OutOfDiskSpaceException)},
        {EDQUOT, &typeid(Voveri::OutOfDiskSpaceException)},
        {EACCES, &typeid(Voveri::AccessDeniedException)},
        {EPERM, &typeid(Voveri::AccessDeniedException)},
        {EROFS, &typeid(Voveri::AccessDeniedException)},
        {EEXIST, &typeid(Voveri::FileExistsException)},
        {ENOTEMPTY, &typeid(Voveri::DirectoryNotEmptyException)},
        {EIO, &typeid(Voveri::NativeException)},
    };
    for (const Case& c : cases) {
        try {
            Voveri::throwErrno(c.error, "ctx");
        } catch (const Voveri::NativeException& e) {
            // The thrown object is Boost's wrapper around the mapped type: compare via dynamic casts.
            bool matches = false;
            // dynamic_cast needs a type known at compile time, so the table's type_info has to be
            // turned into one by this chain. A new type in the table needs a branch here, or it
            // lands in the last one, which accepts a NativeException that is not a
            // FileSystemException.
            if (*c.type == typeid(Voveri::FileNotFoundException))
                matches = dynamic_cast<const Voveri::FileNotFoundException*>(&e);
            else if (*c.type == typeid(Voveri::OutOfDiskSpaceException))
                matches = dynamic_cast<const Voveri::OutOfDiskSpaceException*>(&e);
            else if (*c.type == typeid(Voveri::AccessDeniedException))
                matches = dynamic_cast<const Voveri::AccessDeniedException*>(&e);
            else if (*c.type == typeid(Voveri::FileExistsException))
                matches = dynamic_cast<const Voveri::FileExistsException*>(&e);
            else if (*c.type == typeid(Voveri::DirectoryNotEmptyException))
                matches = dynamic_cast<const Voveri::DirectoryNotEmptyException*>(&e);
            else
                matches = !dynamic_cast<const Voveri::FileSystemException*>(&e);
            EXPECT_TRUE(matches) << "errno " << c.error << " gave " << Voveri::describe(e);
            // The original code survives the mapping, so ENOSPC and EDQUOT can still be told
            // apart.
            EXPECT_EQ(c.error, e.error());
        }
    }
}

TEST(Config, TypedParsingAndChangeSignal)
{
    Voveri::ConfigVar<unsigned int>::ptr u =
        Voveri::Config::lookup<unsigned int>("test.core.unsigned", 7u, "an unsigned setting");
    Voveri::ConfigVar<bool>::ptr b = Voveri::Config::lookup<bool>("test.core.flag", false, "a flag");
    Voveri::ConfigVar<std::string>::ptr s =
        Voveri::Config::lookup("test.core.text", "default", "a text");
    int changes = 0;
    u->monitor([&] { ++changes; });

    EXPECT_FALSE(u->fromString("-1"));  // must not wrap to the largest value
    EXPECT_FALSE(u->fromString("12abc"));
    // Larger than 4294967295, the most that a 32-bit unsigned int holds, so it is refused and not
    // cut down.
    EXPECT_FALSE(u->fromString("99999999999"));
    // The three refused texts left the default in place and sent no signal.
    EXPECT_EQ(7u, u->val());
    EXPECT_EQ(0, changes);
    EXPECT_TRUE(u->fromString("010"));  // decimal, not octal
    EXPECT_EQ(10u, u->val());
    EXPECT_TRUE(u->fromString("0x10"));
    EXPECT_EQ(16u, u->val());
    // One signal for 7 to 10 and one for 10 to 16.
    EXPECT_EQ(2, changes);
    u->val(16u);  // unchanged value: no signal
    EXPECT_EQ(2, changes);

    for (const char* yes : {"1", "true", "YES", "on"}) {
        // Reset each time, or the true left by the previous spelling would hide one that parses
        // but sets nothing.
        b->val(false);
        EXPECT_TRUE(b->fromString(yes)) << yes;
        EXPECT_TRUE(b->val()) << yes;
    }
    EXPECT_FALSE(b->fromString("maybe"));
    EXPECT_EQ("default", s->val());

    // Same name, same type: the same variable; another type is a programming error.
    EXPECT_EQ(u, Voveri::Config::lookup<unsigned int>("test.core.unsigned", 1u, "again"));
    EXPECT_THROW(Voveri::Config::lookup<int>("test.core.unsigned", 1, "clash"), std::logic_error);
    EXPECT_THROW(Voveri::Config::lookup<int>("Bad.Name", 1, "upper case"), std::invalid_argument);
}

TEST(Config, EnvironmentThenDictionaryThenEnvironment)
{
    // The variable name is the setting's name in upper case with dots turned into underscores:
    // test.core.env.a is read from TEST_CORE_ENV_A. The value -5000000000 does not fit in 32 bits,
    // which is why this setting is a long long.
    Voveri::ConfigVar<long long>::ptr a =
        Voveri::Config::lookup<long long>("test.core.env.a", 1, "set by the environment");
    Voveri::ConfigVar<int>::ptr b = Voveri::Config::lookup<int>("test.core.env.b", 2, "set by the dictionary");
    ::setenv("TEST_CORE_ENV_A", "-5000000000", 1);
    // test.core.unknown has no registered variable; load has to accept such an entry without
    // throwing.
    std::map<std::string, std::string> stored{{"test.core.env.a", "3"}, {"test.core.env.b", "4"},
                                              {"test.core.unknown", "x"}};
    Voveri::Config::load(stored);
    EXPECT_EQ(-5000000000LL, a->val());  // the environment wins over the stored settings
    EXPECT_EQ(4, b->val());
    ::unsetenv("TEST_CORE_ENV_A");

    std::vector<std::string> names;
    // Other settings of the process are visited too, so the test checks the order and looks for
    // one known name instead of comparing the full list.
    Voveri::Config::visit([&](Voveri::ConfigVarBase::ptr v) { names.push_back(v->name()); });
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "test.core.env.b"));
}

struct RecordingSink : Voveri::LogSink {
    struct Entry {
        std::string category, message;
        Voveri::Log::Level level;
        int line;
    };
    // Guards entries while several threads log at once. The test reads entries without it, after
    // the threads are joined and the sink is removed.
    std::mutex mutex;
    std::vector<Entry> entries;
    void log(const std::string& category, const boost::posix_time::ptime&, unsigned long long,
             unsigned long, void*, Voveri::Log::Level level, const std::string& message,
             const char*, int line) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(Entry{category, message, level, line});
    }
};

TEST(Log, LevelsSinksAndCategories)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink);
    Voveri::Log::addSink(sink);
    Voveri::Logger::ptr parent = Voveri::Log::lookup("testlog");
    Voveri::Logger::ptr child = Voveri::Log::lookup("testlog:child");
    EXPECT_TRUE(child->enabled(Voveri::Log::INFO));
    EXPECT_FALSE(child->enabled(Voveri::Log::VERBOSE));
    // NONE is not a level that a message can be logged at, so it must be reported as disabled.
    EXPECT_FALSE(child->enabled(Voveri::Log::NONE));

    int evaluated = 0;
    auto expensive = [&] { ++evaluated; return 42; };
    // The macro must skip the whole stream expression when the level is off, so a costly argument
    // is not even evaluated.
    VOVERI_LOG_DEBUG(child) << "skipped " << expensive();
    EXPECT_EQ(0, evaluated);  // disabled levels build no text
    VOVERI_LOG_WARN(child) << "value " << expensive();
    EXPECT_EQ(1, evaluated);

    // The level set on a category also reaches those below it, both existing ones and those looked
    // up later. The colon marks the relation: testlog:later takes the level, while testlogger
    // merely starts with the same letters and does not.
    Voveri::Log::setLevel("testlog", Voveri::Log::DEBUG);
    EXPECT_TRUE(child->enabled(Voveri::Log::DEBUG));
    EXPECT_TRUE(Voveri::Log::lookup("testlog:later")->enabled(Voveri::Log::DEBUG));
    EXPECT_FALSE(Voveri::Log::lookup("testlogger")->enabled(Voveri::Log::DEBUG));
    VOVERI_LOG_DEBUG(parent) << "now on";

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                VOVERI_LOG_INFO(child) << "line " << i;
        });
    for (std::thread& t : threads)
        t.join();
    // Removed after the joins, so that every line of the threads is counted. The local pointer
    // keeps the sink and its entries alive.
    Voveri::Log::removeSink(sink);
    VOVERI_LOG_ERROR(child) << "after removal";

    // One warning, one debug line from the parent and 4 × 100 lines from the threads. The skipped
    // debug line and the error after removal must be missing.
    ASSERT_EQ(402u, sink->entries.size());
    EXPECT_EQ("testlog:child", sink->entries[0].category);
    EXPECT_EQ("value 42", sink->entries[0].message);
    EXPECT_EQ(Voveri::Log::WARN, sink->entries[0].level);
    // The first two entries have fixed places because they were logged before the threads started;
    // the other 400 may be interleaved, so their order is not checked.
    EXPECT_EQ("now on", sink->entries[1].message);
    EXPECT_STREQ("WARN", Voveri::Log::levelName(Voveri::Log::WARN));
    Voveri::Log::Level parsed;
    // Parsing accepts lower case and the long form "warning", although levelName gives "WARN".
    EXPECT_TRUE(Voveri::Log::parseLevel("warning", parsed));
    EXPECT_EQ(Voveri::Log::WARN, parsed);
}

}  // namespace
