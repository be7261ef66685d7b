/*
 * Gives a stream test a folder of its own that goes away with the ScratchDir, and reads or writes
 * whole files with the standard library, so results are checked without the streams under test.
 */
#pragma once
// Small helpers shared by the stream tests: a private scratch folder.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

namespace streamtest {

class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/voveri-stream-XXXXXX";
        // mkdtemp writes the final name into `pattern`, hence the local array.
        const char* made = ::mkdtemp(pattern);
        if (made)
            m_path = made;
    }
    ~ScratchDir()
    {
        // With an error code remove_all does not throw on a failed removal, which matters in a
        // destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace streamtest
