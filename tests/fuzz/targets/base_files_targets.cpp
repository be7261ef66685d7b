// The base library's readers of files others may write: the lock member
// parser (any 512 bytes, and members of any size read from a lock folder by
// a real acquisition), the stream line reader, and path name splitting.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/fileLock.h"
#include "file/fileLockInt.h"
#include "iovector/iovector.h"
#include "tests/fuzz/targets/scratch.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void noSleep(uint32)
{
}

void memberParser(const uint8_t* data, size_t size)
{
    char buf[FILELOCK_DATA_SIZE];
    memset(buf, 0, sizeof buf);
    memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
    char* argv[16];
    uint32 argc = 0;
    FileLockValues v = {};
    if (FileLockParseArgs(buf, sizeof buf, argv, &argc, &v)) {
        check(argc >= 5 && argc <= 16);
        check(v.machineID != nullptr && v.executionID != nullptr && v.lockType != nullptr);
        check(strcmp(v.lockType, "S") == 0 || strcmp(v.lockType, "X") == 0);
        for (uint32 i = 0; i < argc; i++)
            check(argv[i] >= buf && argv[i] < buf + sizeof buf);
    }
    check(argc <= 16);
}

// The input as a member file in a lock folder; a real acquisition must
// judge it (keep or remove it) and never crash.
void memberInLockFolder(const uint8_t* data, size_t size)
{
    std::string dir = scratchFolder() + "/lockfuzz";
    std::string lockDir = dir + "/f.lck";
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
    mkdir(dir.c_str(), 0700);
    mkdir(lockDir.c_str(), 0700);
    FILE* f = fopen((lockDir + "/M00001.lck").c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(data, 1, size, f);
    fclose(f);
    File_SetSleepFuncForTest(noSleep);
    int err = 0;
    FileLockToken* t = FileLock_Acquire((dir + "/f").c_str(), FALSE, 0, &err, nullptr);
    if (t != nullptr)
        FileLock_Release(t, &err, nullptr);
    File_SetSleepFuncForTest(nullptr);
}

void lineReader(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr)
        return;
    char* line = nullptr;
    size_t len = 0;
    size_t total = 0;
    int rc;
    while ((rc = Stream_ReadLine(f, &line, 64, &len)) == STREAM_READLINE_OK) {
        check(strlen(line) == len || memchr(line, '\0', len) != nullptr);
        check(len <= 64);
        total += len;
        free(line);
    }
    check(total <= size);
    fclose(f);
}

void pathNames(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    char* d = nullptr;
    char* b = nullptr;
    File_GetPathName(text.c_str(), &d, &b);
    check(strlen(d) + strlen(b) <= text.size());
    free(d);
    free(b);
    free(File_StripSlashes(text.c_str()));
    free(File_PathJoin(text.c_str(), text.c_str()));
    free(File_RemoveExtension(text.c_str()));
}

}  // namespace

int fuzzBaseFiles(const uint8_t* data, size_t size)
{
    memberParser(data, size);
    if (size > 0 && (data[0] & 1))
        memberInLockFolder(data + 1, size - 1);
    lineReader(data, size);
    pathNames(data, size);
    return 0;
}

}  // namespace LmrFuzz
