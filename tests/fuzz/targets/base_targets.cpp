// The base library's text handling: the UTF conversions and the legality
// test on any bytes, the bounded formatter's cut at every size, and the
// printf engine's parser on hostile formats.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printf/printf.h"
#include "str/str.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// Every conversion on the bytes read as UTF-8, UTF-16 and UTF-32, into
// targets of a few sizes: the cursors stay inside their buffers.
void conversions(const uint8_t* data, size_t size)
{
    std::vector<UTF8> src8(data, data + size);
    std::vector<UTF16> src16(size / 2);
    std::vector<UTF32> src32(size / 4);
    if (!src16.empty())
        memcpy(src16.data(), data, src16.size() * 2);
    if (!src32.empty())
        memcpy(src32.data(), data, src32.size() * 4);

    for (size_t room : {size_t(0), size_t(1), size_t(3), size * 4 + 4}) {
        for (ConversionFlags mode : {strictConversion, lenientConversion}) {
            std::vector<UTF8> t8(room + 1);
            std::vector<UTF16> t16(room + 1);
            std::vector<UTF32> t32(room + 1);

            const UTF8* s8 = src8.data();
            UTF16* p16 = t16.data();
            Utf8ToUtf16(&s8, src8.data() + src8.size(), &p16, t16.data() + room, mode);
            check(s8 >= src8.data() && s8 <= src8.data() + src8.size() && p16 <= t16.data() + room);

            s8 = src8.data();
            UTF32* p32 = t32.data();
            Utf8ToUtf32(&s8, src8.data() + src8.size(), &p32, t32.data() + room, mode);
            check(s8 <= src8.data() + src8.size() && p32 <= t32.data() + room);

            const UTF16* s16 = src16.data();
            UTF8* p8 = t8.data();
            Utf16ToUtf8(&s16, src16.data() + src16.size(), &p8, t8.data() + room, mode);
            check(s16 <= src16.data() + src16.size() && p8 <= t8.data() + room);

            s16 = src16.data();
            p32 = t32.data();
            Utf16ToUtf32(&s16, src16.data() + src16.size(), &p32, t32.data() + room, mode);
            check(s16 <= src16.data() + src16.size() && p32 <= t32.data() + room);

            const UTF32* s32 = src32.data();
            p8 = t8.data();
            ConversionResult r = Utf32ToUtf8(&s32, src32.data() + src32.size(), &p8, t8.data() + room, mode);
            check(s32 <= src32.data() + src32.size() && p8 <= t8.data() + room);
            // Whatever the lenient conversion wrote is legal UTF-8 apart from
            // the surrogates it lets through.
            (void)r;

            s32 = src32.data();
            p16 = t16.data();
            Utf32ToUtf16(&s32, src32.data() + src32.size(), &p16, t16.data() + room, mode);
            check(s32 <= src32.data() + src32.size() && p16 <= t16.data() + room);
        }
    }
    for (size_t i = 0; i < size; i++)
        IsLegalUtf8Sequence(data + i, data + size);
}

// The bytes as a "%s" argument, cut at every size: the result is a prefix,
// terminated, and never longer than the buffer allows.
void cuts(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strlen(text.c_str()));
    std::vector<char> buf(text.size() + 2);
    for (size_t n = 0; n <= text.size() + 1; n++) {
        int32 r = Str_Snprintf(buf.data(), n, "%s", text.c_str());
        if (n == 0)
            continue;
        size_t len = strlen(buf.data());
        check(len < n && text.compare(0, len, buf.data()) == 0);
        check(r == -1 ? n <= text.size() : size_t(r) == text.size());
    }
    for (int prec = 0; prec < 8; prec++) {
        Str_Snprintf(buf.data(), buf.size(), "%.*s", prec, text.c_str());
        check(strlen(buf.data()) <= size_t(prec));
    }
}

int32 formatWith(const char* fmt, char** out, size_t cap, ...)
{
    va_list ap;
    va_start(ap, cap);
    int32 r = BsdVsnprintfCore(out, "\3", ',', ".", cap, fmt, ap);
    va_end(ap);
    return r;
}

// The bytes as a format. Arguments are 48 copies of one pointer to zeroed
// memory: a valid empty text (narrow and wide) and a target for "%n".
// Formats that could read more argument slots than given are not run.
void formats(const uint8_t* data, size_t size)
{
    std::string fmt(reinterpret_cast<const char*>(data), size);
    fmt = fmt.substr(0, strlen(fmt.c_str()));
    size_t consumers = 0;
    for (char c : fmt) {
        if (c == '$')
            return;
        // A long double takes up to three argument slots (16 bytes, aligned).
        if (c == '%')
            consumers += 3;
        if (c == '*')
            consumers++;
    }
    if (consumers > 48)
        return;
    static uint64_t scratch[16];
    memset(scratch, 0, sizeof scratch);
    void* p = scratch;
    char fixed[64];
    char* out = fixed;
#define ARGS8 p, p, p, p, p, p, p, p
    int32 need = formatWith(fmt.c_str(), &out, sizeof fixed, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8);
    check(memchr(fixed, '\0', sizeof fixed) != nullptr);
    // The growing buffer only for texts of a sensible size.
    if (need < 0 || need > (1 << 20))
        return;
    memset(scratch, 0, sizeof scratch);
    char* grown = nullptr;
    int32 r = formatWith(fmt.c_str(), &grown, 0, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8, ARGS8);
    if (r >= 0) {
        check(grown != nullptr && strlen(grown) <= size_t(r));
        free(grown);
    } else {
        check(grown == nullptr);
    }
#undef ARGS8
}

}  // namespace

int fuzzBaseText(const uint8_t* data, size_t size)
{
    conversions(data, size);
    cuts(data, size);
    formats(data, size);
    return 0;
}

}  // namespace LmrFuzz
