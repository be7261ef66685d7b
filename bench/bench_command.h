// Running a command from a benchmark: what it writes to stdout, nothing if it
// cannot be started.
#pragma once

#include <cstdio>
#include <string>

namespace benchutil {

inline std::string RunCommand(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace benchutil
