/*
 * Implements the path value type on top of boost::filesystem::path. Each Path owns its own Impl,
 * which holds the text and a folded form made on first use; equality, order, contains and
 * makeRelative go through that form, while containsExactly compares raw bytes. Decomposition and
 * joining are left to Boost, and each result is a new Path whose folded form has not been made
 * yet. PathIterator wraps a Boost iterator that refers to the text inside the Impl of the path it
 * came from.
 */
#include "daemon/fs/path.h"

#include <atomic>
#include <mutex>
#include <ostream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <unicode/unistr.h>

#include "daemon/fs/icu_util.h"

namespace Sync {
namespace fs {

struct Path::Impl {
    explicit Impl(const std::string& text) : path(text), view(nullptr) {}
    // The pointer in view cannot simply be copied, since it refers to a member of the other
    // object. It is set again to the matching member here. If the other has no folded form yet,
    // the copy starts without one and makes its own.
    Impl(const Impl& other) : path(other.path), view(nullptr)
    {
        // A copy keeps the other's folded form so it need not be made again.
        if (const std::string* f = other.view.load(std::memory_order_acquire)) {
            if (f == &other.path.native()) {
                view.store(&path.native(), std::memory_order_release);
            } else {
                folded = *f;
                view.store(&folded, std::memory_order_release);
            }
        }
    }
    Impl& operator=(const Impl&) = delete;

    // The first load is the fast path without a lock. Otherwise call_once lets one thread do the
    // folding while others wait. The release store publishes folded before view points at it, so a
    // reader that sees the pointer also sees the finished string.
    const std::string& foldedForm() const
    {
        if (const std::string* f = view.load(std::memory_order_acquire))
            return *f;
        std::call_once(once, [this] {
            std::string f = Sync::fs::foldedForm(path.native());
            // Most paths are their own folded form; they keep no second copy.
            if (f == path.native()) {
                view.store(&path.native(), std::memory_order_release);
            } else {
                folded.swap(f);
                view.store(&folded, std::memory_order_release);
            }
        });
        return *view.load(std::memory_order_acquire);
    }

    boost::filesystem::path path;
    mutable std::string folded;
    /// The folded form once made: the path text itself or `folded`.
    mutable std::atomic<const std::string*> view;
    // Not carried over by a copy: a copy that received a folded form returns early through view
    // and never reaches this flag.
    mutable std::once_flag once;
};

struct PathIterator::Impl {
    boost::filesystem::path::iterator it;
};

namespace {

std::string fromWide(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    std::string out;
    // Both casts between wchar_t and UChar32 in these helpers rely on the static_assert below.
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(wide.data()), (int32_t)wide.size())
        .toUTF8String(out);
    return out;
}

std::wstring toWide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), (int32_t)utf8.size()));
    // Sized in code points, not bytes or UTF-16 units: U+1F600 takes four bytes in UTF-8 and two
    // units in UTF-16, but one wide character here.
    std::wstring out((size_t)u.countChar32(), L'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u.toUTF32(reinterpret_cast<UChar32*>(&out[0]), (int32_t)out.size(), status);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

static_assert(sizeof(wchar_t) == sizeof(UChar32), "wide strings hold UTF-32 here");

Path fromBoost(const boost::filesystem::path& p)
{
    return Path(p.native());
}

} // namespace

Path::Path() : m_impl(new Impl(std::string())) {}
// A null pointer gives an empty path.
Path::Path(const char* utf8) : m_impl(new Impl(utf8 ? std::string(utf8) : std::string())) {}
Path::Path(const std::string& utf8) : m_impl(new Impl(utf8)) {}
Path::Path(const std::wstring& wide) : m_impl(new Impl(fromWide(wide))) {}
// A deep copy; although m_impl is a shared_ptr, two Path objects never point to the same Impl.
Path::Path(const Path& other) : m_impl(new Impl(*other.m_impl)) {}
Path::~Path() {}

// The argument is already a copy, so self-assignment is harmless and the old Impl is released with
// it on return. References obtained earlier from str or foldedForm end there.
Path& Path::operator=(Path other)
{
    swap(other);
    return *this;
}

void Path::swap(Path& other)
{
    m_impl.swap(other.m_impl);
}

bool Path::empty() const { return m_impl->path.empty(); }
std::string Path::toString() const { return m_impl->path.native(); }
const std::string& Path::str() const { return m_impl->path.native(); }
std::wstring Path::toWString() const { return toWide(m_impl->path.native()); }

Path Path::getFilename() const { return fromBoost(m_impl->path.filename()); }
Path Path::getParent() const { return fromBoost(m_impl->path.parent_path()); }
// Only the last dot counts: "a.tar.gz" has extension ".gz" and stem "a.tar".
Path Path::getExtension() const { return fromBoost(m_impl->path.extension()); }
Path Path::getStem() const { return fromBoost(m_impl->path.stem()); }
Path Path::getRootPath() const { return fromBoost(m_impl->path.root_path()); }
bool Path::hasExtension() const { return m_impl->path.has_extension(); }
// An empty path has no root directory and so counts as relative.
bool Path::isRelative() const { return m_impl->path.root_directory().empty(); }

Path Path::replaceExtension(const std::string& extension) const
{
    boost::filesystem::path p = m_impl->path;
    // Replaces the last extension or adds one, supplying the dot when it is missing: "a.tar.gz"
    // with "zip" becomes "a.tar.zip". An empty argument removes the extension.
    p.replace_extension(extension);
    return fromBoost(p);
}

Path Path::operator/(const Path& other) const
{
    boost::filesystem::path p = m_impl->path;
    p /= other.m_impl->path;
    return fromBoost(p);
}

Path operator/(const std::string& left, const Path& right)
{
    return Path(left) / right;
}

Path operator/(const char* left, const Path& right)
{
    return Path(left) / right;
}

const std::string& Path::foldedForm() const
{
    return m_impl->foldedForm();
}

bool Path::operator==(const Path& other) const
{
    // Identical bytes settle the matter without making a folded form.
    if (m_impl->path.native() == other.m_impl->path.native())
        return true;
    return foldedForm() == other.foldedForm();
}

bool Path::operator!=(const Path& other) const
{
    return !(*this == other);
}

bool Path::operator<(const Path& other) const
{
    // Byte order of UTF-8 is code-point order, so this is the folded comparison.
    return foldedForm().compare(other.foldedForm()) < 0;
}

bool Path::contains(const Path& other) const
{
    if (empty())
        return true;
    if (isRelative())
        return false;
    if (other.empty() || other.isRelative())
        return false;
    if (*this == other)
        return true;
    // Climbs from the parent of other to the root, whose own parent is empty and ends the loop.
    // "/A" contains "/a/b/c": "/a/b" differs, then "/a" matches after folding. Comparing whole
    // ancestors keeps "/a/b" from containing "/a/bc".
    for (boost::filesystem::path p = other.m_impl->path.parent_path(); !p.empty(); p = p.parent_path()) {
        if (*this == Path(p.native()))
            return true;
    }
    return false;
}

bool Path::containsExactly(const Path& other) const
{
    if (empty())
        return true;
    if (isRelative() || other.empty() || other.isRelative())
        return false;
    std::string base = str();
    // Trailing slashes are dropped on both sides so that "/a/b/" and "/a/b" count as the same
    // folder; the size test keeps the root as "/".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string target = other.str();
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (target == base)
        return true;
    // The root needs its own case: it already ends in the slash that the test below looks for
    // after the base.
    if (base == "/")
        return true;
    // The slash after the prefix marks a component boundary. With base "/a/b", "/a/b/c" has one at
    // index 4 and is inside; "/a/bc" has "c" there and is outside.
    return target.size() > base.size() && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/';
}

Path Path::makeRelative(const Path& target) const
{
    if (empty() || isRelative() || target.empty() || target.isRelative())
        return Path();
    const boost::filesystem::path& base = m_impl->path;
    const boost::filesystem::path& to = target.m_impl->path;
    boost::filesystem::path::iterator b = base.begin(), t = to.begin();
    // The first component is the root, so differing roots have no relative path between them.
    if (!(Path(b->native()) == Path(t->native())))
        return Path();
    // Skips the common leading components, compared in folded form. From "/a/b" to "/A/c/d" it
    // stops at "b" and "c"; one ".." for "b" and then the rest of the target give "../c/d".
    while (b != base.end() && t != to.end() && Path(b->native()) == Path(t->native())) {
        ++b;
        ++t;
    }
    boost::filesystem::path result;
    for (; b != base.end(); ++b)
        result /= "..";
    for (; t != to.end(); ++t)
        result /= *t;
    return fromBoost(result);
}

bool Path::isEquivalent(const Path& other) const
{
    boost::system::error_code ec;
    // The overload with an error code reports failure through ec instead of throwing.
    bool same = boost::filesystem::equivalent(m_impl->path, other.m_impl->path, ec);
    return !ec && same;
}

PathIterator Path::begin() const
{
    boost::shared_ptr<PathIterator::Impl> impl(new PathIterator::Impl);
    impl->it = m_impl->path.begin();
    return PathIterator(impl);
}

PathIterator Path::end() const
{
    boost::shared_ptr<PathIterator::Impl> impl(new PathIterator::Impl);
    impl->it = m_impl->path.end();
    return PathIterator(impl);
}

std::ostream& operator<<(std::ostream& os, const Path& path)
{
    return os << path.str();
}

std::wostream& operator<<(std::wostream& os, const Path& path)
{
    return os << path.toWString();
}

// A default-made iterator belongs to no path; assign a real one before reading, advancing or
// comparing it.
PathIterator::PathIterator() : m_impl(new Impl) {}
PathIterator::PathIterator(const boost::shared_ptr<Impl>& impl) : m_impl(impl) {}
// Copies the position into a new Impl, so that advancing one iterator does not move the other.
PathIterator::PathIterator(const PathIterator& other) : m_impl(new Impl(*other.m_impl)) {}
PathIterator::~PathIterator() {}

PathIterator& PathIterator::operator=(const PathIterator& other)
{
    if (this != &other)
        m_impl.reset(new Impl(*other.m_impl));
    return *this;
}

Path PathIterator::operator*() const
{
    return Path(m_impl->it->native());
}

PathIterator& PathIterator::operator++()
{
    ++m_impl->it;
    return *this;
}

bool PathIterator::operator!=(const PathIterator& other) const
{
    return m_impl->it != other.m_impl->it;
}

} // namespace fs
} // namespace Sync
