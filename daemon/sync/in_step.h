#pragma once
// Whether a local file still holds the content of the version the snapshot
// (or a server document) describes.
//
// Times are whole seconds on both sides, so the time alone cannot tell an
// edit made in the second of the recorded version from that version. A file
// is in step when its last-write second and its size equal the recorded
// ones and, when a content hash is recorded, its content hashes to it. The
// content is read only when the time and the size match.

#include <cstdint>
#include <string>

#include "daemon/fs/item.h"
#include "daemon/snapshot/snapshot.h"

namespace Sync {

/// True when `hash` is a SHA-256 in hexadecimal (64 digits, either case):
/// the only form the engine uses as a content hash or a delete-cache name.
bool isContentHash(const std::string& hash);

/// Lowercase hexadecimal SHA-256 of the content of the file at `path`;
/// false when it cannot be read to the end.
bool hashFileContent(const std::string& path, std::string& hash);

/// True when the file at `path`, whose state is `info`, holds the version
/// recorded with `mtime`, `size` and `hash` (the server's SHA-256; checked
/// only when it is one, in either letter case).
bool holdsVersion(const std::string& path, const fs::ItemInfo& info, int64_t mtime, int64_t size,
                  const std::string& hash);

/// True when the file at `path` is in step with its snapshot row `row`.
bool isInStep(const std::string& path, const fs::ItemInfo& info, const Snapshot::FileInfo& row);

}  // namespace Sync
