// The transport's parsers of outside input: identity-provider pages into the
// form scanner, and reply header lines into the header callback.
#include "tests/fuzz/targets/targets.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "api/transport.h"

namespace LmrFuzz {

int fuzzFormScanner(const uint8_t* data, size_t size)
{
    LMRUserSession session;
    LMRUserSession_init(&session);
    // Half the inputs scan with a client id, which changes when a scan stops.
    if (size > 0 && (data[0] & 1))
        session.clientId = strdup("c 1");
    LMRFormState st;
    const LMRForm* form = lmrScanPage(reinterpret_cast<const char*>(data), size, &st, &session);
    if (form && !form->action)
        abort();
    if (st.formCount < 0 || st.formCount > LMR_MAX_FORMS)
        abort();
    lmrFormStateClear(&st);
    LMRUserSession_clear(&session);
    return 0;
}

int fuzzHeaderLines(const uint8_t* data, size_t size)
{
    LMRHeaderInfo info;
    lmrHeaderInfoInit(&info);
    // Each input is a run of lines, fed one by one as libcurl does.
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (lmrHeaderCallback(&line[0], 1, line.size(), &info) != line.size())
            abort();
        start = end;
    }
    for (const char* s : {info.signature, info.algorithm, info.location, info.etag})
        if (s && (!*s || strpbrk(s, "\r\n")))
            abort();
    lmrHeaderInfoClear(&info);
    return 0;
}

}  // namespace LmrFuzz
