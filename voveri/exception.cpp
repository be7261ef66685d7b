/*
 * Turns failures into typed exceptions and exceptions into readable text. An errno value enters
 * through throwErrnoAt, which picks a class and hands it to the header's throwException; that
 * template attaches the location and a stack captured by backtrace. On the way out, location reads
 * those attachments back, and describe joins them with what() and the demangled type name.
 * Addresses are stored raw at throw time and symbolised only when formatBacktrace runs.
 */
#include "voveri/exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <sstream>
#include <typeinfo>

namespace Voveri {

// Frame 0 is this function itself, so the default skip of 1 drops it, and throwException passes 2
// to drop its own frame too. The buffer is enlarged by skip so that the caller can still get
// maxFrames: backtrace(64, 2) asks for 66, and if 10 come back, 8 are returned.
std::vector<void*> backtrace(int maxFrames, int skip)
{
    if (maxFrames <= 0)
        return std::vector<void*>();
    std::vector<void*> frames(static_cast<size_t>(maxFrames + skip));
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    if (n <= skip)
        return std::vector<void*>();
    return std::vector<void*>(frames.begin() + skip, frames.begin() + n);
}

std::string formatBacktrace(const std::vector<void*>& frames)
{
    std::ostringstream os;
    if (frames.empty())
        return std::string();
    char** symbols = ::backtrace_symbols(const_cast<void* const*>(frames.data()),
                                         static_cast<int>(frames.size()));
    for (size_t i = 0; i < frames.size(); ++i) {
        os << "  #" << i << ' ';
        if (symbols)
            os << symbols[i];
        else
            os << frames[i];
        os << '\n';
    }
    // The array and its strings are one malloc block, so a single free releases everything; a null
    // result is harmless here.
    std::free(symbols);
    return os.str();
}

std::string to_string(const errinfo_backtrace& bt)
{
    return "[Voveri::backtrace]\n" + formatBacktrace(bt.value());
}

// The readable name of an exception's dynamic type, without the wrappers
// Boost puts around a thrown type.
static std::string typeNameOf(const std::exception& e)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    // Copies the text before the malloc'd buffer is freed. When demangling fails, the mangled name
    // is used.
    std::string type = (status == 0 && demangled) ? demangled : typeid(e).name();
    std::free(demangled);
    // For example, clone_impl<error_info_injector<std::runtime_error> > (both in
    // boost::exception_detail) loses its two prefixes, then the closing brackets and space,
    // leaving std::runtime_error.
    const std::string clonePrefix = "boost::exception_detail::clone_impl<";
    if (type.compare(0, clonePrefix.size(), clonePrefix) == 0) {
        type = type.substr(clonePrefix.size());
        const std::string injector = "boost::exception_detail::error_info_injector<";
        if (type.compare(0, injector.size(), injector) == 0)
            type = type.substr(injector.size());
        while (!type.empty() && (type.back() == '>' || type.back() == ' '))
            type.pop_back();
    }
    return type;
}

const char* Exception::what() const noexcept
{
    if (!m_message.empty())
        return m_message.c_str();
    try {
        // The name is cached in the object because the returned pointer must outlive this call.
        // Building it can throw, which a noexcept function must not let out, hence the literal
        // fallback.
        if (m_typeName.empty())
            m_typeName = typeNameOf(*this);
        return m_typeName.c_str();
    } catch (...) {
        return "Voveri::Exception";
    }
}

static std::string nativeMessage(int error, const std::string& context)
{
    std::string text = std::strerror(error);
    if (context.empty())
        return text;
    return context + ": " + text;
}

NativeException::NativeException(int error, const std::string& context)
    : Exception(nativeMessage(error, context)), m_error(error)
{
}

void throwErrnoAt(int error, const std::string& context, const char* function, const char* file,
                  int line)
{
    // No case needs a break, since throwException never returns. Handlers for FileSystemException
    // miss EBADF, EPIPE and ECONNRESET, whose classes derive directly from NativeException. Any
    // unlisted value, even 0, still throws.
    switch (error) {
    case ENOENT:
        throwException(FileNotFoundException(error, context), function, file, line);
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        throwException(OutOfDiskSpaceException(error, context), function, file, line);
    case EACCES:
    case EPERM:
    case EROFS:
        throwException(AccessDeniedException(error, context), function, file, line);
    case EEXIST:
        throwException(FileExistsException(error, context), function, file, line);
    case EISDIR:
        throwException(IsDirectoryException(error, context), function, file, line);
    case ENOTDIR:
        throwException(NotDirectoryException(error, context), function, file, line);
    case ENOTEMPTY:
        throwException(DirectoryNotEmptyException(error, context), function, file, line);
    case ENAMETOOLONG:
        throwException(NameTooLongException(error, context), function, file, line);
    case ELOOP:
        throwException(TooManySymbolicLinksException(error, context), function, file, line);
    case EXDEV:
        throwException(CrossDeviceException(error, context), function, file, line);
    case EBADF:
        throwException(BadHandleException(error, context), function, file, line);
    case EPIPE:
    case ECONNRESET:
        throwException(BrokenPipeException(error, context), function, file, line);
    default:
        throwException(NativeException(error, context), function, file, line);
    }
}

void throwErrno(int error, const std::string& context)
{
    // The recorded location is this line for every caller; only the backtrace tells callers apart.
    throwErrnoAt(error, context, "Voveri::throwErrno", __FILE__, __LINE__);
}

std::string location(const std::exception& e)
{
    // A cross-cast, as std::exception and boost::exception are unrelated bases; plain standard
    // exceptions yield an empty string.
    const boost::exception* be = dynamic_cast<const boost::exception*>(&e);
    if (!be)
        return std::string();
    std::ostringstream os;
    const char* const* function = boost::get_error_info<boost::throw_function>(*be);
    const char* const* file = boost::get_error_info<boost::throw_file>(*be);
    const int* line = boost::get_error_info<boost::throw_line>(*be);
    if (function)
        os << *function;
    if (file) {
        if (function)
            os << " at ";
        os << *file;
        // A line number is printed only after a file name, giving "f at a.cpp:12", or "a.cpp:12"
        // without a function.
        if (line)
            os << ':' << *line;
    }
    return os.str();
}

std::string describe(const std::exception& e)
{
    std::string where = location(e);
    std::string text = e.what();
    std::string type = typeNameOf(e);
    std::string out = type + ": " + text;
    if (!where.empty())
        out += " (in " + where + ")";
    return out;
}

}  // namespace Voveri
