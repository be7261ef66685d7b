// The base library's built-in code-set converter on any bytes, in each mode:
// the first byte picks the pair of encodings, the second the mode. Stop mode
// fails exactly on invalid input; substitute and skip modes never fail and
// give valid output; every result equals what ICU's converters give for the
// same pair and mode; decoding into a Unicode string never ends the process.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unicode/ucnv.h>

#include "codeset/codeset.h"
#include "misc/misc.h"
#include "unicode/unicode.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "codeset check failed: %s\n", what);
        abort();
    }
}

struct Pair {
    const char* from;
    const char* to;
    StringEncoding fromEnc;
};

const Pair kPairs[] = {
    {"UTF-8", "UTF-16LE", STRING_ENCODING_UTF8},
    {"UTF-16LE", "UTF-8", STRING_ENCODING_UTF16_LE},
    {"UTF-8", "UTF-8", STRING_ENCODING_UTF8},
    {"US-ASCII", "UTF-8", STRING_ENCODING_US_ASCII},
    {"UTF-16BE", "UTF-8", STRING_ENCODING_UTF16_BE},
    {"ISO-8859-1", "UTF-8", STRING_ENCODING_ISO_8859_1},
    {"UTF-16LE", "UTF-16LE", STRING_ENCODING_UTF16_LE},
    {"UTF-16BE", "UTF-16BE", STRING_ENCODING_UTF16_BE},
};

// The same conversion through ICU, with the mode's callbacks.
bool icuConvert(const Pair& p, int mode, const std::string& in, std::string& out)
{
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cvIn = ucnv_open(p.from, &err);
    UConverter* cvOut = ucnv_open(p.to, &err);
    if (U_FAILURE(err)) {
        ucnv_close(cvIn);
        ucnv_close(cvOut);
        return false;
    }
    UConverterToUCallback toU = mode == CODESET_MODE_STOP         ? UCNV_TO_U_CALLBACK_STOP
                                : mode == CODESET_MODE_SUBSTITUTE ? UCNV_TO_U_CALLBACK_SUBSTITUTE
                                                                  : UCNV_TO_U_CALLBACK_SKIP;
    ucnv_setToUCallBack(cvIn, toU, nullptr, nullptr, nullptr, &err);
    out.assign(in.size() * 4 + 16, '\0');
    char* target = &out[0];
    const char* source = in.data();
    UChar pivot[256];
    UChar* ps = pivot;
    UChar* pt = pivot;
    ucnv_convertEx(cvOut, cvIn, &target, target + out.size(), &source, in.data() + in.size(), pivot,
                   &ps, &pt, pivot + 256, TRUE, TRUE, &err);
    out.resize(size_t(target - out.data()));
    ucnv_close(cvIn);
    ucnv_close(cvOut);
    return U_SUCCESS(err);
}

bool builtin(const Pair& p, int mode, const std::string& in, std::string& out)
{
    char* buf = nullptr;
    size_t len = 0;
    if (!CodeSet_Convert(p.from, in.data(), in.size(), p.to, mode, &buf, &len)) {
        check(buf == nullptr, "buf == nullptr");
        return false;
    }
    check(std::memcmp(buf + len, "\0\0\0\0", 4) == 0, "four zero bytes end the result");
    out.assign(buf, len);
    free(buf);
    return true;
}

}  // namespace

int fuzzCodeSet(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    CodeSet_DisableIcu();
    const Pair& p = kPairs[data[0] % (sizeof kPairs / sizeof kPairs[0])];
    const int mode = data[1] % 3;
    const std::string in(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string out;
    const bool ok = builtin(p, mode, in, out);
    std::string icuOut;
    const bool icuOk = icuConvert(p, mode, in, icuOut);
    check(ok == icuOk, "ok == icuOk");
    if (ok)
        check(out == icuOut, "out == icuOut");
    if (mode != CODESET_MODE_STOP)
        check(ok, "ok");

    // What came out is valid in its encoding.
    if (ok) {
        const Pair back = {p.to, "UTF-8", STRING_ENCODING_UTF8};
        std::string again;
        check(builtin(back, CODESET_MODE_STOP, out, again), "builtin(back, CODESET_MODE_STOP, out, again)");
    }
    // Stop mode succeeds exactly on valid input, and then substitution changes nothing.
    std::string stopped;
    const bool valid = builtin(p, CODESET_MODE_STOP, in, stopped);
    if (valid && ok)
        check(stopped == out, "stopped == out");
    check(CodeSet_IsValidIn(in.data(), in.size(), p.from) == valid, "CodeSet_IsValidIn(in.data(), in.size(), p.from) == valid");

    // Decoding into a Unicode string never ends the process and gives valid UTF-8.
    char* s = Unicode_AllocWithLength(in.data(), ssize_t(in.size()), p.fromEnc);
    check(s != nullptr, "s != nullptr");
    check(Unicode_ValidateBuffer(s, -1, STRING_ENCODING_UTF8), "Unicode_ValidateBuffer(s, -1, STRING_ENCODING_UTF8)");
    check(Unicode_CodePointLength(s) >= 0, "Unicode_CodePointLength(s) >= 0");
    free(s);
    return 0;
}

}  // namespace LmrFuzz
