#pragma once
// Exceptions of the fiber kit and the one way to throw them.
//
// Every exception the kit (and the engine) throws goes through VOVERI_THROW,
// which attaches the throwing function, source file, line and a backtrace of
// at most 64 frames, and throws it wrapped so that boost::current_exception()
// captures the real dynamic type (a job that stores its failure in a
// boost::exception_ptr rethrows the same type later, not boost::unknown_exception).

#include <exception>
#include <string>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/exception/all.hpp>

namespace Voveri {

/// The return addresses of the stack when the exception was thrown.
typedef boost::error_info<struct tag_backtrace, std::vector<void*> > errinfo_backtrace;

/// Captures up to `maxFrames` return addresses of the calling stack.
std::vector<void*> backtrace(int maxFrames = 64, int skip = 1);
/// One line per frame, symbolised where the symbols are available.
std::string formatBacktrace(const std::vector<void*>& frames);

/// Lets boost::diagnostic_information print a backtrace readably.
std::string to_string(const errinfo_backtrace& bt);

/// Base of every error of the kit and of the engine.
class Exception : public virtual std::exception, public virtual boost::exception {
public:
    Exception() {}
    explicit Exception(const std::string& message) : m_message(message) {}
    ~Exception() noexcept override {}

    const char* what() const noexcept override;
    /// The message given at construction (may be empty).
    const std::string& message() const { return m_message; }

protected:
    std::string m_message;

private:
    mutable std::string m_typeName;  // what() of an exception without a message
};

/// A wait or operation cut short because its scheduler is stopping.
class OperationAbortedException : public Exception {
public:
    OperationAbortedException() : Exception("Operation aborted") {}
    explicit OperationAbortedException(const std::string& message) : Exception(message) {}
};

/// A failure reported by the operating system, with its errno value.
class NativeException : public Exception {
public:
    NativeException(int error, const std::string& context);
    int error() const { return m_error; }

private:
    int m_error;
};

#define VOVERI_DECLARE_NATIVE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                                       \
    public:                                                                          \
        Name(int error, const std::string& context) : Base(error, context) {}       \
    }

VOVERI_DECLARE_NATIVE_EXCEPTION(FileSystemException, NativeException);
/// ENOENT
VOVERI_DECLARE_NATIVE_EXCEPTION(FileNotFoundException, FileSystemException);
/// ENOSPC, EDQUOT
VOVERI_DECLARE_NATIVE_EXCEPTION(OutOfDiskSpaceException, FileSystemException);
/// EACCES, EPERM, EROFS
VOVERI_DECLARE_NATIVE_EXCEPTION(AccessDeniedException, FileSystemException);
/// EEXIST
VOVERI_DECLARE_NATIVE_EXCEPTION(FileExistsException, FileSystemException);
/// EISDIR
VOVERI_DECLARE_NATIVE_EXCEPTION(IsDirectoryException, FileSystemException);
/// ENOTDIR
VOVERI_DECLARE_NATIVE_EXCEPTION(NotDirectoryException, FileSystemException);
/// ENOTEMPTY
VOVERI_DECLARE_NATIVE_EXCEPTION(DirectoryNotEmptyException, FileSystemException);
/// ENAMETOOLONG
VOVERI_DECLARE_NATIVE_EXCEPTION(NameTooLongException, FileSystemException);
/// ELOOP
VOVERI_DECLARE_NATIVE_EXCEPTION(TooManySymbolicLinksException, FileSystemException);
/// EXDEV
VOVERI_DECLARE_NATIVE_EXCEPTION(CrossDeviceException, FileSystemException);
/// EBADF
VOVERI_DECLARE_NATIVE_EXCEPTION(BadHandleException, NativeException);
/// EPIPE, ECONNRESET and the like on a descriptor stream
VOVERI_DECLARE_NATIVE_EXCEPTION(BrokenPipeException, NativeException);

/// Attaches location and backtrace, then throws `e` so its dynamic type survives
/// boost::current_exception(). Use through VOVERI_THROW.
template <class E>
[[noreturn]] void throwException(const E& e, const char* function, const char* file, int line)
{
    throw boost::enable_current_exception(boost::enable_error_info(e)
                                          << boost::throw_function(function)
                                          << boost::throw_file(file)
                                          << boost::throw_line(line)
                                          << errinfo_backtrace(Voveri::backtrace(64, 2)));
}

/// Throws the kit's exception for an errno value (FileNotFoundException for
/// ENOENT, AccessDeniedException for EACCES/EPERM/EROFS, ...; NativeException
/// for the rest). `context` says what failed, typically with the path.
[[noreturn]] void throwErrnoAt(int error, const std::string& context, const char* function,
                               const char* file, int line);

/// The text of an exception with its throw location when it has one:
/// "what (in function at file:line)".
std::string describe(const std::exception& e);

/// The throw location and backtrace of an exception, or empty.
std::string location(const std::exception& e);

}  // namespace Voveri

#define VOVERI_THROW(e) ::Voveri::throwException((e), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

namespace Voveri {
/// Throws the mapped exception for `error` from the calling location.
#define VOVERI_THROW_ERRNO(error, context) \
    ::Voveri::throwErrnoAt((error), (context), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
/// Function form of VOVERI_THROW_ERRNO (location is this helper's caller's frame in the backtrace).
[[noreturn]] void throwErrno(int error, const std::string& context);
}  // namespace Voveri
