/*
 * Decides whether a local file is still the recorded version, trying the cheap tests first.
 * isInStep passes a snapshot row's fields to holdsVersion, which hashes the file only after its
 * kind, time and size have matched. Nothing here changes the file or the snapshot.
 */
#include "daemon/sync/in_step.h"

#include <cctype>

#include "voveri/log.h"
#include "voveri/streams/file.h"
#include "voveri/streams/hash.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:in_step");

const size_t kReadBlock = 256 * 1024;

bool sameHashText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool isContentHash(const std::string& hash)
{
    if (hash.size() != 64)
        return false;
    for (char c : hash) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool hashFileContent(const std::string& path, std::string& hash)
{
    try {
        Voveri::Stream::ptr file(new Voveri::FileStream(path));
        Voveri::HashStream hasher(file, true);
        std::string block(kReadBlock, '\0');
        // The body is empty because reading through the hasher feeds the digest; 600 KiB needs at
        // least three reads before the one that returns 0.
        while (hasher.read(&block[0], block.size()) > 0) {
        }
        // Set only after the last read, so a read that throws leaves the caller's string
        // untouched.
        hash = hasher.hexHash();
        hasher.close();
        return true;
    } catch (const std::exception& e) {
        VOVERI_LOG_WARN(g_log) << "Could not read " << path << " to hash its content: " << e.what();
    }
    return false;
}

bool holdsVersion(const std::string& path, const fs::ItemInfo& info, int64_t mtime, int64_t size,
                  const std::string& hash)
{
    if (info.isFolder || static_cast<int64_t>(info.lastWriteTime) != mtime ||
        static_cast<int64_t>(info.size) != size)
        return false;
    // Without a 64-digit hash, time and size alone decide and the file is never opened.
    if (!isContentHash(hash))
        return true;
    std::string local;
    if (!hashFileContent(path, local)) {
        // Unreadable content cannot be shown to be the version: it is kept.
        return false;
    }
    if (sameHashText(local, hash))
        return true;
    VOVERI_LOG_INFO(g_log) << path << " has the time and size of its recorded version but other content (hash "
                           << local << ", recorded " << hash << ").";
    return false;
}

bool isInStep(const std::string& path, const fs::ItemInfo& info, const Snapshot::FileInfo& row)
{
    return holdsVersion(path, info, row.mtime, row.size, row.hash);
}

}  // namespace Sync
