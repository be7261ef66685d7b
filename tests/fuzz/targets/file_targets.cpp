// Inputs the engine reads from files: the ignore rules, block signatures and
// the snapshot database.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "daemon/fs/blacklist.h"
#include "daemon/fs/file.h"
#include "daemon/fs/path.h"
#include "daemon/snapshot/signature.h"
#include "daemon/snapshot/sqlite_snapshot.h"
#include "lib/sqlitexx/sqlitexx.h"
#include "tests/fuzz/targets/scratch.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

int fuzzBlacklist(const uint8_t* data, size_t size)
{
    setUp();
    const std::string path = scratchFolder() + "/blacklist.txt";
    writeFile(path, data, size);

    Sync::Blacklist blacklist;
    Sync::fs::File file{Sync::fs::Path(path)};
    check(file.open(std::ios_base::in));
    blacklist.load(file);

    // The rules are then asked about paths inside and outside the sync
    // folder, and about the file's own lines as paths.
    static const char* const kPaths[] = {
        "/home/user/Sync/Docs/a.txt", "/home/user/Sync/.DS_Store", "/home/user/Sync/x~",
        "/home/user/Sync/Docs/.~lock.report.odt#", "/tmp/other", "/home/user/Sync",
    };
    for (int rooted = 0; rooted < 2; ++rooted) {
        if (rooted)
            blacklist.setRootPath(Sync::fs::Path("/home/user/Sync"));
        for (const char* p : kPaths)
            blacklist.isBlacklisted(Sync::fs::Path(p));
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string first = text.substr(0, std::min<size_t>(cut, 256));
    try {
        Sync::fs::Path asPath("/home/user/Sync/" + first);
        blacklist.isBlacklisted(asPath);
    } catch (const std::invalid_argument&) {
        // Not a name a path can hold.
    }
    return 0;
}

int fuzzSignature(const uint8_t* data, size_t size)
{
    setUp();
    const std::string blob(reinterpret_cast<const char*>(data), size);
    Sync::FixedBlockSignature sig;
    const bool ok = sig.parse(blob);
    boost::shared_ptr<Sync::Signature> made = Sync::FixedBlockSignature::fromString(blob);
    check(ok == (made != nullptr));
    if (!ok)
        return 0;
    check(sig.size() * Sync::FixedBlockSignature::kDigestLength + Sync::FixedBlockSignature::kHeaderLength ==
          size);
    for (size_t i = 0; i < sig.size(); ++i)
        check(sig[i].size() == Sync::FixedBlockSignature::kDigestLength);
    // A blob that parses is written back byte for byte, except for the high
    // half of the block size, which the stored form does not keep.
    const std::string again = sig.serialize();
    check(again == blob);
    Sync::FixedBlockSignature back;
    check(back.parse(again) && back == sig);
    return 0;
}

namespace {

// A small, valid snapshot with rows of every kind, as the patch mode's base.
const std::string& validSnapshot()
{
    static std::string bytes;
    if (!bytes.empty())
        return bytes;
    const std::string path = scratchFolder() + "/base.db";
    {
        Sync::SQLiteSnapshot s(path, "user");
        s.setRootPath("/home/user/Sync");
        s.setDirectoryInfo("/home/user/Sync", "root-uuid", "https://127.0.0.1/f/root", "");
        s.setDirectoryInfo("/home/user/Sync/Docs", "docs-uuid", "https://127.0.0.1/f/docs", "lb");
        Sync::Snapshot::FileInfo info;
        info.size = 5;
        info.mtime = 1000;
        info.stime = 2;
        info.uuid = "file-uuid";
        info.hash = std::string(32, '\x5a');
        info.url = "https://127.0.0.1/f/a";
        auto sig = boost::make_shared<Sync::FixedBlockSignature>(1 << 20);
        sig->addHash(std::string(20, '\x11'));
        sig->totalLength = 5;
        info.signature = sig;
        s.setFileInfo("/home/user/Sync/Docs/a.txt", &info, true);
        s.saveSyncFolder(Sync::Snapshot::SyncFolder("root-uuid", "https://127.0.0.1/f/root", "tok"));
    }
    bytes = readFile(path);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        unlink((path + suffix).c_str());
    return bytes;
}

// Reads every kind of row the engine asks for.
void readEverything(Sync::SQLiteSnapshot& s)
{
    s.setRootPath("/home/user/Sync");
    std::vector<Sync::Snapshot::SyncFolder> folders;
    s.getSyncFolders(folders);
    int files = 0, dirs = 0;
    s.getCounts(files, dirs);
    std::vector<std::string> uuids;
    s.forEachItem([&](const std::string&, const std::string& uuid, bool, long, long long) { uuids.push_back(uuid); });
    uuids.push_back("root-uuid");
    for (const std::string& uuid : uuids) {
        std::string local;
        s.getFileInfoByUuid(uuid, local);
        s.getDirectoryPathByUuid(uuid);
        s.getSyncFolderUuid(uuid);
        s.getChildren(uuid);
        if (uuids.size() > 64)
            break;
    }
    s.getFileInfo("/home/user/Sync/Docs/a.txt", true);
    std::string uuid, url, lb;
    if (!s.getDirectoryInfo("/home/user/Sync/Docs", uuid, url, lb))
        return;
    // And writes one row into that folder, as a scan would.
    Sync::Snapshot::FileInfo info;
    info.size = 1;
    info.uuid = "new-uuid";
    s.setFileInfo("/home/user/Sync/Docs/b.txt", &info, false);
}

}  // namespace

int fuzzSnapshotOpen(const uint8_t* data, size_t size)
{
    setUp();
    // "P" first: patches on a valid snapshot, each 2 bytes of offset (in units
    // of 4 bytes), 1 byte of length and that many bytes. Anything else: the
    // file is the input itself.
    std::string file;
    if (size > 0 && data[0] == 'P') {
        file = validSnapshot();
        size_t pos = 1;
        while (size - pos >= 3) {
            const size_t offset = ((size_t(data[pos]) << 8) | data[pos + 1]) * 4;
            const size_t n = std::min<size_t>(data[pos + 2], size - pos - 3);
            pos += 3;
            for (size_t i = 0; i < n && offset + i < file.size(); ++i)
                file[offset + i] = static_cast<char>(data[pos + i]);
            pos += n;
        }
    } else {
        file.assign(reinterpret_cast<const char*>(data), size);
    }
    const std::string path = scratchFolder() + "/snapshot.db";
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        unlink((path + suffix).c_str());
    writeFile(path, file.data(), file.size());

    // A damaged file is replaced; any other failure is thrown as an SQLite
    // error. Reading a file that passed the checks may still fail the same way.
    try {
        Sync::SQLiteSnapshot s(path, "user");
        try {
            readEverything(s);
        } catch (const sqlitexx::sqlite_error&) {
        }
    } catch (const sqlitexx::sqlite_error&) {
    }
    return 0;
}

}  // namespace LmrFuzz
