/*
 * Splits, joins and trims path text byte by byte, without touching the disk. relativePath and
 * localPath are inverses: one cuts the base off and the other puts it back, and both need a base
 * without a trailing slash so that the remainder keeps its leading one. tryRelativePath makes the
 * same tests but reports failure through its result. Unicode work is handed to Sync::fs.
 */
#include "daemon/fs/pathhelp.h"

#include <stdexcept>

#include "daemon/fs/icu_util.h"
#include "voveri/exception.h"

namespace Sync {
namespace PathHelp {

namespace {

bool validBase(const std::string& base)
{
    return !base.empty() && base.back() != '/';
}

} // namespace

char separator()
{
    return '/';
}

std::string relativePath(const std::string& path, const std::string& base)
{
    if (!validBase(base))
        VOVERI_THROW(std::invalid_argument("Invalid base path"));
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0)
        VOVERI_THROW(std::invalid_argument("Cannot calculate relative path"));
    std::string rest = path.substr(base.size());
    // With base "/home/a", the path "/home/ab" passes the prefix test and leaves "b"; this check
    // tells such a sibling from a child.
    if (!rest.empty() && rest[0] != '/')
        VOVERI_THROW(std::invalid_argument("Unexpected relative path"));
    return rest;
}

bool tryRelativePath(const std::string& path, const std::string& base, std::string& relative)
{
    if (!validBase(base) || path.size() < base.size() || path.compare(0, base.size(), base) != 0)
        return false;
    if (path.size() > base.size() && path[base.size()] != '/')
        return false;
    // Written only on success; the caller's text stays as it was when the result is false.
    relative = path.substr(base.size());
    return true;
}

std::string localPath(const std::string& relative, const std::string& base)
{
    if (!validBase(base))
        VOVERI_THROW(std::invalid_argument("Invalid base path"));
    if (!relative.empty() && relative[0] != '/')
        VOVERI_THROW(std::invalid_argument("Invalid relative path"));
    return base + relative;
}

std::string addTrailingSlash(const std::string& text)
{
    if (text.empty() || text.back() == '/')
        return text;
    return text + "/";
}

std::string removeTrailingSlash(const std::string& text)
{
    // Takes off one slash at most: "/a//" becomes "/a/", and "/" becomes the empty text.
    if (!text.empty() && text.back() == '/')
        return text.substr(0, text.size() - 1);
    return text;
}

std::string parentPath(const std::string& text)
{
    std::string::size_type pos = text.rfind('/');
    // "/a.txt" gives the empty text, which is the root in relative form.
    return pos == std::string::npos ? std::string() : text.substr(0, pos);
}

std::string lastComponent(const std::string& text)
{
    std::string::size_type pos = text.rfind('/');
    return pos == std::string::npos ? std::string() : text.substr(pos + 1);
}

std::string fileSystemRepresentation(const std::string& text)
{
    return text;
}

std::string normalizeNfc(const std::string& text)
{
    if (text.empty())
        return text;
    return Sync::fs::normalizeNfc(text);
}

std::string lookupKey(const std::string& relative)
{
    if (relative.empty())
        return "/";
    return Sync::fs::makeLookupKey(relative);
}

} // namespace PathHelp
} // namespace Sync
