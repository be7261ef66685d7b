#pragma once
// Byte-exact helpers for paths held as UTF-8 text with "/" as separator.
//
// The snapshot keeps every row's path relative to the sync root: "/" followed
// by the path below the root ("/Docs/a.txt"), and the empty text for the root.
// Nothing here normalises or folds case; compare Sync::fs::Path for identity.

#include <string>

namespace Sync {
namespace PathHelp {

char separator();

/// `path` without its leading `base` ("/a.txt", or "" for the root itself).
/// Throws std::invalid_argument "Invalid base path" (empty base or one ending
/// in "/"), "Cannot calculate relative path" (path does not start with base's
/// bytes) or "Unexpected relative path" (base ends inside a name).
std::string relativePath(const std::string& path, const std::string& base);

/// `base` followed by `relative`. Throws std::invalid_argument "Invalid base
/// path" or "Invalid relative path" (a non-empty relative without leading "/").
std::string localPath(const std::string& relative, const std::string& base);

/// Like relativePath, but never throws: false when `path` is not `base` or
/// below it (byte for byte), so ~/lumora is outside the sync folder ~/Lumora.
bool tryRelativePath(const std::string& path, const std::string& base, std::string& relative);

std::string addTrailingSlash(const std::string& text);
std::string removeTrailingSlash(const std::string& text);
/// The text before the last "/" (empty when there is none).
std::string parentPath(const std::string& text);
/// The text after the last "/" (empty when there is none).
std::string lastComponent(const std::string& text);

/// The text as the file system takes it: UTF-8 is the file system's own form here.
std::string fileSystemRepresentation(const std::string& text);
/// The NFC form of the text.
std::string normalizeNfc(const std::string& text);

/// The snapshot's lookup key of a relative path: "/" for the root (the empty
/// text), otherwise the NFC, lower-cased text ("/docs/report.txt").
std::string lookupKey(const std::string& relative);

} // namespace PathHelp
} // namespace Sync
