#pragma once
// Shared by the file-system layer's sources; not for other users.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/fs/path.h"

namespace Sync {
namespace fs {
namespace detail {

inline boost::filesystem::path native(const Path& p)
{
    return boost::filesystem::path(p.str());
}

/// True when something (a dangling link included) is at the path.
bool occupied(const boost::filesystem::path& p);

/// A hidden, unused name beside `target` for a temporary ("tag" says what for).
boost::filesystem::path siblingTemporary(const boost::filesystem::path& target, const char* tag);

} // namespace detail
} // namespace fs
} // namespace Sync
