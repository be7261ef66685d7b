#pragma once
// Path lookups as items, creation and removal. Failures are logged and
// reported by the result; nothing throws.

#include "daemon/fs/file.h"
#include "daemon/fs/folder.h"
#include "daemon/fs/item.h"
#include "daemon/fs/path.h"

namespace Sync {
namespace fs {

/// The item at a path (following symbolic links): a Folder for a folder, a
/// File for any other existing type; null (after an error line) when nothing is there.
Item::ptr getItem(const Path& path);
File::ptr getFile(const Path& path);
Folder::ptr getFolder(const Path& path);
/// A file emptied or created, its stream left open (read, write).
File::ptr createFile(const Path& path);
/// The folder, created when missing (with its parents when `recursive`).
Folder::ptr createFolder(const Path& path, bool recursive);
/// Removes a file or an empty folder; true also when nothing was there.
bool remove(const Path& path);
/// True when the root of the path cannot be found.
bool isRootVolumeMissing(const Path& path);

} // namespace fs
} // namespace Sync
