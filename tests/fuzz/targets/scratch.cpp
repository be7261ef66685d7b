/*
 * Gives the targets one folder per process, with whole-file reads and writes. The first
 * scratchFolder call picks or creates the folder and later calls return the same path. A folder
 * made here is deleted with its contents at normal exit.
 */
#include "tests/fuzz/targets/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <unistd.h>

namespace LmrFuzz {

namespace {

struct Scratch {
    std::string path;
    bool keep = false;
    Scratch()
    {
        // LMR_FUZZ_SCRATCH names a folder to use (and keep) instead, to look
        // at what a target wrote.
        if (const char* given = getenv("LMR_FUZZ_SCRATCH")) {
            path = given;
            keep = true;
            boost::filesystem::create_directories(path);
            return;
        }
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
        if (!base)
            base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
        std::string templ = std::string(base) + "/lmr-fuzz-XXXXXX";
        if (!mkdtemp(&templ[0]))
            throw std::runtime_error("cannot make the fuzz scratch folder in " + std::string(base));
        path = templ;
    }
    ~Scratch()
    {
        if (keep)
            return;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& scratchFolder()
{
    static Scratch scratch;
    return scratch.path;
}

void writeFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing or empty file inserts nothing and only marks s as failed; str() still returns an
    // empty string.
    s << in.rdbuf();
    return s.str();
}

}  // namespace LmrFuzz
