#pragma once
// A set of strings in which two strings that differ only in the case of
// ASCII letters are one element (file extensions, for instance).

#include <locale>
#include <set>
#include <string>

namespace Sync {

struct StringSetLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        static const std::locale classic;
        const std::ctype<char>& ctype = std::use_facet<std::ctype<char> >(classic);
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const signed char x = static_cast<signed char>(ctype.toupper(a[i]));
            const signed char y = static_cast<signed char>(ctype.toupper(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

class StringSet : public std::set<std::string, StringSetLess> {
public:
    typedef StringSetLess iless;
};

}  // namespace Sync
