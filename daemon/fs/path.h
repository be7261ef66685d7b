#pragma once
// The engine's value type for a local path.
//
// The text is kept exactly as given (UTF-8, "/" as separator); it is never
// normalised or case-changed. Equality and order compare the NFC form with
// full case folding in code-point order, as one string: Report.TXT equals
// report.txt, a composed e-acute equals e + combining acute, "ß" equals "ss",
// while /a/b and /a/b/ differ. Every map keyed by a path uses this order.
//
// Decomposition follows Boost.Filesystem (version 3) path rules. Paths are
// values: copies never share state, so a path can be handed to another thread.

#include <iosfwd>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Sync {
namespace fs {

class PathIterator;

class Path {
public:
    Path();
    Path(const char* utf8);
    Path(const std::string& utf8);
    Path(const std::wstring& wide);
    Path(const Path& other);
    Path& operator=(Path other);
    ~Path();

    void swap(Path& other);

    bool empty() const;
    std::string toString() const;
    std::wstring toWString() const;
    /// The text itself, without a copy.
    const std::string& str() const;

    Path getFilename() const;
    Path getParent() const;
    Path getExtension() const;
    Path getStem() const;
    Path getRootPath() const;
    bool hasExtension() const;
    bool isRelative() const;
    Path replaceExtension(const std::string& extension) const;
    /// The path with `other` appended (one separator inserted when needed).
    Path operator/(const Path& other) const;

    bool operator==(const Path& other) const;
    bool operator!=(const Path& other) const;
    bool operator<(const Path& other) const;

    /// True when `other` is this path or lies below it (folded comparison of
    /// whole components). An empty path contains everything; a relative path
    /// contains nothing.
    bool contains(const Path& other) const;
    /// True when `other` is this path or lies below it comparing bytes exactly:
    /// the test for "inside the sync folder", where ~/lumora beside ~/Lumora is outside.
    bool containsExactly(const Path& other) const;
    /// `target` relative to this path ("a/b", "../x"); empty when they are
    /// equal, when either is empty or relative, or when their roots differ.
    Path makeRelative(const Path& target) const;
    /// True when both name the same existing object; every error gives false.
    bool isEquivalent(const Path& other) const;

    /// The identity form of the text (NFC, case-folded, UTF-8), computed once
    /// per path. Equal paths have equal folded forms.
    const std::string& foldedForm() const;

    PathIterator begin() const;
    PathIterator end() const;

    struct Impl;

private:
    boost::shared_ptr<Impl> m_impl;
    friend class PathIterator;
};

/// A path appended to the path given as text.
Path operator/(const std::string& left, const Path& right);
Path operator/(const char* left, const Path& right);

std::ostream& operator<<(std::ostream& os, const Path& path);
std::wostream& operator<<(std::wostream& os, const Path& path);

inline void swap(Path& a, Path& b)
{
    a.swap(b);
}

/// Walks the components of a path: "/" first for an absolute path, then each
/// name, and "." for a trailing separator. Valid while the path it came from
/// lives and is not assigned to.
class PathIterator {
public:
    PathIterator();
    PathIterator(const PathIterator& other);
    PathIterator& operator=(const PathIterator& other);
    ~PathIterator();

    Path operator*() const;
    PathIterator& operator++();
    bool operator!=(const PathIterator& other) const;
    bool operator==(const PathIterator& other) const { return !(*this != other); }

    struct Impl;

private:
    explicit PathIterator(const boost::shared_ptr<Impl>& impl);
    boost::shared_ptr<Impl> m_impl;
    friend class Path;
};

} // namespace fs
} // namespace Sync
