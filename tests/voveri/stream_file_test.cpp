// File and descriptor streams: open modes, positioning, and system errors
// mapped to the kit's exceptions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/voveri/stream_test_util.h"
#include "voveri/streams/fd.h"
#include "voveri/streams/file.h"

using namespace Voveri;
using streamtest::readFile;
using streamtest::writeFile;

namespace {

// Reads until a read returns 0, the sign of the end. On a pipe that comes only once every write
// end is closed.
std::string readAllOf(Stream& s)
{
    std::string out;
    char buf[7];  // small on purpose: several reads
    size_t n;
    while ((n = s.read(buf, sizeof(buf))) > 0)
        out.append(buf, n);
    return out;
}

TEST(FileStream, OpenModes)
{
    streamtest::ScratchDir dir;
    const std::string path = dir.file("f");
    // Set to a known value so that the permissions checked below do not depend on who runs the
    // test, and put back after the file has been created.
    const mode_t oldMask = ::umask(022);

    // Append, created when missing; an existing file keeps its content.
    {
        // This block asks for WRITE and APPEND together, the next for APPEND alone, and both must
        // be able to write.
        FileStream log(path, FileStream::WRITE | FileStream::APPEND, FileStream::OPEN_OR_CREATE);
        log.write(std::string("abc"));
    }
    {
        FileStream log(path, FileStream::APPEND, FileStream::OPEN_OR_CREATE);
        // The seek moves the position to 0, yet "def" must not replace "abc".
        log.seek(0);  // appends still go to the end
        log.write(std::string("def"));
        EXPECT_EQ(6, log.size());
    }
    EXPECT_EQ("abcdef", readFile(path));

    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    ::umask(oldMask);
    EXPECT_EQ(0666 & ~022, st.st_mode & 0777) << "created with 0666 less the umask";

    // Read an existing file.
    FileStream in(path);
    EXPECT_TRUE(in.supportsRead());
    EXPECT_FALSE(in.supportsWrite());
    EXPECT_EQ("abcdef", readAllOf(in));
    EXPECT_THROW(in.write(std::string("x")), OperationNotSupportedException);

    // Overwrite empties; read-write seeks, truncates and extends.
    {
        FileStream rw(path, FileStream::READWRITE, FileStream::OVERWRITE);
        EXPECT_EQ(0, rw.size());
        rw.write(std::string("0123456789"));
        // seek returns the new position counted from the start, whatever it was measured from.
        EXPECT_EQ(4, rw.seek(4));
        char d;
        // Reading one byte moves the position to 5, which the next seek ignores because it counts
        // from the end: 10 - 2 = 8.
        ASSERT_EQ(1u, rw.read(&d, 1));
        EXPECT_EQ('4', d);
        EXPECT_EQ(8, rw.seek(-2, Stream::END));
        EXPECT_EQ(9, rw.seek(1, Stream::CURRENT));
        // The position stays at 9, past the new end. Nothing is written afterwards, so the file
        // keeps just its three bytes.
        rw.truncate(3);
        EXPECT_EQ(9, rw.tell());
        EXPECT_THROW(rw.seek(-1), std::invalid_argument);
    }
    EXPECT_EQ("012", readFile(path));

    // Closing twice is harmless; using a closed stream is an error.
    FileStream once(path);
    once.close();
    once.close();
    char c;
    EXPECT_THROW(once.read(&c, 1), StreamClosedException);
}

TEST(FileStream, SystemErrorsMapToKitExceptions)
{
    streamtest::ScratchDir dir;
    writeFile(dir.file("exists"), "x");
    ::mkdir(dir.file("folder").c_str(), 0755);

    // `open` performs the failing action, `isExpected` tests the exception's type and `error` is
    // the errno it must carry.
    struct Case {
        const char* what;
        std::function<void()> open;
        // The lambdas return the result of a dynamic_cast, which turns into true when the type
        // matches and false when the cast gives null.
        std::function<bool(const NativeException&)> isExpected;
        int error;
    };
    const std::vector<Case> cases = {
        {"missing file", [&] { FileStream f(dir.file("nope")); },
         [](const NativeException& e) { return dynamic_cast<const FileNotFoundException*>(&e); },
         ENOENT},
        {"missing folder on create", [&] {
             // Creating applies to the last part of the path only, so the missing folder is still
             // an error.
             FileStream f(dir.file("no/such"), FileStream::WRITE, FileStream::OPEN_OR_CREATE);
         },
         [](const NativeException& e) { return dynamic_cast<const FileNotFoundException*>(&e); },
         ENOENT},
        {"exclusive create of an existing file", [&] {
             // CREATE insists on making a new file, unlike OPEN_OR_CREATE, which would take the
             // existing one.
             FileStream f(dir.file("exists"), FileStream::WRITE, FileStream::CREATE);
         },
         [](const NativeException& e) { return dynamic_cast<const FileExistsException*>(&e); },
         EEXIST},
        {"folder opened for writing", [&] {
             // For writing, the system call itself refuses a folder. For reading it lets the
             // folder be opened, so in the next case the stream has to find out and report EISDIR
             // from its constructor.
             FileStream f(dir.file("folder"), FileStream::WRITE, FileStream::OPEN);
         },
         [](const NativeException& e) { return dynamic_cast<const IsDirectoryException*>(&e); },
         EISDIR},
        {"folder opened for reading", [&] { FileStream f(dir.file("folder")); },
         [](const NativeException& e) { return dynamic_cast<const IsDirectoryException*>(&e); },
         EISDIR},
        {"file used as a folder", [&] { FileStream f(dir.file("exists/x")); },
         [](const NativeException& e) { return dynamic_cast<const NotDirectoryException*>(&e); },
         ENOTDIR},
        {"full device", [&] {
             // This device opens normally and fails each write with ENOSPC, which gives a full
             // disk without filling one.
             FileStream f("/dev/full", FileStream::WRITE, FileStream::OPEN);
             f.write(std::string(10, 'x'));
         },
         [](const NativeException& e) { return dynamic_cast<const OutOfDiskSpaceException*>(&e); },
         ENOSPC},
    };
    for (const Case& c : cases) {
        try {
            c.open();
            // Adds a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const NativeException& e) {
            EXPECT_TRUE(c.isExpected(e)) << c.what << ": " << describe(e);
            EXPECT_EQ(c.error, e.error()) << c.what;
        }
    }
}

// Permission checks do not apply to root, so the check runs in a child that
// has given up root (and is skipped where that is not possible).
TEST(FileStream, PermissionDeniedIsAccessDenied)
{
    streamtest::ScratchDir dir;
    // The scratch folder is private to its owner when made. Without search permission for others
    // the child would be refused at the folder, and the test would pass without ever reaching the
    // locked file.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string locked = dir.file("locked");
    writeFile(locked, "secret");
    ASSERT_EQ(0, ::chmod(locked.c_str(), 0000));

    // An ordinary user is already subject to the permission bits, so no child is needed.
    if (::geteuid() != 0) {
        EXPECT_THROW(FileStream f(locked), AccessDeniedException);
        return;
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 for the expected exception, 1 when the file
    // opened, 2 for another exception, 3 when it could not give up root. It leaves by _exit so
    // that it neither runs the parent's destructors, which would remove the scratch folder, nor
    // goes on with other tests.
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        try {
            FileStream f(locked);
        } catch (const AccessDeniedException&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "running as root and unable to drop privileges";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: opened anyway, 2: another exception";
}

TEST(FDStream, PipeIsSequentialAndOwnershipDecidesClose)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    FDStream reader(fds[0]);
    {
        FDStream writer(fds[1], false);
        EXPECT_FALSE(writer.supportsSeek());
        EXPECT_THROW(writer.seek(0), OperationNotSupportedException);
        // The few bytes fit into the pipe's own buffer, so the write returns although nobody is
        // reading yet.
        writer.write(std::string("hello"));
        writer.close();  // not owned: the descriptor stays open
        // fcntl fails on a closed descriptor, so the expression gives 0 only while fds[1] is still
        // open.
        EXPECT_EQ(0, ::fcntl(fds[1], F_GETFD) < 0 ? -1 : 0);
    }
    ::close(fds[1]);
    // Ends only because the write end was closed just before. With it open, the read after "hello"
    // would wait for more.
    EXPECT_EQ("hello", readAllOf(reader));
    reader.close();
    EXPECT_LT(::fcntl(fds[0], F_GETFD), 0) << "owned descriptor closed";
}

}  // namespace
